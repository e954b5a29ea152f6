/*
 * Exercises plan and source fetches over a real socket pair, with the test playing the client, and
 * the plan cache on its own. A fetch writes its question to the daemon's end and reads the reply
 * there, so a test either writes the reply beforehand, when the socket buffer holds it until it is
 * read, or answers from a second thread. Replies share one byte stream and are taken in question
 * order. That is why several tests check that one bad, dropped or stalled reply also fails those
 * behind it. The cache outlives a single connection, so a second wire on the same cache shows what
 * was kept.
 */
#include "src/Daemon/Fetch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "src/Daemon/DaemonTesting.hpp"

namespace zarn::daemon {
namespace {

using namespace testing;

// One connection of the daemon over a socket pair; `peer` is the client's end.
struct Wire {
  // The context holds a second reference to this same connection, so the daemon's end lives at
  // least as long as either of them.
  std::shared_ptr<Connection> connection;
  codec::Fd peer;
  FetchContext ctx;
  // The long default wait keeps the stall limit out of tests that are not about stalling; the
  // stall test passes 200 ms instead. The checks here are EXPECT because ASSERT returns from the
  // enclosing function in a way that a constructor does not allow.
  explicit Wire(std::shared_ptr<PlanCache> cache, std::chrono::milliseconds replyWait = std::chrono::seconds(60)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    connection = Connection::make(codec::Fd(fds[0]));
    peer = codec::Fd(fds[1]);
    // Connection::make is given just the socket, so the lock and the chain are set by hand, before
    // the context hands the connection to a fetch.
    connection->lock = std::make_shared<vorl::ConnectionLock>();
    connection->chain =
        vorl::LeftoverSlot::full(std::make_shared<vorl::LeftoverSlot::Chain>(), codec::Bytes());
    ctx = FetchContext{connection, replyWait, std::move(cache)};
  }
  // Polls with a zero timeout, so it reports what has arrived by now and never waits. Callers ask
  // after the fetch has returned: a question sent by it would already be in the peer's buffer.
  bool peerHasBytes() {
    pollfd p{peer.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

vorl::PlanID idOf(const vorl::Plan& p) { return vorl::planIdOf(p); }

TEST(DaemonPlanFetch, ACachedPlanIsReturnedWithoutAQuestion) {
  auto cache = std::make_shared<PlanCache>();
  vorl::Plan p = samplePlan("cached");
  cache->insert(idOf(p), p);
  Wire w(cache);
  EXPECT_EQ(bcFetchPlan(w.ctx, idOf(p)), p);
  // Nothing was written to the peer, which rules out a fetch that asks first and then ignores the
  // answer.
  EXPECT_FALSE(w.peerHasBytes());
}

TEST(DaemonPlanFetch, AMissIsAskedOnceCheckedAndThenServesEveryConnection) {
  auto cache = std::make_shared<PlanCache>();
  vorl::Plan p = samplePlan("asked");
  Wire first(cache);
  // The client needs its own thread because bcFetchPlan blocks this one until the reply has come.
  // A failed ASSERT inside the lambda leaves the lambda alone, not the test; the fetch then gets
  // no reply.
  std::thread client([&] {
    MessageReader r(first.peer.get());
    vorl::ServerPacket m = r.next();
    ASSERT_TRUE(std::holds_alternative<vorl::AskPlan>(m.value));
    EXPECT_EQ(std::get<vorl::AskPlan>(m.value).askPlan, idOf(p));
    writeAllTo(first.peer.get(), planReply(p));
  });
  EXPECT_EQ(bcFetchPlan(first.ctx, idOf(p)), p);
  client.join();
  // A new connection with the old cache: nobody answers on this wire, so the plan can come from
  // nowhere but the entry that the first fetch stored.
  Wire second(cache);
  EXPECT_EQ(bcFetchPlan(second.ctx, idOf(p)), p);
  EXPECT_FALSE(second.peerHasBytes());
}

TEST(DaemonPlanFetch, AWrongDigestIsRefusedUncachedAndStopsTheConnectionsReplies) {
  auto cache = std::make_shared<PlanCache>();
  vorl::Plan wanted = samplePlan("wanted"), sent = samplePlan("sent");
  Wire w(cache);
  // Both replies are in the stream before any question is asked. The first question gets the wrong
  // plan; the right one lies directly behind it, so the second fetch would succeed if the
  // connection went on reading.
  writeAllTo(w.peer.get(), planReply(sent) + planReply(wanted));
  try {
    bcFetchPlan(w.ctx, idOf(wanted));
    FAIL();
  } catch (const vorl::HashMismatchError& e) {
    EXPECT_EQ(e.expectedHash(), idOf(wanted).digest);
    EXPECT_EQ(e.actualHash(), idOf(sent).digest);
  }
  // The refused plan must not be stored under the wanted digest, or every connection sharing the
  // cache would be served it.
  EXPECT_EQ(cache->find(idOf(wanted)), nullptr);
  // The correct reply that followed is not read: the connection's replies are over.
  EXPECT_THROW(bcFetchPlan(w.ctx, idOf(wanted)), vorl::HashMismatchError);
  // Another connection is asked afresh.
  Wire other(cache);
  writeAllTo(other.peer.get(), planReply(wanted));
  EXPECT_EQ(bcFetchPlan(other.ctx, idOf(wanted)), wanted);
}

TEST(DaemonPlanFetch, ARememberedPlanIsNotAskedFor) {
  auto cache = std::make_shared<PlanCache>();
  vorl::Plan p = samplePlan("remembered");
  Wire w(cache);
  // Remembering stores the pair in the shared cache, so the fetch below finds it and the peer sees
  // no question.
  bcRememberPlan(w.ctx, {idOf(p), p});
  EXPECT_EQ(bcFetchPlan(w.ctx, idOf(p)), p);
  EXPECT_FALSE(w.peerHasBytes());
}

TEST(DaemonPlanFetch, UndecodableAndCutRepliesFailWithTheReceiveError) {
  // Two ways for a reply to be unreadable: bytes that do not decode, and a valid reply cut after
  // 10 bytes. The explicit length 3 fixes how many bytes the string takes. Closing the client's
  // writing side afterwards gives the reader an end of stream, so the cut reply fails at once and
  // does not wait for more.
  for (std::string reply : {std::string("\xff\xff\xff", 3), planReply(samplePlan("cut")).substr(0, 10)}) {
    auto cache = std::make_shared<PlanCache>();
    Wire w(cache);
    writeAllTo(w.peer.get(), reply);
    ::shutdown(w.peer.get(), SHUT_WR);
    EXPECT_THROW(bcFetchPlan(w.ctx, idOf(samplePlan("cut"))), vorl::PacketIOError);
    EXPECT_EQ(cache->size(), 0u);
  }
}

// Eight threads insert 50 distinct plans each, 8 * 50 = 400 entries. The names combine thread and
// index, so no two inserts replace one another, and a lost update would show as a smaller size.
// The plans are tiny, so the default bound of 64 MiB evicts nothing.
TEST(DaemonPlanCache, InsertsFromManyThreadsAllSurvive) {
  PlanCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        vorl::Plan p = samplePlan(std::to_string(t) + "/" + std::to_string(i));
        cache.insert(idOf(p), p);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.size(), 400u);
  vorl::Plan p = samplePlan("3/7");
  ASSERT_NE(cache.find(idOf(p)), nullptr);
  EXPECT_EQ(*cache.find(idOf(p)), p);
}

// A plan whose encoding is about `size` bytes, told apart by `n`.
vorl::Plan bigPlan(int n, std::size_t size) { return samplePlan(std::to_string(n) + std::string(size, 'p')); }

// Inserts about 300 * 64 KiB into a 1 MiB cache, so eviction runs through most of the loop. The
// lookup of `kept` after each insert moves it back to the front, and so the oldest plan of all
// survives while newer ones go.
TEST(DaemonPlanCache, ManyPlansStayWithinTheBoundAndTheLeastRecentlyUsedGoFirst) {
  constexpr std::uint64_t bound = 1u << 20;
  constexpr std::size_t planSize = 64 * 1024;
  PlanCache cache(bound);
  vorl::Plan kept = bigPlan(-1, planSize);
  cache.insert(idOf(kept), kept);
  for (int i = 0; i < 300; ++i) {
    vorl::Plan p = bigPlan(i, planSize);
    cache.insert(idOf(p), p);
    ASSERT_LE(cache.bytes(), bound) << "after " << i;
    // Used between the inserts: never the least recently used one.
    ASSERT_NE(cache.find(idOf(kept)), nullptr) << "after " << i;
  }
  // The estimate allows 64 bytes for what the encoding adds to the text: 1048576 / (65536 + 256 +
  // 64) gives 15, so at least 14 entries must be held. Sixteen would need 16 * (65536 + 256) =
  // 1052672 bytes, which is already over the bound.
  std::size_t fit = bound / (planSize + PlanCache::kEntryBytes + 64);
  EXPECT_GE(cache.size(), fit - 1);  // held at the bound, not far below it
  EXPECT_LT(cache.size(), 17u);
  // The newest plans are there, the oldest are gone.
  for (int i = 290; i < 300; ++i)
    EXPECT_NE(cache.find(idOf(bigPlan(i, planSize))), nullptr) << i;
  // The range stops at 280, not 290, because the number of plans that fit is an estimate: plans
  // 280 to 289 may or may not still be held and are left unchecked.
  for (int i = 0; i < 280; ++i) EXPECT_EQ(cache.find(idOf(bigPlan(i, planSize))), nullptr) << i;
  // Replacing an entry does not count it twice.
  std::uint64_t before = cache.bytes();
  // The replaced entry's bytes have to be taken off before the new ones are added; otherwise the
  // count would drift upwards and evict plans too early.
  cache.insert(idOf(kept), kept);
  EXPECT_EQ(cache.bytes(), before);
}

// The huge plan's text alone has 8192 bytes against a bound of 4096. The caller still gets the
// plan, since the fetch returns what it decoded and not what the cache kept. Evicting to make room
// would have emptied the cache for nothing, so the small plan must still be there.
TEST(DaemonPlanCache, APlanLargerThanTheBoundIsServedButNotKept) {
  auto cache = std::make_shared<PlanCache>(4096);
  vorl::Plan small = samplePlan("small");
  cache->insert(idOf(small), small);
  vorl::Plan huge = bigPlan(0, 8192);
  Wire w(cache);
  std::thread client([&] { writeAllTo(w.peer.get(), planReply(huge)); });
  EXPECT_EQ(bcFetchPlan(w.ctx, idOf(huge)), huge);
  client.join();
  EXPECT_EQ(cache->find(idOf(huge)), nullptr);
  EXPECT_NE(cache->find(idOf(small)), nullptr);  // nothing had to make room for it
}

TEST(DaemonSourceFetch, ReturnsBeforeTheReplyAndTheReceiveFeedsTheSink) {
  auto cache = std::make_shared<PlanCache>();
  Wire w(cache);
  vorl::SourceTree tree = vorl::testing::fileTree("contents");
  auto sink = std::make_shared<vorl::SourceTreeBuilder>();
  // No reply exists yet at this point, so a fetch that waited for one would hang here. The
  // question is read from the peer next, and the tree is sent after that.
  realize::SourceFetch f = bcFetchSource(w.ctx, vorl::sourceIdOf(tree), sink);
  EXPECT_EQ(f.total, 0);
  EXPECT_EQ(f.done(), 0);
  MessageReader r(w.peer.get());
  vorl::ServerPacket m = r.next();
  ASSERT_TRUE(std::holds_alternative<vorl::AskSource>(m.value));
  writeAllTo(w.peer.get(), treeBytes(tree));
  // The receive runs in the calling thread's own time and returns once the sink holds the whole
  // tree, so the result can be read right after it.
  f.completion();
  EXPECT_EQ(f.done(), 0);
  EXPECT_EQ(sink->result(), tree);
}

TEST(DaemonSourceFetch, RepliesAreReadInQuestionOrderWhateverThreadRunsThem) {
  auto cache = std::make_shared<PlanCache>();
  Wire w(cache);
  vorl::SourceTree a = vorl::testing::fileTree("first"), b = vorl::testing::fileTree("second");
  auto sinkA = std::make_shared<vorl::SourceTreeBuilder>(), sinkB = std::make_shared<vorl::SourceTreeBuilder>();
  realize::SourceFetch fa = bcFetchSource(w.ctx, vorl::sourceIdOf(a), sinkA);
  realize::SourceFetch fb = bcFetchSource(w.ctx, vorl::sourceIdOf(b), sinkB);
  // The second receive is started first, before any bytes are there. If replies went to whichever
  // receive ran first, `fb` could take the tree of `a` and fail its digest check; it has to wait
  // until `fa` has read its part.
  std::thread later([&] { fb.completion(); });
  writeAllTo(w.peer.get(), treeBytes(a) + treeBytes(b));
  std::thread earlier([&] { fa.completion(); });
  later.join();
  earlier.join();
  EXPECT_EQ(sinkA->result(), a);
  EXPECT_EQ(sinkB->result(), b);
}

TEST(DaemonSourceFetch, AWrongTreeFailsTheReceiveAndEveryLaterReply) {
  auto cache = std::make_shared<PlanCache>();
  Wire w(cache);
  vorl::SourceTree wanted = vorl::testing::fileTree("wanted"), sent = vorl::testing::fileTree("sent");
  auto sink = std::make_shared<vorl::SourceTreeBuilder>();
  realize::SourceFetch f = bcFetchSource(w.ctx, vorl::sourceIdOf(wanted), sink);
  // Both questions are out before the replies are written. The second reply is correct, yet `g`
  // must fail with the first one's error, as must the plan fetch that is asked later on the same
  // connection.
  realize::SourceFetch g = bcFetchSource(w.ctx, vorl::sourceIdOf(wanted), sink);
  writeAllTo(w.peer.get(), treeBytes(sent) + treeBytes(wanted));
  EXPECT_THROW(f.completion(), vorl::HashMismatchError);
  EXPECT_THROW(g.completion(), vorl::HashMismatchError);
  vorl::Plan p = samplePlan("after");
  EXPECT_THROW(bcFetchPlan(w.ctx, idOf(p)), vorl::HashMismatchError);
}

TEST(DaemonSourceFetch, AReceiveNeverRunFailsTheRepliesBehindIt) {
  auto cache = std::make_shared<PlanCache>();
  Wire w(cache);
  vorl::SourceTree t = vorl::testing::fileTree("t");
  auto sink = std::make_shared<vorl::SourceTreeBuilder>();
  // The optional lets the test destroy the fetch at a chosen moment without running its receive.
  // The first reply would then stay unread in front of the second, so `kept` has to fail rather
  // than wait for a turn that cannot come.
  std::optional<realize::SourceFetch> dropped = bcFetchSource(w.ctx, vorl::sourceIdOf(t), sink);
  realize::SourceFetch kept = bcFetchSource(w.ctx, vorl::sourceIdOf(t), sink);
  dropped.reset();
  EXPECT_THROW(kept.completion(), vorl::PacketIOError);
}

TEST(DaemonStall, ASilentClientsReplyIsCutOffAndLaterRepliesFail) {
  // The watch is what cuts off a connection that waits too long, so the connection is added to it
  // before the fetch starts. Declared first, it is destroyed after the wire.
  Watch watch;
  auto cache = std::make_shared<PlanCache>();
  Wire w(cache, std::chrono::milliseconds(200));
  watch.add(w.connection);
  vorl::Plan p = samplePlan("never");
  try {
    bcFetchPlan(w.ctx, idOf(p));
    FAIL();
  } catch (const vorl::PacketIOError& e) {
    EXPECT_EQ(std::string(e.what()), stalledMessage(std::chrono::milliseconds(200)));
  }
  // The reply does come in the end, but after the cut-off. It must be neither returned nor cached,
  // as the second fetch and the empty cache show.
  writeAllTo(w.peer.get(), planReply(p));
  EXPECT_THROW(bcFetchPlan(w.ctx, idOf(p)), vorl::PacketIOError);
  EXPECT_EQ(cache->size(), 0u);
}

TEST(DaemonStall, AClientThatTakesNoDataHasItsConnectionEnded) {
  Watch watch;
  auto cache = std::make_shared<PlanCache>();
  Wire w(cache);
  watch.add(w.connection);
  vorl::SendFn send = w.connection->sendFn(std::chrono::milliseconds(200));
  // Up to 1024 blocks of 1 MiB, 1 GiB in all, are offered, far more than the socket buffers take.
  // One of the sends therefore blocks, however the system sizes its buffers.
  codec::Bytes block = codec::Bytes::copy(std::string(1 << 20, 'x'));
  // The peer never reads: once the buffers are full, the write waits until the watch ends it.
  EXPECT_THROW(
      for (int i = 0; i < 1024; ++i) send(block), std::system_error);
}

}  // namespace
}  // namespace zarn::daemon
