#include "jobs/AsyncThread.hpp"

#include <cstdio>
#include <string>
#include <thread>

namespace zarn::jobs {

void killThread(const ThreadId& t) { throwTo(t, SomeException(std::make_exception_ptr(ThreadKilled()))); }

ThreadId forkThread(MaskingState initial, std::function<void()> body) {
  ThreadId st = codec::newThreadState(initial);
  std::thread([st, body = std::move(body)]() mutable {
    codec::enterThread(st);
    try {
      body();
    } catch (const ThreadKilled&) {
    } catch (...) {
      std::string text = "zarn: uncaught exception in a thread: " +
                         displayException(SomeException::current()) + "\n";
      std::fputs(text.c_str(), stderr);
    }
    body = nullptr;
    codec::leaveThread();
  }).detach();
  return st;
}

}  // namespace zarn::jobs
