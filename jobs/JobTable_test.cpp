// The keyed job table: shared jobs per key, last release stops, teardowns met by new requests.
#include "jobs/JobTable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jobs/ProcessTesting.hpp"

namespace zarn::jobs {
namespace {

// A failure that is not `StopJob`: acquireJob passes it on when a teardown ends with it, whereas a
// teardown ending in `StopJob` lets the request try again.
struct Boom : Exception {
  void showsPrec(std::string& out, int) const override { out += "Boom"; }
};

using Ref = JobTableRef<std::string, std::string, int, IOContext>;
using Ctx = JobsCtx<std::string, std::string, int, IOContext>;
using TJob = Job<std::string, Ctx, int>;
// Holds capabilities but no table, so the tests can share it; the table comes in as the `ref` each
// action is applied to.
const MonadJobs<std::string, std::string, int, IOContext> mj(ioMonadAsync);

// Turns a plain IO into an action of the job layer by ignoring the table reference it is given.
template <class T>
Ctx::Action<T> lift(IO<T> a) {
  return [a](const Ref&) { return a; };
}

// The table fixture: one table, helpers to acquire, release and look at the entries.
struct Table {
  Ref ref = newJobTable<std::string, std::string, int, IOContext>();

  // acquireJob only builds an action: `(ref)` gives it the table and `()` runs it on the calling
  // thread, which blocks here while the key is under teardown.
  TJob acquire(const std::string& key, IO<int> action, IO<std::string> progress = [] { return std::string("busy"); }) {
    return acquireJob(mj, key, lift(progress), lift(action))(ref)();
  }
  // Returns once the share is given back. After a last release the teardown job is entered with 0
  // users but may still be running, so tests that need the key gone call awaitRemoved.
  void release(const std::string& key) { releaseJob(mj, key, std::string("cleaning up"))(ref)(); }
  int wait(const TJob& j) { return j.jobWait(ref)(); }
  Status<std::string, Ctx, int> poll(const TJob& j) { return j.jobStatus(ref)(); }

