// The client's dispatcher against a scripted daemon: its line and request come first, the
// questions reach the record in arrival order with S2 threaded from each to the next, and
// completion ends it with the record's result, whatever follows.
#include "src/Data/VORL/PacketClient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/Posix.hpp"

#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::Unit;
using codec::testing::bytesOf;
using codec::testing::concat;
using codec::testing::hex;

Bytes message(const ServerPacket& m) { return encodeServerPacket(m).concat(); }

Sha2_256 digestOf(std::uint8_t start) {
  Sha2_256 d;
  for (std::size_t i = 0; i < 32; ++i) d.bytes[i] = static_cast<std::uint8_t>(start + i);
  return d;
}

// What the dispatcher did with the record: one line per call, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }
};

// A record whose S2 counts the questions; replies do nothing.
ClientSide<Unit, int, std::string> countingRecord(Seen& seen) {
  ClientSide<Unit, int, std::string> c;
  c.getRequest = [&seen] {
    seen.add("getRequest");
    return std::tuple<PackageID<SystemName>, Unit, int>{testing::package(), Unit{}, 0};
  };
  c.askPlan = [&seen](const Unit&, const PlanID& id, const ReplyEncoder<Plan>&, int s2) {
    seen.add("askPlan " + std::to_string(id.digest.bytes[0]) + " s2=" + std::to_string(s2));
    return std::pair<std::function<Unit()>, int>{[] { return Unit{}; }, s2 + 1};
  };
  c.askSource = [&seen](const Unit&, const SourceID& id, const ReplyEncoder<SourceTree>&, int s2) {
    seen.add("askSource " + std::to_string(id.digest.bytes[0]) + " s2=" + std::to_string(s2));
    return std::pair<std::function<Unit()>, int>{[] { return Unit{}; }, s2 + 1};
  };
  c.sendProgress = [&seen](const Unit&, const Progress& p) {
    std::string s;
    showsPrecProgress(s, 0, p);
    seen.add("progress " + s);
  };
  c.sendCompleted = [&seen](const Unit&, const std::optional<std::string>& r) {
    seen.add("completed " + r.value_or("-"));
    return std::string("result ") + r.value_or("-");
  };
  return c;
}

struct Outcome {
  std::string result;
  std::string out;
  std::vector<Bytes> sent;
  int reads = 0;
};

// Runs the dispatcher over the chunks the daemon "sends"; the connection closes after them.
Outcome dispatch(Seen& seen, std::vector<Bytes> chunks) {
  Outcome o;
  std::mutex mu;
  SendFn send = [&](const Bytes& b) {
    std::lock_guard<std::mutex> l(mu);
    o.sent.push_back(b);
  };
  testing::ScriptedRecv recv{{chunks.begin(), chunks.end()}, {}};
  o.out = testing::stdoutOf(
      [&] { o.result = runClient<Unit, int, std::string>(send, recv.fn(), [] {}, countingRecord(seen)); });
  o.reads = static_cast<int>(recv.asked.size());
  for (std::size_t n : recv.asked) EXPECT_EQ(n, kReadSize);
  return o;
}

TEST(Dispatcher, HandlesMessagesInArrivalOrderAndEndsWithTheCompletionResult) {
  Bytes script = concat({message({AskPlan{PlanID{digestOf(1)}}}), message({AskSource{SourceID{digestOf(2)}}}),
                         message({SendProgress{mkMainProgress(std::nullopt, std::nullopt, "idle")}}),
                         message({AskPlan{PlanID{digestOf(3)}}}), message({CompletedInstall{std::string("boom")}}),
                         bytesOf({0xff, 0xff})});
  const std::vector<std::string> expected = {
      "getRequest", "askPlan 1 s2=0", "askSource 2 s2=1", "progress MainProgress Nothing Nothing \"idle\"",
      "askPlan 3 s2=2", "completed boom"};
  // In one read, one byte per read, and cut in the middle of a message.
  std::vector<std::vector<Bytes>> splits = {{script}, {}, {script.take(40), script.drop(40)}};
  for (std::size_t i = 0; i < script.size(); ++i) splits[1].push_back(script.slice(i, 1));
  for (const auto& chunks : splits) {
    Seen seen;
    Outcome o = dispatch(seen, chunks);
    EXPECT_EQ(o.result, "result boom");
    EXPECT_EQ(seen.calls, expected);
    EXPECT_EQ(o.out, "Client connected, asked for package " + packageIdToPath(testing::package()) + "\n");
    // The request is sent first, bare; the bytes after the completion are never read as a message.
    EXPECT_EQ(hex(concat(o.sent)), hex(encodeRequest(testing::package()).concat()));
    int needed = 0;
    for (std::size_t have = 0; have < script.size() - 2; have += chunks[static_cast<std::size_t>(needed++)].size()) {
    }
    EXPECT_EQ(o.reads, needed);
  }
}

