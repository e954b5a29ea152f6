/*
 * Keeps one shared state per thread, in which a stop request shows in three ways: a flag for the
 * delivery checks, a readable eventfd that ends a poll, and a stop token that ends a condition
 * wait. throwTo sets all three under the state's mutex, and takePending clears them together
 * before the exception is raised in the owning thread. The masking state decides whether a wait
 * looks at them at all.
 */
#include "codec/Interrupt.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <system_error>

namespace zarn::codec {

struct ThreadState {
  std::mutex mu;
  std::exception_ptr pending;  // the undelivered stop request, if any
  bool hasPending = false;
  std::stop_source stop;       // requested together with `pending`; renewed on delivery
  int eventFd = -1;            // readable while a request is pending
  MaskingState mask = MaskingState::Unmasked;  // touched by the owning thread only

  ThreadState() {
    eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~ThreadState() { ::close(eventFd); }
};

namespace {
thread_local ThreadId tCurrent;

ThreadState& self() {
  if (!tCurrent) tCurrent = std::make_shared<ThreadState>();
  return *tCurrent;
}

// Takes the pending request (the caller raises it).
std::exception_ptr takePending(ThreadState& st) {
  std::lock_guard<std::mutex> g(st.mu);
  std::exception_ptr e = std::move(st.pending);
  st.pending = nullptr;
  st.hasPending = false;
  // A stop source cannot be reset; if the old one stayed, later condition waits would see a stop
  // already requested.
  st.stop = std::stop_source();
  std::uint64_t v;
  // The descriptor is non-blocking, so the read fails once the counter is zero; a count left
  // behind would keep waking waitFd.
  while (::read(st.eventFd, &v, sizeof v) > 0) {
  }
  return e;
}

bool pendingNow(ThreadState& st) {
  std::lock_guard<std::mutex> g(st.mu);
  return st.hasPending;
}

[[noreturn]] void deliver(ThreadState& st) { std::rethrow_exception(takePending(st)); }
}  // namespace

ThreadId myThreadId() {
  self();
  return tCurrent;
}

MaskingState getMaskingState() { return self().mask; }

MaskingState detail::setMaskingState(MaskingState s) {
  ThreadState& st = self();
  MaskingState prev = st.mask;
  st.mask = s;
  return prev;
}

void throwTo(const ThreadId& t, std::exception_ptr e) {
  // Raised whatever the masking state, and without touching a request already pending.
  if (t.get() == &self()) std::rethrow_exception(e);
  std::lock_guard<std::mutex> g(t->mu);
  if (t->hasPending) return;
  t->pending = std::move(e);
  t->hasPending = true;
  t->stop.request_stop();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(t->eventFd, &one, sizeof one);
}

void allowInterrupt() {
  ThreadState& st = self();
  if (st.mask == MaskingState::Unmasked && pendingNow(st)) deliver(st);
}

void deliverLikeWait() {
  ThreadState& st = self();
  if (st.mask != MaskingState::MaskedUninterruptible && pendingNow(st)) deliver(st);
}

short waitFd(int fd, short events) {
  ThreadState& st = self();
  bool interruptible = st.mask != MaskingState::MaskedUninterruptible;
  for (;;) {
    if (interruptible && pendingNow(st)) deliver(st);
    // A request arriving after the check above makes the eventfd readable, so poll returns at once
    // and the next round delivers it. When masked uninterruptible the eventfd is left out, as its
    // readiness would make this loop spin.
    pollfd p[2] = {{fd, events, 0}, {st.eventFd, POLLIN, 0}};
    int r = ::poll(p, interruptible ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (p[0].revents != 0) return p[0].revents;
  }
}

void waitCondition(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& pred) {
  ThreadState& st = self();
  if (st.mask == MaskingState::MaskedUninterruptible) {
    cv.wait(lock, pred);
    return;
  }
  std::stop_token token;
  {
    std::lock_guard<std::mutex> g(st.mu);
    token = st.stop.get_token();
  }
  // False only when a stop was requested and pred does not hold; if pred holds, the request stays
  // pending for a later delivery point.
  if (!cv.wait(lock, token, pred)) {
    lock.unlock();
    // Locks the mutex again during unwinding, so the caller finds it held as after a normal
    // return.
    struct Relock {
      std::unique_lock<std::mutex>& l;
      ~Relock() { l.lock(); }
    } relock{lock};
    deliver(st);
  }
}

ThreadId newThreadState(MaskingState initial) {
  auto st = std::make_shared<ThreadState>();
  st->mask = initial;
  return st;
}

void enterThread(ThreadId t) { tCurrent = std::move(t); }

void leaveThread() { tCurrent.reset(); }

}  // namespace zarn::codec
