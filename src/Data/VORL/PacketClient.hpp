// The `Client` record through which the build logic of either side talks to the other end of
// one connection, and `runClient`, the client's dispatcher: it sends the install request, reads
// the daemon's messages and turns each into a call of the record, while a writer thread that
// belongs to the conversation sends the replies in question order.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec/Interrupt.hpp"
#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PacketRecv.hpp"

namespace zarn::vorl {

// The five operations, in this order. S1 is fixed for the conversation, S2 is threaded from
// each question to the next; PlanReply/SourceReply are what a question hands over to be
// answered (a visitor on the daemon, a reply encoder on the client), and the deferred action a
// question returns yields PlanOut/SourceOut.
template <class S1, class S2, class R, class PlanReply, class PlanOut, class SourceReply, class SourceOut>
struct Client {
  std::function<std::tuple<PackageID<SystemName>, S1, S2>()> getRequest;
  std::function<std::pair<std::function<SourceOut()>, S2>(const S1&, const SourceID&, const SourceReply&, S2)>
      askSource;
  std::function<std::pair<std::function<PlanOut()>, S2>(const S1&, const PlanID&, const PlanReply&, S2)> askPlan;
  std::function<void(const S1&, const Progress&)> sendProgress;
  std::function<R(const S1&, const std::optional<std::string>&)> sendCompleted;
};

// Streams the plan's encoding (tag 800, then its record) to send, every piece as it is
// produced.
void sendPlanReply(const SendFn& send, const Plan& plan);

// The reply side handed to the client's questions: the connection's send. `visitor()` is the
// encoder of T whose every piece goes to the connection as it is produced (for plans, prefer
// `sendValue`, which uses the plan encoder compiled once); `sendValue` runs the encoder over a
// value; `sendStored` writes an object's stored bytes unchanged (a stored object must reach the
// daemon byte for byte, so that its digest matches).
template <class T>
struct ReplyEncoder {
  SendFn send;
  auto visitor() const {
    SendFn s = send;
    return codec::encodeIncremental<T>([s](codec::Bytes b) -> codec::Step<codec::Unit> {
      return [s, b = std::move(b)]() {
        s(b);
        return codec::Unit{};
      };
    });
  }
  void sendStored(const codec::LazyBytes& bytes) const { sendChunks(send, bytes); }
  // Sends the encoding of `value`, every piece as it is produced.
  void sendValue(const T& value) const {
    if constexpr (std::is_same_v<T, Plan>) {
      sendPlanReply(send, value);
    } else {
      codec::performHylo(visitor(), value);
    }
  }
};

inline ReplyEncoder<Plan> planReplyEncoder(SendFn send) { return ReplyEncoder<Plan>{std::move(send)}; }
inline ReplyEncoder<SourceTree> sourceReplyEncoder(SendFn send) { return ReplyEncoder<SourceTree>{std::move(send)}; }

// Tracing stand-ins for recv and send: they write "Received bytes : %s\n" after the read, or
// "Sending bytes : %s\n" before the write, with the bytes as a quoted literal of one character
// per byte (showsBytesLiteral), to standard output.
codec::Bytes recvLogged(const RecvFn& recv, std::size_t count);
void sendLogged(const SendFn& send, const codec::Bytes& bytes);

template <class S1, class S2, class R>
using ClientSide = Client<S1, S2, R, ReplyEncoder<Plan>, codec::Unit, ReplyEncoder<SourceTree>, codec::Unit>;

// The most replies that wait to be sent: a daemon that asks again and again without reading
// the replies holds the dispatcher (which stops reading) instead of filling the client's memory.
inline constexpr std::size_t kMaxPendingReplies = 1024;

// Runs the deferred replies one after the other on a thread of its own. The first failure ends
// it, calls `onFailure` (which shuts the connection down, so that the dispatcher's receive
// ends) and is kept for the dispatcher to raise. Closing drops replies not yet started; a reply
// being sent is cut off by `onFailure` and by a stop request to the thread, which ends a reply
// blocked in any interruptible wait (a store read included), and the thread is joined. At most
// `maxPending` replies wait: `push` waits (interruptibly) while that many do, and returns once the
// writer is closed or has failed.
class ReplyWriter {
public:
  explicit ReplyWriter(std::function<void()> onFailure, std::size_t maxPending = kMaxPendingReplies);
  ~ReplyWriter();  // closes and joins
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;
  void push(std::function<void()> action);
  void close();
  // The failure of a reply, if one failed.
  std::exception_ptr failure();

private:
  void loop();
  std::function<void()> onFailure_;
  std::size_t maxPending_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  bool busy_ = false;
  std::exception_ptr failure_;
  codec::ThreadId writer_;  // the thread's identity, set before it takes its first reply
  std::thread thread_;
};

// Runs one reply whose pieces go to `buffer`, then sends what it left there. A reply that fails
// part way still sends the bytes it produced before its failure, as a reply written piece by
// piece would have, and then fails.
template <class Action>
void sendReply(SendBuffer& buffer, const Action& action) {
  try {
    action();
  } catch (...) {
    try {
      buffer.flush();
    } catch (...) {
      // The reply's own failure is the one to report.
    }
    throw;
  }
  buffer.flush();
}

// The client's dispatcher (see the module comment). `shutdown` cuts the connection in both
// directions; it is called when a reply fails or when the conversation ends while a reply is
// still being sent. A failed reply ends the conversation with that reply's failure.
template <class S1, class S2, class R>
R runClient(const SendFn& send, const RecvFn& recv, const std::function<void()>& shutdown,
            const ClientSide<S1, S2, R>& client) {
  ReplyWriter writer(shutdown);
  try {
    auto [package, s1, s2] = client.getRequest();
    std::string line = clientConnectedLine(package);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    sendChunks(send, encodeRequest(package));
    // Only the writer thread sends from here on: each reply is gathered into few large writes
    // and flushed when it ends (sendReply).
    auto replies = std::make_shared<SendBuffer>(send);
    SendFn replySend = [replies](const codec::Bytes& b) { replies->put(b); };
    ReplyEncoder<Plan> planReply = planReplyEncoder(replySend);
    ReplyEncoder<SourceTree> sourceReply = sourceReplyEncoder(replySend);
    codec::Bytes leftover;
    for (;;) {
      auto [message, rest] = recvPacket(recv, decodeServerPacket(), leftover);
      leftover = rest;
      if (auto* q = std::get_if<AskPlan>(&message.value)) {
        auto [action, next] = client.askPlan(s1, q->askPlan, planReply, std::move(s2));
        writer.push([action = std::move(action), replies] { sendReply(*replies, action); });
        s2 = std::move(next);
      } else if (auto* q = std::get_if<AskSource>(&message.value)) {
        auto [action, next] = client.askSource(s1, q->askSource, sourceReply, std::move(s2));
        writer.push([action = std::move(action), replies] { sendReply(*replies, action); });
        s2 = std::move(next);
      } else if (auto* p = std::get_if<SendProgress>(&message.value)) {
        client.sendProgress(s1, p->sendProgress);
      } else {
        R result = client.sendCompleted(s1, std::get<CompletedInstall>(message.value).completedInstall);
        writer.close();
        return result;
      }
    }
  } catch (...) {
    writer.close();
    if (auto f = writer.failure()) std::rethrow_exception(f);
    throw;
  }
}

}  // namespace zarn::vorl
