#include "jobs/AsyncThread.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zarn::jobs {

namespace {

// The threads that have run their work and wait a while for more. Starting a thread costs its
// stack's mapping and the first touches of its pages, and ending one gives them back; a program
// that starts one short thread after another (a job per package, the copier of each build log)
// pays that at every step. A finished thread takes the next piece of work instead, and one that
// got none for a while ends.
class ThreadPool {
public:
  void run(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (idle_ > 0) {
        --idle_;
        queue_.push_back(std::move(work));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(work)]() mutable { serve(std::move(first)); }).detach();
  }

private:
  static constexpr auto kLinger = std::chrono::seconds(5);
  static constexpr int kMaxIdle = 64;

  void serve(std::function<void()> work) {
    for (;;) {
      work();
      work = nullptr;
      std::unique_lock<std::mutex> l(mu_);
      if (idle_ >= kMaxIdle) return;
      // Counted idle while it waits; whoever queues work uncounts one waiting thread.
      ++idle_;
      if (!cv_.wait_for(l, kLinger, [this] { return !queue_.empty(); })) {
        --idle_;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;  // waiting threads less the work queued for them
};

ThreadPool& pool() {
  // Never destroyed: a waiting thread may still reach it while the program ends.
  static ThreadPool* p = new ThreadPool;
  return *p;
}

}  // namespace

void runOnPooledThread(std::function<void()> work) { pool().run(std::move(work)); }

void killThread(const ThreadId& t) { throwTo(t, SomeException(std::make_exception_ptr(ThreadKilled()))); }

ThreadId forkThread(MaskingState initial, std::function<void()> body) {
  ThreadId st = codec::newThreadState(initial);
  runOnPooledThread([st, body = std::move(body)]() mutable {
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
  });
  return st;
}

}  // namespace zarn::jobs
