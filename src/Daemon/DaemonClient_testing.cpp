// The tests' client side of the wire, compiled once for every daemon test unit: the message
// reader (the packet receiver over the daemon-message decoder) and the asking client.
#include "src/Daemon/DaemonTesting.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "src/Daemon/Listen.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PacketRecv.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"

namespace zarn::daemon::testing {

// The seed goes into both the metadata and the digest of the plan that the indirect build points
// to.
vorl::Plan samplePlan(const std::string& seed) {
  vorl::PlanMeta meta{vorl::MetaString{seed}};
  return vorl::Plan{vorl::IndirectBuild{vorl::ComponentID{vorl::PlanID{vorl::sha256Of(seed)}, "out"}}, meta};
}

std::string planReply(const vorl::Plan& p) { return bytesOf(vorl::planBytes(p)); }
std::string requestBytes(const vorl::PackageID<vorl::SystemName>& p) { return bytesOf(vorl::encodeRequest(p)); }

void writeAllTo(int fd, const std::string& bytes) {
  try {
    codec::sendAll(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  } catch (const std::system_error&) {
  }
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed `socket` needs no test of its own: `connect` on -1 fails as well and ends here.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whatever the peer still sends is read and thrown away, so call this only once its messages no
// longer matter. Each poll lasts at most 50 ms, so the result may come that much after `wait`.
bool closedWithin(int fd, std::chrono::milliseconds wait) {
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

Served::Served(RealizeEntry entry, DaemonLimits limits, Action options) {
  listener_ = openListenSocket("127.0.0.1", "0");
  // Port "0" lets the system choose a free port. The socket already listens here, so a client may
  // connect as soon as the constructor returns.
  port = boundPort(listener_.get());
  EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
  // `shared_` is filled in completely before the thread starts, since the acceptor reads it from
  // there.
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

void Served::stop() {
  // Makes a second call harmless: the destructor calls `stop` again after a test has done so
  // itself.
  if (!acceptor_.joinable()) return;
  char c = 1;
  EXPECT_EQ(::write(stop_[1], &c, 1), 1);
  // The acceptor ends first, so that no new connection can arrive while `waitIdle` waits for the
  // running ones. The pipe is closed only after that, when nothing polls it any more.
  acceptor_.join();
  shared_.places->waitIdle();
  ::close(stop_[0]);
  ::close(stop_[1]);
}

Package packageOf(const vorl::Plan& plan, std::string name) {
  return Package{vorl::SystemName::Linux_X86_64, vorl::planIdOf(plan), std::move(name)};
}

MessageReader::MessageReader(int fd) : recv_(vorl::socketRecv(fd)) {}

vorl::ServerPacket MessageReader::next() {
  // One receive may bring more than one message. The bytes beyond the first come back as `rest`
  // and are handed in again on the next call, before more is read from the socket.
  auto [m, rest] = vorl::recvPacket(recv_, vorl::decodeServerPacket(), left_);
  left_ = rest;
  return m;
}

std::string treeBytes(const vorl::SourceTree& t) {
  return vorl::encodeSourceTree([&](vorl::SourceTreeSink& s) { vorl::traverseSourceTree(t, s); });
}

// Failures do not leave this function as exceptions: a lost connection, an undecodable message or
// a question it cannot answer ends the loop and puts its text in `failure`, with `completed` still
// false. A test should therefore look at both fields.
Outcome ask(int port, const Package& p, const std::vector<vorl::Plan>& plans, const std::optional<vorl::Plan>& wrong,
            const std::function<bool(int fd)>& onProgress, const std::vector<vorl::SourceTree>& trees) {
  Outcome o;
  int fd = connectTo(port);
  if (fd < 0) {
    o.failure = "connect failed";
    return o;
  }
  writeAllTo(fd, requestBytes(p));
  MessageReader r(fd);
  try {
    for (;;) {
      vorl::ServerPacket m = r.next();
      if (auto* c = std::get_if<vorl::CompletedInstall>(&m.value)) {
        o.completed = true;
        o.text = c->completedInstall;
        break;
      }
      if (std::holds_alternative<vorl::SendProgress>(m.value)) {
        // Counted before the callback runs, so the message at which the client closes is included.
        ++o.progress;
        if (onProgress && !onProgress(fd)) {
          o.failure = "closed by the client";
          ::close(fd);
          // Returns past the common `close` at the end, which is why the socket is closed just
          // before.
          return o;
        }
        continue;
      }
      if (auto* t = std::get_if<vorl::AskSource>(&m.value)) {
        bool found = false;
        for (const auto& tree : trees)
          if (vorl::sourceIdOf(tree) == t->askSource) {
            writeAllTo(fd, treeBytes(tree));
            found = true;
            break;
          }
        // Without an answer the daemon would go on waiting for its reply, so the client gives up
        // at once; the handler below turns this into `failure`.
        if (!found) throw std::runtime_error("asked for an unknown tree");
        continue;
      }
      auto* q = std::get_if<vorl::AskPlan>(&m.value);
      if (!q) throw std::runtime_error("unexpected message");
      // The wrong plan answers every plan question, whatever digest was asked for, and `plans` is
      // then not consulted.
      if (wrong) {
        writeAllTo(fd, planReply(*wrong));
        continue;
      }
      bool found = false;
      for (const auto& plan : plans)
        if (vorl::planIdOf(plan) == q->askPlan) {
          writeAllTo(fd, planReply(plan));
          found = true;
        }
      if (!found) throw std::runtime_error("asked for an unknown plan");
    }
  } catch (const std::exception& e) {
    o.failure = e.what();
  }
  ::close(fd);
  return o;
}

}  // namespace zarn::daemon::testing
