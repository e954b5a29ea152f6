#include "src/Zarn/Script/Common_Stack.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace zarn::script {

namespace {

struct ThreadStart {
  const std::function<void()>* body;
  std::exception_ptr failure;
};

void* runBody(void* p) {
  auto* start = static_cast<ThreadStart*>(p);
  try {
    (*start->body)();
  } catch (...) {
    start->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void runOnLargeStack(const std::function<void()>& body, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) throw std::system_error(rc, std::generic_category(), "large-stack thread");
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  ThreadStart start{&body, nullptr};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, runBody, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "large-stack thread");
  pthread_join(thread, nullptr);
  if (start.failure) std::rethrow_exception(start.failure);
}

}  // namespace zarn::script
