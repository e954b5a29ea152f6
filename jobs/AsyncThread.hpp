// Threads with cooperative stop delivery and masking.
//
// The masking states, stop requests and interruptible waits are the codec library's
// (codec/Interrupt.hpp), shared with every layer that blocks; here they take the jobs' own
// exception wrapper, and threads are started with an identity that can be stopped.
#pragma once

#include <functional>

#include "codec/Interrupt.hpp"
#include "jobs/AsyncException.hpp"

namespace zarn::jobs {

using codec::allowInterrupt;
using codec::getMaskingState;
using codec::handlerMaskFor;
using codec::MaskingState;
using codec::myThreadId;
using codec::ThreadId;
using codec::waitCondition;
using codec::waitFd;
using codec::withMaskingState;

// Hands `e` to the thread as a stop request; it is raised there at the next delivery point.
// A request sent to the calling thread itself is raised at once. A second request sent before
// the first was delivered is dropped.
inline void throwTo(const ThreadId& t, SomeException e) { codec::throwTo(t, e.ptr()); }
// Sends `ThreadKilled`.
void killThread(const ThreadId& t);

// Runs `work` on a thread of its own: one that finished earlier work and waits for more, else a
// new one. The work must not throw.
void runOnPooledThread(std::function<void()> work);

// Starts a detached thread in masking state `initial` that runs body; an exception escaping
// body ends the thread and is reported on standard error (a `ThreadKilled` silently).
ThreadId forkThread(MaskingState initial, std::function<void()> body);

namespace detail {
using codec::detail::setMaskingState;
}  // namespace detail

}  // namespace zarn::jobs
