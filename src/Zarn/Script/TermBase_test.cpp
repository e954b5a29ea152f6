#include "src/Zarn/Script/TermBase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "src/Zarn/Script/TermShow.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {
namespace {

template <class R>
MatchResult<R> matchNow(const TermPattern<R>& p, const Term& t) {
  return matchPattern(p, t)();
}

SourcePos pos(std::int64_t line, std::int64_t col) { return SourcePos{"main", line, col}; }
Annotation ann(std::string label, std::int64_t line) { return Annotation{std::move(label), {pos(line, 1), pos(line, 2)}}; }
Term intTerm(std::int64_t n, Annotations as = {}) { return atomTerm(Atom{Atom::I{n}}, std::move(as)); }
Term textTerm(std::string s) { return atomTerm(Atom{Atom::S{std::move(s)}}); }
TermError shapeError(std::int64_t depth, std::string text) {
  return TermError{depth, {}, ErrorShape{ErrorShape::CustomError{std::move(text)}}};
}
std::string customText(const TermError& e) { return std::get<ErrorShape::CustomError>(e.shape.v).text; }

TEST(SystemNames, LookupIsExactAndTakesTheTableOrder) {
  std::vector<std::string> texts;
  for (const auto& e : systemNamesTable()) texts.push_back(e.first);
  EXPECT_EQ(texts, (std::vector<std::string>{"linux-x86-64", "linux-arm-64", "all"}));
  const std::vector<std::pair<std::string, std::optional<SystemName>>> cases = {
      {"linux-x86-64", SystemName::Linux_X86_64},
      {"linux-arm-64", SystemName::Linux_ARM64},
      {"all", SystemName::AnySystem},
      {"any", std::nullopt},
      {"Linux-x86-64", std::nullopt},
      {"", std::nullopt},
      {"all ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lookupSystemName(text), want) << text;
}

TEST(TermErrors, MkTermErrorPutsTheAnnotationsInFrontOfTheTrace) {
  TermError e{10, Trace{TraceEntry{"atom", pos(3, 1), pos(3, 2)}}, ErrorShape{ErrorShape::CustomError{"c"}}};
  TermError tied = mkTermError(Annotations{ann("variable", 1), ann("function body", 2)}, e);
  std::vector<TraceEntry> want = {{"variable", pos(1, 1), pos(1, 2)},
                                  {"function body", pos(2, 1), pos(2, 2)},
                                  {"atom", pos(3, 1), pos(3, 2)}};
  EXPECT_EQ(tied.trace.toVector(), want);
  EXPECT_EQ(tied.depth, 10);
  EXPECT_EQ(customText(tied), "c");
  TermError same = mkTermError(Annotations{}, e);
  EXPECT_EQ(same.trace, e.trace);
  EXPECT_EQ(flattenTrace(Annotations{ann("x", 4)}, Trace{}).toVector(),
            (std::vector<TraceEntry>{{"x", pos(4, 1), pos(4, 2)}}));
}

TEST(TermErrors, IoErrorTermHoldsTheExceptionWithNothingElse) {
  Term t = ioErrorTerm(std::make_exception_ptr(std::runtime_error("disk full")));
  EXPECT_TRUE(t.unMu().attachVal.empty());
  const auto* e = t.unMu().attachNode.getIf<TermNode::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error.depth, 0);
  EXPECT_TRUE(e->error.trace.empty());
  EXPECT_EQ(showErrorShape(e->error.shape), "IOError disk full");
}

TEST(TermErrors, DeeperErrorPrefersTheFirstUnlessTheSecondIsStrictlyDeeper) {
  struct Case {
    std::int64_t first, second;
    std::string want;
  };
  const std::vector<Case> cases = {{0, 1, "second"}, {1, 0, "first"}, {2, 2, "first"}, {10, 9, "first"}, {10, 11, "second"}, {10, 10, "first"}};
  for (const auto& c : cases)
    EXPECT_EQ(customText(deeperError(shapeError(c.first, "first"), shapeError(c.second, "second"))), c.want);
}

// One node of each kind, with the text that tells it apart.
std::vector<std::pair<TermNode, std::string>> oneNodeOfEachKind() {
  const TermAction act = [] { return intTerm(0); };
  return {
      {TermNode::Function{{RawString("fn"), [](const Term& t) -> TermAction { return [t] { return t; }; }}}, "Function fn"},
      {TermNode::PerSystem{{intTerm(1), {{SystemName::Linux_ARM64, intTerm(2)}}}}, "PerSystem"},
      {TermNode::Dict{{{"k", intTerm(3)}}}, "Dict"},
      {TermNode::Tagged{"tag", {intTerm(4)}}, "Tagged"},
      {TermNode::List{{intTerm(5), intTerm(6)}}, "List"},
      {TermNode::Atom{Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{"/r"}}, {"a", "b"}}}}, "Atom"},
      {TermNode::TThunk{{RawString("th"), act}}, "TThunk th"},
      {TermNode::Action{{RawString("ac"), act}}, "Action ac"},
      {TermNode::Error{shapeError(2, "bad")}, "Error"},
  };
}

