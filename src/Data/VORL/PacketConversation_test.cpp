// Whole conversations over a socket pair: the client's dispatcher on one end, the daemon's
// socket-backed operations on the other; pipelined questions, digest mismatches and failing
// replies end promptly with a clear error on both sides.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <span>
#include <variant>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/GenericCodec.hpp"
#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::Unit;

using testing::fileTree;
using testing::package;
using testing::shutdownOf;
using testing::SocketPair;

// The client's record: answers plan questions from `plans` (or, for ids in `rawPlans`, with
// those bytes as they stand) and source questions from `store`; a missing id fails the reply.
// Records progress and returns the completion text. `byteWise` sends every reply one byte per
// write.
struct FakeClient {
  // The key is the id that is asked for, and nothing here checks that the plan hashes to it. Tests
  // rely on this to serve a wrong plan under a right id; `store` works the same way.
  std::map<PlanID, Plan> plans;
  // Looked up before `plans`, so an id present in both gets these bytes.
  std::map<PlanID, Bytes> rawPlans;
  std::map<SourceID, SourceTree> store;
  std::vector<std::string> progress;
  bool byteWise = false;

  template <class T>
  ReplyEncoder<T> sized(const ReplyEncoder<T>& reply) const {
    // Works on a copy and captures the original send by value. Calling r.send from inside the new
    // function would make it call itself without end.
    ReplyEncoder<T> r = reply;
    if (byteWise)
      r.send = [send = reply.send](const Bytes& b) {
        for (std::size_t i = 0; i < b.size(); ++i) send(b.slice(i, 1));
      };
    return r;
  }

  // The callbacks keep `this`, so the FakeClient must outlive the conversation. The question
  // callbacks send nothing themselves: they return an action that sends the reply when it runs,
  // paired with the unchanged state.
  ClientSide<Unit, Unit, std::optional<std::string>> record() {
    ClientSide<Unit, Unit, std::optional<std::string>> c;
    // The same package() that runDaemon expects to receive.
    c.getRequest = [] { return std::tuple<PackageID<SystemName>, Unit, Unit>{package(), Unit{}, Unit{}}; };
    c.askSource = [this](const Unit&, const SourceID& id, const ReplyEncoder<SourceTree>& reply, Unit s) {
      // Copies id and reply, because the action may run after the references passed to this
      // callback are gone.
      std::function<Unit()> act = [this, id, reply]() {
        auto it = store.find(id);
        // Thrown when the action runs, not when the question is taken. This is how the tests make
        // a reply fail after the question was accepted.
        if (it == store.end()) throw std::runtime_error("missing tree");
        sized(reply).sendValue(it->second);
        return Unit{};
      };
      return std::pair<std::function<Unit()>, Unit>{act, s};
    };
    c.askPlan = [this](const Unit&, const PlanID& id, const ReplyEncoder<Plan>& reply, Unit s) {
      std::function<Unit()> act = [this, id, reply]() {
        if (auto raw = rawPlans.find(id); raw != rawPlans.end()) {
          // Sent without encoding a Plan, so a test can choose bytes that the encoder would not
          // write.
          sized(reply).sendStored(codec::LazyBytes::fromChunk(raw->second));
          return Unit{};
        }
        auto it = plans.find(id);
        if (it == plans.end()) throw std::runtime_error("missing plan");
        sized(reply).sendValue(it->second);
        return Unit{};
      };
      return std::pair<std::function<Unit()>, Unit>{act, s};
    };
    // Keeps the report as text, which a test can compare with one string.
    c.sendProgress = [this](const Unit&, const Progress& p) {
      std::string s;
      showsPrecProgress(s, 0, p);
      progress.push_back(s);
    };
    // Passes the daemon's completion text on as the result of runClient.
    c.sendCompleted = [](const Unit&, const std::optional<std::string>& r) { return r; };
    return c;
  }
};

// One question of the daemon: for a plan or for a source tree.
struct Question {
  // Tells which id type the bare digest below belongs to: PlanID when true, SourceID when false.
  bool plan;
  Sha2_256 id;
};
Question planQuestion(const Plan& p) { return {true, planIdOf(p).digest}; }
Question treeQuestion(const SourceTree& t) { return {false, sourceIdOf(t).digest}; }

