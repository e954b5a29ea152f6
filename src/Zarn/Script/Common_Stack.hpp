// Running a computation on a large reserved stack: a thread of its own, or the calling thread
// when that is a large-stack thread with room enough left. Parsing and evaluating a script
// recurse as deep as the script nests, whatever the stack of the calling thread; the reserved
// stack is address space, only the pages used are committed. A stack is kept for the next run
// when its thread ends, with only its top pages still mapped in.
#pragma once

#include <cstddef>
#include <functional>

namespace zarn::script {

// Stack reserved for parsing and evaluating a script.
inline constexpr std::size_t kLargeStackBytes = std::size_t(512) << 20;

// How a run on a thread of its own ends that thread once the body is done.
enum class ThreadEnd {
  // The thread ends and is joined; its stack is kept for a later run.
  Joined,
  // The thread hands back its outcome and then waits, blocked, until the process ends: for the
  // last run of a program that exits right after it, where ending the thread (the allocator
  // gathering up the thread's heap, thread-local destructors) would be work for nothing. The
  // thread and its stack are never given back.
  Parked,
};

// Runs `body` with a stack of `stackBytes` and rethrows whatever `body` threw: on the calling
// thread when it is itself a large-stack thread with that much left (less the frames of the run
// that started it: at most 1 MiB, and a sixteenth of `stackBytes`), otherwise as
// runOnNewLargeStack does.
void runOnLargeStack(const std::function<void()>& body, std::size_t stackBytes = kLargeStackBytes);

// The same, except that where a thread of its own is needed, `body` runs on a large-stack
// worker that the calling thread keeps for its later runs of this stack size: started on the
// first such run and ended with the calling thread. A thread that runs many short computations
// (a parse per input) so starts one thread in all, not one per run. Between runs only the top
// pages of the worker's stack stay mapped in, as with a kept stack.
void runOnKeptLargeStack(const std::function<void()>& body, std::size_t stackBytes = kLargeStackBytes);

// Runs `body` on a new thread with a stack of `stackBytes`, waits for it and rethrows on the
// calling thread whatever `body` threw; `end` says what becomes of the thread. Fails with
// std::system_error when the thread cannot be started.
void runOnNewLargeStack(const std::function<void()>& body, std::size_t stackBytes = kLargeStackBytes,
                        ThreadEnd end = ThreadEnd::Joined);

}  // namespace zarn::script