// The text of a node, read through the kind that visiting it reports.
std::string kindText(const TermNode& node) {
  struct Texts {
    std::string operator()(const TermNode::Function& f) const { return "Function " + f.fn.label.str(); }
    std::string operator()(const TermNode::PerSystem& s) const {
      return s.values.defaultMapMap.size() == 1 ? "PerSystem" : "PerSystem?";
    }
    std::string operator()(const TermNode::Dict& d) const { return d.entries.count("k") ? "Dict" : "Dict?"; }
    std::string operator()(const TermNode::Tagged& t) const { return t.tag == "tag" ? "Tagged" : "Tagged?"; }
    std::string operator()(const TermNode::List& l) const { return l.elems.size() == 2 ? "List" : "List?"; }
    std::string operator()(const TermNode::Atom& a) const {
      const auto* p = std::get_if<Atom::Path>(&a.atom.v);
      return p && *p->components == std::vector<std::string>{"a", "b"} ? "Atom" : "Atom?";
    }
    std::string operator()(const TermNode::TThunk& t) const { return "TThunk " + t.thunk.label.str(); }
    std::string operator()(const TermNode::Action& a) const { return "Action " + a.action.label.str(); }
    std::string operator()(const TermNode::Error& e) const { return customText(e.error) == "bad" ? "Error" : "Error?"; }
  };
  return node.visit(Texts{});
}

TEST(TermNodes, EachKindKeepsItsIndexAndValueAndCopiesShareIt) {
  auto nodes = oneNodeOfEachKind();
  ASSERT_EQ(nodes.size(), std::variant_size_v<TermNode::Variant>);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const auto& [node, text] = nodes[k];
    EXPECT_EQ(node.index(), k) << text;
    EXPECT_EQ(node.variant().index(), k) << text;
    EXPECT_EQ(kindText(node), text);
    EXPECT_EQ(node.getIf<TermNode::List>() != nullptr, text == "List") << text;
    EXPECT_EQ(node.getIf<TermNode::Error>() != nullptr, text == "Error") << text;
    EXPECT_EQ(node.getIf<TermNode::Function>() != nullptr, text == "Function fn") << text;
  }
  // A copy shares the payload and outlives the node it was copied from; assigning over a node
  // lets go of its old payload and shares the new one.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    std::optional<TermNode> original = nodes[k].first;
    TermNode copy = *original;
    EXPECT_EQ(&copy.variant(), &original->variant());
    original.reset();
    EXPECT_EQ(kindText(copy), nodes[k].second);
    TermNode other = nodes[(k + 1) % nodes.size()].first;
    other = copy;
    EXPECT_EQ(&other.variant(), &copy.variant());
    TermNode moved = std::move(other);
    EXPECT_EQ(kindText(moved), nodes[k].second);
  }
}

// The alternative held by a node, copied, so that a term can be built with a node of its own.
Term termWithOwnNode(const TermNode& node, Annotations as) {
  return node.visit([&](const auto& alt) { return mkTerm(std::move(as), alt); });
}

TEST(TermNodes, ATermBuiltWithItsNodeLetsTheNodeAndTheCellOutliveEachOther) {
  for (const auto& [node, text] : oneNodeOfEachKind()) {
    // The node outlives the term; a weak reference to the cell outlives both.
    std::optional<Term> t = termWithOwnNode(node, Annotations{ann("made", 1)});
    std::weak_ptr<const Term::Cell> weak = t->cell();
    std::optional<TermNode> kept = t->unMu().attachNode;
    EXPECT_NE(&kept->variant(), &node.variant()) << text;
    t.reset();
    EXPECT_TRUE(weak.expired()) << text;
    EXPECT_EQ(kindText(*kept), text);
    kept.reset();
    // The cell outlives every node copied out of it, and a copy of the term shares its cell.
    Term u = termWithOwnNode(node, Annotations{});
    { TermNode copy = u.unMu().attachNode; }
    Term again = u;
    EXPECT_EQ(kindText(again.unMu().attachNode), text);
    EXPECT_EQ(again.cell(), u.cell());
  }
}

