/*
 * The tests register trees and plans with a Scripted object, ask for a package and then look at
 * the install paths, the temporary directory and the number of fetches. Most requests go through
 * d.build, which yields no value on success and the text of the failure otherwise. Tests that must
 * watch or leave a running job call realizePackage themselves and poll realizeJobStatus, often
 * with a Gate that holds a fetch until the wanted stage has been seen. Command builds are steered
 * by d.jailArgs, which tells the jail program what to make, how long to sleep and how to exit. Two
 * tests need a process of their own: one runs itself again in a private mount namespace, the other
 * kills a separate graph program in mid-build.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "codec/GetTRun.hpp"
#include "codec/Interrupt.hpp"
#include "jobs/Process.hpp"
#include "src/Realize/RealizationCommand.hpp"
#include "src/Realize/RealizationDeps.hpp"
#include "src/Realize/ServerDirs.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Realize/ServerProgress.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize {
namespace {

using namespace testing;

// ---- Source builds ---------------------------------------------------------------------------

TEST(SourceBuilds, TreeIsUnpackedAtItsInstalledPathWithFixedModes) {
  Scripted d;
  // One entry of each sort: a directory, an executable, a plain file and a link, so that each mode
  // rule below has something to act on.
  auto t = d.tree(dir({{"bin", dir({{"run", file("#!", true)}})}, {"README", file("hello")}, {"link", vorl::SymLink{codec::ShortBytes("README")}}}));
  auto p = d.plan(sourcePlan({{"src", {t, {}}}}));
  Package pkg{kArm, p, "src"};
  EXPECT_EQ(d.build(pkg), std::nullopt);
  std::string at = packagePath(pkg);
  // Nobody keeps write permission: directories and executables end as 0555, plain files as 0444.
  EXPECT_EQ(modeOf(at), 0555u);
  EXPECT_EQ(modeOf(at + "/bin"), 0555u);
  EXPECT_EQ(modeOf(at + "/bin/run"), 0555u);
  EXPECT_EQ(modeOf(at + "/README"), 0444u);
  EXPECT_EQ(readAll(at + "/README"), "hello");
  EXPECT_EQ(fs::read_symlink(at + "/link").string(), "README");
  struct stat st;
  ASSERT_EQ(::stat((at + "/README").c_str(), &st), 0);
  // The modification time is fixed at zero, so the installed tree does not show when it was
  // unpacked.
  EXPECT_EQ(st.st_mtime, 0);
  // Only the package itself is left in the system's directory: no staging directory.
  EXPECT_EQ(listDir(fs::path(at).parent_path().string()), (std::vector<std::string>{fs::path(at).filename().string()}));
  // Installed now: a second request asks for no tree.
  EXPECT_EQ(d.build(pkg), std::nullopt);
  EXPECT_EQ(d.fetchCount(t), 1);
}

TEST(SourceBuilds, SingleFileAndLinkRoots) {
  Scripted d;
  auto f = d.tree(file("x", true));
  // The target does not exist, so a check that followed the link would take the package for
  // absent.
  auto l = d.tree(vorl::SymLink{codec::ShortBytes("/nowhere")});
  auto p = d.plan(sourcePlan({{"f", {f, {}}}, {"l", {l, {}}}}));
  EXPECT_EQ(d.build(Package{kX86, p, "f"}), std::nullopt);
  EXPECT_EQ(modeOf(packagePath(Package{kX86, p, "f"})), 0555u);
  EXPECT_EQ(d.build(Package{kX86, p, "l"}), std::nullopt);
  EXPECT_EQ(fs::read_symlink(packagePath(Package{kX86, p, "l"})).string(), "/nowhere");
  // A dangling link counts as installed.
  EXPECT_EQ(d.build(Package{kX86, p, "l"}), std::nullopt);
  // Two successful requests and one fetch: the second request found the link itself.
  EXPECT_EQ(d.fetchCount(l), 1);
}

TEST(SourceBuilds, AMismatchedTreeLeavesNothingAndTheNextRequestBuildsAfresh) {
  Scripted d;
  auto t = d.tree(dir({{"a", file("1")}, {"b", dir({{"c", file("2")}})}}));
  // From here the tree is served so that its hash does not match; clearing the set further down
  // makes the same tree good again.
  d.corrupt.insert(t);
  auto p = d.plan(sourcePlan({{"src", {t, {}}}}));
  Package pkg{kX86, p, "src"};
  auto failure = d.build(pkg);
  ASSERT_TRUE(failure);
  // rfind with position 0 can match only at the very beginning, so this is a prefix test. The
  // other tests use the same form.
  EXPECT_EQ(failure->rfind("SourceException (HashMismatchError", 0), 0u) << *failure;
  EXPECT_FALSE(exists(packagePath(pkg)));
  // The parent directory stays, since it is created before the job starts, but it must hold
  // neither a partial tree nor a staging directory.
  EXPECT_TRUE(listDir(fs::path(packagePath(pkg)).parent_path().string()).empty());
  d.corrupt.clear();
  EXPECT_EQ(d.build(pkg), std::nullopt);
  EXPECT_EQ(readAll(packagePath(pkg) + "/b/c"), "2");
}

TEST(SourceBuilds, AMissingComponentFailsBeforeAnyQuestion) {
  Scripted d;
  // The wanted component is "doc", which the plan lacks. "lib" names a dependency whose plan is
  // not registered in this test, so looking at dependencies first would show up as a second
  // question.
  auto p = d.plan(sourcePlan({{"lib", {sourceIdOf("l"), {entry(refDefault(vorl::PlanID{}, "dep"))}}}, {"bin", {sourceIdOf("b"), {}}}}));
  auto failure = d.build(Package{kX86, p, "doc"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("MissingComponent", 0), 0u) << *failure;
  // The available names are listed in sorted order, not in the order in which the plan was
  // written.
  EXPECT_NE(failure->find("[\"bin\",\"lib\"]"), std::string::npos) << *failure;
  EXPECT_EQ(d.asked.size(), 1u);  // the plan alone
  EXPECT_FALSE(exists(packagePath(Package{kX86, p, "doc"})));
}

TEST(SourceBuilds, ProgressGoesThroughDependenciesToUnpacking) {
  Scripted d;
  Gate gate;
  // The fetch is held until the polling loop has seen "unpacking"; without the gate that stage
  // could pass between two polls.
  d.duringFetch = [&] { gate.wait(); };
  auto t = d.tree(file("x"));
  auto p = d.plan(sourcePlan({{"src", {t, {}}}}));
  Realizer r = d.realizer();
  std::vector<vorl::Progress> seen;
  realizePackage(r, Package{kX86, p, "src"}, [&](const RealizeJob& j) {
    for (;;) {
      RealizeStatus s = realizeJobStatus(r, j);
      // Alternative 1 of the status is a running job. With any other the loop ends, and
      // awaitRealizeJob below raises the failure if there was one.
      const auto* run = std::get_if<1>(&s);
      if (!run) break;
      // Equal progress seen in a row is kept once, which keeps the list short while a stage lasts.
      if (seen.empty() || !(seen.back() == run->progress)) {
        const auto* m = std::get_if<vorl::MainProgress>(&run->progress.value);
        if (m && m->progressText == "unpacking") {
          EXPECT_TRUE(m->progressDuration.has_value());
          EXPECT_FALSE(m->progressFraction.has_value());  // the transfer's total is unknown
          // The duration differs from poll to poll, so a copy without it is stored. Later polls
          // still differ from that copy and append it again, which the order check below allows.
          seen.push_back(vorl::mkMainProgress(std::nullopt, std::nullopt, "unpacking"));
          gate.open();
        } else {
          seen.push_back(run->progress);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    awaitRealizeJob(r, j);
  });
  ASSERT_FALSE(seen.empty());
  // The gate opens only once this stage has been recorded, so it must be the last one in the list.
  EXPECT_EQ(std::get<vorl::MainProgress>(seen.back().value).progressText, "unpacking");
  // Whatever came before it is one of the earlier stages, in order.
  std::vector<std::string> order{"initializing", "deps", "idle", "unpacking"};
  // Holds the position of the latest stage, which may stay or grow but not fall. Stages may be
  // missing, because polling can skip a short one.
  std::size_t at = 0;
  for (const auto& s : seen) {
    std::string text = std::holds_alternative<vorl::BuildingDeps>(s.value) ? "deps" : std::get<vorl::MainProgress>(s.value).progressText;
    // A text that is not in the list gets position 4. It passes its own check, but the final
    // "unpacking" has position 3 and then fails, so an unknown stage does not go unnoticed.
    auto pos = std::find(order.begin(), order.end(), text) - order.begin();
    EXPECT_GE(static_cast<std::size_t>(pos), at) << text;
    at = pos;
    if (text == "deps") {
      // The source has no dependencies, so the stage can appear only with an empty list.
      EXPECT_TRUE(std::get<vorl::BuildingDeps>(s.value).buildingDeps.empty());
    }
  }
}

// ---- Dependency graphs ---------------------------------------------------------------------

TEST(DependencyGraphs, ADiamondBuildsItsSharedLeafOnce) {
  Scripted d;
  auto leafTree = d.tree(file("leaf"));
  auto leaf = d.plan(sourcePlan({{"leaf", {leafTree, {}}}}));
  auto left = d.plan(sourcePlan({{"left", {d.tree(file("l")), {entry(refDefault(leaf, "leaf"))}}}}));
  auto right = d.plan(sourcePlan({{"right", {d.tree(file("r")), {entry(refDefault(leaf, "leaf"))}}}}));
  // The leaf is reached three ways: through left, through right and directly from top.
  auto top = d.plan(sourcePlan({{"top", {d.tree(file("t")), {entry(refDefault(left, "left")), entry(refDefault(right, "right")), entry(refDefault(leaf, "leaf"))}}}}));
  EXPECT_EQ(d.build(Package{kX86, top, "top"}), std::nullopt);
  for (auto [plan, name] : std::vector<std::pair<vorl::PlanID, std::string>>{{top, "top"}, {left, "left"}, {right, "right"}, {leaf, "leaf"}})
    EXPECT_TRUE(exists(packagePath(Package{kX86, plan, name}))) << name;
  // One fetch for three users shows that they shared the leaf's job or found its result installed.
  EXPECT_EQ(d.fetchCount(leafTree), 1);
}

// Digests rule out cycles written into plans alone; an installed stored plan can close one.
TEST(DependencyGraphs, CyclesThroughStoredPlansFailInsteadOfWaitingForEver) {
  Scripted d;
  // The tree is never unpacked because the test writes the generator's output at its install path
  // itself.
  auto gen = d.plan(sourcePlan({{"gen", {d.tree(file("never unpacked")), {}}}}));
  auto ind = d.plan(indirectPlan(gen, "gen"));
  // Each case gives the plan that the generator's output holds. In the first, package b of the
  // indirect plan leads straight back to itself; in the second it leads to b of the stored plan,
  // whose dependency is b of the indirect plan again.
  struct Case {
    const char* what;
    vorl::Plan stored;
  } cases[] = {
      {"the stored plan is the indirect plan itself", indirectPlan(gen, "gen")},
      {"the stored plan needs the indirect package", sourcePlan({{"b", {d.tree(file("b")), {entry(refDefault(ind, "b"))}}}})},
  };
  for (const auto& c : cases) {
    std::string at = packagePath(Package{kAny, gen, "gen"});
    // Both cases use the same path, so the second round must first clear away the plan written by
    // the first.
    removeForcibly(at);
    makeDirectories(fs::path(at).parent_path().string());
    // A file at this path makes the generator count as installed, and the build reads the stored
    // plan from it.
    std::ofstream(at, std::ios::binary) << planText(c.stored);
    auto failure = d.build(Package{kX86, ind, "b"});
    ASSERT_TRUE(failure) << c.what;
    // The name is searched for anywhere in the text, because the failure may arrive wrapped in
    // that of an outer package.
    EXPECT_NE(failure->find("DependencyCycle"), std::string::npos) << *failure;
    EXPECT_FALSE(exists(packagePath(Package{kX86, ind, "b"})));
  }
}

// Two requests enter one cycle from its two ends: each job joins the other's instead of seeing
// the cycle on its own way; the second wait is refused and both fail.
TEST(DependencyGraphs, ACycleEnteredByTwoRequestsFailsBoth) {
  Scripted d;
  auto gen = d.plan(sourcePlan({{"gen", {d.tree(file("never unpacked")), {}}}}));
  auto ind = d.plan(indirectPlan(gen, "gen"));
  auto stored = sourcePlan({{"b", {d.tree(file("b")), {entry(refDefault(ind, "b"))}}}});
  // The id is needed before any request starts, so that the callback below can recognise the fetch
  // of this plan.
  auto storedId = planIdFor(stored);
  std::string at = packagePath(Package{kAny, gen, "gen"});
  makeDirectories(fs::path(at).parent_path().string());
  std::ofstream(at, std::ios::binary) << planText(stored);
  // The indirect job stops before it asks for the stored plan's package, until the other request
  // has its job waiting for the indirect one.
  Gate gate, reached;
  // Atomic because the callback can run on the threads of both requests.
  std::atomic<int> storedFetches{0};
  d.duringPlanFetch = [&](const vorl::PlanID& id) {
    // Only the first fetch of the stored plan stops here. The second request fetches the same plan
    // and must pass, since it is the one that opens the gate; holding it too would block both for
    // ever.
    if (id == storedId && storedFetches++ == 0) {
      reached.open();
      gate.wait();
    }
  };
  std::optional<std::string> viaIndirect;
  std::thread first([&] { viaIndirect = d.build(Package{kX86, ind, "b"}); });
  // The second request may start only after the first has taken the held fetch, otherwise the two
  // would swap roles.
  reached.wait();
  Realizer r = d.realizer();
  std::optional<std::string> viaStored;
  realizePackage(r, Package{kX86, storedId, "b"}, [&](const RealizeJob& j) {
    for (;;) {
      RealizeStatus s = realizeJobStatus(r, j);
      // BuildingDeps means that this job now waits for the indirect one. A job that is no longer
      // running also leaves the loop, and testing the index first keeps std::get<1> from throwing
      // on it.
      if (s.index() == 0 || std::holds_alternative<vorl::BuildingDeps>(std::get<1>(s).progress.value)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Now the indirect job goes on, asks for the stored plan's package and would close the circle
    // of waits.
    gate.open();
    // The failure is the job's outcome and reaches the test only through the wait, so it is caught
    // here and kept as text for the checks after the join.
    try {
      awaitRealizeJob(r, j);
    } catch (...) {
      viaStored = jobs::displayException(jobs::SomeException::current());
    }
  });
  // The join comes before the ASSERT lines: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the process.
  first.join();
  ASSERT_TRUE(viaIndirect);
  ASSERT_TRUE(viaStored);
  EXPECT_NE(viaIndirect->find("DependencyCycle"), std::string::npos) << *viaIndirect;
  EXPECT_NE(viaStored->find("DependencyCycle"), std::string::npos) << *viaStored;
}

TEST(IndirectBuilds, LinkToThePackageOfTheStoredPlanWithoutAskingForIt) {
  Scripted d;
  auto stored = sourcePlan({{"x", {d.tree(file("made")), {}}}});
  auto storedId = planIdFor(stored);
  // The bytes after the plan show that the plan is read from the start of the output and that the
  // rest does not matter.
  auto gen = d.plan(sourcePlan({{"gen", {d.tree(file(planText(stored) + "trailing")), {}}}}));
  auto ind = d.plan(indirectPlan(gen, "gen"));
  Package pkg{kArm, ind, "x"};
  EXPECT_EQ(d.build(pkg), std::nullopt);
  // The system of the request carries over to the target: asking for kArm links to the kArm
  // package of the stored plan.
  EXPECT_EQ(fs::read_symlink(packagePath(pkg)).string(), packagePath(Package{kArm, storedId, "x"}));
  EXPECT_EQ(readAll(packagePath(pkg)), "made");
  // The stored plan came out of the generator's output, so no question for it may have been asked.
  for (const auto& q : d.asked) EXPECT_NE(q, "plan " + vorl::encodeBase64Text(storedId.digest));
  // A generator output that is no plan fails the build and links nothing.
  auto junkGen = d.plan(sourcePlan({{"gen", {d.tree(file("")), {}}}}));
  auto junk = d.plan(indirectPlan(junkGen, "gen"));
  auto failure = d.build(Package{kArm, junk, "x"});
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("Reached end-of-input before producing a result"), std::string::npos) << *failure;
  EXPECT_FALSE(exists(packagePath(Package{kArm, junk, "x"})));
}

TEST(DependencyGraphs, DependenciesAreWaitedForInOrderAndTheFirstFailureInOrderWins) {
  struct Case {
    const char* what;
    // Whether the slow dependency's tree is served damaged; the quick one fails in both cases.
    bool slowFails;
    const char* want;
  } cases[] = {{"only the quick one fails", false, "MissingComponent"}, {"both fail", true, "SourceException"}};
  for (const auto& c : cases) {
    Scripted d;
    auto slowTree = d.tree(file("slow"));
    // Each fetch takes at least 50 ms, so the slow dependency ends well after the quick one has
    // failed.
    d.duringFetch = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    if (c.slowFails) d.corrupt.insert(slowTree);
    auto slow = d.plan(sourcePlan({{"slow", {slowTree, {}}}}));
    // The plan offers "other" while top asks for "quick", so this dependency fails with
    // MissingComponent and needs no fetch to do so.
    auto quick = d.plan(sourcePlan({{"other", {d.tree(file("q")), {}}}}));
    auto top = d.plan(sourcePlan({{"top", {d.tree(file("t")), {entry(refDefault(slow, "slow")), entry(refDefault(quick, "quick"))}}}}));
    auto failure = d.build(Package{kX86, top, "top"});
    ASSERT_TRUE(failure) << c.what;
    // When both fail, the quick failure happens first in time, but slow stands first in the
    // dependency list and its SourceException is the one reported.
    EXPECT_EQ(failure->rfind(c.want, 0), 0u) << c.what << ": " << *failure;
    // If only the quick one fails, slow is still built to its end, because it is waited for first
    // and the other's early failure does not cut it short.
    EXPECT_EQ(exists(packagePath(Package{kX86, slow, "slow"})), !c.slowFails) << c.what;
    EXPECT_FALSE(exists(packagePath(Package{kX86, top, "top"}))) << c.what;
  }
}

TEST(SourceBuilds, AStopWhileUnpackingLeavesNothingAndTheNextRequestBuildsAfresh) {
  Scripted d;
  Gate gate;
  d.duringFetch = [&] { gate.wait(); };  // a stop is taken here
  auto t = d.tree(dir({{"a", file("1")}}));
  auto p = d.plan(sourcePlan({{"src", {t, {}}}}));
  Package pkg{kX86, p, "src"};
  Realizer r = d.realizer();
  // Keeps the job beyond useJob, so that its outcome can be read after realizePackage has given it
  // up.
  std::optional<RealizeJob> held;
  realizePackage(r, pkg, [&](const RealizeJob& j) {
    held = j;
    for (;;) {
      RealizeStatus s = realizeJobStatus(r, j);
      // A failed ASSERT inside the lambda returns from the lambda only; the lines after
      // realizePackage still run.
      ASSERT_EQ(s.index(), 1u);
      const auto* m = std::get_if<vorl::MainProgress>(&std::get<1>(s).progress.value);
      if (m && m->progressText == "unpacking") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Giving the job up stopped it: it ends with the stop inside a source failure.
  ASSERT_TRUE(held);
  try {
    // The gate is still closed here, so this wait can end only because the stop reached the
    // blocked fetch.
    awaitRealizeJob(r, *held);
    ADD_FAILURE() << "the stopped job succeeded";
  } catch (const RealizeException& e) {
    std::string text = e.what();
    EXPECT_EQ(text, "SourceException StopJob");
  }
  EXPECT_FALSE(exists(packagePath(pkg)));
  // Opened only after the checks on the stopped job, so that the next request's fetch can pass.
  gate.open();
  EXPECT_EQ(d.build(pkg), std::nullopt);
  // One fetch for the stopped job and one for the fresh build: nothing of the first attempt was
  // reused.
  EXPECT_EQ(d.fetchCount(t), 2);
  EXPECT_EQ(listDir(fs::path(packagePath(pkg)).parent_path().string()), (std::vector<std::string>{fs::path(packagePath(pkg)).filename().string()}));
}

TEST(IndirectBuilds, ReportInitializingWhileTheirReferencesBuild) {
  Scripted d;
  Gate gate;
  // Holds the generator's tree, and with it the indirect job that waits for the generator.
  d.duringFetch = [&] { gate.wait(); };
  auto stored = sourcePlan({{"x", {d.tree(file("made")), {}}}});
  auto genTree = d.tree(file(planText(stored)));
  auto gen = d.plan(sourcePlan({{"gen", {genTree, {}}}}));
  auto ind = d.plan(indirectPlan(gen, "gen"));
  Realizer r = d.realizer();
  realizePackage(r, Package{kX86, ind, "x"}, [&](const RealizeJob& j) {
    // The generator's unpacking waits at the gate; the indirect job reports its first stage.
    while (d.fetchCount(genTree) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RealizeStatus s = realizeJobStatus(r, j);
    ASSERT_EQ(s.index(), 1u);
    // A source or command job would report BuildingDeps at this point; an indirect one stays at
    // its first stage.
    EXPECT_EQ(std::get<1>(s).progress, initializingProgress);
    gate.open();
    awaitRealizeJob(r, j);
  });
  EXPECT_TRUE(exists(packagePath(Package{kX86, ind, "x"})));
}

// ---- Command builds --------------------------------------------------------------------------

// A command plan with a builder, a target and a build dependency, a file and a plain variable.
struct CommandFixture {
  // A reference: the Scripted object must outlive the fixture, so tests declare it first.
  Scripted& d;
  vorl::PlanID tools, libs, gen, plan;
  explicit CommandFixture(Scripted& s, std::vector<std::string> components = {"out", "lib"}) : d(s) {
    tools = d.plan(sourcePlan({{"cc", {d.tree(dir({{"bin", dir({{"cc", file("#!", true)}})}})), {}}}}));
    libs = d.plan(sourcePlan({{"lib", {d.tree(file("lib")), {}}}}));
    gen = d.plan(sourcePlan({{"gen", {d.tree(file("gen", true)), {}}}}));
    std::map<std::string, std::vector<std::string>> comps;
    for (const auto& c : components) comps[c] = {};
    // The size the build's log is expected to reach. With it a running build can report a fraction
    // as well as a duration.
    vorl::MetaDict info{{{"log-size", vorl::PlanMeta(vorl::MetaNumber{1000})}}};
    plan = d.plan(commandPlan(tools, "cc", comps,
                              {{"DEPS", depsValue(vorl::DepType::TargetDep, {entry(refDefault(libs, "lib"))})},
                               {"TOOLS", depsValue(vorl::DepType::BuildDep, {entry(refDefault(gen, "gen"))})},
                               {"FILEVAR", textValue("secret", true)},
                               {"PLAIN", textValue("v")}},
                              {"-o", "x"}, {"bin", "cc"},
                              vorl::CommandLimits{vorl::PerSystem<std::int64_t>{64, {{kArm, 1}}}, {"/usr"}},
                              vorl::PlanMeta(vorl::MetaDict{{{"build-info", vorl::PlanMeta(info)}}})));
  }
  // The default is kArm while the build tools are taken for kX86, so a mix-up of the two systems
  // shows in the paths.
  Package out(vorl::SystemName s = kArm) const { return Package{s, plan, "out"}; }
  Package lib(vorl::SystemName s = kArm) const { return Package{s, plan, "lib"}; }
};

std::vector<std::string> startingWith(const std::vector<std::string>& names, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

TEST(CommandBuilds, TheJailSeesItsCommandLineDescriptionAndEnvironment) {
  Scripted d;
  CommandFixture f(d);
  // The jail program records its arguments, description, environment and working directory under
  // d.record, makes out as an executable and lib as a directory, and writes one word to each
  // output stream.
  d.jailArgs = {"record=" + d.record, "make=out:exe", "make=lib:dir", "out=hello", "err=oops"};
  ::setenv("ZARN_DAEMON_SIDE", "seen", 1);
  EXPECT_EQ(d.build(f.out()), std::nullopt);
  ::unsetenv("ZARN_DAEMON_SIDE");

  auto args = lines(readAll(d.record + "/args"));
  // The jail program, its description file, the builder, and the plan's two arguments "-o" and
  // "x".
  ASSERT_EQ(args.size(), 5u);
  std::string desc = args[1];
  EXPECT_EQ(args[0], kJail);
  EXPECT_EQ(fs::path(desc).parent_path().string(), d.tmp);
  EXPECT_EQ(fs::path(desc).filename().string().rfind("jail-", 0), 0u);
  EXPECT_EQ(args[2], packagePath(Package{kX86, f.tools, "cc"}) + "/bin/cc");  // the daemon system's tools
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()), (std::vector<std::string>{"-o", "x"}));

  // The jail's recorded copy is decoded, since the description file itself is gone once the build
  // has ended.
  JailInfo info = codec::runGetTFile(d.record + "/description", decodeJailInfo());
  std::string cwd = readAll(d.record + "/cwd");
  EXPECT_EQ(info.jailArgs.list, d.jailArgs);
  EXPECT_EQ(info.jailFileName, fs::path(desc).filename().string());
  // The plan limits kArm to 1 and everything else to 64. The package is for kArm, yet 64 is
  // expected: the limit follows the system that runs the build, as the builder does.
  EXPECT_EQ(info.jailLimits, (JailLimits{cwd, 64}));
  EXPECT_EQ(fs::path(cwd).parent_path().string(), d.tmp);
  EXPECT_EQ(fs::path(cwd).filename().string().rfind("build", 0), 0u);
  const auto& env = info.jailEnv;
  EXPECT_EQ(env.at("out"), packagePath(f.out()));
  EXPECT_EQ(env.at("lib"), packagePath(f.lib()));
  // A target dependency is resolved for the package's system, kArm, and the build dependency on
  // the next line for the daemon's, kX86.
  EXPECT_EQ(env.at("DEPS"), packagePath(Package{kArm, f.libs, "lib"}));
  EXPECT_EQ(env.at("TOOLS"), packagePath(Package{kX86, f.gen, "gen"}));
  EXPECT_EQ(env.at("PLAIN"), "v");
  EXPECT_EQ(fs::path(env.at("FILEVAR")).parent_path().string(), cwd);  // the build root, which the jail shows
  EXPECT_EQ(fs::path(env.at("FILEVAR")).filename().string().rfind("FILEVAR-", 0), 0u);
  // The builder's own package belongs to the set too, although no variable names it; without it
  // the jail would not show the program it has to run.
  PackageSet deps{{kX86, f.tools, "cc"}, {kArm, f.libs, "lib"}, {kX86, f.gen, "gen"}};
  EXPECT_EQ(info.jailPaths.list, jailPathList(deps, {"/usr"}));

  EXPECT_EQ(readAll(d.record + "/stdin"), "");
  std::string jailEnv = readAll(d.record + "/env");
  EXPECT_NE(jailEnv.find("ZARN_DAEMON_SIDE=seen"), std::string::npos);  // the daemon's environment
  EXPECT_EQ(jailEnv.find("PLAIN="), std::string::npos);                  // not the command's

  // Installed frozen: owner write off, owner execute kept.
  std::string out = packagePath(f.out()), lib = packagePath(f.lib());
  EXPECT_EQ(modeOf(out), 0555u);
  EXPECT_EQ(modeOf(lib), 0555u);
  EXPECT_EQ(modeOf(lib + "/tool"), 0555u);
  EXPECT_EQ(modeOf(lib + "/sub"), 0555u);
  EXPECT_EQ(modeOf(lib + "/sub/data"), 0444u);
  EXPECT_TRUE(d.listTmp().empty());  // build root, value file and description all gone
  // Both output streams of the jail end in the one log, so both words must be found in it.
  std::string log = readAll(logPath(f.out()));
  EXPECT_NE(log.find("hello"), std::string::npos);
  EXPECT_NE(log.find("oops"), std::string::npos);
  // Both components are in place: asking for the other one runs nothing.
  EXPECT_EQ(d.build(f.lib()), std::nullopt);
  // The runs file has one line for each start of the jail, so its line count tells how often a
  // build really ran.
  EXPECT_EQ(lines(readAll(d.record + "/runs")).size(), 1u);
}

TEST(CommandBuilds, AFailureAtEachStepLeavesNoInstallPath) {
  // Each case breaks one step. texts are pieces the failure must contain, and rootStays says
  // whether a build root is left behind, which it cannot be when there was no temporary directory
  // to make it in.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool noJail;
    bool noTemp;
    std::vector<std::string> texts;
    bool rootStays;
  } cases[] = {
      {"non-zero exit", {"make=out:file", "make=lib:file", "exit=3"}, false, false, {": JobError (ProcessNonZeroExitCode 3)"}, true},
      {"jail missing", {}, true, false, {"JobError", "no-such-jail"}, true},
      {"component not made", {"make=out:file"}, false, false, {"JobError", ".lib: No such file or directory"}, true},
      {"temporary directory missing", {}, false, true, {"JobError"}, false},
  };
  for (const auto& c : cases) {
    Scripted d;
    CommandFixture f(d);
    d.jailArgs = c.args;
    // Removed after the fixture is set up, so that the build is the first to miss it.
    if (c.noTemp) fs::remove_all(d.tmp);
    Realizer r = d.realizer();
    // Only this request's copy of the configuration is changed, which is why the test calls
    // realizePackage directly and not d.build.
    if (c.noJail) r.config.bcJailCommand.first = d.basePath + "/no-such-jail";
    std::optional<std::string> failure;
    realizePackage(r, f.out(), [&](const RealizeJob& j) {
      try {
        awaitRealizeJob(r, j);
      } catch (...) {
        failure = jobs::displayException(jobs::SomeException::current());
      }
    });
    ASSERT_TRUE(failure) << c.what;
    // Failures of the package's own work are wrapped with the path of the package that was asked
    // for.
    EXPECT_EQ(failure->rfind("WithinPackage " + vorl::packageIdToPath(f.out()) + ": ", 0), 0u) << *failure;
    for (const auto& t : c.texts) EXPECT_NE(failure->find(t), std::string::npos) << c.what << ": " << *failure;
    EXPECT_FALSE(exists(packagePath(f.out()))) << c.what;
    // The components are installed together or not at all: in the third case out was made, but lib
    // was not, and neither may appear.
    EXPECT_FALSE(exists(packagePath(f.lib()))) << c.what;
    if (!c.noTemp) {
      auto left = d.listTmp();
      // The prefix also matches names that begin with "build-failed-", so a root renamed after its
      // failure is counted as well.
      EXPECT_EQ(startingWith(left, "build").size(), c.rootStays ? 1u : 0u) << c.what;
      EXPECT_TRUE(startingWith(left, "jail-").empty()) << c.what;
      EXPECT_TRUE(startingWith(left, "FILEVAR-").empty()) << c.what;
      // The build root that stays after a failure keeps no value file either.
      for (const auto& root : startingWith(left, "build"))
        EXPECT_TRUE(startingWith(listDir(d.tmp + "/" + root), "FILEVAR-").empty()) << c.what;
    }
  }
}

TEST(CommandBuilds, AnExtraPathInThePackageRootFailsTheBuildBeforeTheJail) {
  Scripted d;
  CommandFixture f(d);
  std::string root = packageRoot();
  // packageRoot() ends in a slash. It is dropped so that the root itself can be tried as a path
  // and so that root + "x" below names a neighbour.
  root.pop_back();
  // In turn the root itself, a directory in it, a path deeper in it, and two directories that hold
  // it.
  for (const std::string& extra : {root, root + "/linux-x86-64", root + "/linux-x86-64/x.out", systemRoot(),
                                   std::string("/")}) {
    vorl::PlanID plan = d.plan(commandPlan(f.tools, "cc", {{"out", {}}}, {}, {}, {"bin", "cc"},
                                           vorl::CommandLimits{vorl::PerSystem<std::int64_t>{64, {}}, {"/usr", extra}}));
    auto failure = d.build(Package{kX86, plan, "out"});
    ASSERT_TRUE(failure) << extra;
    EXPECT_NE(failure->find("JobError (ExtraPathInPackageRoot \"" + extra + "\")"), std::string::npos) << *failure;
  }
  EXPECT_FALSE(exists(d.record + "/runs"));
  // A path beside the package root that merely shares its beginning is another path.
  d.jailArgs = {"make=out:file"};
  vorl::PlanID beside = d.plan(commandPlan(f.tools, "cc", {{"out", {}}}, {}, {}, {"bin", "cc"},
                                           vorl::CommandLimits{vorl::PerSystem<std::int64_t>{64, {}}, {root + "x"}}));
  EXPECT_EQ(d.build(Package{kX86, beside, "out"}), std::nullopt);
}

TEST(CommandBuilds, ADirectoryComponentAppearsFrozenWithNothingLeftBesideIt) {
  Scripted d;
  CommandFixture f(d);
  d.jailArgs = {"make=out:dir", "make=lib:file"};
  EXPECT_EQ(d.build(f.out()), std::nullopt);
  std::string out = packagePath(f.out());
  EXPECT_EQ(modeOf(out), 0555);
  EXPECT_EQ(modeOf(out + "/sub"), 0555);
  EXPECT_EQ(modeOf(out + "/tool"), 0555);
  EXPECT_EQ(readAll(out + "/sub/data"), "data");
  // Nothing parked or staged beside the install paths.
  EXPECT_TRUE(startingWith(listDir(packageRoot() + "linux-x86-64"), ".").empty());
}

TEST(CommandBuilds, AnInstalledComponentGrantsNoPrivileges) {
  // Setting a file capability needs root, so for other users the jail could not produce the output
  // this test is about.
  if (::geteuid() != 0) GTEST_SKIP() << "a build output with a file capability needs root";
  Scripted d;
  CommandFixture f(d);
  d.jailArgs = {"make=out:privileged", "make=lib:file"};
  EXPECT_EQ(d.build(f.out()), std::nullopt);
  std::string out = packagePath(f.out());
  // The build made these two with set-id bits; the installed files keep plain read and execute
  // permission.
  EXPECT_EQ(modeOf(out + "/suid"), 0555u);
  EXPECT_EQ(modeOf(out + "/sgid"), 0555u);
  EXPECT_EQ(modeOf(out + "/shared"), 0575u);  // group write is the build's to give
  EXPECT_EQ(modeOf(out + "/cap"), 0555u);
  // With a size of 0 lgetxattr returns just the length of the value, and -1 when there is no such
  // attribute. It looks at a link itself and not at its target.
  auto has = [](const std::string& p, const char* name) { return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0; };
  EXPECT_FALSE(has(out + "/cap", "security.capability"));
  EXPECT_FALSE(has(out + "/cap", "security.zarn-test"));
  // The whole "security." group is removed, while an attribute in the "user." group stays.
  EXPECT_TRUE(has(out + "/cap", "user.zarn-test"));
  EXPECT_EQ(readAll(logPath(f.out())), "");  // the jail did set every attribute
}

// ---- A full temporary file system ------------------------------------------------------------

constexpr const char* kInsideMounts = "ZARN_REALIZE_TEST_PRIVATE_MOUNTS";

// Inside lets the test body run, RanInside means that the inner process has done the work and the
// caller returns, and Refused means that the caller skips with the reason in *why.
enum class Mounts { Inside, RanInside, Refused };

// Outside: runs the current test again in a private mount namespace and checks that it passed
// (or skips it as it was skipped there). Inside: says so, and the test body runs.
Mounts privateMounts(std::string* why) {
  // The variable is set for the inner process alone; without this check that process would start
  // yet another one, and so on.
  if (std::getenv(kInsideMounts)) return Mounts::Inside;
  // A trial with /bin/true tells a kernel that refuses namespaces from a test that fails inside
  // one.
  if (std::system("/usr/bin/unshare -m /bin/true > /dev/null 2>&1") != 0) {
    *why = "the kernel refuses a private mount namespace here";
    return Mounts::Refused;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  TempDir logs;
  std::string log = logs.path + "/inner.log";
  ::setenv(kInsideMounts, "1", 1);
  // Private propagation keeps the inner mounts out of the surrounding system, and the filter
  // restricts the inner process to the current test.
  int rc = std::system(("/usr/bin/unshare -m --propagation private '" + self + "' '--gtest_filter=" +
                        info->test_suite_name() + "." + info->name() + "' > '" + log + "' 2>&1")
                           .c_str());
  ::unsetenv(kInsideMounts);
  std::string out = readAll(log);
  // Looked for before the exit status, since a process whose only test was skipped also exits with
  // 0.
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    *why = "skipped in the private mount namespace: " + out;
    return Mounts::Refused;
  }
  EXPECT_EQ(rc, 0) << out;
  // The status alone is not enough: a filter that matches no test gives 0 as well, so the report
  // must name one passed test.
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  return Mounts::RanInside;
}

std::uint64_t failedRootsHold(const std::string& tmp) {
  std::uint64_t total = 0;
  for (const auto& name : listDir(tmp)) {
    if (name.rfind("build-failed-", 0) != 0) continue;
    for (const auto& e : fs::recursive_directory_iterator(tmp + "/" + name)) {
      struct stat st;
      // st_blocks counts units of 512 bytes, so this is the space in use and not the apparent file
      // size. lstat counts a link itself, and an entry that cannot be read adds nothing.
      if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

TEST(CommandBuilds, ABuildThatFilledTheTemporaryFileSystemLeavesRoomForTheNext) {
  std::string why;
  Mounts where = privateMounts(&why);
  if (where == Mounts::Refused) GTEST_SKIP() << why;
  if (where == Mounts::RanInside) return;
  // The temporary directory shares its file system with the package root, as the install's
  // rename needs: one small tmpfs holds the whole root of the test.
  TempDir base;
  if (::mount("zarn-test-root", base.path.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "no tmpfs for the temporary directory: " << std::strerror(errno);
  // Declared after base and before d, so it is destroyed between them: the file system stays
  // mounted while d cleans up and is detached before base goes. MNT_DETACH works even if something
  // still uses it.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{base.path};
  Scripted d(base.path);
  CommandFixture f(d);
  // A failure that leaves little: its root is kept.
  d.jailArgs = {"make=out:file", "exit=3"};
  ASSERT_TRUE(d.build(f.out()));
  EXPECT_EQ(startingWith(d.listTmp(), "build-failed-").size(), 1u);
  // A failure that fills the file system: the failed roots are held within their bound, the
  // oldest going first.
  d.jailArgs = {"fill=filler", "exit=3"};
  auto failure = d.build(f.out());
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("ProcessNonZeroExitCode 3"), std::string::npos) << *failure;
  EXPECT_LE(failedRootsHold(d.tmp), failedRootsBound(d.tmp));
  // Even the newest root is gone: one that filled the file system is above the bound by itself, so
  // dropping the older one was not enough.
  EXPECT_TRUE(startingWith(d.listTmp(), "build-failed-").empty());
  // The next build finds room.
  d.jailArgs = {"make=out:file", "make=lib:file"};
  EXPECT_EQ(d.build(f.out()), std::nullopt);
  EXPECT_TRUE(exists(packagePath(f.out())));
}

TEST(CommandBuilds, AMissingComponentFailsBeforeAJobExists) {
  Scripted d;
  CommandFixture f(d);
  try {
    // The failure must come out of realizePackage itself, so the callback must not be reached.
    realizePackage(d.realizer(), Package{kX86, f.plan, "doc"}, [](const RealizeJob&) { FAIL(); });
    FAIL();
  } catch (const MissingComponent& m) {
    EXPECT_EQ(m.available, (std::vector<std::string>{"lib", "out"}));
  }
  // The parent directory of the install path is created before the component is looked up, so it
  // exists despite the failure.
  EXPECT_TRUE(fs::is_directory(packageRoot() + "linux-x86-64"));
}

TEST(CommandBuilds, ComponentsOfOnePlanShareOneRun) {
  Scripted d;
  CommandFixture f(d);
  // The pause keeps the first run going long enough for the other request to join it. A request
  // that came later would find its component installed, and the count of runs would still be one.
  d.jailArgs = {"record=" + d.record, "make=out:file", "make=lib:file", "sleep=300"};
  std::optional<std::string> a, b;
  std::thread t1([&] { a = d.build(f.out()); });
  std::thread t2([&] { b = d.build(f.lib()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(b, std::nullopt);
  EXPECT_EQ(lines(readAll(d.record + "/runs")).size(), 1u);
}

TEST(CommandBuilds, AStoppedBuildRemovesItsPathAndTheNextRequestBuildsAfresh) {
  Scripted d;
  CommandFixture f(d);
  // The sleep is a minute, far longer than the test should take, so the test gets on only if
  // leaving the job really ends the jail.
  d.jailArgs = {"record=" + d.record, "make=out:file", "make=lib:file", "sleep=60000"};
  Realizer r = d.realizer();
  realizePackage(r, f.out(), [&](const RealizeJob& j) {
    // Leave once the jail runs: the last user's release stops the build.
    for (;;) {
      RealizeStatus s = realizeJobStatus(r, j);
      ASSERT_EQ(s.index(), 1u);
      const auto* m = std::get_if<vorl::MainProgress>(&std::get<1>(s).progress.value);
      // The stage may be reported before the jail program has begun. The runs file shows that it
      // has, which the count of two runs below relies on.
      if (m && m->progressText == "running" && exists(d.record + "/runs")) {
        EXPECT_TRUE(m->progressDuration.has_value());
        EXPECT_TRUE(m->progressFraction.has_value());  // the plan gives a log size
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  d.jailArgs = {"record=" + d.record, "make=out:file", "make=lib:file"};
  EXPECT_EQ(d.build(f.out()), std::nullopt);
  // One line from the stopped run and one from the fresh one.
  EXPECT_EQ(lines(readAll(d.record + "/runs")).size(), 2u);
  EXPECT_TRUE(exists(packagePath(f.out())));
}

// ---- Refusals ----------------------------------------------------------------------------------

TEST(Refusals, NamesThatWouldLeaveThePackageRootTouchNothing) {
  Scripted d;
  auto t = d.tree(file("escaped"));
  std::string escape = "../../escaped";
  auto p = d.plan(sourcePlan({{escape, {t, {}}}, {"ok", {t, {}}}}));
  auto listed = d.plan(sourcePlan({{"ok", {t, {entry(refDefault(p, escape))}}}}));
  // The bad name is, in turn, the requested component, the name of a dependency, and another
  // component of the same plan that nobody asked for. All three are refused.
  for (const auto& pkg : {Package{kX86, p, escape}, Package{kX86, listed, "ok"}, Package{kX86, p, "ok"}}) {
    EXPECT_THROW(realizePackage(d.realizer(), pkg, [](const RealizeJob&) { FAIL(); }), InvalidPathComponent);
  }
  EXPECT_FALSE(exists(d.basePath + "/escaped"));
  // The names are checked before any directory is created, so not even the package root exists.
  EXPECT_FALSE(exists(packageRoot()));
  EXPECT_EQ(d.fetchCount(t), 0);
}

// ---- Interrupted builds ------------------------------------------------------------------

// Runs the graph program in `dir` with the mode; its exit status (killed after `killAfter`).
int runGraph(const std::string& dir, const std::string& mode, std::optional<std::chrono::milliseconds> killAfter = {}) {
  jobs::ProcessSpec procDesc;
  procDesc.program = std::string(ZARN_BINARY_DIR) + "/src/Realize/RealizeGraph";
  procDesc.args = {dir, mode};
  procDesc.stderrStream = jobs::Stdio::null();
  jobs::Process p(procDesc);
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    // The program may have ended before the signal is sent; the caller therefore accepts status 0
    // as well.
    p.signal(SIGKILL);
  }
  // An end by a signal is reported as the negative signal number, so a killed run yields -SIGKILL.
  return p.wait().code();
}

TEST(InterruptedBuilds, AKilledBuildLeavesEveryInstallPathCompleteOrAbsent) {
  // All trials share this directory, so each build starts from whatever the previous kill left
  // behind.
  TempDir t;
  // Kills spread over the whole build, one trial each; every one leaves a consistent root.
  for (int trial = 0; trial < 16; ++trial) {
    // The kills come at 0, 4, 8 and so on up to 60 ms after the start.
    int status = runGraph(t.path, "build", std::chrono::milliseconds(trial * 4));
    EXPECT_TRUE(status == -SIGKILL || status == 0) << status;
    EXPECT_EQ(runGraph(t.path, "check"), 0) << "after a kill at " << trial * 4 << " ms";
  }
  // After all the kills an undisturbed build must still succeed on the same root, and the next
  // line checks that everything is in place.
  EXPECT_EQ(runGraph(t.path, "build"), 0);
  EXPECT_EQ(runGraph(t.path, "complete"), 0);
}

}  // namespace
}  // namespace zarn::realize
