#include "src/Zarn/Script/TermMemo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/Zarn/Script/TermShow.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

Annotation ann(std::string label) { return Annotation{std::move(label), {SourcePos{"s", 1, 1}, SourcePos{"s", 1, 2}}}; }
Term intTerm(std::int64_t n, Annotations as = {}) { return atomTerm(Atom{Atom::I{n}}, std::move(as)); }
Term thunkTerm(TermAction a, Annotations as = {}) {
  return mkTerm(std::move(as), TermNode::TThunk{{RawString("<t>"), std::move(a)}});
}
std::vector<std::string> labels(const Term& t) {
  std::vector<std::string> out;
  for (const auto& a : t.unMu().attachVal) out.push_back(a.label);
  return out;
}
std::int64_t intOf(const Term& t) { return std::get<Atom::I>(t.unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value; }

// The plain I/O context for forceTermWith: computations are TermActions.
Term forcePlain(const Term& t) {
  auto bind = [](TermAction m, std::function<TermAction(const Term&)> k) -> TermAction {
    return [m, k] { return k(m())(); };
  };
  auto ret = [](const Term& x) -> TermAction { return [x] { return x; }; };
  auto lift = [](const TermAction& a) { return a; };
  return forceTermWith(bind, ret, lift, t)();
}

TEST(Force, CollectsTheAnnotationsOfEveryLayerOutermostFirst) {
  Term plain = intTerm(7, Annotations{ann("a0")});
  Term chain = thunkTerm([] { return thunkTerm([] { return intTerm(5, Annotations{ann("a4")}); }, Annotations{ann("a2"), ann("a3")}); },
                         Annotations{ann("a1")});
  Term bare = thunkTerm([] { return intTerm(9); });
  struct Case {
    Term in;
    std::int64_t value;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {plain, 7, {"a0"}},
      {chain, 5, {"a1", "a2", "a3", "a4"}},
      {bare, 9, {}},
  };
  for (const auto& c : cases) {
    for (const Term& forced : {forceTerm(c.in), forcePlain(c.in)}) {
      EXPECT_EQ(intOf(forced), c.value);
      EXPECT_EQ(labels(forced), c.labels);
    }
  }
  // A value that is not deferred comes back as the same cell.
  EXPECT_EQ(forceTerm(plain).cell(), plain.cell());
}

// Forcing through memo cells only: the annotations of the layers it passes come first, and a
// layer of another kind is left for a later forcing, unrun.
TEST(Force, ThroughMemoCellsOnly) {
  auto plainRuns = std::make_shared<int>(0);
  Term plainLayer = thunkTerm(
      [plainRuns] {
        ++*plainRuns;
        return intTerm(3, Annotations{ann("p1")});
      },
      Annotations{ann("p0")});
  Term memoChain = thunkTerm(newMemoThunk([] { return thunkTerm(newMemoThunk([] { return intTerm(5, Annotations{ann("m3")}); }),
                                                                Annotations{ann("m2")}); }),
                             Annotations{ann("m1")});
  Term memoThenPlain = thunkTerm(newMemoThunk([plainLayer] { return plainLayer; }), Annotations{ann("m0")});
  struct Case {
    const char* name;
    Term in;
    bool deferred;  // whether a deferred layer is left
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"not deferred", intTerm(7, Annotations{ann("a0")}), false, {"a0"}},
      {"memo cells", memoChain, false, {"m1", "m2", "m3"}},
      {"a plain layer first", plainLayer, true, {"p0"}},
      {"a plain layer after a memo cell", memoThenPlain, true, {"m0", "p0"}},
  };
  for (const auto& c : cases) {
    Term partly = forceMemos(c.in);
    EXPECT_EQ(labels(partly), c.labels) << c.name;
    EXPECT_EQ(partly.unMu().attachNode.getIf<TermNode::TThunk>() != nullptr, c.deferred) << c.name;
    EXPECT_EQ(*plainRuns, 0) << c.name;
    // Forcing the rest gives what forcing the whole gives.
    Term rest = forceTerm(partly), whole = forceTerm(c.in);
    EXPECT_EQ(intOf(rest), intOf(whole)) << c.name;
    EXPECT_EQ(labels(rest), labels(whole)) << c.name;
    *plainRuns = 0;
  }
}

