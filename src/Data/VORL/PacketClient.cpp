#include "src/Data/VORL/PacketClient.hpp"

#include <cstdio>
#include <string>

namespace zarn::vorl {

namespace {
// A reply that failed is reported on standard error: the daemon only sees the connection end.
void reportFailure(const std::exception_ptr& e) {
  std::string line = "Reply failed: ";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    line += x.what();
  } catch (...) {
    line += "unknown exception";
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

ReplyWriter::ReplyWriter(std::function<void()> onFailure)
    : onFailure_(std::move(onFailure)), thread_([this] { loop(); }) {}

ReplyWriter::~ReplyWriter() { close(); }

void ReplyWriter::push(std::function<void()> action) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || failure_) return;
  queue_.push_back(std::move(action));
  cv_.notify_all();
}

void ReplyWriter::close() {
  bool cut = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      closed_ = true;
      queue_.clear();
      cut = busy_;
      cv_.notify_all();
    }
  }
  // A reply still being sent is abandoned: the conversation is over.
  if (cut && onFailure_) onFailure_();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::exception_ptr ReplyWriter::failure() {
  std::lock_guard<std::mutex> l(mu_);
  return failure_;
}

void ReplyWriter::loop() {
  for (;;) {
    std::function<void()> action;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      action = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    try {
      action();
    } catch (...) {
      bool wasClosed;
      {
        std::lock_guard<std::mutex> l(mu_);
        busy_ = false;
        wasClosed = closed_;
        if (!wasClosed) failure_ = std::current_exception();
        queue_.clear();
      }
      if (!wasClosed) {
        reportFailure(std::current_exception());
        if (onFailure_) onFailure_();
      }
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    busy_ = false;
  }
}

}  // namespace zarn::vorl
