/*
 * Carries the sending side of a conversation: logged reads and writes, plan replies streamed in
 * chunks, and a writer that runs queued replies on its own thread. Callers push actions, which the
 * thread runs one at a time in order until the writer is closed or an action throws. The mutex
 * guards the queue and the closed, busy and failure state, and one condition variable serves both
 * waiting pushers and the writer thread. Actions and the failure callback run without the lock
 * held.
 */
#include "src/Data/VORL/PacketClient.hpp"

#include <cstdio>
#include <string>

#include "codec/Exception.hpp"
#include "codec/GetTRun.hpp"
#include "codec/Interrupt.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/ShowText.hpp"

namespace zarn::vorl {

namespace {
// A reply that failed is reported on standard error: the daemon only sees the connection end.
void reportFailure(const std::exception_ptr& e) {
  std::string line = "Reply failed: ";
  try {
    // Rethrowing is how the stored exception's type is recovered, so that its message can be read.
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
// Raised in the writer thread when the conversation ends while a reply is still running.
class ConversationOver : public codec::Exception {
public:
  void showsPrec(std::string& out, int) const override { out += "conversation over"; }
};
}  // namespace

void sendPlanReply(const SendFn& send, const Plan& plan) {
  codec::ChunkConsumer toSend = [&send](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [&send, b = std::move(b)] {
      send(b);
      return codec::Unit{};
    };
  };
  // The second pair of parentheses runs the encoding step. It finishes before this function
  // returns, so the consumer may hold send by reference.
  encodePlan(plan, toSend)();
}

codec::Bytes recvLogged(const RecvFn& recv, std::size_t count) {
  codec::Bytes b = recv(count);
  std::string line = "Received bytes : ";
  showsBytesLiteral(line, b.span());
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return b;
}

void sendLogged(const SendFn& send, const codec::Bytes& bytes) {
  // The line is written before sending, so it appears even when send throws.
  std::string line = "Sending bytes : ";
  showsBytesLiteral(line, bytes.span());
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  send(bytes);
}

// A limit of 0 is raised to 1; otherwise push would wait for a queue size below zero and could
// only wake on close or failure.
ReplyWriter::ReplyWriter(std::function<void()> onFailure, std::size_t maxPending)
    : onFailure_(std::move(onFailure)), maxPending_(maxPending == 0 ? 1 : maxPending), thread_([this] {
        {
          std::lock_guard<std::mutex> l(mu_);
          // Stored before loop starts, so whenever close sees a busy writer this id is already
          // set.
          writer_ = codec::myThreadId();
        }
        loop();
      }) {}

ReplyWriter::~ReplyWriter() { close(); }

void ReplyWriter::push(std::function<void()> action) {
  std::unique_lock<std::mutex> l(mu_);
  codec::waitCondition(cv_, l, [&] { return closed_ || failure_ || queue_.size() < maxPending_; });
  // After a close or a failure the action is dropped silently; callers learn of a failure through
  // failure().
  if (closed_ || failure_) return;
  queue_.push_back(std::move(action));
  cv_.notify_all();
}

void ReplyWriter::close() {
  bool cut = false;
  codec::ThreadId writer;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the first call changes the state and may cut off a running reply. Later calls go
    // straight to the join check.
    if (!closed_) {
      closed_ = true;
      // Replies still waiting are discarded, not sent.
      queue_.clear();
      cut = busy_;
      writer = writer_;
      cv_.notify_all();
    }
  }
  // A reply still being sent is abandoned: the conversation is over.
  if (cut && onFailure_) onFailure_();
  if (cut && writer) codec::throwTo(writer, std::make_exception_ptr(ConversationOver()));
  // The failure callback runs on the writer thread and may lead here, and a thread cannot join
  // itself.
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
      // Closing takes priority over queued work, so nothing further is started.
      if (closed_) return;
      action = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      cv_.notify_all();  // room for a waiting push
    }
    try {
      action();
    } catch (...) {
      bool wasClosed;
      {
        std::lock_guard<std::mutex> l(mu_);
        busy_ = false;
        // Tells an error raised after closing, such as the interruption from close, from a genuine
        // failure. Only the latter is stored, reported and passed to the callback.
        wasClosed = closed_;
        if (!wasClosed) failure_ = std::current_exception();
        queue_.clear();
        // Wakes pushers blocked on a full queue, which then see the failure and give up.
        cv_.notify_all();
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