// Many annotated layers, memo cells and plain ones mixed, some without annotations: the
// annotations come in order however many layers there are, and a second forcing, which reads
// the memo cells' results instead of running them, gives the same.
TEST(Force, ManyLayersKeepTheirOrderAndAForcingAgainRunsNoMemoCell) {
  // Layer n yields layer n - 1; the even layers are memo cells, every third has no annotations.
  auto runs = std::make_shared<int>(0);
  std::vector<Term> layers = {intTerm(4, Annotations{ann("v")})};
  for (int n = 1; n <= 9; ++n) {
    Annotations as = n % 3 == 0 ? Annotations{} : Annotations{ann("l" + std::to_string(n)), ann("k" + std::to_string(n))};
    TermAction next = [runs, below = layers.back()] {
      ++*runs;
      return below;
    };
    layers.push_back(thunkTerm(n % 2 == 0 ? newMemoThunk(std::move(next)) : std::move(next), std::move(as)));
  }
  const std::vector<std::string> expected = {"l8", "k8", "l7", "k7", "l5", "k5", "l4", "k4", "l2", "k2", "l1", "k1", "v"};
  Term first = forceTerm(layers[9]);
  EXPECT_EQ(intOf(first), 4);
  EXPECT_EQ(labels(first), expected);
  EXPECT_EQ(*runs, 9);
  // Forcing again runs the plain layers (9, 7, 5, 3, 1) and reads the memo cells' results.
  Term again = forceTerm(layers[9]);
  EXPECT_EQ(labels(again), expected);
  EXPECT_EQ(*runs, 9 + 5);
  // Through memo cells only: from layer 8 to the plain layer 7, which is left unrun.
  Term memos = forceMemos(layers[8]);
  EXPECT_EQ(labels(memos), (std::vector<std::string>{"l8", "k8", "l7", "k7"}));
  EXPECT_NE(memos.unMu().attachNode.getIf<TermNode::TThunk>(), nullptr);
  EXPECT_EQ(*runs, 9 + 5);
}

TEST(Force, LongChainsAreALoop) {
  // Each layer makes the next one when run, so no deep structure is built up front.
  std::function<Term(int)> layer = [&layer](int n) {
    return n == 0 ? intTerm(1) : thunkTerm([&layer, n] { return layer(n - 1); });
  };
  std::int64_t value = 0;
  testing::runWithSmallStack([&] { value = intOf(forceTerm(layer(20000))); });
  EXPECT_EQ(value, 1);
}

TEST(Terms, DeeplyNestedValuesAreFreedWithoutDeepRecursion) {
  Term t = intTerm(0);
  for (int i = 0; i < 20000; ++i) t = plainTerm(TermNode::List{{t}});
  Term d = intTerm(0);
  for (int i = 0; i < 20000; ++i) d = plainTerm(TermNode::Dict{{{"k", d}}});
  testing::runWithSmallStack([&] {
    t = intTerm(1);
    d = intTerm(1);
  });
  EXPECT_EQ(intOf(t), 1);
}

TEST(Force, ExceptionsOfTheActionPropagate) {
  Term t = thunkTerm([]() -> Term { throw std::runtime_error("boom"); });
  EXPECT_THROW(forceTerm(t), std::runtime_error);
  EXPECT_THROW(forcePlain(t), std::runtime_error);
}

TEST(Memo, ComputesOnceHoweverOftenForced) {
  int runs = 0;
  TermAction run = newMemoThunk([&] {
    ++runs;
    return intTerm(42, Annotations{ann("made")});
  });
  EXPECT_EQ(runs, 0);
  Term t = thunkTerm(run, Annotations{ann("ref")});
  for (int i = 0; i < 3; ++i) {
    Term f = forceTerm(t);
    EXPECT_EQ(intOf(f), 42);
    EXPECT_EQ(labels(f), (std::vector<std::string>{"ref", "made"}));
  }
  EXPECT_EQ(intOf(run()), 42);
  EXPECT_EQ(runs, 1);
}

TEST(Memo, KeptPendingSelfResultReadsAsTheResult) {
  std::shared_ptr<TermAction> self = std::make_shared<TermAction>();
  std::optional<Term> kept;
  *self = newMemoThunk([self, &kept] {
    kept = (*self)();  // runs its own cell again and keeps the pending result unread
    return intTerm(7);
  });
  Term r = (*self)();
  ASSERT_TRUE(kept);
  EXPECT_EQ(intOf(*kept), 7);
  EXPECT_EQ(&kept->unMu().attachNode.variant(), &r.unMu().attachNode.variant());
}

