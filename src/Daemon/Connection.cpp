/*
 * Lets threads block on a client's socket while one watching thread keeps them from blocking for
 * ever. The send and receive closures store their start time in atomics while they run, and the
 * `Watch` thread compares those times with the limits about every 50 ms. It ends an overdue call
 * by shutting the socket down, which wakes the blocked thread; a receive then raises the recorded
 * reason. Separately, each connection notes since when the daemon has waited on its client, and
 * `dropLongestWaiting` picks its victim by that. In all these time fields 0 means that nothing is
 * being timed.
 */
#include "src/Daemon/Connection.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace zarn::daemon {

std::string stalledMessage(std::chrono::milliseconds limit) {
  return "no data from the client within " + std::to_string(limit.count()) + " ms";
}

std::shared_ptr<Connection> Connection::make(codec::Fd fd) {
  vorl::setNoDelay(fd.get());
  return std::shared_ptr<Connection>(new Connection(std::move(fd)));
}

vorl::SendFn Connection::sendFn(std::chrono::milliseconds limit) {
  // The closure owns a reference, so the descriptor stays open for as long as anyone can still
  // call it.
  std::shared_ptr<Connection> self = shared_from_this();
  vorl::SendFn send = vorl::socketSend(fd_.get());
  return [self, send, limit](const codec::Bytes& b) {
    struct Clear {
      Connection& c;
      // Runs on an exception too; a start time left behind would make the watch cut an idle
      // connection.
      ~Clear() { c.sendSince_.store(0); }
    } clear{*self};
    // The limit goes in before the start time, because the watch reads them the other way round. A
    // start time seen first could be judged by the initial limit of 0 and count as overdue at
    // once.
    self->sendLimit_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
    self->sendSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    send(b);
  };
}

vorl::RecvFn Connection::recvFn(std::chrono::milliseconds limit) {
  std::shared_ptr<Connection> self = shared_from_this();
  vorl::RecvFn recv = vorl::socketRecv(fd_.get());
  return [self, recv, limit](std::size_t n) {
    struct Clear {
      Connection& c;
      ~Clear() { c.recvSince_.store(0); }
    } clear{*self};
    self->recvLimit_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
    self->recvSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    codec::Bytes b = recv(n);
    // An empty result is the end of the stream. It becomes an error only if the connection was cut
    // off; a client that closed by itself gives the caller the empty bytes.
    if (b.empty() && self->stalled_.load()) {
      std::lock_guard<std::mutex> l(self->messageMu_);
      throw vorl::PacketIOError(self->stallMessage_);
    }
    return b;
  };
}

void Connection::stopReceiving() { ::shutdown(fd_.get(), SHUT_RD); }
void Connection::shutdownBoth() { ::shutdown(fd_.get(), SHUT_RDWR); }

void Connection::setDeadline(std::chrono::steady_clock::time_point at, std::string message) {
  {
    std::lock_guard<std::mutex> l(messageMu_);
    deadlineMessage_ = std::move(message);
  }
  // Stored after the message, so that a watch which sees the deadline also finds its text.
  deadline_.store(at.time_since_epoch().count());
}

void Connection::clearDeadline() { deadline_.store(0); }

bool Connection::cutIfStalled(std::chrono::steady_clock::time_point now) {
  std::int64_t t = now.time_since_epoch().count();
  std::int64_t sending = sendSince_.load();
  // Tested before `stalled_`, so a send that hangs is still cut on a connection whose receiving
  // has already ended.
  if (sending != 0 && t - sending > sendLimit_.load()) {
    // The client takes nothing: no message can reach it any more.
    shutdownBoth();
    return true;
  }
  if (stalled_.load()) return false;
  std::int64_t deadline = deadline_.load();
  std::int64_t since = recvSince_.load();
  std::string message;
  // The deadline goes before the limit of a single receive and applies even when no receive is
  // waiting.
  if (deadline != 0 && t > deadline) {
    std::lock_guard<std::mutex> l(messageMu_);
    message = deadlineMessage_;
  } else if (since != 0 && t - since > recvLimit_.load()) {
    message = stalledMessage(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(recvLimit_.load())));
  } else {
    return false;
  }
  // The reason is recorded before the shutdown: the receive it wakes looks at `stalled_` at once
  // and would otherwise take the cut for an ordinary end.
  if (!markStalled(std::move(message))) return false;
  stopReceiving();
  return true;
}

