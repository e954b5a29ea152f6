// A jail program for tests: records how it was started and produces the components it is told
// to, without isolating anything.
//
//   RecordingJail <description file> <builder program> <builder arguments...>
//
// Its instructions come as jail arguments in the description:
//   record=DIR      write what it saw into DIR: "args" (one argument a line), "env" (its own
//                   environment, sorted), "description" (the description file's bytes), "cwd",
//                   "stdin" (what it read from standard input) and one line per run in "runs"
//   make=NAME:KIND  create component NAME at the working directory followed by the component's
//                   installed path (the value of NAME in the description's environment); KIND is
//                   file, exe, dir (a directory with an executable and a subdirectory), link or
//                   privileged (a directory holding a set-user-ID program "suid", a set-group-ID
//                   program "sgid", a set-group-ID directory "shared", and a program "cap" with a
//                   file capability, a "security.zarn-test" and a "user.zarn-test" attribute)
//   out=TEXT        write TEXT and a newline to standard output; err=TEXT likewise to standard error
//   fill=NAME       write the file NAME in the working directory until its file system is full
//   sleep=MS        wait that long before exiting
//   exit=N          exit with status N (0 otherwise)
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codec/GetTRun.hpp"
#include "src/Realize/ServerJail.hpp"

extern char** environ;

namespace {

std::string slurp(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

void writeText(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
  f << text;
}

void make(const std::string& where, const std::string& kind) {
  std::filesystem::create_directories(std::filesystem::path(where).parent_path());
  if (kind == "dir") {
    std::filesystem::create_directories(where + "/sub");
    writeText(where + "/tool", "#!/bin/sh\n");
    ::chmod((where + "/tool").c_str(), 0755);
    writeText(where + "/sub/data", "data");
    ::chmod((where + "/sub/data").c_str(), 0644);
  } else if (kind == "privileged") {
    std::filesystem::create_directories(where + "/shared");
    ::chmod((where + "/shared").c_str(), 02775);
    for (const char* name : {"suid", "sgid", "cap"}) writeText(where + "/" + name, "#!/bin/sh\n");
    ::chmod((where + "/suid").c_str(), 04755);
    ::chmod((where + "/sgid").c_str(), 02755);
    ::chmod((where + "/cap").c_str(), 0755);
    // Revision 2, effective, CAP_DAC_READ_SEARCH permitted.
    const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x04};
    std::string capPath = where + "/cap";
    if (::setxattr(capPath.c_str(), "security.capability", cap, sizeof cap, 0) != 0 ||
        ::setxattr(capPath.c_str(), "security.zarn-test", "x", 1, 0) != 0 ||
        ::setxattr(capPath.c_str(), "user.zarn-test", "kept", 4, 0) != 0)
      std::perror(capPath.c_str());
  } else if (kind == "link") {
    std::filesystem::create_symlink("target-of-link", where);
  } else {
    writeText(where, kind + " contents");
    ::chmod(where.c_str(), kind == "exe" ? 0755 : 0644);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: RecordingJail DESCRIPTION PROGRAM [ARGS...]\n";
    return 2;
  }
  zarn::realize::JailInfo info;
  std::string descBytes;
  try {
    info = zarn::codec::runGetTFile(argv[1], zarn::realize::decodeJailInfo());
    std::ifstream d(argv[1], std::ios::binary);
    descBytes = slurp(d);
  } catch (const std::exception& e) {
    std::cerr << "RecordingJail: " << e.what() << "\n";
    return 2;
  }
  std::string record;
  int status = 0;
  long sleepMs = 0;
  std::string cwd = std::filesystem::current_path().string();
  for (const auto& a : info.jailArgs.list) {
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "record") record = value;
    else if (key == "exit") status = std::stoi(value);
    else if (key == "sleep") sleepMs = std::stol(value);
    else if (key == "fill") {
      std::FILE* f = std::fopen((cwd + "/" + value).c_str(), "wb");
      static const std::string chunk(64 * 1024, 'f');
      while (f && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
      }
      if (f) std::fclose(f);
    }
    else if (key == "out") std::cout << value << std::endl;
    else if (key == "err") std::cerr << value << std::endl;
    else if (key == "make") {
      auto colon = value.rfind(':');
      std::string name = value.substr(0, colon), kind = value.substr(colon + 1);
      auto it = info.jailEnv.find(name);
      if (it != info.jailEnv.end()) make(cwd + it->second, kind);
    }
  }
  if (!record.empty()) {
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    writeText(record + "/args", args);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::sort(env.begin(), env.end());
    std::string envText;
    for (const auto& e : env) envText += e + "\n";
    writeText(record + "/env", envText);
    writeText(record + "/description", descBytes);
    writeText(record + "/cwd", cwd);
    writeText(record + "/stdin", slurp(std::cin));
    writeText(record + "/runs", "run\n", true);
  }
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  return status;
}