TEST(Memo, ForcingItselfFailsWithTheCyclicError) {
  std::shared_ptr<Term> self = std::make_shared<Term>(intTerm(0));
  *self = thunkTerm(newMemoThunk([self] { return forceTerm(*self); }));
  try {
    forceTerm(*self);
    FAIL() << "no failure";
  } catch (const CyclicEvaluation& e) {
    EXPECT_STREQ(e.what(), "cyclic evaluation in fixIO");
  }
  // Failed: never computed again, and every later demand fails the same way.
  EXPECT_THROW(forceTerm(*self), CyclicEvaluation);
  *self = intTerm(0);  // break the reference cycle
}

TEST(Memo, AfterAFailedComputationLaterDemandsAreCyclic) {
  int runs = 0;
  TermAction run = newMemoThunk([&]() -> Term {
    ++runs;
    throw std::runtime_error("boom");
  });
  Term t = thunkTerm(run);
  EXPECT_THROW(forceTerm(t), std::runtime_error);
  EXPECT_THROW(forceTerm(t), CyclicEvaluation);
  Term pending = run();  // a run does not fail; reading what it yields does
  EXPECT_THROW(pending.unMu(), CyclicEvaluation);
  EXPECT_EQ(runs, 1);
}

TEST(Memo, OneThreadComputesTheOthersWaitForIt) {
  std::atomic<int> runs{0};
  std::atomic<bool> started{false}, release{false};
  TermAction run = newMemoThunk([&] {
    ++runs;
    started = true;
    while (!release) std::this_thread::yield();
    return intTerm(3);
  });
  Term t = thunkTerm(run);
  std::thread computer([&] { EXPECT_EQ(intOf(forceTerm(t)), 3); });
  while (!started) std::this_thread::yield();
  // A run while computing yields at once; only reading its result waits.
  std::vector<Term> early;
  for (int i = 0; i < 3; ++i) early.push_back(run());
  std::atomic<int> sum{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back([&] { sum += intOf(forceTerm(t)); });
  release = true;
  computer.join();
  for (auto& r : readers) r.join();
  for (const Term& e : early) EXPECT_EQ(intOf(e), 3);
  EXPECT_EQ(sum, 9);
  EXPECT_EQ(runs, 1);
}

TEST(Memo, StatesMoveFromFreshThroughComputingToDoneOrFailed) {
  std::shared_ptr<MemoCell> cell;
  std::vector<MemoState> seen;
  cell = newMemoCell([&] {
    seen.push_back(memoState(*cell));
    return intTerm(1);
  });
  EXPECT_EQ(memoState(*cell), MemoState::Fresh);
  runMemoThunk(*cell);
  EXPECT_EQ(seen, std::vector<MemoState>{MemoState::Computing});
  EXPECT_EQ(memoState(*cell), MemoState::Done);
  runMemoThunk(*cell);
  EXPECT_EQ(memoState(*cell), MemoState::Done);

  auto failing = newMemoCell([]() -> Term { throw std::runtime_error("x"); });
  EXPECT_THROW(runMemoThunk(*failing), std::runtime_error);
  EXPECT_EQ(memoState(*failing), MemoState::Failed);
  runMemoThunk(*failing);
  EXPECT_EQ(memoState(*failing), MemoState::Failed);
}

// A pending result shares its cell: it reads the result after every other handle of the cell
// is gone, and the cell, with its result, is freed with the last handle.
TEST(Memo, APendingResultKeepsItsCellAliveUntilItIsTheLastHandle) {
  std::optional<Term> pending;
  std::weak_ptr<const Term::Cell> result;
  {
    TermAction* self = nullptr;
    TermAction run = newMemoThunk([&] {
      pending = (*self)();
      Term r = intTerm(4);
      result = r.cell();
      return r;
    });
    self = &run;
    EXPECT_EQ(intOf(run()), 4);
  }
  ASSERT_TRUE(pending);
  EXPECT_FALSE(result.expired());
  EXPECT_EQ(intOf(*pending), 4);
  pending.reset();
  EXPECT_TRUE(result.expired());
  // The same through the cell's own handle.
  std::optional<Term> early;
  std::shared_ptr<MemoCell> cell;
  cell = newMemoCell([&] {
    early = runMemoThunk(*cell);
    Term r = intTerm(5);
    result = r.cell();
    return r;
  });
  runMemoThunk(*cell);
  cell.reset();
  EXPECT_EQ(intOf(*early), 5);
  early.reset();
  EXPECT_TRUE(result.expired());
}

// What the computation holds is let go once, whether it never ran, ran or failed: after its run
// (the cell still alive), or with the cell.
TEST(Memo, TheComputationIsFreedOnceWhetherItRanFailedOrNever) {
  struct Case {
    const char* name;
    bool run;
    bool fails;
  } cases[] = {{"never run", false, false}, {"ran", true, false}, {"failed", true, true}};
  for (const Case& c : cases) {
    auto held = std::make_shared<int>(0);
    {
      TermAction run = newMemoThunk([held, fails = c.fails]() -> Term {
        if (fails) throw std::runtime_error("x");
        return intTerm(*held);
      });
      EXPECT_EQ(held.use_count(), 2) << c.name;
      if (c.run) {
        if (c.fails) EXPECT_THROW(run(), std::runtime_error);
        else EXPECT_EQ(intOf(run()), 0);
        EXPECT_EQ(held.use_count(), 1) << c.name;
      }
    }
    EXPECT_EQ(held.use_count(), 1) << c.name;
  }
}

// The result takes the computation's place in the cell: every run yields the same term, which
// lives as long as the cell, while what only the computation held is let go after the run. A
// result that the computation held itself outlives the computation.
TEST(Memo, TheResultTakesThePlaceOfTheComputationAndLivesWithTheCell) {
  for (bool returnsHeld : {false, true}) {
    std::weak_ptr<const Term::Cell> result, heldCell;
    {
      Term held = intTerm(7);
      heldCell = held.cell();
      TermAction run = newMemoThunk([held = std::move(held), returnsHeld, &result] {
        Term r = returnsHeld ? held : intTerm(8);
        result = r.cell();
        return r;
      });
      {
        Term first = run();
        Term second = run();
        EXPECT_EQ(first.cell(), second.cell()) << returnsHeld;
        EXPECT_EQ(intOf(second), returnsHeld ? 7 : 8);
      }
      EXPECT_FALSE(result.expired()) << returnsHeld;
      EXPECT_EQ(heldCell.expired(), !returnsHeld);
    }
    EXPECT_TRUE(result.expired()) << returnsHeld;
    EXPECT_TRUE(heldCell.expired()) << returnsHeld;
  }
}

// An action holds its run operation in place: its copies, moves, swaps and assignments, and the
// moves a growing vector makes of it, all share the one cell, which computes once and is freed
// with the last of them, whether it ran or not.
TEST(Memo, CopiesAndMovesOfTheActionShareOneCell) {
  for (bool runFirst : {false, true}) {
    auto held = std::make_shared<int>(0);
    int runs = 0;
    {
      TermAction original = newMemoThunk([held, &runs] { return intTerm(++runs); });
      Term first = runFirst ? original() : intTerm(0);
      std::vector<TermAction> copies;
      for (int i = 0; i < 40; ++i) copies.push_back(i % 2 ? copies.back() : original);
      TermAction moved = std::move(copies.front());
      TermAction other = newMemoThunk([] { return intTerm(-1); });
      std::swap(other, copies[1]);
      copies[2] = other;
      copies[3] = std::move(copies[4]);
      EXPECT_TRUE(isMemoThunk(moved) && isMemoThunk(copies[1]) && isMemoThunk(copies[3]));
      EXPECT_EQ(intOf(copies[1]()), -1);
      Term viaMove = moved();
      EXPECT_EQ(intOf(viaMove), 1);
      EXPECT_EQ(viaMove.cell(), other().cell());
      EXPECT_EQ(viaMove.cell(), copies[3]().cell());
      EXPECT_EQ(viaMove.cell(), copies.back()().cell());
      if (runFirst) {
        EXPECT_EQ(viaMove.cell(), first.cell());
      }
      EXPECT_EQ(runs, 1);
      original = TermAction();
      copies.clear();
      EXPECT_EQ(intOf(moved()), 1);
    }
    EXPECT_EQ(held.use_count(), 1) << runFirst;
    EXPECT_EQ(runs, 1);
  }
}

// A deferred node made in one block with its memo cell: the node and the copies of its action
// share the cell whichever of them goes first, the block lives until the last of them is gone,
// and the computation runs at most once and is let go exactly once.
TEST(Memo, ANodeMadeWithItsCellLivesAsLongAsItsNodeOrAnyCopyOfItsAction) {
  struct Case {
    const char* name;
    bool forceNode;     // the node is forced before it goes
    bool keepAction;    // a copy of its action outlives the node
    bool runAfter;      // that copy runs once the node is gone
  } cases[] = {{"dropped unforced", false, false, false},
               {"forced, then dropped", true, false, false},
               {"action kept, never run", false, true, false},
               {"action kept, run after the node", false, true, true},
               {"forced, action kept and run again", true, true, true}};
  for (const Case& c : cases) {
    auto held = std::make_shared<int>(5);
    int runs = 0;
    {
      std::optional<TermAction> kept;
      {
        Term t = mkTerm(Annotations{ann("outer")},
                        memoThunkNode(RawString("<m>"), [held, &runs] { return intTerm(*held + ++runs); }));
        const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>();
        ASSERT_NE(thunk, nullptr) << c.name;
        EXPECT_EQ(thunk->thunk.label.str(), "<m>") << c.name;
        EXPECT_TRUE(isMemoThunk(thunk->thunk.value)) << c.name;
        if (c.keepAction) kept = thunk->thunk.value;
        if (c.forceNode) {
          Term forced = forceTerm(t);
          EXPECT_EQ(intOf(forced), 6) << c.name;
          EXPECT_EQ(labels(forced), std::vector<std::string>{"outer"}) << c.name;
        }
      }
      EXPECT_EQ(held.use_count(), (c.forceNode || !c.keepAction) ? 1 : 2) << c.name;
      if (c.runAfter) {
        EXPECT_EQ(intOf((*kept)()), 6) << c.name;
      }
    }
    EXPECT_EQ(held.use_count(), 1) << c.name;
    EXPECT_EQ(runs, (c.forceNode || c.runAfter) ? 1 : 0) << c.name;
  }
}

// A deferred term made in one block with its node and its memo cell: the term, copies of its
// node under other annotations, copies of its action and its result read in place each keep the
// block, whichever goes first; the computation runs at most once and is let go exactly once.
TEST(Memo, ATermMadeWithItsCellLivesAsLongAsAnyOfItsParts) {
  struct Case {
    const char* name;
    bool forceFirst;  // the term is forced before its parts are taken
    bool keepNode;    // a term of another layer shares its node and outlives it
    bool keepAction;  // a copy of its action outlives it
    bool keepResult;  // its forced result is held past it
  } cases[] = {{"dropped unforced", false, false, false, false},
               {"forced, then dropped", true, false, false, false},
               {"node kept unforced, then forced", false, true, false, false},
               {"node kept after forcing", true, true, false, false},
               {"action kept, run after the term", false, false, true, false},
               {"result kept", true, false, false, true},
               {"everything kept", false, true, true, true}};
  for (const Case& c : cases) {
    auto held = std::make_shared<int>(5);
    int runs = 0;
    {
      std::optional<Term> node;
      std::optional<TermAction> action;
      std::optional<Term> result;
      {
        Term t = memoThunkTerm(Annotations{ann("outer")}, RawString("<m>"), [held, &runs] {
          return intTerm(*held + ++runs, Annotations{ann("inner")});
        });
        const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>();
        ASSERT_NE(thunk, nullptr) << c.name;
        EXPECT_EQ(thunk->thunk.label.str(), "<m>") << c.name;
        EXPECT_TRUE(isMemoThunk(thunk->thunk.value)) << c.name;
        EXPECT_EQ(labels(t), std::vector<std::string>{"outer"}) << c.name;
        if (c.forceFirst) {
          Term forced = forceTerm(t);
          EXPECT_EQ(intOf(forced), 6) << c.name;
          EXPECT_EQ(labels(forced), (std::vector<std::string>{"outer", "inner"})) << c.name;
        }
        if (c.keepNode) node = mkTerm(Annotations{ann("other")}, t.unMu().attachNode);
        if (c.keepAction) action = thunk->thunk.value;
        if (c.keepResult) {
          const Term* in = forcedLayerInPlace(t);
          ASSERT_NE(in, nullptr) << c.name;
          result = *in;
        }
      }
      if (node) {
        Term forced = forceTerm(*node);
        EXPECT_EQ(intOf(forced), 6) << c.name;
        EXPECT_EQ(labels(forced), (std::vector<std::string>{"other", "inner"})) << c.name;
      }
      if (action) {
        EXPECT_EQ(intOf((*action)()), 6) << c.name;
      }
      if (result) {
        EXPECT_EQ(intOf(*result), 6) << c.name;
      }
      EXPECT_EQ(runs, (c.forceFirst || c.keepNode || c.keepAction || c.keepResult) ? 1 : 0) << c.name;
    }
    EXPECT_EQ(held.use_count(), 1) << c.name;
  }
}

// Copies of such terms are made, forced and dropped on several threads at once: each is computed
// once, every thread reads its result, and every block is freed once the last copy is gone.
TEST(Memo, TermsMadeWithTheirCellsAreSharedAcrossThreads) {
  constexpr int kTerms = 200, kThreads = 4;
  auto held = std::make_shared<int>(1);
  std::atomic<int> runs{0};
  std::vector<Term> terms;
  for (int i = 0; i < kTerms; ++i)
    terms.push_back(memoThunkTerm(Annotations{}, RawString("<m>"), [held, &runs, i] {
      ++runs;
      return intTerm(*held + i);
    }));
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, copies = terms] () mutable {
      while (!go) std::this_thread::yield();
      for (const Term& t : copies) sum += intOf(forceTerm(t));
      copies.clear();
    });
  terms.clear();
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, kTerms);
  EXPECT_EQ(sum, kThreads * (kTerms + kTerms * (kTerms - 1) / 2));
  EXPECT_EQ(held.use_count(), 1);
}