// The watch and `cutOff` may race here. Test and set happen under one lock, so the first reason
// stays and the later caller gets false.
bool Connection::markStalled(std::string message) {
  std::lock_guard<std::mutex> l(messageMu_);
  if (stalled_.load()) return false;
  stallMessage_ = std::move(message);
  stalled_.store(true);
  return true;
}

namespace {
std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

void Connection::requestIn() { requestSince_.store(0); }

void Connection::replyWaitBegins() {
  std::lock_guard<std::mutex> l(replyMu_);
  if (repliesWaited_++ == 0) replySince_.store(ticksNow());
}

void Connection::replyWaitEnds() {
  std::lock_guard<std::mutex> l(replyMu_);
  // With two replies outstanding, the first to end leaves a count of 1 and restarts the clock; the
  // second brings it to 0 and stops it.
  replySince_.store(--repliesWaited_ == 0 ? 0 : ticksNow());
}

std::int64_t Connection::waitingSince() const {
  std::int64_t request = requestSince_.load();
  return request != 0 ? request : replySince_.load();
}

bool Connection::cutOff(std::string message) {
  if (!markStalled(std::move(message))) return false;
  shutdownBoth();
  return true;
}

struct Watch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::weak_ptr<Connection>> live;
  std::thread thread;
};

Watch::Watch() : state_(std::make_shared<State>()) {
  // The raw pointer stays valid because the destructor joins the thread before `state_` is
  // released.
  State* s = state_.get();
  s->thread = std::thread([s] {
    std::unique_lock<std::mutex> l(s->mu);
    while (!s->stopping) {
      // No predicate is needed: an early wake-up only means an early pass. The lock is free during
      // the wait, which is when `add` gets in.
      s->cv.wait_for(l, std::chrono::milliseconds(50));
      auto now = std::chrono::steady_clock::now();
      std::vector<std::weak_ptr<Connection>> kept;
      kept.reserve(s->live.size());
      for (auto& w : s->live) {
        // Connections are held weakly, so watching one does not keep its socket open; expired
        // entries are left out of `kept`.
        if (auto c = w.lock()) {
          c->cutIfStalled(now);
          kept.push_back(w);
        }
      }
      s->live.swap(kept);
    }
  });
}

Watch::~Watch() {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void Watch::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->live.push_back(c);
}

}  // namespace zarn::daemon

namespace zarn::daemon {

bool Watch::dropLongestWaiting(std::chrono::milliseconds after) {
  // The latest start that still qualifies. With `after` at 1000 ms and the clock at 10000 ms it is
  // 9000: a wait begun at 9200 is passed over, and of those begun at 4000 and 3000 the latter is
  // chosen.
  std::int64_t latest = ticksNow() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(after).count();
  std::shared_ptr<Connection> chosen;
  std::int64_t oldest = 0;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    for (auto& w : state_->live) {
      auto c = w.lock();
      if (!c || c->isCutOff()) continue;
      std::int64_t since = c->waitingSince();
      if (since == 0 || since > latest || (chosen && since >= oldest)) continue;
      chosen = std::move(c);
      oldest = since;
    }
  }
  if (!chosen) return false;
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(ticksNow() - oldest));
  // Done after the list's lock is released. It gives false if the watch cut this connection off in
  // the meantime.
  return chosen->cutOff("dropped for a new client after waiting " + std::to_string(waited.count()) +
                        " ms on this one");
}

}  // namespace zarn::daemon
