/*
 * Checks the display text of terms built by hand, and checks that the different ways of making
 * that text agree. Small builders wrap values into terms, and `display` folds either outcome of
 * matching `renderPattern` into one string, so that most tests compare plain text. Other tests
 * count how often deferred values run, or set the shortcut against `matchPatternWalk` and against
 * `renderInPieces`. Counters are handed to terms by pointer or reference, so they must outlive the
 * matching.
 */
#include "src/Zarn/Script/TermRender.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/TermMatch.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermShow.hpp"

namespace zarn::script {
namespace {

template <class R>
MatchResult<R> matchNow(const TermPattern<R>& p, const Term& t) {
  // `matchPattern` only yields an action; the trailing call runs it, so forcing happens here.
  // Index 0 of the result is the error, index 1 the value.
  return matchPattern(p, t)();
}

Term intTerm(std::int64_t n) { return atomTerm(Atom{Atom::I{n}}); }
Term textTerm(std::string s) { return atomTerm(Atom{Atom::S{std::move(s)}}); }
Term listTerm(std::vector<Term> xs) { return plainTerm(TermNode::List{std::move(xs)}); }
Term dictTerm(std::map<std::string, Term> m) { return plainTerm(TermNode::Dict{std::move(m)}); }
Term tagged(std::string tag, std::vector<Term> args) { return plainTerm(TermNode::Tagged{std::move(tag), std::move(args)}); }
Term pathTerm(PathRoot root, std::vector<std::string> comps) {
  return atomTerm(Atom{Atom::Path{std::move(root), std::move(comps)}});
}
PathRoot absolute(std::string p) { return PathRoot{PathRoot::AbsolutePath{std::move(p)}}; }
// A non-null `runs` goes up each time the cell's body really executes, not each time its value is
// read. Nesting two calls gives two deferred layers.
Term deferred(Term t, int* runs = nullptr) {
  // The value must come from `newMemoThunk`: `renderInto` forces memo cells only and leaves a term
  // behind any other thunk to the walk.
  return plainTerm(TermNode::TThunk{{RawString("<d>"), newMemoThunk([t, runs] {
                                       if (runs) ++*runs;
                                       return t;
                                     })}});
}
TermError envError() { return TermError{0, {}, ErrorShape{ErrorShape::InvalidEnvironment{}}}; }

// Errors become text with the prefix "error: ", so an unexpected failure shows up in a comparison
// instead of throwing from `std::get`.
std::string display(const Term& t) {
  auto r = matchNow(renderPattern(), t);
  if (r.index() == 0) return "error: " + showTermError(std::get<0>(r));
  return std::get<1>(r);
}

// Text expected wherever a default-constructed `PlanID`, `MetaID` or `SourceID` is rendered.
const std::string kZeros(43, 'A');

TEST(DisplayText, ValuesWithAFormOfTheirOwn) {
  auto plan = std::make_shared<const Plan>();
  struct Case {
    Term term;
    std::string want;
  };
  // Texts are neither quoted nor escaped, so "a b" and "c" in a list read like three parts. A tag
  // without arguments keeps its blank, since that blank is written before the arguments are
  // joined. Dictionary entries come out in key order, not in the order given here. The root
  // "/src/" is not normalised, hence the double slash. INT64_MIN takes 20 characters, which fits
  // the 24-byte digit buffer.
  const std::vector<Case> cases = {
      {textTerm("plain \"text\"\n"), "plain \"text\"\n"},
      {intTerm(-5), "-5"},
      {intTerm(0), "0"},
      {intTerm(INT64_MIN), "-9223372036854775808"},
      {atomTerm(Atom{Atom::Pl{{PlanID{}, plan}}}), "plan:" + kZeros},
      {atomTerm(Atom{Atom::StandaloneMeta{MetaID{}}}), "meta:" + kZeros},
      {listTerm({}), "[]"},
      {dictTerm({}), "{}"},
      {tagged("Ok", {}), "(<Ok> )"},
      {tagged("Pair", {intTerm(1), textTerm("x")}), "(<Pair> 1 x)"},
      {listTerm({textTerm("a b"), textTerm("c")}), "[a b c]"},
      {listTerm({listTerm({intTerm(1), intTerm(2)}), listTerm({intTerm(3)})}), "[[1 2] [3]]"},
      {dictTerm({{"b", intTerm(1)}, {"a", listTerm({textTerm("x"), textTerm("y")})}}), "{a = [x y]; b = 1;}"},
      {pathTerm(absolute("/src"), {"lib", "x"}), "/src/lib/x"},
      {pathTerm(absolute("/src/"), {"x"}), "/src//x"},
      {pathTerm(absolute("/src"), {}), "/src"},
      {deferred(intTerm(3)), "3"},
      {listTerm({deferred(textTerm("a")), deferred(deferred(intTerm(2)))}), "[a 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.term), c.want);
}

TEST(DisplayText, OtherValuesFallBackToTheShownTextOfTheirNode) {
  TermAction action = [] { return intTerm(0); };
  TermFun fn = [action](const Term&) { return action; };
  // A nested term is shown with its annotation wrapper, while the outermost one is shown from its
  // node alone.
  const std::string one = "Zarn {unZarn = Attach {attachVal = [], attachNode = Atom (I 1)}}";
  ComponentID comp{PlanID{}, "lib"};
  struct Case {
    Term term;
    std::string want;
  };
  // Functions and actions show just their label, so neither is run for its text. Only paths under
  // an absolute root are displayed as paths; other roots fall back to the shown atom.
  const std::vector<Case> cases = {
      {plainTerm(TermNode::Function{{RawString("<!package>"), fn}}), "Function <!package>"},
      {plainTerm(TermNode::Action{{RawString("<!print>"), action}}), "Action <!print>"},
      {plainTerm(TermNode::PerSystem{DefaultMap<SystemName, Term>{intTerm(1), {}}}),
       "PerSystem (DefaultMap {defaultMapVal = " + one + ", defaultMapMap = fromList []})"},
      {atomTerm(Atom{Atom::BS{codec::Bytes::copy("\x01", 1)}}), "Atom (BS \"\\SOH\")"},
      {atomTerm(Atom{Atom::P{SourceID{}}}), "Atom (P " + kZeros + ")"},
      {pathTerm(PathRoot{PathRoot::ComponentRoot{comp}}, {"bin"}),
       "Atom (Path (ComponentRoot (ComponentID " + kZeros + " \"lib\")) [\"bin\"])"},
      {pathTerm(PathRoot{PathRoot::PackageRoot{PackageID<SystemName>{SystemName::AnySystem, PlanID{}, "o"}}}, {}),
       "Atom (Path (PackageRoot any/" + kZeros + ".o) [])"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.term), c.want);
}

TEST(DisplayText, OnlyTheInnermostContainerOfAPartWithoutDisplayFallsBack) {
  Term failing = deferred(errorTerm(envError()));
  Term inner = listTerm({intTerm(1), failing});
  const std::string one = "Zarn {unZarn = Attach {attachVal = [], attachNode = Atom (I 1)}}";
  // The deferred part still appears as its label `<d>` although it has been forced by then:
  // showing prints the node as it stands, not the value behind it.
  const std::string innerShown =
      "List [" + one + ",Zarn {unZarn = Attach {attachVal = [], attachNode = TThunk <d>}}]";
  EXPECT_EQ(display(inner), innerShown);
  // The fallback text counts as display text for the inner list, so the outer list keeps its
  // brackets and does not fall back itself.
  EXPECT_EQ(display(listTerm({inner})), "[" + innerShown + "]");
  Term direct = listTerm({intTerm(1), errorTerm(envError())});
  EXPECT_EQ(display(direct), "List [" + one +
                                 ",Zarn {unZarn = Attach {attachVal = [], attachNode = Error (TermError 0 [] "
                                 "InvalidEnvironment)}}]");
}

TEST(DisplayText, AnErrorValueHasNoDisplayTextButItsTracedError) {
  // `envError` has an empty trace, so the single trace entry expected below can only come from
  // this annotation on the error term.
  Annotation a{"variable", {SourcePos{"main", 1, 1}, SourcePos{"main", 1, 2}}};
  Term t = mkTerm(Annotations{a}, TermNode::Error{envError()});
  auto r = matchNow(renderPattern(), deferred(t));
  ASSERT_EQ(r.index(), 0u);
  const TermError& e = std::get<0>(r);
  EXPECT_EQ(e.depth, 0);
  EXPECT_EQ(e.trace.size(), 1u);
  EXPECT_EQ(e.trace.head().label, "variable");
  EXPECT_EQ(showErrorShape(e.shape), "InvalidEnvironment");
}

TEST(DisplayText, ForcesEachDeferredValueOnceAndStopsAtTheFirstFailingPart) {
  int first = 0, after = 0;
  // The second part fails, so rendering stops before the third and shows the list's node instead,
  // which forces nothing.
  Term t = listTerm({deferred(intTerm(1), &first), errorTerm(envError()), deferred(intTerm(2), &after)});
  display(t);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(after, 0);
}

// The common values are rendered by a shortcut; the general walk over the alternatives must
// give the same text or error for every kind of value, at the top and inside containers.
TEST(DisplayText, TheShortcutAndTheGeneralWalkAgree) {
  TermAction zero = [] { return intTerm(0); };
  // Holds a bare action rather than a memo cell, which makes the shortcut give up before running
  // it.
  Term plainDeferred = plainTerm(TermNode::TThunk{{RawString("<plain>"), zero}});
  Term err = errorTerm(envError());
  const std::vector<Term> cases = {
      textTerm("t"),
      intTerm(7),
      listTerm({intTerm(1), deferred(textTerm("a"))}),
      listTerm({intTerm(1), err, intTerm(2)}),
      listTerm({listTerm({err}), intTerm(3)}),
      dictTerm({{"a", intTerm(1)}, {"b", deferred(err)}}),
      dictTerm({{"a", dictTerm({{"x", listTerm({})}})}}),
      tagged("T", {listTerm({intTerm(1)}), err}),
      listTerm({tagged("T", {intTerm(1)}), plainDeferred}),
      plainDeferred,
      deferred(err),
      listTerm({pathTerm(absolute("/a"), {"b"}), atomTerm(Atom{Atom::P{SourceID{}}})}),
  };
  for (const Term& t : cases) {
    // Both calls share the terms' memo cells, so the match reads what the walk has already forced.
    auto viaWalk = matchPatternWalk(renderPattern().node(), t);
    auto viaMatch = matchNow(renderPattern(), t);
    // Must stop the test on a mismatch, because the `std::get` calls below rely on both results
    // having the same index.
    ASSERT_EQ(viaMatch.index(), viaWalk.index()) << display(t);
    if (viaMatch.index() == 1)
      EXPECT_EQ(std::get<1>(viaMatch), std::any_cast<std::string>(std::get<1>(viaWalk)));
    else
      EXPECT_EQ(showTermError(std::get<0>(viaMatch)), showTermError(std::get<0>(viaWalk)));
  }
}

TEST(DisplayText, APartBehindADeferredLayerThatIsNotMemoisedRunsAsOftenAsTheWalkRunsIt) {
  int runs = 0;
  TermAction counted = [&runs] {
    ++runs;
    return intTerm(1);
  };
  Term part = plainTerm(TermNode::TThunk{{RawString("<counted>"), counted}});
  // Measures how often the walk alone runs the part, so the test does not fix a number. Nothing is
  // memoised here, so this run cannot lower the later count.
  matchPatternWalk(renderPattern().node(), part);
  const int walkRuns = runs;
  runs = 0;
  EXPECT_EQ(display(listTerm({part})), "[1]");
  // Would be higher if `renderInto` ran the thunk itself before handing the part to the walk.
  EXPECT_EQ(runs, walkRuns);
}


// The text in pieces is the text of the match, byte for byte, also where a container that
// falls back to its shown text spans many pieces, and no piece is larger than the bound.
TEST(DisplayText, TheTextInPiecesIsTheTextOfTheMatch) {
  Term err = errorTerm(envError());
  std::vector<Term> many;
  // As a list this gives 188890 digits, 39999 blanks and 2 brackets, 228891 bytes in all, which
  // fill three pieces and part of a fourth.
  for (int i = 0; i < 40000; ++i) many.push_back(intTerm(i));
  // Failing at the very last part forces the cut to go back over several full pieces.
  std::vector<Term> manyThenFailing = many;
  manyThenFailing.push_back(deferred(err));
  const std::string longText(3 * kRenderPieceBytes + 17, 'x');
  // In the nested case the inner list starts at offset 196627, 19 bytes into the fourth piece, so
  // the cut must drop later pieces and shorten that one. The text of 'y' and the opening bracket
  // fill the first piece exactly, so the blank after them opens a second before the cut goes back
  // to 0. The empty text yields no pieces at all, yet still a value.
  const std::vector<Term> cases = {
      textTerm(""),
      intTerm(-12),
      textTerm(longText),
      listTerm(many),
      listTerm({textTerm(longText), listTerm(manyThenFailing), intTerm(5)}),
      dictTerm({{"a", listTerm(many)}, {"b", listTerm({err})}}),
      listTerm({textTerm(std::string(kRenderPieceBytes - 1, 'y')), err}),
      listTerm({tagged("T", {intTerm(1)}), deferred(textTerm("d"))}),
  };
  for (const Term& t : cases) {
    std::optional<std::vector<std::string>> pieces = renderInPieces(t);
    ASSERT_TRUE(pieces.has_value());
    std::string joined;
    for (const std::string& p : *pieces) {
      EXPECT_LE(p.size(), kRenderPieceBytes);
      joined += p;
    }
    EXPECT_EQ(joined, display(t));
  }
  // What the walk alone gives text to is left to the match.
  EXPECT_FALSE(renderInPieces(tagged("T", {intTerm(1)})).has_value());
  // The memo cell is forced first; the error found behind it has no text, so nothing is returned.
  EXPECT_FALSE(renderInPieces(deferred(err)).has_value());
}

}  // namespace
}  // namespace zarn::script