// The daemon's side of one install: the request, then every question asked before any reply is
// read, a progress report, the readers in question order, and the completion. Gives what each
// reader yielded or its failure.
using Answer = std::variant<Plan, SourceTree>;
// Each reader adds either to `answers` or to both other lists, where equal indexes describe the
// same exception. After a failure, an index into `answers` need not be the question's index any
// more.
struct DaemonRun {
  std::vector<Answer> answers;
  std::vector<std::exception_ptr> failures;
  std::vector<std::string> errors;
};

// Slots tie the readers together: each question takes the current slot and yields the next,
// through which a reader hands on the bytes it received beyond its own reply. Questions and
// readers must therefore follow the same order.
DaemonRun runDaemon(int fd, const std::vector<Question>& ask) {
  DaemonRun out;
  SendFn send = socketSend(fd);
  RecvFn recv = socketRecv(fd);
  // Gives the first slot of the chain along with the request, since reading the request may
  // already have brought in bytes that follow it.
  auto [req, lock, slot] = socketGetRequest(recv);
  EXPECT_EQ(req, package());
  std::vector<std::function<Answer()>> readers;
  // No reader runs inside this loop, which is what makes the questions pipelined.
  for (const Question& q : ask) {
    if (q.plan) {
      auto [reader, next] = askPlanValue(send, recv, lock, PlanID{q.id}, slot);
      // Stores a copy of the reader, which has to live on after this iteration's binding ends.
      readers.push_back([reader = reader] { return Answer(reader()); });
      // Without this step two questions would share a slot and the second reader would look for
      // its reply in the wrong place.
      slot = next;
    } else {
      auto [reader, next] = askSource<SourceTree>(send, recv, lock, SourceID{q.id}, buildSourceTreeHylo(), slot);
      readers.push_back([reader = reader] { return Answer(reader()); });
      slot = next;
    }
  }
  try {
    sendServerPacket(send, *lock, ServerPacket{SendProgress{mkMainProgress(1.5, 0.5, "running")}});
  } catch (const std::exception&) {
    // After a failed reply the client shuts the connection down, and this send may come later:
    // the readers below then report the closed connection.
  }
  bool failed = false;
  // Goes on after a failure, so that the tests can see what the later readers report once the
  // chain is broken.
  for (auto& r : readers) {
    try {
      out.answers.push_back(r());
    } catch (const std::exception& e) {
      // Keeps the exception with its own type, which expectMismatch needs to read the two digests;
      // the text alone would lose them.
      out.failures.push_back(std::current_exception());
      out.errors.push_back(e.what());
      failed = true;
    }
  }
  // The client may be gone by now. An exception that got out of here would leave the thread's
  // function and end the whole test program.
  try {
    // Tells the client how the run went: "failed" if a reader threw, otherwise no text. The tests
    // see it as the conversation's result.
    sendServerPacket(send, *lock, ServerPacket{CompletedInstall{failed ? std::optional<std::string>("failed") : std::nullopt}});
  } catch (const std::exception&) {
  }
  return out;
}

// Runs the daemon on one end and the client's dispatcher on the other; gives the daemon's run,
// the conversation's result, or the client's failure.
struct Conversation {
  DaemonRun daemon;
  // Empty after a successful install and also when the client threw; `clientError` tells the two
  // apart.
  std::optional<std::string> result;
  std::optional<std::string> clientError;
};

// The client runs on the calling thread and the daemon on its own. The socket pair is declared
// before the thread and outlives it.
Conversation converse(FakeClient& fc, const std::vector<Question>& ask) {
  SocketPair sp;
  Conversation c;
  std::thread daemon([&] { c.daemon = runDaemon(sp.fds[1], ask); });
  // The client's exception has to be caught before the join: destroying a thread that is still
  // joinable ends the program.
  try {
    c.result = runClient<Unit, Unit, std::optional<std::string>>(socketSend(sp.fds[0]), socketRecv(sp.fds[0]),
                                                                 shutdownOf(sp.fds[0]), fc.record());
  } catch (const std::exception& e) {
    c.clientError = e.what();
  }
  // The daemon thread writes c.daemon, so it may be read only after this join.
  daemon.join();
  return c;
}