// A term made from its layer holds the layer in place, without a cell: it reads the layer there
// at once, and a term rebuilt from its handle is the same term, sharing the layer's count.
// A term of a cell reads through the cell.
TEST(TermNodes, ATermMadeFromItsLayerHoldsItInPlace) {
  for (const auto& [node, text] : oneNodeOfEachKind()) {
    std::optional<Term> t = mkTerm(Annotations{ann("made", 1)}, node);
    EXPECT_EQ(t->ready(), &t->unMu()) << text;
    EXPECT_EQ(t->deferredCell(), nullptr) << text;
    std::optional<Term> rebuilt = Term(t->cell());
    EXPECT_EQ(&rebuilt->unMu(), &t->unMu()) << text;
    EXPECT_EQ(rebuilt->cell(), t->cell()) << text;
    std::weak_ptr<const Term::Cell> weak = t->cell();
    t.reset();
    EXPECT_FALSE(weak.expired()) << text;
    EXPECT_EQ(kindText(rebuilt->unMu().attachNode), text);
    EXPECT_EQ(rebuilt->unMu().attachVal.toVector(), (std::vector<Annotation>{ann("made", 1)})) << text;
    EXPECT_EQ(weak.lock(), rebuilt->cell()) << text;
    rebuilt.reset();
    EXPECT_TRUE(weak.expired()) << text;
  }
  auto slot = std::make_shared<OnceSlot<Term>>();
  Term pending = pendingTerm(slot);
  EXPECT_EQ(pending.ready(), nullptr);
  ASSERT_NE(pending.deferredCell(), nullptr);
  EXPECT_EQ(pending.deferredCell(), pending.cell().get());
  slot->fill(intTerm(7, Annotations{ann("filled", 2)}));
  EXPECT_EQ(kindText(pending.unMu().attachNode), kindText(intTerm(7).unMu().attachNode));
  EXPECT_EQ(&Term(pending.cell()).unMu(), &pending.unMu());
}

