#include "src/Zarn/Script/TermRunner.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

namespace zarn::script {

void EvaluationTooDeep::showsPrec(std::string& out, int) const {
  out += "evaluation nested too deeply (the script recurses deeper than the evaluation stack allows)";
}

namespace {

constexpr std::size_t kMinReserve = std::size_t(64) << 10;
constexpr std::size_t kMaxReserve = std::size_t(4) << 20;

// Learns the calling thread's floor (detail::tStackFloor) from its stack's bounds. Stacks grow
// downwards on every platform the program is built for.
void learnStackFloor() {
  detail::tStackFloor = 0;  // no bounds known: no guard
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
    std::size_t reserve = std::clamp(size / 8, kMinReserve, kMaxReserve);
    detail::tStackFloor = reinterpret_cast<std::uintptr_t>(addr) + reserve;
  }
  pthread_attr_destroy(&attr);
}

// The floor's value before it is learnt.
constexpr std::uintptr_t kFloorNotLearnt = UINTPTR_MAX;

struct Session {
  std::vector<std::weak_ptr<SessionResource>> resources;
  std::size_t pruneAt = 1024;
};
thread_local Session* tSession = nullptr;

}  // namespace

constinit thread_local std::uintptr_t detail::tStackFloor [[gnu::tls_model("initial-exec")]] = kFloorNotLearnt;

bool stackReserveReached() noexcept {
  if (detail::tStackFloor == kFloorNotLearnt) learnStackFloor();
  // The frame address is the real stack even where a sanitizer moves locals elsewhere.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < detail::tStackFloor;
}

void detail::checkNestingBelowFloor() {
  if (stackReserveReached()) throw EvaluationTooDeep();
}

void runEvaluationThread(const std::function<void()>& body, std::size_t stackBytes, ThreadEnd end) {
  // Always a thread of its own: a session and the guard's bounds belong to one thread.
  runOnNewLargeStack(
      [&] {
        Session session;
        tSession = &session;
        std::exception_ptr failure;
        try {
          body();
        } catch (...) {
          failure = std::current_exception();
        }
        // Release in registration order; a release may free values that hold later resources,
        // whose weak references then have expired.
        for (std::size_t i = 0; i < session.resources.size(); ++i)
          if (auto r = session.resources[i].lock()) r->release();
        tSession = nullptr;
        if (failure) std::rethrow_exception(failure);
      },
      std::max<std::size_t>(stackBytes, 4 * kMinReserve), end);
}

void atSessionEnd(std::weak_ptr<SessionResource> resource) {
  Session* s = tSession;
  if (!s) return;
  s->resources.push_back(std::move(resource));
  if (s->resources.size() >= s->pruneAt) {
    std::erase_if(s->resources, [](const std::weak_ptr<SessionResource>& w) { return w.expired(); });
    s->pruneAt = std::max<std::size_t>(1024, 2 * s->resources.size());
  }
}

}  // namespace zarn::script