// A long chain of such terms, each the result or the computation of the one before, is freed
// from its head without a level of the C++ stack per link.
TEST(Memo, LongChainsOfTermsMadeWithTheirCellsAreFreedWithoutDeepRecursion) {
  constexpr int kLinks = 100000;
  for (bool forced : {false, true}) {
    Term head = intTerm(0);
    for (int i = 0; i < kLinks; ++i)
      head = memoThunkTerm(Annotations{}, RawString("<m>"), [next = head] { return next; });
    if (forced) {
      EXPECT_EQ(intOf(forceTerm(head)), 0);
    }
    testing::runWithSmallStack([&] { head = intTerm(1); });
    EXPECT_EQ(intOf(head), 1) << forced;
  }
}

// Reading a deferred value's result in place: a cell made with its node is found from the node
// alone, and only once it holds its result; forcedLayerInPlace reaches the innermost layer through
// every kind of memo cell, running a fresh one once, and yields nothing for a cell that is being
// computed or has failed, or for a deferred layer of another kind.
TEST(Memo, ResultsAreReadInPlaceOnceTheirCellHoldsThem) {
  enum class Make { Plain, WithTerm, WithNode, ActionOnly, OfOtherKind, ChainWithTerm, Failing, Itself };
  struct Case {
    const char* name;
    Make make;
    bool foundFromNode;  // memoResultThere finds the result once the cell holds it
    bool reached;        // forcedLayerInPlace reaches the integer 7
    int runs;            // runs of the computations, forced twice
  } cases[] = {{"a value of no deferred kind", Make::Plain, false, true, 0},
               {"a term made with its cell", Make::WithTerm, true, true, 1},
               {"a node made with its cell", Make::WithNode, true, true, 1},
               {"a cell made apart from its node", Make::ActionOnly, false, true, 1},
               {"a deferred layer of another kind", Make::OfOtherKind, false, false, 0},
               {"a cell whose result is another such term", Make::ChainWithTerm, true, true, 2},
               {"a cell whose computation failed", Make::Failing, false, false, 1},
               {"a cell read by its own computation", Make::Itself, true, true, 1}};
  for (const Case& c : cases) {
    int runs = 0;
    auto seven = [&runs] {
      ++runs;
      return intTerm(7, Annotations{ann("inner")});
    };
    auto self = std::make_shared<std::optional<Term>>();
    const Term unseen = intTerm(0);
    const Term* seenInside = &unseen;
    Term t = [&]() -> Term {
      switch (c.make) {
        case Make::Plain: return intTerm(7);
        case Make::WithTerm: return memoThunkTerm(Annotations{ann("outer")}, RawString("<m>"), seven);
        case Make::WithNode: return mkTerm(Annotations{ann("outer")}, memoThunkNode(RawString("<m>"), seven));
        case Make::ActionOnly: return thunkTerm(newMemoThunk(seven));
        case Make::OfOtherKind: return thunkTerm(seven);
        case Make::ChainWithTerm:
          return memoThunkTerm(Annotations{}, RawString("<m>"), [seven, &runs] {
            ++runs;
            return memoThunkTerm(Annotations{}, RawString("<m>"), seven);
          });
        case Make::Failing:
          return memoThunkTerm(Annotations{}, RawString("<m>"), [&runs]() -> Term {
            ++runs;
            throw std::runtime_error("boom");
          });
        case Make::Itself:
          return memoThunkTerm(Annotations{}, RawString("<m>"), [self, &seenInside, seven] {
            seenInside = forcedLayerInPlace(**self);
            return seven();
          });
      }
      return intTerm(0);
    }();
    *self = t;
    const TermNode& node = t.unMu().attachNode;
    EXPECT_EQ(memoResultThere(node), nullptr) << c.name;
    EXPECT_EQ(runs, 0) << c.name;
    for (int i = 0; i < 2; ++i) {
      if (c.make == Make::Failing && i == 0) {
        EXPECT_THROW(forcedLayerInPlace(t), std::runtime_error) << c.name;
        continue;
      }
      const Term* in = forcedLayerInPlace(t);
      if (!c.reached) {
        EXPECT_EQ(in, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(in, nullptr) << c.name;
      EXPECT_EQ(intOf(*in), 7) << c.name;
      if (c.make != Make::Plain) {
        EXPECT_EQ(labels(*in), std::vector<std::string>{"inner"}) << c.name;
      }
      if (c.foundFromNode) {
        const Term* there = memoResultThere(node);
        ASSERT_NE(there, nullptr) << c.name;
        // The cell's own result: the innermost layer, or the next deferred term on the way to it.
        EXPECT_EQ(c.make == Make::ChainWithTerm ? memoResultThere(there->unMu().attachNode) : there, in) << c.name;
      } else {
        EXPECT_EQ(memoResultThere(node), nullptr) << c.name;
      }
    }
    if (c.make == Make::Itself) {
      EXPECT_EQ(seenInside, nullptr) << c.name;
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    self->reset();  // breaks the cycle through the computation that reads itself
  }
}

// Only a run operation of a memo cell, wherever it is held, is told a memo cell's: an action
// that merely calls one, or holds another callable, or nothing, is not; and forcing through memo
// cells only stops at such an action without running it.
TEST(Memo, RunOperationsAreToldFromOtherActions) {
  int runs = 0;
  TermAction memo = newMemoThunk([&runs] {
    ++runs;
    return intTerm(7);
  });
  TermNode placed = memoThunkNode(RawString("<m>"), [&runs] {
    ++runs;
    return intTerm(7);
  });
  struct Case {
    const char* name;
    TermAction action;
    bool isMemo;
  } cases[] = {{"a run operation", memo, true},
               {"a copy of the action of a node made with its cell",
                placed.getIf<TermNode::TThunk>()->thunk.value, true},
               {"a run operation moved into another action", TermAction(TermAction(memo)), true},
               {"an action calling a run operation", [memo] { return memo(); }, false},
               {"a plain computation", [&runs] { ++runs; return intTerm(7); }, false},
               {"a function", +[] { return intTerm(7); }, false},
               {"no action", TermAction(), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isMemoThunk(c.action), c.isMemo) << c.name;
    if (!c.action) continue;
    const int before = runs;
    Term t = thunkTerm(c.action);
    Term forced = forceMemos(t);
    EXPECT_EQ(forced.unMu().attachNode.getIf<TermNode::TThunk>() == nullptr, c.isMemo) << c.name;
    EXPECT_EQ(forcedLayerThroughMemos(t).has_value(), c.isMemo) << c.name;
    EXPECT_EQ(forcedLayerInPlace(t) != nullptr, c.isMemo) << c.name;
    EXPECT_LE(runs - before, 1) << c.name;
    if (!c.isMemo) {
      EXPECT_EQ(runs, before) << c.name;
    }
  }
}

TEST(Memo, BuildingValuesDoesNotComputeTheirFields) {
  int runs = 0;
  TermAction run = newMemoThunk([&] {
    ++runs;
    return intTerm(1);
  });
  Term pendingField = thunkTerm(run);
  Term tagged = plainTerm(TermNode::Tagged{"T", {pendingField, pendingField}});
  Term dict = plainTerm(TermNode::Dict{{{"k", tagged}}});
  EXPECT_FALSE(showTerm(dict).empty());
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace zarn::script