// A tagged term made with its node in one block reads as the term of a tagged node would, and
// its node and its handle each outlive the other: the node copied out of it, the term rebuilt
// from its handle, and a copy of the term.
TEST(TermNodes, ATaggedTermMadeInOneBlockLetsItsNodeAndItsHandleOutliveEachOther) {
  for (std::size_t arity : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(arity);
    const auto made = [arity] {
      TagArgs* args = nullptr;
      Term t = TermNode::taggedTermToFill(Annotations{ann("made", 1)}, "S", args);
      for (std::size_t i = 0; i < arity; ++i) args->push_back(intTerm(static_cast<std::int64_t>(i)));
      return t;
    };
    const auto holdsItsArguments = [arity](const TermNode& node) {
      const auto* tagged = node.getIf<TermNode::Tagged>();
      if (!tagged || tagged->tag != "S" || tagged->args.size() != arity) return false;
      for (std::size_t i = 0; i < arity; ++i)
        if (std::get<Atom::I>(tagged->args[i].unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value !=
            static_cast<std::int64_t>(i))
          return false;
      return true;
    };
    {
      std::optional<Term> t = made();
      EXPECT_EQ(t->ready(), &t->unMu());
      EXPECT_EQ(t->unMu().attachVal.toVector(), (std::vector<Annotation>{ann("made", 1)}));
      std::weak_ptr<const Term::Cell> weak = t->cell();
      std::optional<TermNode> kept = t->unMu().attachNode;
      t.reset();
      EXPECT_TRUE(weak.expired());
      EXPECT_TRUE(holdsItsArguments(*kept));
      // The node, outliving its term, goes into a term of its own.
      Term again = mkTerm(Annotations{}, *std::move(kept));
      kept.reset();
      EXPECT_TRUE(holdsItsArguments(again.unMu().attachNode));
    }
    {
      std::optional<Term> t = made();
      { TermNode copy = t->unMu().attachNode; }
      Term rebuilt(t->cell());
      Term copy = *t;
      t.reset();
      EXPECT_TRUE(holdsItsArguments(rebuilt.unMu().attachNode));
      EXPECT_TRUE(holdsItsArguments(copy.unMu().attachNode));
    }
  }
}

// A term made with its first annotation in one block reads as the term of that list would, and
// the list, the node and the handle each outlive the others: the list shared as the tail of a
// longer one, the list kept alone, the term rebuilt from its handle and a copy of the term.
TEST(TermNodes, ATermMadeWithItsFirstAnnotationInOneBlockLetsItsListAndItsHandleOutliveEachOther) {
  for (const auto& [node, text] : oneNodeOfEachKind()) {
    for (const Annotations& tail : {Annotations{}, Annotations{ann("below", 2), ann("under", 3)}}) {
      const std::vector<Annotation> all = Annotations::cons(ann("variable", 1), tail).toVector();
      {
        std::optional<Term> t = annotatedTerm(ann("variable", 1), tail, node);
        EXPECT_EQ(t->ready(), &t->unMu()) << text;
        EXPECT_EQ(t->unMu().attachVal.toVector(), all) << text;
        EXPECT_EQ(&t->unMu().attachNode.variant(), &node.variant()) << text;
        // The list goes on as the tail of a longer one, and alone, after the term is gone.
        Annotations longer = Annotations::cons(ann("outer", 4), t->unMu().attachVal);
        std::optional<Annotations> alone = t->unMu().attachVal;
        std::weak_ptr<const Term::Cell> weak = t->cell();
        t.reset();
        EXPECT_TRUE(weak.expired()) << text;
        EXPECT_EQ(alone->toVector(), all) << text;
        alone.reset();
        std::vector<Annotation> outer = all;
        outer.insert(outer.begin(), ann("outer", 4));
        EXPECT_EQ(longer.toVector(), outer) << text;
      }
      {
        std::optional<Term> t = annotatedTerm(ann("variable", 1), tail, node);
        Term rebuilt(t->cell());
        Term copy = *t;
        t.reset();
        EXPECT_EQ(rebuilt.unMu().attachVal.toVector(), all) << text;
        EXPECT_EQ(kindText(copy.unMu().attachNode), text);
      }
    }
  }
}

// Tagged terms made in one block and shared by threads stay whole until the last copy of the
// term or of its node goes, whichever of the two goes last.
TEST(TermNodes, ATaggedTermInOneBlockReadFromManyThreadsStaysWhole) {
  for (int round = 0; round < 50; ++round) {
    TagArgs* args = nullptr;
    std::optional<Term> t = TermNode::taggedTermToFill(Annotations{}, "S", args);
    args->push_back(intTerm(round));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      if (i % 2 == 0)
        threads.emplace_back([copy = *t, &wrong, round] {
          for (int j = 0; j < 200; ++j) {
            Term again = copy;
            const auto* tagged = again.unMu().attachNode.getIf<TermNode::Tagged>();
            if (!tagged || std::get<Atom::I>(tagged->args[0].unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value != round)
              wrong.fetch_add(1);
          }
        });
      else
        threads.emplace_back([node = t->unMu().attachNode, &wrong] {
          for (int j = 0; j < 200; ++j) {
            TermNode again = node;
            if (!again.getIf<TermNode::Tagged>()) wrong.fetch_add(1);
          }
        });
    }
    t.reset();
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// A long chain of terms, each the only holder of the next, is freed without a frame per term.
TEST(TermNodes, ALongChainOfTermsIsFreedFlat) {
  runWithSmallStack([] {
    std::optional<Term> chain = intTerm(0);
    for (int i = 0; i < 200000; ++i) chain = mkTerm(Annotations{}, TermNode::List{{*std::move(chain)}});
    chain.reset();
  });
}

TEST(TermNodes, ValuesReadFromManyThreadsStayWholeUntilTheLastCopyGoes) {
  for (auto& [node, text] : oneNodeOfEachKind()) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    {
      TermNode shared = node;
      node = TermNode::List{};
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([copy = shared, &wrong, want = text] {
          for (int j = 0; j < 1000; ++j) {
            TermNode again = copy;
            if (kindText(again) != want) wrong.fetch_add(1);
          }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << text;
  }
}

// A callable held in place and one too large for that, each counting its live copies: copies
// call alike and each is destroyed once, a move leaves the source empty, and target finds the
// callable only as its own type.
TEST(FunctionCallables, CopiesCallAlikeEachIsDestroyedOnceAndTargetKnowsOnlyItsOwnType) {
  struct Counted {
    std::shared_ptr<int> live;
    std::int64_t add;
    TermAction operator()(const Term&) const { return [n = add] { return intTerm(n); }; }
  };
  struct Large : Counted {
    std::array<std::int64_t, 16> padding{};
  };
  auto live = std::make_shared<int>(0);
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "in place");
    {
      TermFun f = large ? TermFun(Large{{live, 7}, {}}) : TermFun(Counted{live, 7});
      const long before = live.use_count();
      TermFun copy = f;
      EXPECT_EQ(live.use_count(), before + 1);
      TermFun moved = std::move(copy);
      EXPECT_FALSE(copy);
      EXPECT_EQ(live.use_count(), before + 1);
      ASSERT_TRUE(moved);
      EXPECT_EQ(showTerm(moved(intTerm(0))()), showTerm(intTerm(7)));
      copy = moved;
      EXPECT_EQ(live.use_count(), before + 2);
      copy = nullptr;
      EXPECT_EQ(live.use_count(), before + 1);
      EXPECT_EQ(f.target<Counted>() != nullptr, !large);
      EXPECT_EQ(f.target<Large>() != nullptr, large);
      const Counted* c = large ? f.target<Large>() : f.target<Counted>();
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->add, 7);
    }
    EXPECT_EQ(live.use_count(), 1);
  }
  TermFun empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.target<Counted>(), nullptr);
  EXPECT_THROW(empty(intTerm(0)), std::bad_function_call);
}

TEST(AnnotationLabels, ALabelReadsAsItsTextWhereverItWasMadeFrom) {
  std::optional<std::string> made = std::string("function ") + "body";
  const AnnotationLabel fromText(*made);
  const AnnotationLabel fromView(std::string_view(*made).substr(0, 8));
  made.reset();  // the labels do not borrow the caller's text
  const AnnotationLabel literal = "function body";
  EXPECT_EQ(fromText, literal);
  EXPECT_EQ(fromText.str(), "function body");
  EXPECT_EQ(fromView, "function");
  EXPECT_FALSE(fromView == literal);
  EXPECT_TRUE(AnnotationLabel().empty());
  EXPECT_EQ(std::string("in ") + literal + "!", "in function body!");
  // Through a trace and its shown text, both kinds of label give the same bytes.
  SourceSpan span{pos(1, 1), pos(1, 4)};
  Trace viaText = flattenTrace(Annotations{Annotation{fromText, span}}, Trace{});
  Trace viaLiteral = flattenTrace(Annotations{Annotation{"function body", span}}, Trace{});
  EXPECT_EQ(viaText, viaLiteral);
  std::string shownText, shownLiteral;
  showsTraceEntry(shownText, viaText.head());
  showsTraceEntry(shownLiteral, viaLiteral.head());
  EXPECT_EQ(shownText, shownLiteral);
  EXPECT_NE(shownText.find("\"function body\""), std::string::npos) << shownText;
}

// A label is one pointer to a NUL-terminated text; a text holding a NUL of its own still reads
// back whole, equal texts give equal labels, and an empty text (literal or made) reads as empty.
TEST(AnnotationLabels, ATextHoldingANulReadsBackWhole) {
  using namespace std::string_literals;
  const std::string withNul = "a\0b"s, otherNul = "a\0c"s, leadingNul = "\0x"s;
  for (const std::string& text : {withNul, otherNul, leadingNul, "\0"s}) {
    const AnnotationLabel made(text);
    EXPECT_EQ(made.str(), text);
    EXPECT_EQ(std::string(made), text);
    EXPECT_FALSE(made.empty());
    EXPECT_EQ(made, AnnotationLabel(std::string_view(text)));
    EXPECT_EQ((Annotation{made, SourceSpan{pos(1, 1), pos(1, 2)}}).label.str().size(), text.size());
  }
  EXPECT_FALSE(AnnotationLabel(withNul) == AnnotationLabel(otherNul));
  EXPECT_FALSE(AnnotationLabel(withNul) == AnnotationLabel("a"));
  EXPECT_EQ(AnnotationLabel(withNul) + "!", withNul + "!");
  for (const AnnotationLabel& empty : {AnnotationLabel(), AnnotationLabel(""), AnnotationLabel(std::string())}) {
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.str(), "");
    EXPECT_EQ(empty, AnnotationLabel());
  }
}

