// Where evaluation runs: a thread with a large reserved stack, a guard that ends nesting too deep
// for the stack in a clear failure instead of a crash, and the end of an evaluation session, at
// which the recursive scopes made during it are released.
//
// Evaluation recurses through forcing, matching and applying values; how deep depends on the
// script (a recursive function, a deeply nested value), not on the size of its text. Every
// recursion point of the evaluator and the matcher calls `guardNesting`, which measures the
// stack left on the calling thread and throws `EvaluationTooDeep` while there is still room to
// unwind. The guard works on any thread; the runner only gives evaluation much more room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/Exception.hpp"
#include "src/Zarn/Script/Common_Stack.hpp"

namespace zarn::script {

// The failure of an evaluation that nests deeper than its thread's stack allows.
class EvaluationTooDeep : public codec::Exception {
public:
  void showsPrec(std::string& out, int prec) const override;
};

// Whether less than the reserve is left of the calling thread's stack. The reserve is an eighth
// of the stack, at least 64 KiB and at most 4 MiB.
bool stackReserveReached() noexcept;

namespace detail {
// The lowest address the calling thread's frames may reach before the guard fails: the low end
// of its stack plus the reserve, once learnt; the highest address until then, which every frame
// lies below, so that the first check learns it; zero where the thread's stack has no known
// bounds (no guard).
extern constinit thread_local std::uintptr_t tStackFloor [[gnu::tls_model("initial-exec")]];
// guardNesting's way where the frame lies below the floor: learns the floor where it is not
// known yet, then throws EvaluationTooDeep where the frame lies below it.
[[gnu::noinline]] void checkNestingBelowFloor();
}  // namespace detail

// Throws EvaluationTooDeep where stackReserveReached. A compare with the thread's floor at every
// recursion point; anything more only where the frame lies below it.
inline void guardNesting() {
  // The frame address is the real stack even where a sanitizer moves locals elsewhere.
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < detail::tStackFloor) [[unlikely]]
    detail::checkNestingBelowFloor();
}

// Stack reserved for the client's evaluation thread; only the pages used are committed.
inline constexpr std::size_t kEvaluationStackBytes = kLargeStackBytes;
// Stack of the test runner: small enough that deep recursion reaches the guard quickly.
inline constexpr std::size_t kSmallStackBytes = std::size_t(1) << 20;

// Runs `body` as one evaluation session on a new thread with a stack of `stackBytes`, waits for
// it and rethrows on the calling thread whatever `body` threw. When `body` has returned (or
// thrown), the recursive scopes registered during the session are released: values made in the
// session must not be read after it (take out plain data, not script values). Fails with
// std::system_error when the thread cannot be started. `end` says what becomes of the thread
// after the session's end (runOnNewLargeStack).
void runEvaluationThread(const std::function<void()>& body, std::size_t stackBytes = kEvaluationStackBytes,
                         ThreadEnd end = ThreadEnd::Joined);

// The same, passing on the body's result.
template <class F, class R = std::invoke_result_t<F&>>
R runEvaluation(F body, std::size_t stackBytes = kEvaluationStackBytes, ThreadEnd end = ThreadEnd::Joined) {
  if constexpr (std::is_void_v<R>) {
    runEvaluationThread([&] { body(); }, stackBytes, end);
  } else {
    std::optional<R> result;
    runEvaluationThread([&] { result.emplace(body()); }, stackBytes, end);
    return std::move(*result);
  }
}

// The runner on a small stack, for tests of deep recursion.
template <class F>
auto runWithSmallStack(F body, std::size_t stackBytes = kSmallStackBytes) {
  return runEvaluation(std::move(body), stackBytes);
}

// Something that a session releases at its end: recursive scopes release the reference cycle
// between a scope and the values made in it, which reference counting cannot free.
class SessionResource {
public:
  virtual ~SessionResource() = default;
  virtual void release() = 0;
};
// Registers `resource` with the evaluation session of the calling thread; it is released when
// the session ends, if it is still alive then. Outside a session nothing is registered.
void atSessionEnd(std::weak_ptr<SessionResource> resource);

}  // namespace zarn::script
