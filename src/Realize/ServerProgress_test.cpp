// Progress stages: the fixed values, the expected log size from metadata, the numbers of the
// running and unpacking stages, the dependency stage's shrinking list, and the stage cell.
#include "src/Realize/ServerProgress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

namespace zarn::realize {
namespace {

using jobs::IO;
using jobs::IOContext;
using vorl::MainProgress;
using vorl::MetaDict;
using vorl::MetaNumber;
using vorl::MetaString;
using vorl::PlanMeta;

// Throws std::bad_variant_access when p holds another kind of progress. The reference points into
// p, so callers that pass a temporary copy the result with a plain auto, or use it within the same
// expression.
const MainProgress& mainOf(const vorl::Progress& p) { return std::get<MainProgress>(p.value); }

PlanMeta dict(std::map<std::string, PlanMeta> m) { return MetaDict{std::move(m)}; }
// withLogSize(4096) builds {"build-info": {"log-size": 4096}}, the nesting for which
// expectedLogSize gives a number.
PlanMeta withLogSize(std::int64_t n) { return dict({{"build-info", dict({{"log-size", MetaNumber{n}}})}}); }

TEST(ProgressStages, TheFixedValuesHaveNoNumbers) {
  const std::pair<const vorl::Progress*, const char*> cases[] = {
      {&initializingProgress, "initializing"}, {&idleProgress, "idle"}, {&cleaningUpProgress, "cleaning up"}};
  for (const auto& [p, text] : cases) EXPECT_EQ(*p, vorl::mkMainProgress(std::nullopt, std::nullopt, text));
}

TEST(ProgressStages, TheExpectedLogSizeNeedsExactlyItsShape) {
  struct Case {
    const char* what;
    PlanMeta meta;
    std::optional<std::int64_t> size;
  };
  // Each row that wants nullopt breaks the path from the root to the number at a single step. A
  // negative number passes through unchanged, and the running stage's test below relies on that.
  const Case cases[] = {
      {"the number", withLogSize(4096), 4096},
      {"a negative number", withLogSize(-3), -3},
      {"other keys beside", dict({{"a", MetaString{"x"}}, {"build-info", dict({{"log-size", MetaNumber{7}}, {"z", MetaNumber{1}}})}}), 7},
      {"no build-info", dict({{"log-size", MetaNumber{7}}}), std::nullopt},
      {"build-info not a dictionary", dict({{"build-info", MetaNumber{7}}}), std::nullopt},
      {"log-size a string", dict({{"build-info", dict({{"log-size", MetaString{"7"}}})}}), std::nullopt},
      {"log-size missing", dict({{"build-info", dict({})}}), std::nullopt},
      {"a key that differs in case", dict({{"Build-info", dict({{"log-size", MetaNumber{7}}})}}), std::nullopt},
      {"metadata not a dictionary", MetaNumber{7}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expectedLogSize(c.meta), c.size) << c.what;
}

// A build record whose log size is set by the test and counts its reads.
struct LogSizes {
  // Held by shared pointer so that the test and the closures made by config() see the same
  // counters.
  std::shared_ptr<std::atomic<std::int64_t>> size = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  DaemonBuildConfig config() const {
    DaemonBuildConfig c;
    // Local copies let the lambdas capture the pointers themselves rather than this, so a config
    // stays usable after its LogSizes is gone.
    auto s = size;
    auto r = reads;
    c.bcLogSize = [s, r](const PackageId&) {
      // Calling bcLogSize only builds the action. The count goes up when that action runs, so
      // reads tells how often the log was really looked at.
      return IO<std::int64_t>([s, r] {
        ++*r;
        return s->load();
      });
    };
    return c;
  }
};

TEST(ProgressStages, TheRunningFractionFollowsTheLog) {
  auto mb = monadBuildT<IOContext>(jobs::ioMonadAsync);
  PackageId pkg{vorl::SystemName::Linux_X86_64, vorl::PlanID{}, "out"};
  Clock epoch = clockAt(0, 0);
  struct Case {
    const char* what;
    std::int64_t expected;
    std::int64_t logSize;
    double fraction;  // NaN: not a number
  };
  // The fraction is logSize / expected in floating point, with no clamping and no special case for
  // 0: 100 / 200 = 0.5, 250 / 100 = 2.5, 2 / -4 = -0.5, 1 / 0 = infinity and 0 / 0 = NaN.
  const Case cases[] = {
      {"half way", 200, 100, 0.5},
      {"beyond the expected size", 100, 250, 2.5},
      {"a negative expected size", -4, 2, -0.5},
      {"an expected size of 0 and a written log", 0, 1, INFINITY},
      {"an expected size of 0 and an empty log", 0, 0, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogSizes logs;
    *logs.size = c.logSize;
    // There are three calls here: the first takes the stage's fixed inputs, the second the config,
    // and the last runs the resulting action.
    auto p = mainOf(runningStageProgress(mb, pkg, withLogSize(c.expected), epoch)(logs.config())());
    EXPECT_EQ(p.progressText, "running");
    ASSERT_TRUE(p.progressDuration);
    // The duration depends on when the test runs, so only its sign is checked.
    EXPECT_GT(*p.progressDuration, 0);
    ASSERT_TRUE(p.progressFraction);
    // NaN compares unequal to itself, so EXPECT_EQ could not accept it.
    if (std::isnan(c.fraction))
      EXPECT_TRUE(std::isnan(*p.progressFraction));
    else
      EXPECT_EQ(*p.progressFraction, c.fraction);
    EXPECT_EQ(*logs.reads, 1);
  }

  // Every run reads afresh.
  LogSizes logs;
  // The action is built before either size is stored. A size captured at this point would give
  // neither 2 / 10 = 0.2 nor 5 / 10 = 0.5.
  auto action = runningStageProgress(mb, pkg, withLogSize(10), epoch);
  *logs.size = 2;
  EXPECT_EQ(mainOf(action(logs.config())()).progressFraction, 0.2);
  *logs.size = 5;
  EXPECT_EQ(mainOf(action(logs.config())()).progressFraction, 0.5);

  // Without an expected size the log is never looked at.
  LogSizes unread;
  // An empty dictionary has no log size, so the fraction is absent, which differs from the NaN
  // that an expected size of 0 gives.
  auto p = mainOf(runningStageProgress(mb, pkg, dict({}), epoch)(unread.config())());
  EXPECT_EQ(p.progressFraction, std::nullopt);
  EXPECT_EQ(*unread.reads, 0);
}

TEST(ProgressStages, UnpackingRunsTheDoneReaderAtEveryPoll) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  // A total of 0 with 0 done is the edge case: the stage still reports a fraction, and it is 0 /
  // 0.
  SourceFetch nothing{0,
                      [reads] {
                        ++*reads;
                        return std::int64_t{0};
                      },
                      [] { return Unit{}; }};
  auto action = unpackingStageProgress(jobs::ioMonadAsync.monadIO, nothing, clockAt(0, 0));
  // Comparing the count with i after each poll shows one read per poll, neither cached from the
  // first nor done twice.
  for (int i = 1; i <= 2; ++i) {
    auto p = mainOf(action());
    EXPECT_EQ(p.progressText, "unpacking");
    ASSERT_TRUE(p.progressFraction);
    EXPECT_TRUE(std::isnan(*p.progressFraction)) << "0 / 0";
    EXPECT_EQ(*reads, i);
  }
  SourceFetch some{8, [] { return std::int64_t{2}; }, [] { return Unit{}; }};
  // 2 done of a total of 8 gives 0.25.
  EXPECT_EQ(mainOf(unpackingStageProgress(jobs::ioMonadAsync.monadIO, some, clockAt(0, 0))()).progressFraction, 0.25);
  // The arguments are duration, done and total, so 3 and 4 give 0.75.
  EXPECT_EQ(mainOf(unpackingProgress(1.5, 3, 4)), (MainProgress{1.5, 0.75, "unpacking"}));
  EXPECT_EQ(mainOf(runningProgress(2.0, std::nullopt)), (MainProgress{2.0, std::nullopt, "running"}));
}

TEST(ProgressStages, TheDependencyListShrinksAsDependenciesFinish) {
  using J = jobs::Job<vorl::Progress, IOContext, int>;
  const auto& io = jobs::ioMonadAsync;
  // Empty until the test puts a value, which keeps the waiting jobs running for as long as their
  // progress is being checked.
  auto gate = jobs::MVar<int>::newEmptyMVar();
  auto pkgNamed = [](std::string n) { return PackageId{vorl::SystemName::Linux_X86_64, vorl::PlanID{}, std::move(n)}; };
  auto progressOf = [](std::string text) {
    return IO<vorl::Progress>([text] { return vorl::mkMainProgress(std::nullopt, std::nullopt, text); });
  };
  // Puts the value back after taking it, so that one put releases each waiting job in turn.
  // Without that, the second job would block forever and its jobWait with it.
  auto waiting = [gate] {
    int v = gate.take();
    gate.put(v);
    return v;
  };
  J finished = jobs::startJob<vorl::Progress, IOContext, int>(io, progressOf("x"), [] { return 1; })();
  // Waiting here makes sure the job has ended before the first report, so the result does not
  // depend on thread timing.
  finished.jobWait();
  J a = jobs::startJob<vorl::Progress, IOContext, int>(io, progressOf("a"), waiting)();
  J c = jobs::startJob<vorl::Progress, IOContext, int>(io, progressOf("c"), waiting)();
  // The finished job stands between the two running ones, so the report must drop it and still
  // keep the order of the others.
  auto deps = dependencyStageProgress<IOContext, int>(io, {{pkgNamed("a"), a}, {pkgNamed("b"), finished}, {pkgNamed("c"), c}});
  auto names = [](const vorl::Progress& p) {
    std::vector<std::string> out;
    for (const auto& [pkg, prog] : std::get<vorl::BuildingDeps>(p.value).buildingDeps)
      out.push_back(pkg.name + "=" + mainOf(prog).progressText);
    return out;
  };
  EXPECT_EQ(names(deps()), (std::vector<std::string>{"a=a", "c=c"}));
  // Both jobs are waited for before the next report; a report made straight after the put could
  // still list one of them.
  gate.put(0);
  a.jobWait();
  c.jobWait();
  // The same deps action now gives an empty list, so the states of the jobs are looked up on each
  // run and not when the action is built.
  EXPECT_EQ(names(deps()), std::vector<std::string>{});
  EXPECT_EQ(names(dependencyStageProgress<IOContext, int>(io, {})()), std::vector<std::string>{});
}

TEST(ProgressStages, ASharedDependencyIsShownInFullOncePerReport) {
  using J = jobs::Job<vorl::Progress, IOContext, int>;
  const auto& io = jobs::ioMonadAsync;
  auto gate = jobs::MVar<int>::newEmptyMVar();
  auto pkgNamed = [](std::string n) { return PackageId{vorl::SystemName::Linux_X86_64, vorl::PlanID{}, std::move(n)}; };
  auto waiting = [gate] {
    int v = gate.take();
    gate.put(v);
    return v;
  };
  auto polls = std::make_shared<int>(0);
  IO<vorl::Progress> bottom([polls] {
    ++*polls;
    return vorl::mkMainProgress(std::nullopt, std::nullopt, "c");
  });
  J c = jobs::startJob<vorl::Progress, IOContext, int>(io, bottom, waiting)();
  // Shares bottom with c, so running the finished job's progress would also raise polls and break
  // the counts below.
  J finished = jobs::startJob<vorl::Progress, IOContext, int>(io, bottom, [] { return 1; })();
  finished.jobWait();
  // A diamond: a and b wait for c; top waits for a and b; a also waits for the finished job.
  J a = jobs::startJob<vorl::Progress, IOContext, int>(
      io, dependencyStageProgress<IOContext, int>(io, {{pkgNamed("c"), c}, {pkgNamed("f"), finished}}), waiting)();
  // The order is the reverse of a's, with the finished job first. It is dropped from both lists
  // wherever it stands.
  J b = jobs::startJob<vorl::Progress, IOContext, int>(
      io, dependencyStageProgress<IOContext, int>(io, {{pkgNamed("f"), finished}, {pkgNamed("c"), c}}), waiting)();
  auto top = dependencyStageProgress<IOContext, int>(io, {{pkgNamed("a"), a}, {pkgNamed("b"), b}});
  // The walk meets c under a first and shows it in full there. Under b it keeps its entry but with
  // an empty list, whereas a finished dependency has no entry at all.
  const vorl::Progress want = vorl::mkBuildingDeps(
      {{pkgNamed("a"), vorl::mkBuildingDeps({{pkgNamed("c"), vorl::mkMainProgress(std::nullopt, std::nullopt, "c")}})},
       {pkgNamed("b"), vorl::mkBuildingDeps({{pkgNamed("c"), vorl::mkBuildingDeps({})}})}});
  // The second report must equal the first. If the record of what was already shown outlived a
  // report, c would come out empty under a as well.
  for (int report = 1; report <= 2; ++report) {
    EXPECT_TRUE(top() == want) << report;
    EXPECT_EQ(*polls, report) << "c's progress runs once per report";
  }
  // A stage polled on its own opens a walk of its own.
  EXPECT_EQ(std::get<vorl::BuildingDeps>(std::get<1>(b.jobStatus()).progress.value).buildingDeps.size(), 1u);
  // Two reports ran c's progress once each, and polling b directly ran it once more: 2 + 1 = 3.
  EXPECT_EQ(*polls, 3);
  // Opens the gate for a, b and c alike; once they have ended, top has nothing left to list.
  gate.put(0);
  a.jobWait();
  b.jobWait();
  c.jobWait();
  EXPECT_TRUE(top() == vorl::mkBuildingDeps({}));
}

TEST(ProgressStages, ACellRunsWhicheverActionWasSetLast) {
  const auto& io = jobs::ioMonadAsync.monadIO;
  ProgressCell<IOContext> cell(io.pure(initializingProgress));
  // Taken once, before any set, and reused below, so it must look up the current action each time
  // it runs.
  auto poll = cell.poll(io);
  EXPECT_EQ(poll(), initializingProgress);
  cell.set(io.pure(idleProgress));
  EXPECT_EQ(poll(), idleProgress);
  // A copy shares its state with the original: what is set through copy shows up in the poll taken
  // from cell.
  ProgressCell<IOContext> copy = cell;
  copy.set(io.pure(cleaningUpProgress));
  EXPECT_EQ(poll(), cleaningUpProgress);
}

}  // namespace
}  // namespace zarn::realize
