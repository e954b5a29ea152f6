// Test support for the store: temporary directories, the stand-in store program, a value type
// of byte strings for the store's areas, and a fake daemon on a local TCP socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "src/Realize/Store.hpp"

namespace zarn::realize::testing {

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/zarn-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(d)) return names;
  for (auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stand-in store program built with the tests.
inline const std::string kProgram = std::string(ZARN_BINARY_DIR) + "/src/Realize/FakeStore";

// A fresh directory for the stand-in and its misbehaviour, for one test.
class StandIn {
public:
  explicit StandIn(const char* mode = "ok") : dir(tmp.path) {
    ::setenv("ZARN_FAKE_STORE_DIR", dir.c_str(), 1);
    setMode(mode);
  }
  ~StandIn() {
    ::unsetenv("ZARN_FAKE_STORE_DIR");
    ::unsetenv("ZARN_FAKE_STORE_MODE");
  }
  void setMode(const char* mode) { ::setenv("ZARN_FAKE_STORE_MODE", mode, 1); }
  std::string argsLog() const {
    std::ifstream f(dir + "/args.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TempDir tmp;
  std::string dir;
};

// The value of the test areas is a byte string, encoded as one CBOR byte string whose payload is
// handed on in pieces of at most 1000 bytes.
inline auto blobDecoder() {
  return codec::getCborStrictByteString([](codec::Bytes b) { return [b] { return b; }; });
}
inline ValueWriter blobWriter(codec::Bytes b) {
  return [b](const ChunkWriter& sink) {
    sink(codec::cborHeaderChunk(2, static_cast<std::int64_t>(b.size())));
    for (std::size_t i = 0; i < b.size(); i += 1000) sink(b.slice(i, 1000));
  };
}

inline codec::Bytes bytesOf(const std::string& s) { return codec::Bytes::copy(s); }
inline std::string textOf(const codec::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The encoding of a blob as the codec writes it.
inline std::string encodingOf(const std::string& s) {
  std::string out;
  blobWriter(bytesOf(s))([&](const codec::Bytes& c) { out += textOf(c); });
  return out;
}

}  // namespace zarn::realize::testing

// The fake daemon pulls in the packet codec: a test that talks to a client defines
// ZARN_FAKE_DAEMON before including this header, the others stay light.
#ifdef ZARN_FAKE_DAEMON
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"

namespace zarn::realize::testing {

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::system_error(errno, std::generic_category(), "test listener");
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// The daemon's side of one connection, on its own thread.
struct FakeDaemon {
  int fd;
  vorl::SendFn send;
  vorl::RecvFn recv;
  vorl::Lock lock;
  vorl::Slot slot;
  explicit FakeDaemon(int fd) : fd(fd), send(vorl::socketSend(fd)), recv(vorl::socketRecv(fd)) {}
  ~FakeDaemon() { ::close(fd); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  vorl::PackageID<vorl::SystemName> request() {
    auto [p, l, s] = vorl::socketGetRequest(recv);
    lock = l;
    slot = s;
    return p;
  }
  std::function<vorl::Plan()> askPlan(const vorl::PlanID& id) {
    auto [reader, next] = vorl::askPlanValue(send, recv, lock, id, slot);
    slot = next;
    return reader;
  }
  // A template so that only the tests that ask for trees compile the tree decoder.
  template <class Tree = vorl::SourceTree>
  std::function<Tree()> askSource(const vorl::SourceID& id) {
    auto [reader, next] = vorl::askSource<Tree>(send, recv, lock, id, vorl::buildSourceTreeHylo(), slot);
    slot = next;
    return reader;
  }
  void progress(const vorl::Progress& p) { vorl::sendServerPacket(send, *lock, vorl::ServerPacket{vorl::SendProgress{p}}); }
  void complete(std::optional<std::string> r) {
    vorl::sendServerPacket(send, *lock, vorl::ServerPacket{vorl::CompletedInstall{std::move(r)}});
  }
};

}  // namespace zarn::realize::testing
#endif  // ZARN_FAKE_DAEMON
