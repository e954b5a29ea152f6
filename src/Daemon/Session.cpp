#include "src/Daemon/Session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "jobs/AsyncThread.hpp"

#include "src/Daemon/BuildLog.hpp"
#include "src/Daemon/Listen.hpp"
#include "src/Daemon/Printable.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Realize/ServerDirs.hpp"
#include "src/Realize/System.hpp"

namespace zarn::daemon {

namespace {

bool readable(int fd, int timeoutMs) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

std::string textOf(const std::exception_ptr& e) {
  return jobs::displayException(jobs::SomeException(e));
}

void reportThreadFailure(const std::string& text) {
  std::fflush(stdout);
  std::string line = printableLine("zarn-daemon: " + text + "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool ConnectionPlaces::take(int stopFd, const std::function<bool()>& makeRoom) {
  std::unique_lock<std::mutex> l(mu_);
  while (used_ >= max_) {
    if (makeRoom) {
      l.unlock();
      makeRoom();
      l.lock();
      if (used_ < max_) break;
    }
    // A dropped connection gives its place back as soon as its thread has unwound.
    cv_.wait_for(l, std::chrono::milliseconds(100));
    if (readable(stopFd, 0)) return false;
  }
  ++used_;
  return true;
}

void ConnectionPlaces::give() {
  {
    std::lock_guard<std::mutex> l(mu_);
    --used_;
  }
  cv_.notify_all();
}

std::size_t ConnectionPlaces::inUse() {
  std::lock_guard<std::mutex> l(mu_);
  return used_;
}

void ConnectionPlaces::waitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return used_ == 0; });
}

std::string caughtErrorLine(const std::string& text) { return printableLine("Caught error: " + text + "\n"); }

std::string realizingLine(const realize::Package& p) {
  return printableLine("Realizing package " + vorl::packageIdToPath(p) + "\n");
}

std::tuple<realize::Package, vorl::Lock, vorl::Slot> readRequest(Connection& c, const DaemonLimits& limits) {
  c.setDeadline(std::chrono::steady_clock::now() + limits.requestWait,
                "no complete request within " + std::to_string(limits.requestWait.count()) + " ms");
  vorl::RecvFn recv = c.recvFn(limits.requestWait);
  auto [request, rest] = vorl::recvPacket(recv, vorl::decodeRequest(), codec::Bytes(), limits.maxRequestBytes);
  c.clearDeadline();
  c.requestIn();
  putLine(vorl::receivedRequestLine(request));
  auto lock = std::make_shared<vorl::ConnectionLock>();
  auto slot = vorl::LeftoverSlot::full(std::make_shared<vorl::LeftoverSlot::Chain>(), std::move(rest));
  return {std::move(request), std::move(lock), std::move(slot)};
}

namespace {

// What the record's fetches and its temporary directory share: one copy for the connection.
struct ConfigState : std::enable_shared_from_this<ConfigState> {
  ConfigState(FetchContext f, std::string d) : fetch(std::move(f)), tempDir(std::move(d)) {}
  FetchContext fetch;
  std::string tempDir;
};

}  // namespace

realize::DaemonBuildConfig buildBuildConfig(const FetchContext& fetch, const Action& options,
                                            std::uint64_t maxLogBytes) {
  using jobs::IO;
  realize::DaemonBuildConfig b;
  b.bcJailCommand = options.actionJail;
  // The record is copied into each layer of each action of the realization, hundreds of times
  // for one package, so its fields are cheap to copy: the fetches hold a plain pointer to the
  // shared state, which a copy takes as it is, and the temporary directory's field owns that
  // state, so it lives as long as any copy of the record (the fields are only ever called
  // through a record, never copied out of one). An action made by a call holds the state
  // itself.
  auto state = std::make_shared<const ConfigState>(fetch, options.actionTempDir);
  const ConfigState* shared = state.get();
  b.bcFetchPlan = [shared](const vorl::PlanID& id) {
    return IO<vorl::Plan>([state = shared->shared_from_this(), id] { return bcFetchPlan(state->fetch, id); });
  };
  b.bcRememberPlan = [shared](const std::pair<vorl::PlanID, vorl::Plan>& entry) {
    return IO<codec::Unit>([state = shared->shared_from_this(), entry] {
      bcRememberPlan(state->fetch, entry);
      return codec::Unit{};
    });
  };
  b.bcFetchSource = [shared](const vorl::SourceID& id, realize::SourceConsumer sink) {
    return IO<realize::SourceFetch>(
        [state = shared->shared_from_this(), id, sink] { return bcFetchSource(state->fetch, id, sink); });
  };
  b.bcTempDir = [state] { return state->tempDir; };
  b.bcLogSize = [](const realize::Package& p) { return IO<std::int64_t>([p] { return bcLogSize(p); }); };
  b.bcWithBuildLog = [maxLogBytes](const realize::Package& p, realize::DaemonBuildConfig::LogBody body) {
    return IO<codec::Unit>([p, body, maxLogBytes] {
      BoundedLog log(openBuildLog(p), maxLogBytes);
      struct Finish {
        BoundedLog& log;
        ~Finish() { log.finish(); }
      } finish{log};
      return body(log.input())();
    });
  };
  return b;
}