// The component name goes into both the build and the metadata, so different names give plans with
// different ids.
Plan indirectPlan(const std::string& component) {
  return mkPlan(IndirectBuild{mkComponentIDCon(planIdOf(mkPlan(SourceBuild{}, MetaDict{})), component)},
                MetaString{"meta of " + component});
}

// Hashes the bytes just as given, where planIdOf starts from a Plan. The two differ when a plan
// arrives in another encoding.
Bytes digestOfBytes(const Bytes& b) {
  Sha2_256 d = sha256Of(std::span<const std::uint8_t>(b.data(), b.size()));
  return Bytes::copy(std::string(d.bytes.begin(), d.bytes.end()));
}
Bytes bytesOfDigest(const Sha2_256& d) { return Bytes::copy(std::string(d.bytes.begin(), d.bytes.end())); }

TEST(Conversation, PipelinedRepliesArriveInQuestionOrderWhateverTheWriteSizes) {
  for (bool byteWise : {false, true}) {
    SCOPED_TRACE(byteWise ? "one byte per write" : "whole writes");
    SourceTree a = fileTree("alpha"), b = fileTree("beta");
    FakeClient fc;
    fc.byteWise = byteWise;
    fc.store = {{sourceIdOf(a), a}, {sourceIdOf(b), b}};
    // Both questions are out before the first reply is read, so with whole writes one read may
    // bring in bytes of both replies. The slots have to pass the surplus on.
    auto [d, result, clientError] = converse(fc, {treeQuestion(a), treeQuestion(b)});
    EXPECT_EQ(result, std::nullopt);
    // Stops before the indexing below if a reader failed, and prints the first error as the
    // reason.
    ASSERT_EQ(d.answers.size(), 2u) << (d.errors.empty() ? "" : d.errors[0]);
    EXPECT_EQ(d.answers[0], Answer(a));
    EXPECT_EQ(d.answers[1], Answer(b));
    EXPECT_EQ(fc.progress, std::vector<std::string>{"MainProgress (Just 1.5) (Just 0.5) \"running\""});
  }
}

TEST(Conversation, PlansAndTreesAskedTogetherAreAnsweredInQuestionOrder) {
  for (bool byteWise : {false, true}) {
    SCOPED_TRACE(byteWise ? "one byte per write" : "whole writes");
    Plan p = indirectPlan("lib"), q = mkPlan(SourceBuild{}, MetaDict{});
    SourceTree t = fileTree("tree");
    FakeClient fc;
    fc.byteWise = byteWise;
    fc.plans = {{planIdOf(p), p}, {planIdOf(q), q}};
    fc.store = {{sourceIdOf(t), t}};
    // Mixes both kinds of reader on one chain of slots, and asks for p twice: a repeated question
    // gets a reply of its own.
    auto [d, result, clientError] = converse(fc, {planQuestion(p), planQuestion(q), treeQuestion(t), planQuestion(p)});
    EXPECT_EQ(result, std::nullopt);
    ASSERT_EQ(d.answers.size(), 4u) << (d.errors.empty() ? "" : d.errors[0]);
    EXPECT_EQ(d.answers[0], Answer(p));
    EXPECT_EQ(d.answers[1], Answer(q));
    EXPECT_EQ(d.answers[2], Answer(t));
    EXPECT_EQ(d.answers[3], Answer(p));
  }
}

// The reader's failure as a HashMismatchError, or a test failure.
void expectMismatch(const std::exception_ptr& failure, const Sha2_256& expected, const Bytes& actualDigest) {
  try {
    std::rethrow_exception(failure);
  } catch (const HashMismatchError& e) {
    EXPECT_EQ(e.expectedHash(), expected);
    EXPECT_EQ(bytesOfDigest(e.actualHash()), actualDigest);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a hash mismatch: " << e.what();
  }
}