TEST(Dispatcher, ACompletionFirstEndsAtOnce) {
  Seen seen;
  Outcome o = dispatch(seen, {message({CompletedInstall{std::nullopt}})});
  EXPECT_EQ(o.result, "result -");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"getRequest", "completed -"}));
}

TEST(Dispatcher, ADaemonThatClosesMidMessageEndsItWithAClearError) {
  Seen seen;
  Bytes ask = message({AskPlan{PlanID{digestOf(1)}}});
  try {
    dispatch(seen, {ask.take(10)});
    ADD_FAILURE();
  } catch (const PacketIOError& e) {
    EXPECT_STREQ(e.what(), kConnectionClosedMessage);
  }
  EXPECT_EQ(seen.calls, std::vector<std::string>{"getRequest"});
}

// A daemon that asks again and again and never reads: the dispatcher stops reading once the
// bound of pending replies is reached, so the queued replies stay within it.
TEST(Dispatcher, AFloodOfQuestionsIsHeldAtTheBoundOfPendingReplies) {
  constexpr std::size_t kQuestions = 4 * kMaxPendingReplies;
  testing::SocketPair sp;
  std::thread daemon([&] {
    Bytes ask = message({AskPlan{PlanID{digestOf(1)}}});
    for (std::size_t i = 0; i < kQuestions; ++i) codec::sendAll(sp.fds[1], ask.data(), ask.size());
    Bytes done = message({CompletedInstall{std::nullopt}});
    codec::sendAll(sp.fds[1], done.data(), done.size());
  });

  std::mutex mu;
  std::condition_variable cv;
  std::size_t issued = 0, completed = 0, mostPending = 0;
  ClientSide<Unit, Unit, int> c;
  c.getRequest = [] { return std::tuple<PackageID<SystemName>, Unit, Unit>{testing::package(), Unit{}, Unit{}}; };
  c.askPlan = [&](const Unit&, const PlanID&, const ReplyEncoder<Plan>&, Unit) {
    std::lock_guard<std::mutex> l(mu);
    std::size_t index = issued++;
    mostPending = std::max(mostPending, issued - completed);
    cv.notify_all();
    // A reply goes only once the dispatcher has taken every question it can hold: as far as
    // the bound lets it, or all of them when nothing holds it back.
    std::function<Unit()> reply = [&, index] {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return issued >= std::min(kQuestions, index + kMaxPendingReplies + 2); });
      ++completed;
      return Unit{};
    };
    return std::pair<std::function<Unit()>, Unit>{reply, Unit{}};
  };
  c.askSource = [](const Unit&, const SourceID&, const ReplyEncoder<SourceTree>&, Unit) {
    return std::pair<std::function<Unit()>, Unit>{[] { return Unit{}; }, Unit{}};
  };
  c.sendProgress = [](const Unit&, const Progress&) {};
  c.sendCompleted = [&](const Unit&, const std::optional<std::string>&) { return 7; };
  int result = 0;
  testing::stdoutOf([&] {
    result = runClient<Unit, Unit, int>([](const Bytes&) {}, socketRecv(sp.fds[0]), testing::shutdownOf(sp.fds[0]), c);
  });
  daemon.join();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(issued, kQuestions);
  // Queued, being sent, and the one whose queuing waits.
  EXPECT_LE(mostPending, kMaxPendingReplies + 2);
}

}  // namespace
}  // namespace zarn::vorl