void connectionThread(const realize::Package& request, const std::shared_ptr<Connection>& connection,
                      const DaemonShared& shared) {
  putLine(realizingLine(request));
  FetchContext fetch{connection, shared.limits.replyWait, shared.cache};
  realize::Realizer realizer{buildBuildConfig(fetch, shared.options, shared.limits.maxLogBytes), shared.table};
  vorl::SendFn send = connection->sendFn(shared.limits.replyWait);
  vorl::Lock lock = connection->lock;
  SendProgressFn sendProgress = [send, lock](const vorl::Progress& p) {
    vorl::sendProgressReport(send, *lock, p);
  };
  bool reported = false;
  SendCompletedFn sendCompleted = [send, lock](const std::optional<std::string>& text) {
    vorl::sendServerPacket(send, *lock, vorl::ServerPacket{vorl::CompletedInstall{text}});
  };
  try {
    shared.realize(realizer, request, [&](const LookFn& look) {
      reported = true;
      completionReporter(look, sendProgress, sendCompleted);
    });
  } catch (...) {
    std::string text = textOf(std::current_exception());
    if (!reported) {
      // The failure came before any job: the client learns it as the outcome of its request.
      try {
        sendCompleted(text);
      } catch (...) {
      }
    }
    reportThreadFailure(text);
  }
}

void closeGracefully(Connection& c, std::chrono::milliseconds wait) {
  ::shutdown(c.fd(), SHUT_WR);
  if (readable(c.fd(), static_cast<int>(wait.count()))) {
    std::uint8_t buf[4096];
    (void)::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
  }
  c.shutdownBoth();
}

namespace {

// The whole life of one accepted connection on its own thread.
void serveConnection(const std::shared_ptr<Connection>& connection, const DaemonShared& shared) {
  realize::Package request;
  try {
    auto [r, lock, slot] = readRequest(*connection, shared.limits);
    request = std::move(r);
    connection->lock = std::move(lock);
    connection->chain = std::move(slot);
  } catch (...) {
    std::string text = textOf(std::current_exception());
    closeGracefully(*connection);
    putLine(caughtErrorLine(text));
    return;
  }
  connectionThread(request, connection, shared);
}

// One pass: a place, a connection, its thread.
void acceptLoop(int listenFd, const DaemonShared& shared, int stopFd, Watch& watch) {
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) codec::throwErrno("poll");
    break;
  }
  if (stopFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) throw Interrupted();
  // A connection is waiting; it is accepted once a place is free.
  if (!shared.places->take(stopFd, [&] { return watch.dropLongestWaiting(shared.limits.dropAfter); }))
    throw Interrupted();
  struct Place {
    ConnectionPlaces* places;
    ~Place() {
      if (places) places->give();
    }
  } place{shared.places.get()};
  codec::Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) {
    int err = errno;
    // The waiting connection went away before it was taken.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) return;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop while nothing is free
    errno = err;
    codec::throwErrno("accept");
  }
  std::shared_ptr<Connection> connection = Connection::make(std::move(fd));
  watch.add(connection);
  try {
    std::shared_ptr<ConnectionPlaces> places = shared.places;
    jobs::forkThread(jobs::MaskingState::Unmasked, [connection, shared, places]() mutable {
      struct Give {
        std::shared_ptr<ConnectionPlaces> places;
        ~Give() { places->give(); }
      } give{places};
      serveConnection(connection, shared);
      connection.reset();
    });
    place.places = nullptr;  // the thread gives the place back
  } catch (...) {
    closeGracefully(*connection);
    throw;
  }
}

}  // namespace

void acceptForever(int listenFd, const DaemonShared& shared, int stopFd) {
  // Accepting never blocks: the wait is the poll, which also watches for the interrupt.
  int flags = ::fcntl(listenFd, F_GETFL);
  if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  Watch watch;
  for (;;) {
    try {
      acceptLoop(listenFd, shared, stopFd, watch);
    } catch (const Interrupted& e) {
      putLine(caughtErrorLine(e.message()));
      throw;
    } catch (...) {
      putLine(caughtErrorLine(textOf(std::current_exception())));
    }
  }
}

void raiseDescriptorLimit() {
  struct rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

void daemonMain(int argc, const char* const* argv, int stopFd, RealizeEntry realize) {
  Action defaults = defaultDaemonAction();
  Action options = absoluteJail(parseDaemonOptions(defaults, argc, argv));
  raiseDescriptorLimit();
  codec::Fd listener = openListenSocket(realize::defaultServerHost, realize::defaultServerPort);
  // Holding the port, this is the only daemon: what an ended one left behind can go.
  realize::sweepLeftovers(options.actionTempDir);
  DaemonShared shared;
  shared.options = std::move(options);
  shared.realize = std::move(realize);
  shared.places = std::make_shared<ConnectionPlaces>(shared.limits.maxConnections);
  acceptForever(listener.get(), shared, stopFd);
}

}  // namespace zarn::daemon