TEST(AnnotationLabels, ThreadsLabellingWithOneTextGetEqualLabels) {
  std::vector<std::thread> threads;
  std::vector<AnnotationLabel> labels(8);
  for (std::size_t i = 0; i < labels.size(); ++i)
    threads.emplace_back([&labels, i] { labels[i] = AnnotationLabel(std::string("shared ") + std::to_string(i % 2)); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i], labels[i % 2]) << i;
  EXPECT_FALSE(labels[0] == labels[1]);
}

TEST(Dict, KeysAreInCodePointOrder) {
  TermNode::Dict d{{{"b", intTerm(1)}, {"\xc3\xa9", intTerm(2)}, {"a", intTerm(3)}, {"ab", intTerm(4)}}};
  std::vector<std::string> keys;
  for (const auto& e : d.entries) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
}

// A lookup finds each key and nothing else, in a dictionary that is scanned and in one that is
// searched: keys that share a start longer than a word, keys that are starts of others, bytes
// above 0x7f (in byte order, after ASCII) and a NUL inside a key.
TEST(Dict, LookupFindsEveryKeyAndNoOther) {
  std::vector<std::string> keys = {"",
                                    "a",
                                    "ab",
                                    "abcdefgh",
                                    "abcdefghi",
                                    "abcdefghij",
                                    "abcdefghik",
                                    "abcdefgh\xc3\xa9",
                                    "\xc3\xa9",
                                    "\xc3\xa8z",
                                    std::string("n\0ul", 4),
                                    "zzzzzzzzzzzzzzzzzzzzzzzzzz"};
  const std::vector<std::string> absent = {"b", "abc", "abcdefg", "abcdefghh", "abcdefghijk", "abcdefgh\xc3",
                                           "\xc3", std::string("n\0um", 4), "n", "zzzzzzzzzzzzzzzzzzzzzzzzz"};
  for (std::size_t size : {std::size_t(3), std::size_t(8), keys.size()}) {
    SCOPED_TRACE(size);
    std::vector<DictEntries::value_type> entries;
    for (std::size_t i = 0; i < size; ++i) entries.emplace_back(keys[i], intTerm(static_cast<std::int64_t>(i)));
    const DictEntries d = DictEntries::fromUnsorted(entries);
    ASSERT_EQ(d.size(), size);
    for (auto it = d.begin(); it + 1 < d.end(); ++it) EXPECT_LT(it->first, (it + 1)->first);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = d.find(keys[i]);
      if (i >= size) {
        EXPECT_EQ(it, d.end()) << keys[i];
        continue;
      }
      ASSERT_NE(it, d.end()) << keys[i];
      EXPECT_EQ(it->first, keys[i]);
      EXPECT_EQ(std::get<Atom::I>(it->second.unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value,
                static_cast<std::int64_t>(i));
      EXPECT_EQ(d.lower_bound(keys[i]), it);
    }
    for (const std::string& k : absent) {
      EXPECT_EQ(d.find(k), d.end()) << k;
      // The first key not below it, as the sorted order says.
      auto lb = d.lower_bound(k);
      EXPECT_TRUE(lb == d.end() || lb->first > k) << k;
      EXPECT_TRUE(lb == d.begin() || (lb - 1)->first < k) << k;
    }
  }
}