TEST(Conversation, APlanReplyThatIsAnotherPlanIsAHashMismatch) {
  for (bool byteWise : {false, true}) {
    SCOPED_TRACE(byteWise ? "one byte per write" : "whole writes");
    Plan asked = indirectPlan("asked"), other = indirectPlan("other"), later = mkPlan(SourceBuild{}, MetaDict{});
    FakeClient fc;
    fc.byteWise = byteWise;
    // Serves `other` under the id of `asked`, a valid plan that simply isn't the one requested.
    // The second entry is correct, so its reader can fail only because of the first.
    fc.plans = {{planIdOf(asked), other}, {planIdOf(later), later}};
    auto [d, result, clientError] = converse(fc, {planQuestion(asked), planQuestion(later)});
    // The client sent its replies without trouble and ends normally; the mismatch is found by the
    // daemon, and the client learns of it through the completion text.
    EXPECT_EQ(result, std::optional<std::string>("failed"));
    ASSERT_EQ(d.failures.size(), 2u);
    // The digest is that of exactly the bytes sent; the later reader fails with the same error.
    expectMismatch(d.failures[0], planIdOf(asked).digest, digestOfBytes(planBytes(other)));
    expectMismatch(d.failures[1], planIdOf(asked).digest, digestOfBytes(planBytes(other)));
  }
}

// The check covers the bytes received, not a fresh encoding of the decoded plan: these bytes
// decode to p and still fail its id.
TEST(Conversation, APlanWrittenWithAnotherTagFormDecodesButMismatches) {
  Plan p = indirectPlan("lib");
  Bytes encoded = planBytes(p);
  // Pins the three-byte header that drop(3) removes below: d9 with 0320, which is 3 * 256 + 32 =
  // 800.
  ASSERT_EQ(codec::testing::hex(encoded.take(3)), "d90320");
  // Tag 800 with a four-byte argument: the same plan, other bytes.
  Bytes longTag = codec::testing::concat({codec::testing::bytesOf({0xda, 0x00, 0x00, 0x03, 0x20}), encoded.drop(3)});
  FakeClient fc;
  fc.rawPlans = {{planIdOf(p), longTag}};
  auto [d, result, clientError] = converse(fc, {planQuestion(p)});
  ASSERT_EQ(d.failures.size(), 1u);
  expectMismatch(d.failures[0], planIdOf(p).digest, digestOfBytes(longTag));
}

TEST(Conversation, APlanWithAnotherTagNumberIsRefused) {
  Plan p = indirectPlan("lib");
  Bytes encoded = planBytes(p);
  // 0321 is 801, one past the plan's tag. The changed bytes no longer hash to the id either, yet
  // the test expects the decoder's error, so a decoding failure is reported ahead of a mismatch.
  Bytes tag801 = codec::testing::concat({codec::testing::bytesOf({0xd9, 0x03, 0x21}), encoded.drop(3)});
  FakeClient fc;
  fc.rawPlans = {{planIdOf(p), tag801}};
  auto [d, result, clientError] = converse(fc, {planQuestion(p)});
  EXPECT_EQ(result, std::optional<std::string>("failed"));
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], codec::constructorTagMessage(801, 1));
}

TEST(Conversation, AReplyForAnotherIdIsAHashMismatchAndPoisonsLaterReaders) {
  SourceTree a = fileTree("alpha"), other = fileTree("other"), b = fileTree("beta");
  FakeClient fc;
  fc.store = {{sourceIdOf(a), other}, {sourceIdOf(b), b}};
  auto [d, result, clientError] = converse(fc, {treeQuestion(a), treeQuestion(b)});
  EXPECT_EQ(result, std::optional<std::string>("failed"));
  // Built from the digest asked for and the digest received, in that order, to get the text that
  // both readers must report.
  HashMismatchError expected(sourceIdOf(a).digest, sourceIdOf(other).digest);
  ASSERT_EQ(d.errors.size(), 2u);
  EXPECT_EQ(d.errors[0], expected.what());
  // The reply for b was correct. Its reader still reports the digests of the first question,
  // because the failure is passed down the chain.
  EXPECT_EQ(d.errors[1], expected.what());
}

TEST(Conversation, AFailedReplyEndsBothSidesWithClearErrors) {
  struct Case {
    const char* what;
    Question question;
    const char* message;
  };
  const Case cases[] = {
      {"tree", treeQuestion(fileTree("alpha")), "missing tree"},
      {"plan", planQuestion(indirectPlan("lib")), "missing plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient fc;  // empty store: the reply fails
    auto [d, result, clientError] = converse(fc, {c.question});
    // The client ends with the exception from its own reply action. The daemon gets no reason over
    // the wire and sees only that the connection closed.
    EXPECT_EQ(clientError, std::optional<std::string>(c.message));
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], "connection closed");
  }
}

