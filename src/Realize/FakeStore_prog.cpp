// A stand-in store program for tests. It keeps objects in the directory named by
// ZARN_FAKE_STORE_DIR ("<dir>/<area>/<id text>", named entries under "<dir>/by-name/" with the
// name in hexadecimal) and logs each argument vector to "<dir>/args.log", one argument per line
// in brackets, then a blank line. ZARN_FAKE_STORE_MODE makes it misbehave:
//   ok           answer as a store program should (the default)
//   wrong-id     a put answers the id of other bytes
//   no-output    print nothing
//   exit-1       answer correctly, then exit with status 1
//   early-exit   exit at once, reading nothing and printing nothing
//   trailing     a get prints the object followed by more bytes
//   hold-open    a get prints the object and keeps its output open until it is terminated
//   ignore-term  SIGTERM is ignored; a get prints the object and then waits for ever
//   hang         SIGTERM is ignored; a get prints nothing and waits for ever
//   flood        a put reads its input and then prints bytes without end and without a line end
//   deaf         SIGTERM is ignored; a put reads nothing and waits for ever
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "codec/Show.hpp"
#include "src/Data/VORL/HashUtils.hpp"

namespace {

std::string hexOf(const std::string& s) {
  return zarn::codec::hexText(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirEnv = std::getenv("ZARN_FAKE_STORE_DIR");
  if (!dirEnv || argc < 3) {
    std::fprintf(stderr, "usage: ZARN_FAKE_STORE_DIR=dir FakeStore area verb [id|name]\n");
    return 2;
  }
  std::string dir = dirEnv;
  const char* modeEnv = std::getenv("ZARN_FAKE_STORE_MODE");
  std::string mode = modeEnv ? modeEnv : "ok";
  {
    std::ofstream log(dir + "/args.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << "[" << argv[i] << "]\n";
    log << "\n";
  }
  if (mode == "early-exit") return 0;
  if (mode == "ignore-term" || mode == "hang" || mode == "deaf") ::signal(SIGTERM, SIG_IGN);
  std::string area = argv[1], verb = argv[2];
  std::string key = argc > 3 ? argv[3] : "";
  std::string areaDir = dir + "/" + area;
  ::mkdir(areaDir.c_str(), 0700);
  bool named = area == "by-name";
  int status = mode == "exit-1" ? 1 : 0;

  if (verb == "get") {
    if (mode == "no-output") return status;
    if (mode == "hang") {
      for (;;) ::pause();
    }
    std::ifstream f(areaDir + "/" + (named ? hexOf(key) : key), std::ios::binary);
    if (f) writeOut(readAll(f));
    if (mode == "trailing") writeOut("trailing bytes");
    if (mode == "hold-open" || mode == "ignore-term") {
      for (;;) ::pause();
    }
    return status;
  }
  if (verb == "put") {
    if (mode == "deaf") {
      for (;;) ::pause();
    }
    std::string content = readAll(std::cin);
    std::string id = zarn::vorl::encodeBase64Text(zarn::vorl::sha256Of(std::string_view(content)));
    std::ofstream(areaDir + "/" + (named ? hexOf(key) : id), std::ios::binary) << content;
    if (named || mode == "no-output") return status;
    if (mode == "flood") {
      const std::string block(65536, 'A');
      for (;;) writeOut(block);
    }
    if (mode == "wrong-id")
      id = zarn::vorl::encodeBase64Text(zarn::vorl::sha256Of(std::string_view("other bytes")));
    writeOut(id + "\n");
    return status;
  }
  return 2;
}