// Two keys of every length up to past the longest compared without a call are equal only where
// every byte is: a key differing from another in any one byte, or in its length, is another key.
TEST(Dict, KeysAreEqualOnlyWhereEveryByteIs) {
  for (const auto keyEqual : {&DictEntries::keyEqual, &DictEntries::keyEqualLikely})
  for (std::size_t n = 0; n <= 20; ++n) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key.push_back(static_cast<char>('a' + i));
    // A copy held elsewhere, so that the compare reads two texts.
    const std::string same(key.data(), key.size());
    EXPECT_TRUE(keyEqual(key, same)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = key;
      other[i] = static_cast<char>(other[i] ^ 0x20);
      EXPECT_FALSE(keyEqual(key, other)) << n << " at " << i;
      EXPECT_FALSE(keyEqual(other, key)) << n << " at " << i;
    }
    EXPECT_FALSE(keyEqual(key, key + "a")) << n;
    EXPECT_FALSE(keyEqual(key + "a", key)) << n;
    // The bytes of a key held in a larger text, up to its length only.
    const std::string longer = key + "zzzzzzzz";
    EXPECT_TRUE(keyEqual(std::string_view(longer).substr(0, n), key)) << n;
  }
}

// The entries named `keys`, sorted, each valued `first` plus its place among them.
std::vector<DictEntries::value_type> numberedEntries(std::vector<std::string> keys, std::int64_t first) {
  std::sort(keys.begin(), keys.end());
  std::vector<DictEntries::value_type> entries;
  for (std::size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], intTerm(first + static_cast<std::int64_t>(i)));
  return entries;
}

std::vector<std::string> keysFrom(int from, int to, const char* prefix = "k") {
  std::vector<std::string> keys;
  for (int i = from; i < to; ++i) keys.push_back(std::string(prefix).append(std::to_string(i)));
  return keys;
}

std::int64_t intIn(const Term& t) { return std::get<Atom::I>(t.unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value; }

// Entries put over a shared dictionary read as the union of both would, the entry over it in
// place of the one below: looked up where they are (lookup, size) and walked as one sorted array
// (begin, find, lower_bound, toMap); entries put over such entries go over the same dictionary.
TEST(Dict, EntriesOverASharedDictionaryReadAsTheirUnion) {
  struct Case {
    const char* what;
    std::vector<std::string> below, over, again;  // `again` goes over the first union
  };
  const std::vector<Case> cases = {
      {"new keys before, between and after", keysFrom(10, 50), {"a", "k105", "z"}, {}},
      {"keys that replace", keysFrom(10, 50), {"k10", "k30", "k49"}, {}},
      {"replacing and new, then again", keysFrom(0, 40), {"k3", "k3x", "zz"}, {"k3", "k4", "a"}},
      {"nothing over", keysFrom(0, 40), {}, {"k0"}},
      {"over an empty one", {}, {"a", "b"}, {"b", "c"}},
      {"a key that starts another", keysFrom(0, 40, "ab"), {"a", "ab1", "ab10x"}, {"ab", "ab1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What each key reads: the first of the layers that has it, the latest first.
    std::map<std::string, std::int64_t> want;
    const std::vector<DictEntries::value_type> below = numberedEntries(c.below, 0), over = numberedEntries(c.over, 1000),
                                               again = numberedEntries(c.again, 2000);
    for (const auto* layer : {&again, &over, &below})
      for (const auto& [key, value] : *layer) want.emplace(key, intIn(value));
    const TermNode base{TermNode::Dict{DictEntries::fromSorted(below)}};
    const TermNode once{TermNode::Dict{DictEntries::layered(base, over)}};
    const DictEntries twice = DictEntries::layered(once, again);
    ASSERT_TRUE(twice.isLayered());
    // Put over the dictionary below both, not over the first union.
    EXPECT_EQ(&twice.under().variant(), &base.variant());
    EXPECT_EQ(twice.size(), want.size());
    EXPECT_EQ(twice.empty(), want.empty());
    for (const auto& [key, value] : want) {
      const Term* found = twice.lookup(key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(intIn(*found), value) << key;
    }
    for (const char* absent : {"", "k", "k1000", "zzz", "ab1x"}) {
      if (want.count(absent)) continue;
      EXPECT_EQ(twice.lookup(absent), nullptr) << absent;
    }
    // The walk, once lookups have been made without it.
    std::vector<std::pair<std::string, std::int64_t>> walked;
    for (const auto& [key, value] : twice) walked.emplace_back(key, intIn(value));
    EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::int64_t>>(want.begin(), want.end())));
    for (const auto& [key, value] : want) {
      const auto it = twice.find(key);
      ASSERT_NE(it, twice.end()) << key;
      EXPECT_EQ(intIn(it->second), value);
      EXPECT_EQ(twice.lower_bound(key), it);
    }
    EXPECT_EQ(twice.toMap().size(), want.size());
  }
}

// Threads that walk entries over a shared dictionary for the first time at once all see the one
// sorted array, whole.
TEST(Dict, ThreadsWalkingEntriesOverASharedDictionaryAtOnceSeeOneArray) {
  for (int round = 0; round < 20; ++round) {
    const TermNode base{TermNode::Dict{DictEntries::fromSorted(numberedEntries(keysFrom(0, 64), 0))}};
    const DictEntries d = DictEntries::layered(base, numberedEntries({"k1", "k70"}, 1000));
    std::atomic<int> go{0};
    std::array<const DictEntries::value_type*, 4> seen{};
    std::array<std::size_t, 4> sizes{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        go.fetch_add(1);
        while (go.load() < static_cast<int>(seen.size())) {
        }
        seen[i] = d.begin();
        sizes[i] = static_cast<std::size_t>(d.end() - d.begin());
      });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], seen[0]);
      EXPECT_EQ(sizes[i], 65u);
    }
  }
}

