// The build context: each operation reaches its field of the connection's record, through the
// build layer and through the job layer above it, on the caller's thread and on job threads.
#include "src/Realize/ServerBuild.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace zarn::realize {
namespace {

using jobs::IO;
using jobs::IOContext;
using vorl::SystemName;

using R = int;
using Stack = DaemonStack<R>;
using Ctx = DaemonCtx<R>;

struct Boom : jobs::Exception {
  explicit Boom(std::string w) : which(std::move(w)) {}
  std::string which;
  void showsPrec(std::string& out, int) const override { out += "Boom " + which; }
};

PackageId pkg(std::string name) { return PackageId{SystemName::Linux_X86_64, vorl::PlanID{}, std::move(name)}; }

// A record whose fields count their calls and report what they were given.
struct Recorder {
  std::string name;
  std::shared_ptr<std::atomic<int>> tempDirRuns = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> lastLog = std::make_shared<std::string>();
  std::shared_ptr<bool> fail = std::make_shared<bool>(false);

  DaemonBuildConfig config() const {
    DaemonBuildConfig c;
    c.bcJailCommand = {"jail-" + name, {"-a", name}};
    auto failing = fail;
    auto who = name;
    c.bcFetchPlan = [who, failing](const vorl::PlanID&) {
      return IO<vorl::Plan>([who, failing]() -> vorl::Plan {
        if (*failing) throw Boom("fetchPlan " + who);
        vorl::PlanMeta meta = vorl::MetaString{who};
        return vorl::mkPlan(vorl::IndirectBuild{}, meta);
      });
    };
    c.bcRememberPlan = [who, failing](const std::pair<vorl::PlanID, vorl::Plan>&) {
      return IO<Unit>([who, failing]() -> Unit {
        if (*failing) throw Boom("rememberPlan " + who);
        return Unit{};
      });
    };
    c.bcFetchSource = [who](const vorl::SourceID&, SourceConsumer consumer) {
      return IO<SourceFetch>([who, consumer] {
        return SourceFetch{7, [] { return std::int64_t{3}; },
                           [who]() -> Unit { throw Boom("completion " + who); }};
      });
    };
    auto runs = tempDirRuns;
    c.bcTempDir = [who, runs] {
      ++*runs;
      return "/tmp/" + who;
    };
    c.bcLogSize = [who, failing](const PackageId& p) {
      return IO<std::int64_t>([failing, who, p]() -> std::int64_t {
        if (*failing) throw Boom("logSize " + who);
        return static_cast<std::int64_t>(p.name.size());
      });
    };
    auto last = lastLog;
    c.bcWithBuildLog = [who, last](const PackageId& p, DaemonBuildConfig::LogBody body) {
      return IO<Unit>([who, last, p, body]() -> Unit {
        *last = who + ":" + p.name;
        auto h = std::make_shared<codec::Fd>();
        return body(h)();
      });
    };
    return c;
  }
};

template <class A>
auto runIn(const DaemonJobTable<R>& table, const DaemonBuildConfig& cfg, const A& a) {
  return runDaemonBuild<R>(table, cfg, a);
}

TEST(BuildContext, OperationsReachTheirFieldsThroughTheJobLayer) {
  Stack s = makeDaemonStack<R>();
  auto table = jobs::newJobTable<BuildKey, vorl::Progress, R, BuildCtx>();
  Recorder a{"a"};
  auto cfg = a.config();

  EXPECT_EQ(runIn(table, cfg, s.ops.getJailCommand), (JailCommand{"jail-a", {"-a", "a"}}));
  EXPECT_EQ(runIn(table, cfg, s.ops.getJailCommand), (JailCommand{"jail-a", {"-a", "a"}}));
  EXPECT_EQ(*a.tempDirRuns, 0) << "the jail command has no effect";

  auto tmp = s.ops.getTempDir;
  EXPECT_EQ(runIn(table, cfg, tmp), "/tmp/a");
  EXPECT_EQ(runIn(table, cfg, tmp), "/tmp/a");
  EXPECT_EQ(*a.tempDirRuns, 2) << "the temporary directory is asked for at every run";

  vorl::Plan p = runIn(table, cfg, s.ops.fetchPlan(vorl::PlanID{}));
  EXPECT_EQ(std::get<vorl::MetaString>(p.planMeta.value).metaString, "a");
  EXPECT_EQ(runIn(table, cfg, s.ops.getLogSize(pkg("four"))), 4);

  SourceFetch f = runIn(table, cfg, s.ops.fetchSource(vorl::SourceID{}, nullptr));
  EXPECT_EQ(f.total, 7);
  EXPECT_EQ(f.done(), 3);
  EXPECT_EQ(f.done(), 3);
  EXPECT_THROW(f.completion(), Boom);
}

TEST(BuildContext, AFieldFailureSurfacesUnchangedInEveryLayer) {
  Stack s = makeDaemonStack<R>();
  auto table = jobs::newJobTable<BuildKey, vorl::Progress, R, BuildCtx>();
  Recorder a{"a"};
  *a.fail = true;
  auto cfg = a.config();
  auto expectBoom = [](auto run, const std::string& which) {
    try {
      run();
      ADD_FAILURE() << "no failure for " << which;
    } catch (const Boom& b) {
      EXPECT_EQ(b.which, which);
    }
  };
  expectBoom([&] { runIn(table, cfg, s.ops.fetchPlan(vorl::PlanID{})); }, "fetchPlan a");
  expectBoom([&] { s.buildOps.fetchPlan(vorl::PlanID{})(cfg)(); }, "fetchPlan a");
  expectBoom([&] { runIn(table, cfg, s.ops.rememberPlan({vorl::PlanID{}, vorl::Plan{}})); }, "rememberPlan a");
  expectBoom([&] { runIn(table, cfg, s.ops.getLogSize(pkg("x"))); }, "logSize a");
}

TEST(BuildContext, ABuildLogBodyRunsWithItsCallersRecordAndJobTable) {
  Stack s = makeDaemonStack<R>();
  auto table = jobs::newJobTable<BuildKey, vorl::Progress, R, BuildCtx>();
  auto other = jobs::newJobTable<BuildKey, vorl::Progress, R, BuildCtx>();
  Recorder a{"a"};
  auto cfg = a.config();
  // The body reports which record it runs with.
  auto body = [](const FileHandle& h) {
    EXPECT_TRUE(h);
    return typename Ctx::template Action<std::string>([](const DaemonJobTable<R>&) {
      return BuildCtx::Action<std::string>([](const DaemonBuildConfig& c) { return c.bcTempDir; });
    });
  };
  EXPECT_EQ(runIn(table, cfg, withBuildLog(s.ops, pkg("log"), body)), "/tmp/a");
  EXPECT_EQ(*a.lastLog, "a:log");

  // The same table: the body acquires a job of the table that its caller holds.
  auto useTable = [&](const FileHandle&) {
    auto acq = jobs::acquireJob(s.jobs, ComponentBuildKey(pkg("dep")),
                                s.jobs.async.monadIO.pure(vorl::Progress{}),
                                s.jobs.async.monadIO.pure(R{5}));
    return s.jobs.async.monadIO.bind(acq, [](const jobs::Job<vorl::Progress, Ctx, R>& j) { return j.jobWait; });
  };
  EXPECT_EQ(runIn(table, cfg, withBuildLog(s.ops, pkg("log"), useTable)), 5);
  auto state = table.cell.tryRead();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->count(ComponentBuildKey(pkg("dep"))), 1u);
  EXPECT_TRUE(other.cell.tryRead()->empty());
}

