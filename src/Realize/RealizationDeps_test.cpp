/*
 * Checks the functions of RealizationDeps.hpp on small plans made in memory, and compares whole
 * results, order and repeats included. Ids come either from a hashed seed, where a plan is only
 * named, or from a PlanBook, which holds plans by digest, hands them to a walk and records the ids
 * asked for in `fetched`. That record shows the order of a walk and what kept steps spare it.
 * Tests that read a stored plan first set up a Roots, as package paths depend on the system root
 * while it lives. The cases go from names and single dependency entries through direct
 * dependencies and stored plans to whole walks, kept steps and command inputs.
 */
#include "src/Realize/RealizationDeps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "codec/GetTRun.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Realize/ServerDirs.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize {
namespace {

using namespace testing;
using vorl::DepType;

// The id is the digest of the seed and not of a plan, so equal seeds give equal ids and a PlanBook
// has nothing to fetch under such an id. It serves where an id is only carried along or compared.
vorl::PlanID idOf(const std::string& seed) { return vorl::PlanID{vorl::sha256Of(seed)}; }

// Package roots in a temporary directory for the duration of a test.
struct Roots {
  // A member, so it exists before the constructor body takes its path, and is destroyed only after
  // the destructor body has pointed the root elsewhere.
  TempDir dir;
  Roots() { setSystemRoot(dir.path); }
  // Goes back to the default root, not to the one set before, so two Roots must not overlap in
  // time.
  ~Roots() { setSystemRoot(defaultSystemRoot); }
  void store(const Pkg& p, const std::string& bytes) {
    // The path is worked out under the current system root, so it holds only while this Roots
    // lives. Expected paths in the tests must be computed within the same span.
    std::string path = packagePath(p);
    // Opening an output stream does not create directories, so the package's parent must be there
    // first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is closed at the end of this statement, so a reader called next sees all
    // the bytes. Opening it truncates the file, so storing the same package again replaces its
    // content.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST(PathComponentNames, RefusesWhatCouldLeaveOneComponent) {
  struct Case {
    // A std::string, so that a name can hold a NUL: "a\0b" is given with its length 3, where a
    // plain literal would end after the "a" and pass as a good name.
    std::string name;
    bool ok;
  } cases[] = {
      {"out", true},         {"a.b-c_d", true},         {"..a", true},           {"", false},
      {".", false},          {"..", false},             {"a/b", false},          {"/", false},
      {std::string("a\0b", 3), false}, {"a\nb", false}, {"tab\there", false},    {"del\x7f", false},
      {"\xc3\xa9t\xc3\xa9", true},
  };
  // Control bytes are refused, 0x7f among them, but the bytes of UTF-8 letters are not. A check
  // that compares plain char values must allow for their being negative where char is signed, or
  // the last name would be refused.
  for (const auto& c : cases) {
    EXPECT_EQ(isSafePathComponent(c.name), c.ok) << c.name;
    if (c.ok) {
      EXPECT_NO_THROW(checkPathComponent(c.name));
    } else {
      EXPECT_THROW(checkPathComponent(c.name), InvalidPathComponent);
    }
  }
}

// Each case has one bad name among good ones, so it passes only if that very place is looked at.
// In "dependency name" the default is "ok" and the bad name stands in the override for kArm alone:
// overrides are checked whatever system is built for.
TEST(PathComponentNames, EveryPathNameOfAPlanIsChecked) {
  auto b = idOf("b");
  struct Case {
    const char* what;
    vorl::Plan plan;
    // Good in all cases but the first. It need not be a component of the plan: "source key" asks
    // for "x", which the plan lacks, and the bad key is still what is reported.
    std::string requested;
  } cases[] = {
      {"requested", commandPlan(b, "tool", {{"out", {}}}), "../x"},
      {"component key", commandPlan(b, "tool", {{"..", {}}}), "out"},
      {"listed component", commandPlan(b, "tool", {{"out", {"a/b"}}}), "out"},
      {"builder component", commandPlan(b, "../../etc", {{"out", {}}}), "out"},
      {"dependency name", commandPlan(b, "tool", {{"out", {}}}, {{"DEP", depsValue(DepType::BuildDep, {entry(refDefault(b, "ok"), {{kArm, refDefault(b, "x/..")}})})}}), "out"},
      {"file variable", commandPlan(b, "tool", {{"out", {}}}, {{"../f", textValue("t", true)}}), "out"},
      {"source key", sourcePlan({{"a/b", {sourceIdOf("s"), {}}}}), "x"},
      {"source dependency", sourcePlan({{"x", {sourceIdOf("s"), {entry(refDefault(b, "."))}}}}), "x"},
      {"indirect name", indirectPlan(b, "a\x01"), "x"},
  };
  for (const auto& c : cases) EXPECT_THROW(checkPlanNames(c.plan, c.requested), InvalidPathComponent) << c.what;
  // A plain variable may be named anything: it never becomes a file name.
  EXPECT_NO_THROW(checkPlanNames(commandPlan(b, "tool", {{"out", {}}}, {{"A/B", textValue("t")}}), "out"));
}

TEST(DependencyEntries, ResolveForTheSystemAndTheKind) {
  auto p = idOf("p");
  // The override for kX86 names kArm as its system, so a result shows both which reference was
  // chosen and whether its system was replaced.
  auto e = entry(refDefault(p, "dflt"), {{kX86, refOther(kArm, p, "x86")}, {kAny, refDefault(p, "any")}});
  struct Case {
    vorl::SystemName s;
    DepType t;
    Pkg want;
  } cases[] = {
      {kX86, DepType::TargetDep, {kArm, p, "x86"}},   // override for exactly the system, fixed system
      {kArm, DepType::TargetDep, {kArm, p, "dflt"}},  // no override: the default, for the build system
      {kArm, DepType::BuildDep, {kX86, p, "dflt"}},   // a build dependency runs on the daemon's system
      {kAny, DepType::TargetDep, {kAny, p, "any"}},   // the any override serves any alone
      {kX86, DepType::BuildDep, {kArm, p, "x86"}},
  };
  // The override is looked up by the build's system, even for a build dependency. For kArm and
  // BuildDep there is no kArm override, so "dflt" is taken and its open system becomes kX86; a
  // lookup by the daemon's system would have given {kArm, p, "x86"}.
  for (const auto& c : cases) {
    EXPECT_EQ(dependencyPackageFor(c.s, c.t, e), c.want);
    // The two functions agree for target dependencies only. For kArm and BuildDep,
    // resolveForSystem would put kArm where dependencyPackageFor puts kX86.
    if (c.t == DepType::TargetDep) {
      EXPECT_EQ(resolveForSystem(c.s, e), c.want);
    }
  }
  // A system that the reference fixes stays, here kAny, though the build is for kArm.
  EXPECT_EQ(resolveForSystem(kArm, entry(refOther(kAny, p, "n"))), (Pkg{kAny, p, "n"}));
}

TEST(DirectDependencies, CommandTargetDependenciesInKeyOrderThenOwnComponents) {
  auto p = idOf("p"), self = idOf("self");
  auto plan = commandPlan(p, "tool", {{"out", {"lib", "doc"}}, {"lib", {}}},
                          {{"B", depsValue(DepType::TargetDep, {entry(refDefault(p, "b1")), entry(refDefault(p, "b2"))})},
                           {"A", depsValue(DepType::TargetDep, {entry(refDefault(p, "a"))})},
                           {"AB", depsValue(DepType::BuildDep, {entry(refDefault(p, "tool2"))})},
                           {"AA", textValue("x")},
                           {"Ab", depsValue(DepType::TargetDep, {entry(refDefault(p, "a"))})}});
  // Keys go in byte order: A, AA, AB, Ab, B. AA is a text and AB a build dependency, so neither
  // adds anything; A and Ab both give "a", and the repeat stays. The plan's own components follow
  // as listed, "lib" before "doc", under the plan's own id.
  std::vector<Pkg> want{{kArm, p, "a"}, {kArm, p, "a"}, {kArm, p, "b1"}, {kArm, p, "b2"}, {kArm, self, "lib"}, {kArm, self, "doc"}};
  EXPECT_EQ(directDependencies(Pkg{kArm, self, "out"}, plan.planBuild), want);
  // Without an entry for the component only the environment counts.
  EXPECT_EQ(directDependencies(Pkg{kArm, self, "lib"}, plan.planBuild).size(), 4u);
  // A command build that does not have the component yields an empty list, where a source build
  // raises MissingComponent.
  EXPECT_TRUE(directDependencies(Pkg{kArm, self, "none"}, commandPlan(p, "tool", {}).planBuild).empty());
}

TEST(DirectDependencies, SourceComponentMustExist) {
  auto p = idOf("p");
  auto plan = sourcePlan({{"lib", {sourceIdOf("l"), {entry(refDefault(p, "dep"))}}}, {"bin", {sourceIdOf("b"), {}}}});
  EXPECT_EQ(directDependencies(Pkg{kX86, p, "lib"}, plan.planBuild), (std::vector<Pkg>{{kX86, p, "dep"}}));
  // An empty dependency list is not a missing component: "bin" exists and gives no packages.
  EXPECT_TRUE(directDependencies(Pkg{kX86, p, "bin"}, plan.planBuild).empty());
  try {
    directDependencies(Pkg{kX86, p, "doc"}, plan.planBuild);
    FAIL();
  } catch (const MissingComponent& m) {
    EXPECT_EQ(m.component, "doc");
    // The names come in key order, not in the order in which the plan was written with "lib"
    // first.
    EXPECT_EQ(m.available, (std::vector<std::string>{"bin", "lib"}));
  }
  EXPECT_THROW(directDependencies(Pkg{kX86, p, "x"}, sourcePlan({}).planBuild), MissingComponent);
}

TEST(StoredPlans, DigestCoversThePlanAloneAndFailuresNameThePath) {
  Roots roots;
  auto stored = sourcePlan({{"x", {sourceIdOf("s"), {}}}});
  auto storedId = planIdFor(stored);
  auto gen = idOf("gen");
  // The file is longer than the plan. The digest must cover just the bytes that the decoder used,
  // or it would differ from storedId and the walk would ask for a plan that nobody has.
  roots.store(Pkg{kAny, gen, "plan"}, planText(stored) + "trailing bytes");
  // System and name come from the asking package, only the digest from the file. The stored plan
  // has no component "want", and that is not noticed here but when the target's own dependencies
  // are read.
  EXPECT_EQ(indirectTarget(Pkg{kX86, idOf("me"), "want"}, vorl::ComponentID{gen, "plan"}), (Pkg{kX86, storedId, "want"}));
  auto read = codec::runGetTFile(packagePath(Pkg{kAny, gen, "plan"}), storedPlanDecoder());
  EXPECT_EQ(read.first, storedId);
  EXPECT_EQ(read.second, stored);

  // A file that is not there raises a system error, while one that opens but holds no whole plan
  // raises a parse error with its path.
  EXPECT_THROW(indirectTarget(Pkg{kX86, gen, "w"}, vorl::ComponentID{gen, "missing"}), std::system_error);
  roots.store(Pkg{kAny, gen, "empty"}, "");
  try {
    indirectTarget(Pkg{kX86, gen, "w"}, vorl::ComponentID{gen, "empty"});
    FAIL();
  } catch (const codec::FileParseError& e) {
    EXPECT_EQ(e.message(), "Reached end-of-input before producing a result");
    EXPECT_EQ(e.path(), packagePath(Pkg{kAny, gen, "empty"}));
  }
  roots.store(Pkg{kAny, gen, "junk"}, "\x01\x02");
  EXPECT_THROW(indirectTarget(Pkg{kX86, gen, "w"}, vorl::ComponentID{gen, "junk"}), codec::FileParseError);
}

TEST(TransitiveSets, DiamondIsOneMemberEachInIdentifierOrderFetchedDepthFirst) {
  PlanBook book;
  auto leaf = book.add(sourcePlan({{"leaf", {sourceIdOf("leaf"), {}}}}));
  auto left = book.add(sourcePlan({{"left", {sourceIdOf("l"), {entry(refDefault(leaf, "leaf"))}}}}));
  auto right = book.add(sourcePlan({{"right", {sourceIdOf("r"), {entry(refDefault(leaf, "leaf")), entry(refOther(kAny, leaf, "leaf"))}}}}));
  auto top = book.add(sourcePlan({{"top", {sourceIdOf("t"), {entry(refDefault(left, "left")), entry(refDefault(right, "right"))}}}}));
  PackageSet got = resolveComponent(book.fetcher(), Pkg{kArm, top, "top"});
  // Both kArm and kAny "leaf" are members, since packages that differ in system alone are
  // different packages.
  PackageSet want{{kArm, top, "top"}, {kArm, left, "left"}, {kArm, right, "right"}, {kArm, leaf, "leaf"}, {kAny, leaf, "leaf"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.begin()->system, kAny);  // system any first, whatever the walk found first
  // Plans are asked for in walk order, each shared package walked once.
  EXPECT_EQ(book.fetched, (std::vector<vorl::PlanID>{top, left, leaf, right, leaf}));
}

TEST(TransitiveSets, FailuresEndTheWalk) {
  PlanBook book;
  auto missing = book.add(sourcePlan({{"other", {sourceIdOf("o"), {}}}}));
  auto later = book.add(sourcePlan({{"later", {sourceIdOf("z"), {}}}}));
  auto top = book.add(sourcePlan({{"top", {sourceIdOf("t"), {entry(refDefault(missing, "wanted")), entry(refDefault(later, "later"))}}}}));
  EXPECT_THROW(resolveComponent(book.fetcher(), Pkg{kX86, top, "top"}), MissingComponent);
  // The plan of `missing` is fetched before its lack of "wanted" can show, and the error then ends
  // the walk, so `later` is not asked for.
  EXPECT_EQ(book.fetched, (std::vector<vorl::PlanID>{top, missing}));
  // The fetcher's own exception passes through the walk to the caller.
  EXPECT_THROW(resolveComponent(book.fetcher(), Pkg{kX86, idOf("unknown"), "x"}), std::runtime_error);
}

TEST(TransitiveSets, CyclesFailWithTheirChain) {
  Roots roots;
  PlanBook book;
  auto tool = book.add(sourcePlan({{"tool", {sourceIdOf("tool"), {}}}}));
  auto selfRef = book.add(commandPlan(tool, "tool", {{"out", {"out"}}}));
  auto mutual = book.add(commandPlan(tool, "tool", {{"a", {"b"}}, {"b", {"a"}}}));
  // A stored plan that leads back to the indirect plan that reads it.
  auto gen = idOf("generator");
  auto ind = book.add(indirectPlan(gen, "plan"));
  auto back = sourcePlan({{"x", {sourceIdOf("x"), {entry(refDefault(ind, "x"))}}}});
  // The walk gets only the digest and name of its target from the stored file and then fetches
  // that plan by its digest, so the book must have it too.
  book.add(back);
  roots.store(Pkg{kAny, gen, "plan"}, planText(back));
  // The chain has the repeated package at both ends. "out" listing itself gives out, out, so 2; a
  // and b give a, b, a, so 3; the indirect package, its target and the indirect package again give
  // 3.
  struct Case {
    Pkg start;
    std::size_t chain;
  } cases[] = {{{kX86, selfRef, "out"}, 2}, {{kX86, mutual, "a"}, 3}, {{kX86, ind, "x"}, 3}};
  for (const auto& c : cases) {
    try {
      resolveComponent(book.fetcher(), c.start);
      // Records the failure and goes on, so the other cases still run; FAIL would leave the test.
      ADD_FAILURE() << vorl::packageIdToPath(c.start);
    } catch (const DependencyCycle& e) {
      EXPECT_EQ(e.chain.size(), c.chain);
      EXPECT_EQ(e.chain.front(), e.chain.back());
      EXPECT_NE(std::string(e.what()).find("DependencyCycle"), std::string::npos);
    }
  }
}

// The seed `prefix` followed by the number, for trees and plans told apart by it.
std::string seedOf(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// What a walk comes to, as one text: the set's members, or the cycle's chain, or the failure.
std::string outcomeOf(const std::function<PackageSet()>& walk) {
  std::string out;
  try {
    // Members come in the set's order, so equal sets give equal texts whatever order the walk
    // found them in.
    for (const auto& p : walk()) out += vorl::packageIdToPath(p) + " ";
  } catch (const DependencyCycle& e) {
    out = "cycle:";
    for (const auto& p : e.chain) out += " " + vorl::packageIdToPath(p);
  } catch (const std::exception& e) {
    out = std::string("failed: ") + e.what();
  }
  return out;
}

TEST(KeptWalkSteps, LaterWalksEndAsFreshOnesWithoutFetchingAgain) {
  Roots roots;
  PlanBook book;
  auto leaf = book.add(sourcePlan({{"leaf", {sourceIdOf("leaf"), {}}}}));
  auto left = book.add(sourcePlan({{"left", {sourceIdOf("l"), {entry(refDefault(leaf, "leaf"))}}}}));
  auto right = book.add(sourcePlan({{"right", {sourceIdOf("r"), {entry(refDefault(leaf, "leaf")), entry(refOther(kAny, leaf, "leaf"))}}}}));
  auto top = book.add(sourcePlan({{"top", {sourceIdOf("t"), {entry(refDefault(left, "left")), entry(refDefault(right, "right"))}}}}));
  // A chain of source packages, each one on the one before it, down to the diamond.
  vorl::PlanID chainTop = top;
  std::string chainName = "top";
  // The first package depends on "top" and the later ones on the "c" below them. With the five
  // packages of the diamond, a walk from chainTop for kX86 has 25 members.
  for (int i = 0; i < 20; ++i) {
    chainTop = book.add(sourcePlan({{"c", {sourceIdOf(seedOf("c", i)), {entry(refDefault(chainTop, chainName))}}}}));
    chainName = "c";
  }
  // An indirect build whose stored plan leads to the chain.
  auto gen = idOf("generator");
  auto ind = book.add(indirectPlan(gen, "plan"));
  auto stored = sourcePlan({{"x", {sourceIdOf("x"), {entry(refDefault(chainTop, "c"))}}}});
  book.add(stored);
  roots.store(Pkg{kAny, gen, "plan"}, planText(stored));
  // Cycles, through a plan's own components and through a stored plan.
  auto tool = book.add(sourcePlan({{"tool", {sourceIdOf("tool"), {}}}}));
  auto mutual = book.add(commandPlan(tool, "tool", {{"a", {"b"}}, {"b", {"a"}}}));
  auto backGen = idOf("back generator");
  auto backInd = book.add(indirectPlan(backGen, "plan"));
  auto back = sourcePlan({{"y", {sourceIdOf("y"), {entry(refDefault(backInd, "y"))}}}});
  book.add(back);
  roots.store(Pkg{kAny, backGen, "plan"}, planText(back));
  // Failures: a missing component below a learnt package, a plan that cannot be had.
  auto lacking = book.add(sourcePlan({{"other", {sourceIdOf("o"), {}}}}));
  auto abovelacking = book.add(sourcePlan({{"up", {sourceIdOf("u"), {entry(refDefault(lacking, "wanted"))}}}}));
  auto unknown = idOf("unknown");
  auto aboveUnknown = book.add(sourcePlan({{"up", {sourceIdOf("u2"), {entry(refDefault(unknown, "x"))}}}}));
  struct Case {
    vorl::SystemName system;
    vorl::PlanID plan;
    const char* name;
    // What the second walk with the learnt steps still fetches: the plan whose reading failed.
    std::vector<vorl::PlanID> refetched;
  };
  const std::vector<Case> cases{
      {kArm, top, "top", {}},
      {kX86, chainTop, "c", {}},
      {kX86, ind, "x", {}},
      {kX86, mutual, "a", {}},
      {kX86, backInd, "y", {}},
      {kX86, abovelacking, "up", {lacking}},
      {kX86, aboveUnknown, "up", {unknown}},
  };
  for (const auto& c : cases) {
    Pkg start{c.system, c.plan, c.name};
    SCOPED_TRACE(vorl::packageIdToPath(start));
    book.fetched.clear();
    std::string fresh = outcomeOf([&] { return resolveComponent(book.fetcher(), start); });
    std::vector<vorl::PlanID> freshFetches = book.fetched;
    // New for each case. Steps left from another case would spare fetches in the first walk, which
    // must match the fresh one.
    WalkSteps steps;
    book.fetched.clear();
    EXPECT_EQ(outcomeOf([&] { return steps.component(book.fetcher(), start); }), fresh);
    EXPECT_EQ(book.fetched, freshFetches) << "a first walk fetches as a fresh one";
    book.fetched.clear();
    EXPECT_EQ(outcomeOf([&] { return steps.component(book.fetcher(), start); }), fresh);
    // The indirect cases expect no fetch either: the stored file is read again, but the plans it
    // leads to are already known by their digests.
    EXPECT_EQ(book.fetched, c.refetched);
  }
}

TEST(KeptWalkSteps, AnIndirectBuildFollowsWhatIsStoredAtEachWalk) {
  Roots roots;
  PlanBook book;
  auto gen = idOf("generator");
  auto ind = book.add(indirectPlan(gen, "plan"));
  auto first = book.add(sourcePlan({{"x", {sourceIdOf("first"), {}}}}));
  auto second = book.add(sourcePlan({{"x", {sourceIdOf("second"), {}}}}));
  // One object serves both walks. What it keeps for the indirect package is the component whose
  // stored plan to read, not the target found there, so the second walk can end at another plan.
  WalkSteps steps;
  roots.store(Pkg{kAny, gen, "plan"}, planText(book.plans[first]));
  EXPECT_EQ(steps.component(book.fetcher(), Pkg{kX86, ind, "x"}), (PackageSet{{kX86, ind, "x"}, {kX86, first, "x"}}));
  // Replaces the file at the same path. The steps kept for `first` remain but are no longer
  // reached, so it must not be in the second set.
  roots.store(Pkg{kAny, gen, "plan"}, planText(book.plans[second]));
  EXPECT_EQ(steps.component(book.fetcher(), Pkg{kX86, ind, "x"}), (PackageSet{{kX86, ind, "x"}, {kX86, second, "x"}}));
}

TEST(KeptWalkSteps, KeptWithinTheirBoundAndRightPastIt) {
  PlanBook book;
  vorl::PlanID below = book.add(sourcePlan({{"c", {sourceIdOf("bottom"), {}}}}));
  for (int i = 0; i < 40; ++i)
    below = book.add(sourcePlan({{"c", {sourceIdOf(seedOf("c", i)), {entry(refDefault(below, "c"))}}}}));
  Pkg top{kX86, below, "c"};
  PackageSet want = resolveComponent(book.fetcher(), top);
  // The bottom package and the 40 above it.
  ASSERT_EQ(want.size(), 41u);
  // A bound of 16 bytes is too small for even one entry, so nothing is kept; 4096 holds part of
  // the chain; the default holds all 41.
  struct Case {
    std::size_t bound;
    bool keepsSome, keepsAll;
  } cases[] = {{WalkSteps::kDefaultMaxBytes, true, true}, {4096, true, false}, {16, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    WalkSteps steps(c.bound);
    // The second round starts from whatever the first left, so under the middle bound it mixes
    // kept steps with plans fetched again, and the set must be the same.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(steps.component(book.fetcher(), top), want);
    EXPECT_LE(steps.bytes(), c.bound);
    EXPECT_EQ(steps.size() > 0, c.keepsSome);
    EXPECT_EQ(steps.size() == want.size(), c.keepsAll);
  }
}

TEST(KeptWalkSteps, SharedBetweenThreads) {
  PlanBook book;
  vorl::PlanID below = book.add(sourcePlan({{"c", {sourceIdOf("bottom"), {}}}}));
  for (int i = 0; i < 100; ++i)
    below = book.add(sourcePlan({{"c", {sourceIdOf(seedOf("c", i)), {entry(refDefault(below, "c"))}}}}));
  Pkg top{kX86, below, "c"};
  PackageSet want = resolveComponent(book.fetcher(), top);
  std::mutex mu;
  // The book notes each fetch in a shared list, and WalkSteps may call the fetcher from several
  // threads at once, so the lock has to be here.
  FetchPlan fetch = [&](const vorl::PlanID& id) {
    std::lock_guard<std::mutex> l(mu);
    return book.fetch(id);
  };
  WalkSteps steps(8192);  // small enough that the threads also let entries go under each other
  std::vector<std::thread> threads;
  // Given its full size before the threads start: each thread writes through a reference to its
  // own element, which growth of the vector would leave dangling.
  std::vector<PackageSet> got(4);
  for (auto& g : got)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) g = steps.component(fetch, top);
    });
  // Joining comes before the results are read, and before `steps`, `book` and `mu`, which the
  // threads use by reference, are destroyed.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(DependencySets, ArmBuildTakesToolsForTheDaemonSystem) {
  PlanBook book;
  auto toolLib = book.add(sourcePlan({{"lib", {sourceIdOf("tl"), {}}}}));
  auto tool = book.add(sourcePlan({{"tool", {sourceIdOf("tool"), {entry(refDefault(toolLib, "lib"))}}}}));
  auto target = book.add(sourcePlan({{"t", {sourceIdOf("t"), {}}}}));
  auto fixed = book.add(sourcePlan({{"f", {sourceIdOf("f"), {}}}}));
  // A build dependency of a dependency is not followed.
  auto helperTool = book.add(sourcePlan({{"h", {sourceIdOf("h"), {}}}}));
  auto withBuildDep = book.add(commandPlan(tool, "tool", {{"w", {}}},
                                           {{"T", depsValue(DepType::BuildDep, {entry(refDefault(helperTool, "h"))})}}));
  auto plan = book.add(commandPlan(tool, "tool", {{"out", {}}},
                                   {{"A", depsValue(DepType::TargetDep, {entry(refDefault(target, "t")), entry(refOther(kAny, fixed, "f"))})},
                                    {"B", depsValue(DepType::BuildDep, {entry(refDefault(tool, "tool")), entry(refDefault(withBuildDep, "w"))})},
                                    {"C", textValue("x")}}));
  PackageSet got = resolveDependency(book.fetcher(), kArm, plan);
  // The builder and the build dependencies are taken for kX86, and what they need follows them, so
  // toolLib is kX86 as well. `target` is taken for kArm and `fixed` keeps kAny. `tool` is both
  // builder and build dependency but one member, and the built package itself is not in the set.
  PackageSet want{{kX86, tool, "tool"}, {kX86, toolLib, "lib"}, {kArm, target, "t"}, {kAny, fixed, "f"}, {kX86, withBuildDep, "w"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(book.fetched.front(), plan);
  // `target` is a source plan, which has no command build and so needs nothing.
  EXPECT_EQ(resolveDependency(book.fetcher(), kX86, target), PackageSet{});
  // The same set from kept steps and the build itself, which is not fetched again.
  WalkSteps steps;
  // A reference into the book's own plan, so the book must outlive its use.
  const auto& build = std::get<vorl::CommandBuild>(book.plans[plan].planBuild);
  for (int round = 0; round < 2; ++round) {
    book.fetched.clear();
    EXPECT_EQ(steps.dependency(book.fetcher(), kArm, build), want);
    for (const auto& id : book.fetched) EXPECT_NE(id, plan);
  }
}

TEST(CommandInputs, ProgramLimitAndComponentsGoByTheirSystems) {
  auto tools = idOf("tools"), self = idOf("self"), dep = idOf("dep");
  // The limits differ by system, 100 by default and 7 for kArm, so that taking the build's system
  // instead of the daemon's would show.
  vorl::CommandLimits limits{vorl::PerSystem<std::int64_t>{100, {{kArm, 7}}}, {"/extra"}};
  auto plan = commandPlan(tools, "bin", {{"out", {}}, {"doc", {}}, {"do", {}}},
                          {{"D", depsValue(DepType::TargetDep, {entry(refDefault(dep, "x")), entry(refDefault(dep, "x"))})},
                           {"V", textValue("default", false, {{kArm, vorl::EnvString{true, "arm"}}})}},
                          {"-c", ""}, {"bin", "cc"}, limits);
  const auto& c = std::get<vorl::CommandBuild>(plan.planBuild);
  std::string toolPath = packagePath(Pkg{kX86, tools, "bin"});
  EXPECT_EQ(builderProgramPath(c.builderPath), toolPath + "/bin/cc");
  // The empty argument is kept as an argument of its own.
  EXPECT_EQ(commandArguments(c), (std::vector<std::string>{toolPath + "/bin/cc", "-c", ""}));
  EXPECT_EQ(commandMemoryLimit(c.builderLimits), 100);  // the daemon system's, not the build's
  auto comps = componentList(kArm, self, c.builderComponents);
  ASSERT_EQ(comps.size(), 3u);
  // Name order puts "do" before "doc", as a prefix sorts first, and then "out". The paths are for
  // kArm, the build's system, while the program's path above is for kX86.
  EXPECT_EQ(comps[0], (std::pair<std::string, std::string>{"do", packagePath(Pkg{kArm, self, "do"})}));
  EXPECT_EQ(comps[1].first, "doc");
  auto entries = resolveEnvironmentEntries(kArm, c.builderEnv);
  ASSERT_EQ(entries.size(), 2u);
  // Entries come in key order, D and then V, so index 1 is the text, with the override for kArm
  // chosen over "default".
  EXPECT_EQ(std::get<vorl::EnvString>(entries[1].value), (vorl::EnvString{true, "arm"}));
  // The builder's package comes first, and the dependency listed twice stays twice; repeats go
  // only when a set is made.
  EXPECT_EQ(requiredPackages(c.builderPath, entries),
            (std::vector<Pkg>{{kX86, tools, "bin"}, {kArm, dep, "x"}, {kArm, dep, "x"}}));
  auto bare = commandPlan(tools, "bin", {});
  // With no path components and no arguments, the command is the bare installed path of the
  // builder.
  EXPECT_EQ(commandArguments(std::get<vorl::CommandBuild>(bare.planBuild)), (std::vector<std::string>{packagePath(Pkg{kX86, tools, "bin"})}));
}

TEST(CommandInputs, EnvironmentMapAndJailPaths) {
  // "lib" is in both lists and the resolved pair wins, so a plan's variable can replace the path
  // of a component of the same name.
  auto m = environmentMap({{"out", "/p/out"}, {"lib", "/p/lib"}}, {{"lib", "shadow"}, {"B", "b"}, {"A", "a"}});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "a"}, {"B", "b"}, {"lib", "shadow"}, {"out", "/p/out"}}));
  // The digests differ in their first byte, 0xff against 0x00, so that the order by system can be
  // told from an order by digest.
  auto hi = vorl::PlanID{vorl::Sha2_256{{0xff}}}, lo = vorl::PlanID{vorl::Sha2_256{{0x00}}};
  PackageSet deps{{kX86, lo, "b"}, {kAny, hi, "z"}, {kX86, lo, "a"}};
  std::string dup = packagePath(Pkg{kAny, hi, "z"});
  // kAny comes first although its digest is the higher one, and "a" comes before "b" within equal
  // system and digest. The extra paths are appended as given, so `dup` appears both first and
  // last.
  EXPECT_EQ(jailPathList(deps, {"/usr", dup}),
            (std::vector<std::string>{dup, packagePath(Pkg{kX86, lo, "a"}), packagePath(Pkg{kX86, lo, "b"}), "/usr", dup}));
  EXPECT_TRUE(jailPathList({}, {}).empty());
}

}  // namespace
}  // namespace zarn::realize