TEST(Conversation, RequestsThatEndEarlyOrAreGarbageFailBeforeAnythingIsPrinted) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // The first two inputs stop too soon, one before any byte and one inside the digest's header.
  // The third is complete but is an array of size 0.
  const Case cases[] = {
      {{}, "connection closed"},
      {{0x83, 0x02, 0x58}, "connection closed"},
      {{0x80}, "Expected array of size 3, got 0"},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    // The input is tiny, so it fits the socket's buffer and no second thread is needed. Shutting
    // down the writing side next makes the reader see the end of the stream instead of waiting for
    // more.
    if (!c.bytes.empty()) socketSend(sp.fds[0])(Bytes::copy(std::string(c.bytes.begin(), c.bytes.end())));
    ::shutdown(sp.fds[0], SHUT_WR);
    try {
      socketGetRequest(socketRecv(sp.fds[1]));
      ADD_FAILURE();
    } catch (const PacketIOError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Conversation, ADaemonThatSendsGarbageEndsTheClient) {
  SocketPair sp;
  FakeClient fc;
  std::thread daemon([&] {
    RecvFn recv = socketRecv(sp.fds[1]);
    // Takes the client's request first, so the garbage arrives as the daemon's first message.
    socketGetRequest(recv);
    // 0x80 is an empty array (major type 4) where a message must begin with a tag (6).
    socketSend(sp.fds[1])(Bytes::copy(std::string("\x80", 1)));
  });
  try {
    runClient<Unit, Unit, std::optional<std::string>>(socketSend(sp.fds[0]), socketRecv(sp.fds[0]),
                                                      shutdownOf(sp.fds[0]), fc.record());
    ADD_FAILURE();
  } catch (const PacketIOError& e) {
    EXPECT_STREQ(e.what(), "Invalid CBOR major type (expected 6, got 4)");
  }
  daemon.join();
}

TEST(VerifiedQuestions, AFailedSendLeavesTheSlotAndADroppedReaderFailsLaterOnes) {
  SourceTree a = fileTree("alpha");
  Bytes reply = Bytes::copy(encodeSourceTree([&](SourceTreeSink& s) { traverseSourceTree(a, s); }));
  auto lock = std::make_shared<ConnectionLock>();
  // The slot already holds the whole reply, so these tests need no socket.
  auto first = LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(), reply);
  // An empty read stands for a closed connection: a reader that asked for more bytes would fail
  // rather than block.
  RecvFn closed = [](std::size_t) { return Bytes(); };
  SendFn failing = [](const Bytes&) { throw std::runtime_error("send failed"); };
  SendFn ignore = [](const Bytes&) {};
  auto ask = [&](const SendFn& send, Slot slot) {
    return askVerified<SourceTree>(send, closed, lock, ServerPacket{AskSource{sourceIdOf(a)}},
                                   sourceIdOf(a).digest, sourceTreeDecoderFor(buildSourceTreeHylo()), slot);
  };
  // The send throws before a reader exists, and the slot must be left as it was.
  EXPECT_THROW(ask(failing, first), std::runtime_error);
  // The same slot still serves the next question, whose reply it holds.
  auto [reader, next] = ask(ignore, first);
  EXPECT_EQ(reader(), a);
  // A reader that is dropped without running ends every later one.
  Slot afterDropped = ask(ignore, next).second;
  // The previous statement kept only the slot of its pair, so the reader was destroyed unrun at
  // the end of it. This later reader has to learn of that instead of waiting for a slot that
  // nobody will fill.
  auto [later, last] = ask(ignore, afterDropped);
  try {
    later();
    ADD_FAILURE();
  } catch (const PacketIOError& e) {
    EXPECT_STREQ(e.what(), kReaderDroppedMessage);
  }
}

