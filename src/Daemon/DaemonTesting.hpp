// Test support of the daemon: temporary roots, socket pairs, a client's side of the wire written
// by hand (request, replies, reading the daemon's messages), sample plans and trees.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "codec/Posix.hpp"
#include "jobs/ProcessTesting.hpp"
#include "src/Daemon/Listen.hpp"
#include "src/Daemon/Session.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PacketRecv.hpp"
#include "src/Data/VORL/VORLTesting.hpp"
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

// Sends all of `bytes`. A daemon that has closed the connection ends the send without a word:
// the tests go on to read what it said before it closed.
inline void writeAllTo(int fd, const std::string& bytes) {
  try {
    codec::sendAll(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  } catch (const std::system_error&) {
  }
}

// Reads the daemon's messages one after the other from a socket.
class MessageReader {
public:
  explicit MessageReader(int fd) : recv_(vorl::socketRecv(fd)) {}
  // The next message; the bytes read past it are kept for the one after.
  vorl::ServerPacket next();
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

std::string treeBytes(const vorl::SourceTree& t);

using realize::Package;

inline DaemonLimits testLimits() {
  DaemonLimits l;
  l.requestWait = std::chrono::milliseconds(500);
  l.replyWait = std::chrono::milliseconds(5000);
  l.maxConnections = 32;
  return l;
}

// The acceptor on a port of its own, on a thread; stopped (as by an interrupt) when dropped,
// after which every connection thread has ended.
class Served {
public:
  explicit Served(RealizeEntry entry, DaemonLimits limits = testLimits(),
                  Action options = Action{{"/bin/jail", {"-x"}}, "/tmp"}) {
    listener_ = openListenSocket("127.0.0.1", "0");
    port = boundPort(listener_.get());
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    shared_.options = std::move(options);
    shared_.realize = std::move(entry);
    shared_.limits = limits;
    shared_.places = std::make_shared<ConnectionPlaces>(limits.maxConnections);
    acceptor_ = std::thread([this] {
      try {
        acceptForever(listener_.get(), shared_, stop_[0]);
      } catch (const Interrupted&) {
      }
    });
  }
  ~Served() { stop(); }
  void stop() {
    if (!acceptor_.joinable()) return;
    char c = 1;
    EXPECT_EQ(::write(stop_[1], &c, 1), 1);
    acceptor_.join();
    shared_.places->waitIdle();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  const DaemonShared& shared() const { return shared_; }
  int port = 0;

private:
  codec::Fd listener_;
  int stop_[2] = {-1, -1};
  DaemonShared shared_;
  std::thread acceptor_;
};

inline Package packageOf(const vorl::Plan& plan, std::string name) {
  return Package{vorl::SystemName::Linux_X86_64, vorl::planIdOf(plan), std::move(name)};
}

struct Outcome {
  bool completed = false;
  std::optional<std::string> text;
  int progress = 0;
  std::string failure;  // the client side's own failure (the connection ended early)
};

// One client: sends the request, answers plan questions from `plans` (with `wrong` in place of
// the asked plan when given), reads until the completion. `afterProgress` runs at the first
// progress message; it may close the socket.
Outcome ask(int port, const Package& p, const std::vector<vorl::Plan>& plans,
            const std::optional<vorl::Plan>& wrong = std::nullopt,
            const std::function<bool(int fd)>& onProgress = nullptr,
            const std::vector<vorl::SourceTree>& trees = {});

}  // namespace zarn::daemon::testing