TEST(BuildContext, AJobKeepsTheRecordOfTheRealizationThatStartedIt) {
  Stack s = makeDaemonStack<R>();
  auto table = jobs::newJobTable<BuildKey, vorl::Progress, R, BuildCtx>();
  Recorder a{"a"}, b{"b"};
  auto cfgA = a.config();
  auto cfgB = b.config();
  auto key = ComponentBuildKey(pkg("shared"));
  auto io = s.jobs.async.monadIO;
  // The job's action, on its own thread, reads the plan through the record it was started with.
  auto action = io.bind(s.ops.fetchPlan(vorl::PlanID{}), [io](const vorl::Plan& p) {
    return io.pure(static_cast<R>(std::get<vorl::MetaString>(p.planMeta.value).metaString[0]));
  });
  auto waitFor = [&](auto act) {
    return io.bind(jobs::acquireJob(s.jobs, key, io.pure(vorl::Progress{}), act),
                   [](const jobs::Job<vorl::Progress, Ctx, R>& j) { return j.jobWait; });
  };
  EXPECT_EQ(runIn(table, cfgA, waitFor(action)), 'a');
  // A second connection joins the finished job and gets the first connection's answer.
  EXPECT_EQ(runIn(table, cfgB, waitFor(io.pure(R{0}))), 'a');
}

TEST(BuildContext, ABaseActionIgnoresTheRecord) {
  Recorder a{"a"};
  auto cfg = a.config();
  auto buildAsync = jobs::envMonadAsync<DaemonBuildConfig>(jobs::ioMonadAsync);
  int ran = 0;
  auto lifted = buildAsync.monadIO.liftIO(IO<int>([&] { return ++ran; }));
  EXPECT_EQ(runBuildT(cfg, lifted)(), 1);
  EXPECT_EQ(*a.tempDirRuns, 0);
}

}  // namespace
}  // namespace zarn::realize