// A reply past its bound fails its reader, and the connection is then poisoned for every later
// reader, as for any failure.
TEST(VerifiedQuestions, AReplyLongerThanItsBoundFailsAndPoisonsTheConnection) {
  Plan p = indirectPlan("lib");
  Bytes reply = planBytes(p);
  auto lock = std::make_shared<ConnectionLock>();
  auto first = LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(), reply);
  RecvFn closed = [](std::size_t) { return Bytes(); };
  SendFn ignore = [](const Bytes&) {};
  auto ask = [&](Slot slot, std::uint64_t bound) {
    return askVerified<Plan>(ignore, closed, lock, ServerPacket{AskPlan{planIdOf(p)}}, planIdOf(p).digest,
                             planValueDecoder(), slot, bound);
  };
  // The bound is one byte less than the reply needs.
  auto [tooLong, next] = ask(first, reply.size() - 1);
  // This reader's own bound is ample, so it can fail only through the slot of the reader before
  // it.
  auto [later, last] = ask(next, kMaxMessageBytes);
  // Runs the readers in question order; the later one depends on what the first left behind.
  for (auto* reader : {&tooLong, &later}) {
    try {
      (*reader)();
      ADD_FAILURE();
    } catch (const PacketIOError& e) {
      // Both texts name the first reader's bound, which shows that the second passes on the
      // earlier failure and not one of its own.
      EXPECT_EQ(e.what(), messageTooLongMessage(reply.size() - 1));
    }
  }
  // Exactly at the bound the reply is accepted.
  auto [atBound, rest] = ask(LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(), reply), reply.size());
  // Uses a slot on a fresh chain, since the first one is already poisoned.
  EXPECT_EQ(atBound(), p);
}

TEST(VerifiedQuestions, AReaderRunTwiceFailsInsteadOfWaiting) {
  Plan p = indirectPlan("lib");
  auto first = LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(), planBytes(p));
  auto lock = std::make_shared<ConnectionLock>();
  auto [reader, next] = askPlanValue([](const Bytes&) {}, [](std::size_t) { return Bytes(); }, lock, planIdOf(p),
                                     first);
  EXPECT_EQ(reader(), p);
  // Expects a logic_error, not the PacketIOError of a failed connection: running a reader again is
  // a mistake of the caller.
  try {
    reader();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), kReaderRunTwiceMessage);
  }
  // The reply's slot is untouched by the second run.
  EXPECT_EQ(codec::testing::hex(next->take()), "");
}

TEST(VerifiedQuestions, TheRecordsPlanQuestionDrivesAnyConsumer) {
  Plan p = indirectPlan("lib"), q = mkPlan(SourceBuild{}, MetaDict{});
  // Both replies already received: the second reader decodes from the slot without reading.
  auto first = LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(),
                                  codec::testing::concat({planBytes(p), planBytes(q)}));
  auto lock = std::make_shared<ConnectionLock>();
  std::vector<Bytes> sent;
  // Counts calls to the receive function, which has to stay unused here.
  int reads = 0;
  auto record = socketClient<std::string, SourceTree>([&](const Bytes& b) { sent.push_back(b); },
                                                      [&](std::size_t) {
                                                        ++reads;
                                                        return Bytes();
                                                      });
  // A consumer that turns the decoded plan into a string, so the readers yield text and never hand
  // out the Plan. It returns a copy of the name, because x ends with the call.
  auto name = codec::bindHylo<Plan>(codec::buildHylo<Plan>(), [](Plan x) {
    const auto* indirect = std::get_if<IndirectBuild>(&x.planBuild);
    return codec::pure(indirect ? indirect->indirectComponent.name : std::string("not indirect"));
  });
  auto [readP, next] = record.askPlan(lock, planIdOf(p), name, first);
  // Takes the slot from the first question, where the bytes of q are left once readP has run.
  auto [readQ, last] = record.askPlan(lock, planIdOf(q), name, next);
  EXPECT_EQ(readP(), "lib");
  EXPECT_EQ(readQ(), "not indirect");
  EXPECT_EQ(reads, 0);
  // Nothing is left over, so the second reader took exactly the bytes of q.
  EXPECT_EQ(codec::testing::hex(last->take()), "");
  // The questions went out in order, each one AskPlan message.
  EXPECT_EQ(codec::testing::hex(codec::testing::concat(sent)),
            codec::testing::hex(codec::testing::concat({encodeServerPacket({AskPlan{planIdOf(p)}}).concat(),
                                                        encodeServerPacket({AskPlan{planIdOf(q)}}).concat()})));
}

}  // namespace
}  // namespace zarn::vorl
