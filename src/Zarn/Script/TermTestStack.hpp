// Runs a test body on a thread with a small stack, so that code that nests the stack per element
// of a long or deep value fails in every build, not only in builds with large frames.
#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace zarn::script::testing {

inline void runWithSmallStack(std::function<void()> body, std::size_t stackBytes = 1 << 20) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, trampoline, &body) != 0) throw std::runtime_error("pthread_create");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace zarn::script::testing