TEST(OutShowing, LabelIsThePackagePathOfTheDefaultSystem) {
  PackageID<MetaSystemName> id{vorl::DefaultSystem{}, PlanID{}, "lib"};
  auto s = mkOutShowing(id);
  EXPECT_EQ(s.label.str(), "default/" + std::string(43, 'A') + ".lib");
  EXPECT_EQ(s.value, id);
  auto other = mkOutShowing(PackageID<MetaSystemName>{vorl::OtherSystem{SystemName::Linux_ARM64}, PlanID{}, "x"});
  EXPECT_EQ(other.label.str(), "linux-arm-64/" + std::string(43, 'A') + ".x");
}

TEST(FieldMaps, LookupCaseAndDropEntry) {
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  EXPECT_EQ(lookupCaseText("a", m), 1);
  EXPECT_EQ(lookupCaseText("c", m), std::nullopt);
  auto [old, left] = lookupFieldText("a", dropEntry<int>, m);
  EXPECT_EQ(old, 1);
  EXPECT_EQ(left, (std::map<std::string, int>{{"b", 2}}));
  auto [none, same] = lookupFieldText("z", dropEntry<int>, m);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(same, m);
  auto [was, bumped] = lookupFieldText("b", [](const std::string&, int v) { return std::optional<int>(v + 1); }, m);
  EXPECT_EQ(was, 2);
  EXPECT_EQ(bumped.at("b"), 3);
}

// A pattern that records when it is tried and accepts only when `accept` holds.
TermPattern<int> probe(int id, bool accept, std::vector<int>& tried) {
  return mapPattern<int, Term>(
      [id, accept, &tried](const Term&) {
        tried.push_back(id);
        if (accept) return MatchResult<int>(std::in_place_index<1>, id);
        return MatchResult<int>(std::in_place_index<0>, shapeError(0, std::string("p").append(std::to_string(id))));
      },
      anyTerm());
}

TEST(ChoicePattern, TrialOrderIsTheBalancedSplit) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {2, {1, 2}}, {3, {1, 3, 2}}, {4, {1, 3, 2, 4}}, {5, {1, 5, 3, 2, 4}}, {8, {1, 5, 3, 7, 2, 6, 4, 8}}};
  for (const auto& [n, order] : cases) {
    std::vector<int> tried;
    std::vector<TermPattern<int>> ps;
    for (int i = 1; i <= n; ++i) ps.push_back(probe(i, false, tried));
    auto r = matchNow(choicePattern(ps), intTerm(0));
    EXPECT_EQ(tried, order) << n;
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(customText(std::get<0>(r)), "p1");  // all at depth 0: the first in trial order
  }
}

