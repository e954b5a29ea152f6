// Test support of the daemon: temporary roots, socket pairs, a client's side of the wire written
// by hand (request, replies, reading the daemon's messages), sample plans and trees.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/LazyBytes.hpp"
#include "codec/Posix.hpp"
#include "jobs/ProcessTesting.hpp"
#include "src/Daemon/Session.hpp"
#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Realize/System.hpp"

// The encoders, the message decoder and the listening socket are reached through the compiled
// helpers below, and temporary directories come from the jobs folder's test support, so that a
// test unit parses the codec headers and the realize library's test support only when it uses
// them itself.

namespace zarn::daemon::testing {

using jobs::testing::TempDir;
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
vorl::Plan samplePlan(const std::string& seed);

inline std::string bytesOf(const codec::LazyBytes& l) {
  std::string s;
  for (const auto& c : l.chunks()) s.append(reinterpret_cast<const char*>(c.data()), c.size());
  return s;
}
inline std::string bytesOf(const codec::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The plan's encoding, as the daemon reads it in answer to its question.
std::string planReply(const vorl::Plan& p);
// The encoding of a request for the package.
std::string requestBytes(const vorl::PackageID<vorl::SystemName>& p);

// Sends all of `bytes`. A daemon that has closed the connection ends the send without a word:
// the tests go on to read what it said before it closed.
void writeAllTo(int fd, const std::string& bytes);

// Reads the daemon's messages one after the other from a socket.
class MessageReader {
public:
  explicit MessageReader(int fd);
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

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connectTo(int port);

// Whether the peer has closed (or the socket has failed) within the time.
bool closedWithin(int fd, std::chrono::milliseconds wait);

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
                  Action options = Action{{"/bin/jail", {"-x"}}, "/tmp"});
  ~Served() { stop(); }
  void stop();
  const DaemonShared& shared() const { return shared_; }
  int port = 0;

private:
  codec::Fd listener_;
  int stop_[2] = {-1, -1};
  DaemonShared shared_;
  std::thread acceptor_;
};

// The package of the plan's component `name` on linux-x86-64.
Package packageOf(const vorl::Plan& plan, std::string name);

struct Outcome {
  bool completed = false;
  std::optional<std::string> text;
  int progress = 0;
  std::string failure;  // the client side's own failure (the connection ended early)
};

// One client: sends the request, answers plan questions from `plans` (with `wrong` in place of
// the asked plan when given), reads until the completion. `onProgress` runs at every progress
// message with the socket; when it yields false the client closes the socket and stops there.
Outcome ask(int port, const Package& p, const std::vector<vorl::Plan>& plans,
            const std::optional<vorl::Plan>& wrong = std::nullopt,
            const std::function<bool(int fd)>& onProgress = nullptr,
            const std::vector<vorl::SourceTree>& trees = {});

}  // namespace zarn::daemon::testing
