// Cooperative stop delivery and masking, for every thread of the process.
//
// Every thread has a masking state and a slot for a stop request (an exception that another
// thread "throws to" it). A request is never raised at an arbitrary point: it is delivered at
// interruptible waits (waiting for a descriptor, waiting on a condition) unless the thread is
// masked uninterruptible, at explicit `allowInterrupt` points while unmasked, and as soon as the
// thread becomes unmasked again. The wait primitives poll the descriptor together with a
// per-thread eventfd that a request signals. Every blocking read and write of the system waits
// here (codec/Posix.hpp), so a stop reaches a thread wherever it blocks.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace zarn::codec {

// ORDER: from least to most masked; `handlerMaskFor` relies on it.
enum class MaskingState { Unmasked, MaskedInterruptible, MaskedUninterruptible };

struct ThreadState;
// The identity of a thread; used to stop the thread.
using ThreadId = std::shared_ptr<ThreadState>;

ThreadId myThreadId();
MaskingState getMaskingState();

// Hands `e` to the thread as a stop request; it is raised there at the next delivery point.
// A request sent to the calling thread itself is raised at once. A second request sent before
// the first was delivered is dropped.
void throwTo(const ThreadId& t, std::exception_ptr e);

// A delivery point: raises a pending request when the thread is unmasked.
void allowInterrupt();
// A delivery point with the rule of the interruptible waits: raises a pending request unless the
// thread is masked uninterruptible. For loops that skip a wait because their input is already
// there.
void deliverLikeWait();

// Runs f with the thread in masking state s and restores the previous state afterwards, also
// when f throws. Entering or returning to the unmasked state delivers a pending request.
template <class F>
decltype(auto) withMaskingState(MaskingState s, F&& f);

// The state that a handler runs in when its guarded region was in state `entry`: uninterruptible
// stays uninterruptible, anything else is masked (interruptible).
inline MaskingState handlerMaskFor(MaskingState entry) {
  return entry == MaskingState::MaskedUninterruptible ? entry : MaskingState::MaskedInterruptible;
}

// Waits until `fd` is ready for `events` (poll flags); gives the poll result flags of `fd`
// (POLLHUP and POLLERR count as ready). Interruptible: a pending request is raised instead,
// unless the thread is masked uninterruptible. A failing poll raises std::system_error.
short waitFd(int fd, short events);

// Waits on cv (whose mutex `lock` holds) until pred holds. Interruptible like `waitFd`.
void waitCondition(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& pred);

// The state of a thread about to be started, in masking state `initial`; the new thread makes
// it its own with `enterThread` before anything else, and leaves it with `leaveThread`.
ThreadId newThreadState(MaskingState initial);
void enterThread(ThreadId t);
void leaveThread();

namespace detail {
MaskingState setMaskingState(MaskingState s);  // returns the previous state
}  // namespace detail

template <class F>
decltype(auto) withMaskingState(MaskingState s, F&& f) {
  struct Restore {
    MaskingState prev;
    ~Restore() { detail::setMaskingState(prev); }
  };
  MaskingState prev = detail::setMaskingState(s);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    {
      Restore r{prev};
      if (s == MaskingState::Unmasked) allowInterrupt();
      f();
    }
    if (prev == MaskingState::Unmasked) allowInterrupt();
  } else {
    auto result = [&]() -> decltype(auto) {
      Restore r{prev};
      if (s == MaskingState::Unmasked) allowInterrupt();
      return f();
    }();
    if (prev == MaskingState::Unmasked) allowInterrupt();
    return result;
  }
}

}  // namespace zarn::codec