TEST(ChoicePattern, FirstAcceptingInTrialOrderWinsAndDeepestFailureIsReported) {
  std::vector<int> tried;
  std::vector<TermPattern<int>> ps;
  for (int i = 1; i <= 8; ++i) ps.push_back(probe(i, i == 7 || i == 2, tried));
  auto r = matchNow(choicePattern(ps), intTerm(0));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);

  auto deep = withErrorPattern(failPattern<int>(shapeError(3, "deep")), shapeError(0, "renamed"));
  auto r2 = matchNow(choicePattern<int>({failPattern<int>(shapeError(1, "a")), deep, failPattern<int>(shapeError(3, "c"))}),
                         intTerm(0));
  ASSERT_EQ(r2.index(), 0u);
  EXPECT_EQ(customText(std::get<0>(r2)), "c");  // depth 3 twice: "c" comes first in trial order 1, 3, 2
  EXPECT_EQ(std::get<0>(r2).depth, 3);

  auto empty = matchNow(choicePattern<int>({}), intTerm(0));
  EXPECT_EQ(empty.index(), 0u);
}

TEST(Combinators, MatchBothViewsOfOneValueFirstOneFirst) {
  std::vector<int> tried;
  auto ints = atomPattern<AtomPattern::IntPattern>();
  auto plus = combinePattern([](const std::int64_t& a, const int& b) { return a + b; }, ints, probe(5, true, tried));
  auto r = matchNow(plus, intTerm(10));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 15);

  // A failing first pattern ends the match; the second is not tried.
  tried.clear();
  using F = std::function<int(const int&)>;
  auto failing = failPattern<F>(shapeError(0, "pf"));
  auto ap = matchNow(apPattern(failing, probe(1, true, tried)), intTerm(0));
  ASSERT_EQ(ap.index(), 0u);
  EXPECT_EQ(customText(std::get<0>(ap)), "pf");
  EXPECT_TRUE(tried.empty());

  auto keepL = matchNow(keepLeftPattern(ints, probe(2, true, tried)), intTerm(4));
  EXPECT_EQ(std::get<1>(keepL), 4);
  auto keepR = matchNow(keepRightPattern(ints, probe(3, true, tried)), intTerm(4));
  EXPECT_EQ(std::get<1>(keepR), 3);
  auto then = matchNow(thenPattern(ints, probe(4, true, tried)), intTerm(4));
  EXPECT_EQ(std::get<1>(then), 4);
  auto bound = matchNow(bindPattern(ints, [](const std::int64_t& n) { return purePattern(n * 2); }), intTerm(4));
  EXPECT_EQ(std::get<1>(bound), 8);
  auto wrong = matchNow(keepRightPattern(ints, probe(6, true, tried)), textTerm("x"));
  EXPECT_EQ(showErrorShape(std::get<0>(wrong).shape), "InvalidAtomShape (Some IntPattern)");
  EXPECT_EQ(tried, (std::vector<int>{2, 3, 4}));
}

TEST(Combinators, PureNeverEvaluatesTheValue) {
  bool ran = false;
  Term deferred = plainTerm(TermNode::TThunk{{RawString("<boom>"), [&]() -> Term {
                                                ran = true;
                                                throw std::runtime_error("boom");
                                              }}});
  auto r = matchNow(purePattern(std::string("x")), deferred);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "x");
  EXPECT_FALSE(ran);
}

TEST(StructPatterns, OptionalFieldFallsBackToItsDefault) {
  auto ints = atomPattern<AtomPattern::IntPattern>();
  int defaults = 0;
  auto chain = optFieldPattern<std::pair<Unit, std::int64_t>, std::int64_t>(fieldPattern(nilPattern(), "a", ints), "b", ints, [&] {
    ++defaults;
    return std::int64_t{99};
  });
  auto p = structPattern(chain);
  auto onlyA = matchNow(p, plainTerm(TermNode::Dict{{{"a", intTerm(1)}}}));
  ASSERT_EQ(onlyA.index(), 1u);
  EXPECT_EQ(std::get<1>(onlyA).first.second, 1);
  EXPECT_EQ(std::get<1>(onlyA).second, 99);
  EXPECT_EQ(defaults, 1);
  auto both = matchNow(p, plainTerm(TermNode::Dict{{{"a", intTerm(1)}, {"b", intTerm(2)}}}));
  EXPECT_EQ(std::get<1>(both).second, 2);
  EXPECT_EQ(defaults, 1);
}

TEST(Patterns, InvalidShapeHoldsTheWholePatternBeingMatched) {
  auto p = listPattern(atomPattern<AtomPattern::StringPattern>());
  auto r = matchNow(p, plainTerm(TermNode::Dict{}));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(showErrorShape(std::get<0>(r).shape), "InvalidShape (Some (ListPattern (AtomPattern StringPattern)))");
  // A failing element is one level deeper and carries the list's annotations in front.
  Annotations listAnn{ann("list", 1)};
  auto nested = matchNow(p, mkTerm(listAnn, TermNode::List{{textTerm("a"), intTerm(1, Annotations{ann("elem", 2)})}}));
  ASSERT_EQ(nested.index(), 0u);
  const TermError& e = std::get<0>(nested);
  EXPECT_EQ(e.depth, 1);
  std::vector<std::string> labels;
  for (const auto& t : e.trace) labels.push_back(t.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"list", "elem"}));
}

}  // namespace
}  // namespace zarn::script
