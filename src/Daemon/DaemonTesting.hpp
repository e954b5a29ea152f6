// Test support of the daemon: temporary roots, socket pairs, a client's side of the wire written
// by hand (request, replies, reading the daemon's messages), sample plans and trees.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "jobs/ProcessTesting.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PacketRecv.hpp"
#include "src/Data/VORL/PacketTesting.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Realize/System.hpp"

namespace zarn::daemon::testing {

using realize::testing::TempDir;
using vorl::testing::SocketPair;
using vorl::testing::stdoutOf;

// Sets the system root to a fresh directory for the life of the object.
class TempRoot {
public:
  TempRoot() : old_(realize::systemRoot()) { realize::setSystemRoot(dir.path); }
  ~TempRoot() { realize::setSystemRoot(old_); }
  TempDir dir;

private:
  std::string old_;
};

// A plan that differs by `seed`, and its digest.
inline vorl::Plan samplePlan(const std::string& seed) {
  vorl::PlanMeta meta{vorl::MetaString{seed}};
  return vorl::Plan{vorl::IndirectBuild{vorl::ComponentID{vorl::PlanID{vorl::sha256Of(seed)}, "out"}}, meta};
}

inline std::string bytesOf(const codec::LazyBytes& l) {
  std::string s;
  for (const auto& c : l.chunks()) s.append(reinterpret_cast<const char*>(c.data()), c.size());
  return s;
}
inline std::string bytesOf(const codec::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

inline std::string planReply(const vorl::Plan& p) { return bytesOf(vorl::planBytes(p)); }
inline std::string requestBytes(const vorl::PackageID<vorl::SystemName>& p) { return bytesOf(vorl::encodeRequest(p)); }

inline void writeAllTo(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads the daemon's messages one after the other from a socket.
class MessageReader {
public:
  explicit MessageReader(int fd) : recv_(vorl::socketRecv(fd)) {}
  vorl::ServerPacket next() {
    auto [m, rest] = vorl::recvPacket(recv_, vorl::decodeServerPacket(), left_);
    left_ = rest;
    return m;
  }
  // Reads messages until the completion, answering plan questions from `plans` (by digest)
  // through `answer`; gives the completion's text.
  template <class Answer>
  std::optional<std::string> untilCompleted(Answer&& answer, int* progressCount = nullptr) {
    for (;;) {
      vorl::ServerPacket m = next();
      if (auto* c = std::get_if<vorl::CompletedInstall>(&m.value)) return c->completedInstall;
      if (std::holds_alternative<vorl::SendProgress>(m.value)) {
        if (progressCount) ++*progressCount;
        continue;
      }
      answer(m);
    }
  }

private:
  vorl::RecvFn recv_;
  codec::Bytes left_;
};

// A TCP connection to 127.0.0.1:port.
inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed (or the socket has failed) within the time.
inline bool closedWithin(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace zarn::daemon::testing