  // tryRead finds nothing when the cell is empty at that moment, as while a transition holds the
  // table, so this retries. The result is a copy: later changes to the table do not show in it.
  JobServerState<std::string, std::string, int, IOContext> snapshot() {
    for (;;) {
      if (auto s = ref.cell.tryRead()) return *s;
      std::this_thread::yield();
    }
  }
  // The user count of key, or -1 when absent.
  std::int64_t users(const std::string& key) {
    auto s = snapshot();
    auto it = s.find(key);
    return it == s.end() ? -1 : it->second.users;
  }
  // Spins without a time limit, so call it only after a last release whose teardown can finish; an
  // entry that still has a share keeps it looping.
  void awaitRemoved(const std::string& key) {
    while (users(key) != -1) std::this_thread::yield();
  }
};

// `runs` goes up before the action blocks, so it counts starts, not ends. take empties the gate,
// so one put lets one run through.
IO<int> blockingOn(MVar<int> gate, std::shared_ptr<std::atomic<int>> runs) {
  return [gate, runs] {
    ++*runs;
    return gate.take();
  };
}

// The second request finds the entry and takes a share of it; its own action and progress are
// dropped, so `otherRuns` stays 0 and the poll through `b` reports "first".
TEST(JobTable, SecondAcquireJoinsTheFirstJob) {
  Table t;
  auto gate = MVar<int>::newEmptyMVar();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto otherRuns = std::make_shared<std::atomic<int>>(0);
  TJob a = t.acquire("k", blockingOn(gate, runs), [] { return std::string("first"); });
  TJob b = t.acquire("k", blockingOn(gate, otherRuns), [] { return std::string("second"); });
  // One share for each acquire. The job cannot have added its own yet, because the gate is still
  // empty.
  EXPECT_EQ(t.users("k"), 2);
  auto s = t.poll(b);
  ASSERT_EQ(s.index(), 1u);
  EXPECT_EQ(std::get<1>(s).progress, "first");
  gate.put(9);
  EXPECT_EQ(t.wait(a), 9);
  EXPECT_EQ(t.wait(b), 9);
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(*otherRuns, 0);
}

TEST(JobTable, FinishedJobKeepsItsEntryAndResult) {
  Table t;
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The start happens inside the transition that enters the key, so even an action this quick can
  // add its own share only after the entry exists: 1 for the caller, then 2.
  TJob a = t.acquire("k", [runs] { ++*runs; return 3; });
  EXPECT_EQ(t.wait(a), 3);
  while (t.users("k") != 2) std::this_thread::yield();  // the job's own share arrives after its end
  t.release("k");
  EXPECT_EQ(t.users("k"), 1);
  // Joins the finished job, going from 1 to 2 users. The new action never runs, so the wait yields
  // 3 and not 4.
  TJob b = t.acquire("k", [runs] { ++*runs; return 4; });
  EXPECT_EQ(t.users("k"), 2);
  EXPECT_EQ(t.wait(b), 3);
  EXPECT_EQ(*runs, 1);
  // Takes the count from 2 to 1, leaving just the job's own share for the next release to use up.
  t.release("k");
  // One release too many tears the finished entry down.
  t.release("k");
  t.awaitRemoved("k");
}

// A throwing action skips the step that adds the job's own share, so the count stays at 1 and the
// single release is already the last one.
TEST(JobTable, FailedJobIsRemovedAfterItsLastReleaseAndStartsAfresh) {
  Table t;
  auto runs = std::make_shared<std::atomic<int>>(0);
  TJob a = t.acquire("k", [runs]() -> int { ++*runs; throw Boom(); });
  EXPECT_THROW(t.wait(a), Boom);
  EXPECT_EQ(t.users("k"), 1);
  t.release("k");
  t.awaitRemoved("k");
  // The key is gone, so this enters a new job and runs its action, which brings `runs` to 2.
  TJob b = t.acquire("k", [runs] { ++*runs; return 1; });
  EXPECT_EQ(t.wait(b), 1);
  EXPECT_EQ(*runs, 2);
}

TEST(JobTable, LastReleaseStopsTheJobWhileItWaits) {
  Table t;
  auto gate = MVar<int>::newEmptyMVar();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto started = MVar<Unit>::newEmptyMVar();
  // Signals before it blocks, so that `started.take()` below returns only when the action is
  // running and the stop meets it there.
  TJob a = t.acquire("k", [=] { started.put(Unit{}); return blockingOn(gate, runs)(); });
  t.acquire("k", [] { return 0; });
  started.take();
  t.release("k");
  EXPECT_EQ(t.users("k"), 1);  // one user left: nothing stopped
  t.release("k");
  EXPECT_THROW(t.wait(a), StopJob);
  // Needed before the next release: while the teardown lasts the key is still present with 0
  // users, and the final check would see 0 instead of -1.
  t.awaitRemoved("k");
  t.release("k");  // absent key: nothing happens
  EXPECT_EQ(t.users("k"), -1);
}

// The old job is held inside its cleanup, which keeps the teardown waiting for it and leaves time
// to poll the teardown job.
TEST(JobTable, TeardownIsPolledWithItsOwnProgress) {
  Table t;
  auto cleanupGate = MVar<Unit>::newEmptyMVar();
  auto started = MVar<Unit>::newEmptyMVar();
  t.acquire("k", [=]() -> int {
    try {
      started.put(Unit{});
      // Nobody else has this MVar, so the take can end only through the exception that stops the
      // job.
      MVar<int>::newEmptyMVar().take();
    } catch (const StopJob&) {
      // With interruption masked, the wait for the gate cannot be cut short by another
      // asynchronous exception, so the cleanup lasts until the test opens the gate.
      withMaskingState(MaskingState::MaskedUninterruptible, [&] { cleanupGate.take(); });
      throw;
    }
    return 0;
  });
  started.take();
  t.release("k");
  // The copy keeps a handle on the teardown job, which is still waited on below when the key may
  // already be erased.
  auto s = t.snapshot();
  ASSERT_EQ(s.at("k").users, 0);
  auto st = t.poll(s.at("k").job);
  ASSERT_EQ(st.index(), 1u);
  EXPECT_EQ(std::get<1>(st).progress, "cleaning up");
  cleanupGate.put(Unit{});
  // A teardown that succeeds ends by throwing `StopJob` itself, after it has erased the key.
  EXPECT_THROW(t.wait(s.at("k").job), StopJob);
  t.awaitRemoved("k");
}

// A new job for the key can start only after the old one has ended and its entry is erased. The
// log proves the order: the old job's cleanup note comes before the note of the fresh action.
TEST(JobTable, RequestMeetingATeardownWaitsForItAndStartsAfresh) {
  Table t;
  auto cleanupGate = MVar<Unit>::newEmptyMVar();
  auto started = MVar<Unit>::newEmptyMVar();
  auto log = std::make_shared<std::vector<std::string>>();
  // The two notes come from different job threads, so the shared log needs a lock.
  auto logMu = std::make_shared<std::mutex>();
  auto note = [log, logMu](std::string s) {
    std::lock_guard<std::mutex> l(*logMu);
    log->push_back(std::move(s));
  };
  TJob old = t.acquire("k", [=]() -> int {
    try {
      started.put(Unit{});
      MVar<int>::newEmptyMVar().take();
    } catch (const StopJob&) {
      withMaskingState(MaskingState::MaskedUninterruptible, [&] { cleanupGate.take(); });
      note("old cleaned up");
      throw;
    }
    return 0;
  });
  started.take();
  t.release("k");
  ASSERT_EQ(t.users("k"), 0);
  std::optional<TJob> fresh;
  // Runs on a thread of its own because the acquire may block until the teardown ends, and this
  // thread has to open the gate for that. Whichever comes first, the order in the log is the same.
  std::thread requester([&] { fresh = t.acquire("k", [note] { note("fresh ran"); return 2; }); });
  cleanupGate.put(Unit{});
  requester.join();
  EXPECT_THROW(t.wait(old), StopJob);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(t.wait(*fresh), 2);
  // Read without the lock: both jobs have been waited for, so neither writes any more.
  EXPECT_EQ(*log, (std::vector<std::string>{"old cleaned up", "fresh ran"}));
}

// Stopping a job polls it first. Here that poll throws Boom, so the teardown ends with Boom before
// it reaches the step that erases the key, and a request that waits for it fails with the same
// Boom.
TEST(JobTable, TeardownThatFailsMakesTheRequestFail) {
  Table t;
  auto gate = MVar<int>::newEmptyMVar();
  auto fail = std::make_shared<std::atomic<bool>>(false);
  TJob a = t.acquire("k", [gate] { return gate.take(); }, [fail]() -> std::string {
    if (*fail) throw Boom();
    return "busy";
  });
  *fail = true;
  t.release("k");  // the teardown's poll fails: the old job is not stopped
  EXPECT_THROW(t.acquire("k", [] { return 1; }), Boom);
  // The entry stays at 0 users, with the failed teardown as its job.
  EXPECT_EQ(t.users("k"), 0);
  // The old job was not stopped, so it still ends normally. It adds no share of its own, as that
  // happens only while the count is above 0.
  gate.put(1);
  EXPECT_EQ(t.wait(a), 1);
}

TEST(JobTable, ManyConcurrentAcquirersShareOneJob) {
  Table t;
  auto gate = MVar<int>::newEmptyMVar();
  auto runs = std::make_shared<std::atomic<int>>(0);
  constexpr int n = 16;
  std::vector<std::thread> users;
  std::atomic<int> got{0};
  // Each acquirer puts one unit after joining, and a put waits while the cell is full, so 16 takes
  // show that 16 threads hold a share before the gate opens.
  auto joined = MVar<Unit>::newEmptyMVar();
  for (int i = 0; i < n; ++i)
    users.emplace_back([&] {
      TJob j = t.acquire("k", blockingOn(gate, runs));
      joined.put(Unit{});
      if (t.wait(j) == 11) ++got;
      t.release("k");
    });
  for (int i = 0; i < n; ++i) joined.take();
  // One value is enough for 16 waiters, because one action takes it and the waiters share its
  // outcome.
  gate.put(11);
  for (auto& u : users) u.join();
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(got, n);
  EXPECT_EQ(t.users("k"), 1);  // only the finished job's own share is left
}

// Each key has a job and a result of its own, so neither acquire joins the other.
TEST(JobTable, KeysAreIndependent) {
  Table t;
  TJob a = t.acquire("a", [] { return 1; });
  TJob b = t.acquire("b", [] { return 2; });
  EXPECT_EQ(t.wait(a), 1);
  EXPECT_EQ(t.wait(b), 2);
}

// A key that counts how often keys are copied, to see whether a transition copies the table.
struct CountedKey {
  int v = 0;
  static inline std::atomic<int> copies{0};
  explicit CountedKey(int v) : v(v) {}
  // Declaring the copy operations leaves the type without move operations, so a move of a key
  // counts as a copy too.
  CountedKey(const CountedKey& o) : v(o.v) { ++copies; }
  CountedKey& operator=(const CountedKey& o) {
    v = o.v;
    ++copies;
    return *this;
  }
  friend bool operator<(const CountedKey& a, const CountedKey& b) { return a.v < b.v; }
};

// Fills the table with 200 keys, then counts key copies over one join and one release. Copying the
// table once would copy 200 keys and break the bound.
TEST(JobTable, TransitionsDoNotCopyTheTable) {
  const std::size_t threads = testing::threadCount();
  using CRef = JobTableRef<CountedKey, std::string, int, IOContext>;
  using CCtx = JobsCtx<CountedKey, std::string, int, IOContext>;
  const MonadJobs<CountedKey, std::string, int, IOContext> cmj(ioMonadAsync);
  CRef ref = newJobTable<CountedKey, std::string, int, IOContext>();
  // `lift` is tied to string keys, so this test needs its own way to make an action that yields a
  // fixed value.
  auto pure = [](auto v) {
    return typename CCtx::template Action<decltype(v)>([v](const CRef&) { return IO<decltype(v)>([v] { return v; }); });
  };
  constexpr int keys = 200;
  for (int i = 0; i < keys; ++i) {
    auto j = acquireJob(cmj, CountedKey(i), pure(std::string("busy")), pure(i))(ref)();
    EXPECT_EQ(j.jobWait(ref)(), i);
  }
  // Reset only after the filling jobs were waited for; each adds its own share before it ends, so
  // none copies a key later.
  CountedKey::copies = 0;
  auto j = acquireJob(cmj, CountedKey(7), pure(std::string("busy")), pure(0))(ref)();
  EXPECT_EQ(j.jobWait(ref)(), 7);
  // Not a last release: the first acquire, the job's own share and the join make 3, and this
  // leaves 2, so no teardown starts.
  releaseJob(cmj, CountedKey(7), std::string("cleaning up"))(ref)();
  // A few copies of the one key travel with the actions; none of the table's other keys.
  EXPECT_LT(CountedKey::copies.load(), keys);
  EXPECT_TRUE(testing::awaitThreadCount(threads));
}

TEST(JobTable, WithJobReleasesOnEveryExit) {
  const std::size_t threads = testing::threadCount();
  Table t;
  // The use returns the job's wait as its action, so withJob yields the job's result and releases
  // afterwards.
  auto ok = withJob(mj, std::string("k"), std::string("cleaning up"), lift<std::string>([] { return std::string("busy"); }),
                    lift<int>([] { return 4; }), [](const TJob& j) { return j.jobWait; });
  EXPECT_EQ(ok(t.ref)(), 4);
  // One share from the acquire, one from the job's normal end, less the release: 1 + 1 - 1 = 1.
  EXPECT_EQ(t.users("k"), 1);  // the finished job's own share only
  auto failing = withJob(mj, std::string("f"), std::string("cleaning up"), lift<std::string>([] { return std::string("busy"); }),
                         lift<int>([] { return 1; }), [](const TJob& j) {
                           // Waits before it throws, so the job has ended normally and holds its
                           // own share; without the release the count would be 2.
                           return mj.async.monadIO.bind(j.jobWait, [](int) { return lift<int>([]() -> int { throw Boom(); }); });
                         });
  EXPECT_THROW(failing(t.ref)(), Boom);
  EXPECT_EQ(t.users("f"), 1) << "the use's failure released the key";
  EXPECT_TRUE(testing::awaitThreadCount(threads));
}

TEST(JobTable, RunJobsTStartsWithAnEmptyTable) {
  const std::size_t threads = testing::threadCount();
  // Reads the cell once without retrying. After the jobWait below no transition is under way,
  // since the job adds its own share before it ends.
  auto count = [](const Ref& r) { return IO<std::size_t>([r] { return r.cell.tryRead()->size(); }); };
  Ctx::Action<std::size_t> afterOne = mj.async.monadIO.bind(
      acquireJob(mj, std::string("k"), lift<std::string>([] { return std::string("busy"); }), lift<int>([] { return 1; })),
      [count](const TJob& j) { return mj.async.monadIO.bind(j.jobWait, [count](int) { return Ctx::Action<std::size_t>(count); }); });
  // The extra parentheses keep the macro from splitting the template arguments at their commas.
  EXPECT_EQ((runJobsT<std::string, std::string, int, IOContext>(afterOne))(), 1u);
  // Each run makes its own table, so the entry of the run before does not show: 0, not 1.
  EXPECT_EQ((runJobsT<std::string, std::string, int, IOContext>(Ctx::Action<std::size_t>(count)))(), 0u);
  EXPECT_TRUE(testing::awaitThreadCount(threads));
}

TEST(JobTable, MappedTablesKeepKeysAndCounts) {
  const std::size_t threads = testing::threadCount();
  Table t;
  TJob a = t.acquire("a", [] { return 1; });
  t.wait(a);
  auto gate = MVar<int>::newEmptyMVar();
  t.acquire("b", [gate] { return gate.take(); });
  t.acquire("b", [] { return 0; });
  Ref ref = t.ref;
  // The conversion gives each action the table reference, which turns it into plain IO that needs
  // no environment.
  auto toIO = [ref](auto action) { return action(ref); };
  auto mapped = mapJobServerState<IOContext>(ioMonadAsync.monadIO, toIO, t.snapshot());
  ASSERT_EQ(mapped.size(), 2u);
  // The caller's share and the finished job's own; for "b" the 2 are two acquires of a job that is
  // still blocked.
  EXPECT_EQ(mapped.at("a").first, 2);
  EXPECT_EQ(mapped.at("b").first, 2);
  EXPECT_EQ(mapped.at("a").second.jobWait(), 1);
  EXPECT_EQ(mapped.at("b").second.jobStatus().index(), 1u);
  // Lets the job end, which the wait and the thread count check below both depend on.
  gate.put(9);
  EXPECT_EQ(mapped.at("b").second.jobWait(), 9);
  EXPECT_TRUE(testing::awaitThreadCount(threads));
}

TEST(JobTable, StopJobShowsItsName) {
  std::string s;
  // The precedence of 11 is ignored, so the name gets no parentheses.
  StopJob().showsPrec(s, 11);
  EXPECT_EQ(s, "StopJob");
}

}  // namespace
}  // namespace zarn::jobs
