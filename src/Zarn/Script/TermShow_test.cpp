/*
 * Pins the exact text that the show functions and show records yield for atoms, path roots,
 * errors, patterns and terms, by comparing whole strings. Tables of cases are built in place and
 * shown at precedence 0, often again at 11, the level from which a constructor with fields wraps
 * itself in parentheses. The functions append to the caller's string, so a string used for a
 * second case is cleared first. Where a shown value holds a callback, a flag or counter captured
 * by it is checked at the end, which proves that showing ran nothing.
 */
#include "src/Zarn/Script/TermShow.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "codec/Exception.hpp"
#include "codec/GetTRun.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermRender.hpp"

namespace zarn::script {
namespace {

// At six bits a character, 42 characters hold 252 bits, so the 256 bits of a digest need 43; no
// padding follows.
const std::string kZeros(43, 'A');  // the digest text of 32 zero bytes

// A value-initialised id, whose digest shows as kZeros, so the expected texts can be written
// without hashing a real plan.
PlanID zeroPlan() { return PlanID{}; }

// Returns just what one call appended, since the string starts empty; the default precedence
// stands for an atom shown on its own.
std::string atomText(const Atom& a, int prec = 0) {
  std::string out;
  showsPrecAtom(out, prec, a);
  return out;
}

Atom path(PathRoot root, std::vector<std::string> comps) { return Atom{Atom::Path{std::move(root), std::move(comps)}}; }
PathRoot absolute(std::string p) { return PathRoot{PathRoot::AbsolutePath{std::move(p)}}; }

TEST(AtomText, ConstructorSyntaxWithFieldsAtPrecedenceEleven) {
  // The plan atoms carry a plan beside its id. The expected texts below hold the id alone, so an
  // empty plan is enough.
  auto plan = std::make_shared<const Plan>();
  // The default system shows as the "default/" before the digest, and the output name as the
  // ".out" after it.
  PackageID<MetaSystemName> pkg{vorl::DefaultSystem{}, zeroPlan(), "out"};
  struct Case {
    Atom atom;
    int prec;
    std::string want;
  };
  // A negative number is a field at precedence 11 and brings its own parentheses, so -5 gives "I
  // (-5)" at 0 and "(I (-5))" at 11. INT64_MIN is here because its magnitude does not fit the
  // type, so negating it before printing would overflow. The byte 0xff followed by the digit 1
  // must show as "\255\&1": without the "\&" the digit would read as part of the number. The C++
  // literal is split for the same reason, as a hex escape takes in each hex digit that follows.
  const std::vector<Case> cases = {
      {Atom{Atom::I{0}}, 0, "I 0"},
      {Atom{Atom::I{-5}}, 0, "I (-5)"},
      {Atom{Atom::I{-5}}, 11, "(I (-5))"},
      {Atom{Atom::I{INT64_MIN}}, 0, "I (-9223372036854775808)"},
      {Atom{Atom::I{INT64_MAX}}, 0, "I 9223372036854775807"},
      {Atom{Atom::S{""}}, 0, "S \"\""},
      {Atom{Atom::S{"a\"b\\c"}}, 0, R"(S "a\"b\\c")"},
      {Atom{Atom::S{"x"}}, 11, "(S \"x\")"},
      {Atom{Atom::BS{codec::Bytes::copy("\xff", 1)}}, 0, R"(BS "\255")"},
      {Atom{Atom::BS{codec::Bytes::copy("\xff" "1", 2)}}, 0, R"(BS "\255\&1")"},
      {Atom{Atom::P{SourceID{}}}, 0, "P " + kZeros},
      {Atom{Atom::Pl{{zeroPlan(), plan}}}, 0, "Pl " + kZeros},
      {Atom{Atom::Pl{{zeroPlan(), plan}}}, 11, "(Pl " + kZeros + ")"},
      {Atom{Atom::PlComponent{{ComponentID{zeroPlan(), "lib"}, plan}}}, 0,
       "PlComponent ComponentID " + kZeros + " \"lib\""},
      {Atom{Atom::PlComponent{{ComponentID{zeroPlan(), "lib"}, plan}}}, 11,
       "(PlComponent ComponentID " + kZeros + " \"lib\")"},
      {Atom{Atom::StandaloneMeta{MetaID{}}}, 0, "StandaloneMeta " + kZeros},
      {path(absolute("/src"), {"lib", "a.c"}), 0, R"(Path (AbsolutePath "/src") ["lib","a.c"])"},
      {path(absolute("/src"), {}), 0, R"(Path (AbsolutePath "/src") [])"},
      {Atom{Atom::Out{mkOutShowing(pkg)}}, 0, "Out default/" + kZeros + ".out"},
      {Atom{Atom::Out{mkOutShowing(pkg)}}, 11, "(Out default/" + kZeros + ".out)"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomText(c.atom, c.prec), c.want);
}

TEST(AtomText, RecordOfAtomsListsWithoutBlanks) {
  std::vector<Atom> atoms{Atom{Atom::I{1}}, Atom{Atom::I{-2}}};
  std::string out;
  // List elements are shown at precedence 0, so "I 1" stands bare between the brackets, while the
  // -2 inside the second atom is a field and stays wrapped.
  atomShowDict().showList(out, atoms);
  EXPECT_EQ(out, "[I 1,I (-2)]");
  EXPECT_EQ(atomShowDict().show(Atom{Atom::I{-2}}), "I (-2)");
}

TEST(PathRootText, EachRootAtBothPrecedences) {
  PathRoot comp{PathRoot::ComponentRoot{ComponentID{zeroPlan(), "x"}}};
  PathRoot pkg{PathRoot::PackageRoot{PackageID<SystemName>{SystemName::Linux_X86_64, zeroPlan(), "out"}}};
  struct Case {
    PathRoot root;
    int prec;
    std::string want;
  };
  // Text is escaped by code point, not by byte: the two UTF-8 bytes c3 a9 form code point 233 and
  // show as one "\233", where the byte string atom above shows each byte as an escape of its own.
  // The digit after it again needs "\&". A package root names its system in the dashed form,
  // "linux-x86-64".
  const std::vector<Case> cases = {
      {absolute("/a\"b\\c\n\xc3\xa9" "1"), 0, R"(AbsolutePath "/a\"b\\c\n\233\&1")"},
      {absolute("/"), 11, R"((AbsolutePath "/"))"},
      {comp, 0, "ComponentRoot (ComponentID " + kZeros + " \"x\")"},
      {comp, 11, "(ComponentRoot (ComponentID " + kZeros + " \"x\"))"},
      {pkg, 0, "PackageRoot linux-x86-64/" + kZeros + ".out"},
      {pkg, 11, "(PackageRoot linux-x86-64/" + kZeros + ".out)"},
  };
  for (const auto& c : cases) {
    std::string out;
    showsPrecPathRoot(out, c.prec, c.root);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AtomKindText, BareNamesAtEveryPrecedence) {
  const std::vector<std::pair<AtomPattern, std::string>> cases = {
      {AtomPattern::PackagePattern, "PackagePattern"}, {AtomPattern::SourcePattern, "SourcePattern"},
      {AtomPattern::PlanPattern, "PlanPattern"},       {AtomPattern::ComponentPattern, "ComponentPattern"},
      {AtomPattern::IntPattern, "IntPattern"},         {AtomPattern::StringPattern, "StringPattern"},
      {AtomPattern::ByteStringPattern, "ByteStringPattern"}, {AtomPattern::MetaIDPattern, "MetaIDPattern"},
      {AtomPattern::PathPattern, "PathPattern"},       {AtomPattern::AnyAtom, "AnyAtom"},
  };
  for (const auto& [kind, name] : cases) {
    std::string out;
    // Precedence 11 would wrap a constructor that has fields; these names have none and must come
    // out unchanged.
    showsPrecAtomPattern(out, 11, kind);
    EXPECT_EQ(out, name);
  }
}

// An exception of the program with a constructor-syntax text of its own.
struct FieldError : codec::Exception {
  // Wraps itself from precedence 11 up, which makes visible the precedence that IOError hands to
  // the exception it holds: the parentheses in "IOError (FieldError \"f\")" appear because it is
  // shown as a field.
  void showsPrec(std::string& out, int prec) const override {
    showParen(out, prec >= 11, [&] { out += "FieldError \"f\""; });
  }
};

TEST(ErrorShapeText, EveryShapeAtBothPrecedences) {
  struct Case {
    ErrorShape shape;
    std::string at0;
    bool bare;  // no parentheses at 11 either
  };
  using E = ErrorShape;
  // Exceptions with a constructor-syntax text, such as FieldError and FileParseError, are wrapped
  // inside IOError; those with a plain message are put in raw, without quotes or parentheses.
  // InvalidAtomShape is built from a bare kind but shows it as "(Some PackagePattern)", the same
  // form InvalidShape has for its pattern. Strings held by a shape are quoted and escaped, and an
  // empty list still shows as "[]".
  const std::vector<Case> cases = {
      {E{E::IOError{std::make_exception_ptr(FieldError())}}, "IOError (FieldError \"f\")", false},
      {E{E::IOError{std::make_exception_ptr(std::runtime_error("open a.txt: no such file"))}},
       "IOError open a.txt: no such file", false},
      {E{E::IOError{std::make_exception_ptr(codec::FileParseError("a.plan", "bad"))}},
       R"(IOError (FileParseError "a.plan" "bad"))", false},
      {E{E::IOError{std::make_exception_ptr(CyclicEvaluation())}}, "IOError cyclic evaluation in fixIO", false},
      {E{E::IOError{std::make_exception_ptr(vorl::SourceIOError("openFile", "t/a", "file is locked"))}},
       "IOError openFile: t/a: file is locked", false},
      {E{E::CustomError{"say \"hi\"\\\n"}}, R"(CustomError "say \"hi\"\\\n")", false},
      {E{E::InvalidShape{funPattern().some()}}, "InvalidShape (Some FunPattern)", false},
      {E{E::InvalidShape{listPattern(atomPattern<AtomPattern::StringPattern>()).some()}},
       "InvalidShape (Some (ListPattern (AtomPattern StringPattern)))", false},
      {E{E::InvalidAtomShape{AtomPattern::PackagePattern}}, "InvalidAtomShape (Some PackagePattern)", false},
      {E{E::InvalidSystemNames{{"x", "y"}}}, R"(InvalidSystemNames ["x","y"])", false},
      {E{E::NotAField{"q", {}}}, R"(NotAField "q" [])", false},
      {E{E::InvalidFormat{"f"}}, R"(InvalidFormat "f")", false},
      {E{E::ExcessStructFields{{}}}, "ExcessStructFields []", false},
      {E{E::UndefinedVariable{"x", {"y", "z"}}}, R"(UndefinedVariable "x" ["y","z"])", false},
      {E{E::NonExistentField{"n"}}, R"(NonExistentField "n")", false},
      {E{E::InvalidSource{}}, "InvalidSource", true},
      {E{E::InvalidEnvironment{}}, "InvalidEnvironment", true},
      {E{E::InvalidPath{}}, "InvalidPath", true},
      {E{E::InvalidPlanStructure{}}, "InvalidPlanStructure", true},
      {E{E::MissingCase{"T", {"A", "B"}}}, R"(MissingCase "T" ["A","B"])", false},
  };
  // The text at 11 is derived from the one at 0: shapes with fields gain one outer pair of
  // parentheses, and the four marked bare must be identical at both levels.
  for (const auto& c : cases) {
    EXPECT_EQ(showErrorShape(c.shape), c.at0);
    std::string out;
    showsPrecErrorShape(out, 11, c.shape);
    EXPECT_EQ(out, c.bare ? c.at0 : "(" + c.at0 + ")");
  }
  // An own exception with fields inside an IOError shown at 11: two levels of parentheses.
  std::string out;
  showsPrecErrorShape(out, 11, cases[0].shape);
  EXPECT_EQ(out, "(IOError (FieldError \"f\"))");
}

TEST(ErrorShapeText, SystemFailureShowsItsOneLineDescription) {
  // The text of std::system_error is the given string, then ": " and the category's message, whose
  // wording depends on the platform. The test therefore fixes the prefix alone and checks that the
  // rest has neither a line break nor a parenthesis.
  std::error_code ec(ENOENT, std::generic_category());
  auto shape = ErrorShape{ErrorShape::IOError{std::make_exception_ptr(std::system_error(ec, "open: /x"))}};
  std::string text = showErrorShape(shape);
  EXPECT_EQ(text.rfind("IOError open: /x: ", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('('), std::string::npos);
}

TEST(TermErrorText, WorkedExamplesAndPrecedence) {
  // Holds depth 0, one trace entry and a shape with fields, so the expected text covers each part:
  // the number bare, the trace as a bracketed list, and the shape wrapped because it is shown as a
  // field.
  TermError undefined{0,
                      Trace{TraceEntry{"variable", SourcePos{"main", 3, 5}, SourcePos{"main", 3, 6}}},
                      ErrorShape{ErrorShape::UndefinedVariable{"x", {"y", "z"}}}};
  const std::string undefinedText =
      R"(TermError 0 [("variable","main" (line 3, column 5),"main" (line 3, column 6))] (UndefinedVariable "x" ["y","z"]))";
  EXPECT_EQ(showTermError(undefined), undefinedText);
  std::string out;
  showsPrecTermError(out, 11, undefined);
  EXPECT_EQ(out, "(" + undefinedText + ")");

  // A shape without fields stays bare in the last place, and an empty trace shows as "[]". The
  // depth is a field as well, so -2 in the next check is wrapped like any negative number.
  EXPECT_EQ(showTermError(TermError{0, {}, ErrorShape{ErrorShape::InvalidEnvironment{}}}),
            "TermError 0 [] InvalidEnvironment");
  EXPECT_EQ(showTermError(TermError{-2, {}, ErrorShape{ErrorShape::InvalidPath{}}}), "TermError (-2) [] InvalidPath");

  // Labels are escaped, source names are not; an empty source name leaves only "(line ...)".
  TermError odd{1,
                Trace{TraceEntry{"a\"b", SourcePos{"x\"y", 1, 2}, SourcePos{"", 3, 4}}},
                ErrorShape{ErrorShape::InvalidSource{}}};
  EXPECT_EQ(showTermError(odd), R"(TermError 1 [("a\"b","x"y" (line 1, column 2),(line 3, column 4))] InvalidSource)");
}

// Dereferences the reference, so the pattern must not be null.
std::string patternText(const PatternRef& p, int prec = 0) {
  std::string out;
  showsPrecTermPattern(out, prec, *p);
  return out;
}

TEST(PatternText, EveryVariantHasItsOwnParenthesesWhateverThePrecedence) {
  using AP = AtomPattern;
  auto ints = atomPattern<AP::IntPattern>();
  auto strs = atomPattern<AP::StringPattern>();
  // One error whose shape has no fields and one whose shape has. Inside FailPattern and ":!" the
  // words "TermError 0 []" follow without parentheses of their own, and just the shape with fields
  // is wrapped.
  TermError envError{0, {}, ErrorShape{ErrorShape::InvalidEnvironment{}}};
  TermError customError{0, {}, ErrorShape{ErrorShape::CustomError{"c"}}};
  std::map<std::string, TermPattern<Term>> cases{{"b", anyTerm()}, {"a", fmapPattern([](const std::vector<Term>&) { return plainTerm(TermNode::List{}); }, listPattern(anyTerm()))}};
  struct Case {
    PatternRef p;
    std::string want;
  };
  // Alternatives keep their grouping visible: (ints or strs) or ints differs from ints or (strs or
  // ints) by where the inner pair stands. A NamedPattern's name goes in raw, so an empty one
  // leaves "(ListPattern )" with its blank, while the tags of a TaggedPattern are quoted and
  // escaped. The tag map was filled with "b" first yet shows "a" first, since std::map iterates in
  // key order.
  const std::vector<Case> table = {
      {anyTerm().node(), "AnyTerm"},
      {funPattern().node(), "FunPattern"},
      {evalTerm().node(), "EvalTerm"},
      {actionPattern().node(), "ActionPattern"},
      {listPattern(anyTerm()).node(), "(ListPattern AnyTerm)"},
      {dictPattern(ints).node(), "(DictPattern (AtomPattern IntPattern))"},
      {perSysPattern(ints).node(), "(PerSysPattern (AtomPattern IntPattern))"},
      {someTaggedPattern(anyTerm()).node(), "(SomeTaggedPattern AnyTerm)"},
      {atomPattern<AP::AnyAtom>().node(), "(AtomPattern AnyAtom)"},
      {altPattern(ints, strs).node(), "((AtomPattern IntPattern) :| (AtomPattern StringPattern))"},
      {altPattern(altPattern(ints, strs), ints).node(),
       "(((AtomPattern IntPattern) :| (AtomPattern StringPattern)) :| (AtomPattern IntPattern))"},
      {altPattern(ints, altPattern(strs, ints)).node(),
       "((AtomPattern IntPattern) :| ((AtomPattern StringPattern) :| (AtomPattern IntPattern)))"},
      {withErrorPattern(ints, customError).node(), R"(((AtomPattern IntPattern) :! TermError 0 [] (CustomError "c")))"},
      {namedPattern("<meta>", listPattern(ints)).node(), "<meta>"},
      {listPattern(namedPattern("", ints)).node(), "(ListPattern )"},
      {namedPattern("a (b) \"c\"", ints).node(), "a (b) \"c\""},
      {failPattern<int>(envError).node(), "(FailPattern TermError 0 [] InvalidEnvironment)"},
      {failPattern<int>(customError).node(), R"((FailPattern TermError 0 [] (CustomError "c")))"},
      {joinPattern(purePattern(ints)).node(), "(JoinPattern (MapPattern <fun> AnyTerm))"},
      {taggedPattern(cases).node(),
       R"((TaggedPattern fromList [("a",Some (MapPattern <fun> (ListPattern AnyTerm))),("b",Some AnyTerm)]))"},
      {taggedPattern(std::map<std::string, TermPattern<Term>>{{"q\"", anyTerm()}}).node(),
       R"((TaggedPattern fromList [("q\"",Some AnyTerm)]))"},
      {taggedPattern(std::map<std::string, TermPattern<Term>>{}).node(), "(TaggedPattern fromList [])"},
      {structPattern(nilPattern()).node(), "(StructPattern NilPattern)"},
      {structPattern(wholePattern(dictPattern(anyTerm()))).node(), "(StructPattern (WholePattern (DictPattern AnyTerm)))"},
  };
  for (const auto& c : table) {
    // The same text is expected at 0 and 11; adding parentheses by precedence as well would double
    // those that the patterns already carry.
    EXPECT_EQ(patternText(c.p), c.want);
    EXPECT_EQ(patternText(c.p, 11), c.want);
  }
}

TEST(PatternText, FieldChainsShowNamesRawAndNeverTheDefault) {
  // Counts runs of the optional field's fallback, which builds a value and must stay untouched by
  // showing.
  int defaults = 0;
  auto a = atomPattern<AtomPattern::IntPattern>();
  auto b = atomPattern<AtomPattern::StringPattern>();
  // Each call wraps the chain so far, so the field added last is the outermost link: "a" is added
  // first and shows innermost, next to NilPattern.
  auto required = fieldPattern(fieldPattern(nilPattern(), "a", a), "b", b);
  // The explicit types name the value of the chain before this field, a Unit paired with the
  // integer of "a", and then the type of the new field. The link shows as ":+?" in place of ":+".
  auto optional = optFieldPattern<std::pair<Unit, std::int64_t>, std::string>(
      fieldPattern(nilPattern(), "a", a), "b", b, [&] {
        ++defaults;
        return std::string("d");
      });
  // Comma, "%s" and parentheses in the name must pass through unchanged; a name used as a format
  // string or escaped like a tag would alter the text.
  auto odd = fieldPattern(nilPattern(), "x,%s(y)", a);
  std::string out;
  showsPrecStructPattern(out, 0, *required.node());
  EXPECT_EQ(out, "((NilPattern :+ (a,(AtomPattern IntPattern))) :+ (b,(AtomPattern StringPattern)))");
  out.clear();
  showsPrecStructPattern(out, 11, *optional.node());
  EXPECT_EQ(out, "((NilPattern :+ (a,(AtomPattern IntPattern))) :+? (b,(AtomPattern StringPattern)))");
  out.clear();
  showsPrecStructPattern(out, 0, *odd.node());
  EXPECT_EQ(out, "(NilPattern :+ (x,%s(y),(AtomPattern IntPattern)))");
  EXPECT_EQ(showTermPattern(structPattern(optional)),
            "(StructPattern ((NilPattern :+ (a,(AtomPattern IntPattern))) :+? (b,(AtomPattern StringPattern))))");
  // The optional chain was shown twice by now, once alone and once inside a StructPattern, without
  // its fallback being run.
  EXPECT_EQ(defaults, 0);
}

TEST(PatternText, CombinatorsShowTheirStructure) {
  auto P = atomPattern<AtomPattern::IntPattern>();
  auto Q = atomPattern<AtomPattern::StringPattern>();
  const std::string p = "(AtomPattern IntPattern)", q = "(AtomPattern StringPattern)";
  using F = std::function<std::string(const std::int64_t&)>;
  // A pure pattern is a map over AnyTerm whose function yields the fixed value, here itself a
  // function, so nothing of that value appears in the text.
  auto PF = purePattern(F([](const std::int64_t& n) { return std::to_string(n); }));
  auto pf = "(MapPattern <fun> AnyTerm)";
  struct Case {
    PatternRef pattern;
    std::string want;
  };
  // The derived combinators have no syntax of their own and show the nodes they are made of.
  // Binding is a join over a map, and the second pattern of thenPattern is reached through the
  // function, so Q does not appear. Combining maps once to take the left value and once more to
  // take in the right pattern, hence two maps under one join. A choice of two is an alternative
  // with a map on top that merges both sides; a choice of one adds nothing.
  const std::vector<Case> cases = {
      {purePattern(1).node(), "(MapPattern <fun> AnyTerm)"},
      {fmapPattern([](const std::int64_t& n) { return n + 1; }, P).node(), "(MapPattern <fun> " + p + ")"},
      {replacePattern(std::string("x"), P).node(), "(MapPattern <fun> " + p + ")"},
      {bindPattern(P, [Q](const std::int64_t&) { return Q; }).node(), "(JoinPattern (MapPattern <fun> " + p + "))"},
      {thenPattern(P, Q).node(), "(JoinPattern (MapPattern <fun> " + p + "))"},
      {apPattern(PF, P).node(), std::string("(JoinPattern (MapPattern <fun> ") + pf + "))"},
      {combinePattern([](const std::int64_t&, const std::string& s) { return s; }, P, Q).node(),
       "(JoinPattern (MapPattern <fun> (MapPattern <fun> " + p + ")))"},
      {keepRightPattern(P, Q).node(), "(JoinPattern (MapPattern <fun> (MapPattern <fun> " + p + ")))"},
      {keepLeftPattern(P, Q).node(), "(JoinPattern (MapPattern <fun> (MapPattern <fun> " + p + ")))"},
      {choicePattern<std::int64_t>({P}).node(), p},
      {choicePattern<std::int64_t>({P, P}).node(), "(MapPattern <fun> (" + p + " :| " + p + "))"},
  };
  for (const auto& c : cases) EXPECT_EQ(patternText(c.pattern), c.want);

  // Names make the grouping of a choice readable. Three patterns are split by turns into first and
  // third against second, so P1 is tried first, then P3, then P2. Each ":|" has its own merging
  // map around it.
  auto p1 = namedPattern("P1", P), p2 = namedPattern("P2", P), p3 = namedPattern("P3", P);
  EXPECT_EQ(showTermPattern(choicePattern<std::int64_t>({p1, p2, p3})),
            "(MapPattern <fun> ((MapPattern <fun> (P1 :| P3)) :| P2))");
  // A choice of one pattern hands back the very node it was given, with no wrapper and no copy.
  EXPECT_EQ(choicePattern<std::int64_t>({p1}).node(), p1.node());
}

TEST(PatternText, SelfContainingPatternsShowFinitely) {
  // Below a NamedPattern, as the metadata-value pattern of the builtins refers to itself.
  auto self = std::make_shared<PatternNode>(PatternNode{PatternNode::AnyTerm{}});
  // The name points at the node of self, whose content is still a placeholder. Because the node is
  // shared, the content assigned to it further down is what this reference leads to. That also
  // makes the node own itself through the chain, and a reference count in a ring does not reach
  // zero, so the content is reset once the text has been checked.
  TermPattern<Term> named = namedPattern("<meta>", TermPattern<Term>(self));
  // Both branches contain the named pattern, one below a list and one below a dictionary, so the
  // cycle can be entered by two paths.
  auto meta = altPattern(fmapPattern([](const std::vector<Term>& t) { return plainTerm(TermNode::List{t}); }, listPattern(named)),
                         fmapPattern([](const std::map<std::string, Term>& d) { return plainTerm(TermNode::Dict{d}); }, dictPattern(named)));
  *self = *fmapPattern([](const Either<Term, Term>& e) { return e.index() == 0 ? std::get<0>(e) : std::get<1>(e); }, meta).node();
  // Showing stops at "<meta>" since a name is shown without going into its inner pattern; no
  // "<cycle>" is needed here, unlike in the display pattern below.
  EXPECT_EQ(showTermPattern(TermPattern<Term>(self)),
            "(MapPattern <fun> ((MapPattern <fun> (ListPattern <meta>)) :| (MapPattern <fun> (DictPattern <meta>))))");
  *self = PatternNode{PatternNode::AnyTerm{}};  // untie the knot

  // The display pattern contains itself directly; the recurrence shows as a placeholder.
  // Trial order 1, 5, 3, 7, 2, 6, 4, 8: text, tagged, plan, dictionary, integer, list, meta, fallback.
  EXPECT_EQ(showTermPattern(renderPattern()),
            "(MapPattern <fun> ((MapPattern <fun> ((MapPattern <fun> ((AtomPattern StringPattern) :| "
            "(MapPattern <fun> (SomeTaggedPattern <cycle>)))) :| (MapPattern <fun> ((MapPattern <fun> "
            "(AtomPattern PlanPattern)) :| (MapPattern <fun> (DictPattern <cycle>)))))) :| (MapPattern <fun> "
            "((MapPattern <fun> ((MapPattern <fun> (AtomPattern IntPattern)) :| (MapPattern <fun> (ListPattern "
            "<cycle>)))) :| (MapPattern <fun> ((MapPattern <fun> (AtomPattern MetaIDPattern)) :| (MapPattern "
            "<fun> EvalTerm)))))))");
}

// ---- Terms ----------------------------------------------------------------------------------

Term intTerm(std::int64_t n, Annotations as = {}) { return atomTerm(Atom{Atom::I{n}}, std::move(as)); }
Term listTerm(std::vector<Term> xs, Annotations as = {}) { return mkTerm(std::move(as), TermNode::List{std::move(xs)}); }
// Shows the node inside the outermost layer, leaving out that layer's annotations and wrapper.
// Children go through termShowDict and so appear as complete terms.
std::string nodeText(const Term& t, int prec = 0) {
  std::string out;
  showsPrecTermNode(out, prec, t.unMu().attachNode, termShowDict());
  return out;
}
// The full texts of the plain integer terms 1 and 2, used as building blocks wherever these appear
// as children.
const std::string kEmpty1 = "Zarn {unZarn = Attach {attachVal = [], attachNode = Atom (I 1)}}";
const std::string kEmpty2 = "Zarn {unZarn = Attach {attachVal = [], attachNode = Atom (I 2)}}";

TEST(TermText, WorkedListExampleWithAndWithoutAnnotations) {
  Term list = listTerm({intTerm(1), intTerm(2)});
  // Values of named fields are shown at precedence 0, so neither "Attach {...}" after "unZarn ="
  // nor "List [...]" after "attachNode =" is wrapped. The same list shown as a node at 11, below,
  // is.
  EXPECT_EQ(showTerm(list),
            "Zarn {unZarn = Attach {attachVal = [], attachNode = List [" + kEmpty1 + "," + kEmpty2 + "]}}");
  EXPECT_EQ(nodeText(list), "List [" + kEmpty1 + "," + kEmpty2 + "]");
  EXPECT_EQ(nodeText(list, 11), "(List [" + kEmpty1 + "," + kEmpty2 + "])");

  // An annotation shows as its label paired with a span, itself a pair of positions. Annotating
  // the outer list must leave the texts of its children as they were, with empty annotation lists.
  Annotation ann{"list", {SourcePos{"<command-line>", 1, 1}, SourcePos{"<command-line>", 1, 7}}};
  Term annotated = listTerm({intTerm(1), intTerm(2)}, Annotations{ann});
  EXPECT_EQ(showTerm(annotated),
            "Zarn {unZarn = Attach {attachVal = [(\"list\",(\"<command-line>\" (line 1, column 1),\"<command-line>\" "
            "(line 1, column 7)))], attachNode = List [" + kEmpty1 + "," + kEmpty2 + "]}}");

  std::string out;
  // The braces do not replace parentheses: at 11 a term in named-field form is wrapped like one
  // with plain fields.
  showsPrec(out, 11, intTerm(1));
  EXPECT_EQ(out, "(" + kEmpty1 + ")");
  std::vector<Term> two{intTerm(1), intTerm(2)};
  out.clear();
  // Elements of a list are shown at 0, so the terms stand in the brackets unwrapped, with a comma
  // and no blank between them.
  termShowDict().showList(out, two);
  EXPECT_EQ(out, "[" + kEmpty1 + "," + kEmpty2 + "]");
}

TEST(TermText, AttachWorkedExample) {
  Annotation f{"f", {SourcePos{"<command-line>", 1, 1}, SourcePos{"<command-line>", 1, 2}}};
  const std::string text =
      "Attach {attachVal = [(\"f\",(\"<command-line>\" (line 1, column 1),\"<command-line>\" (line 1, column 2)))], "
      "attachNode = Atom (I 3)}";
  Term t = intTerm(3, Annotations{f});
  // The layer's own record gives the part from "Attach" on, without the "Zarn {unZarn = ...}"
  // around it, and wraps it at 11 by the same rule.
  EXPECT_EQ(termLayerShowDict().show(t.unMu()), text);
  std::string out;
  termLayerShowDict().showsPrec(out, 11, t.unMu());
  EXPECT_EQ(out, "(" + text + ")");
}

TEST(TermText, EveryNodeKind) {
  // Set by both the action and the function below, so a single check covers each node that holds a
  // callback.
  bool ran = false;
  TermAction action = [&] {
    ran = true;
    return intTerm(0);
  };
  TermFun fn = [&](const Term&) {
    ran = true;
    return action;
  };
  auto err = TermError{0, {}, ErrorShape{ErrorShape::InvalidEnvironment{}}};
  // The default is 1 and the entry for AnySystem holds the same number. It must be listed all the
  // same, since the text gives the stored entries and does not drop those equal to the default.
  // Linux_ARM64 is given first but shows second, in key order.
  DefaultMap<SystemName, Term> per{intTerm(1), {{SystemName::Linux_ARM64, intTerm(2)}, {SystemName::AnySystem, intTerm(1)}}};
  struct Case {
    Term term;
    std::string at0;
  };
  // Labels of functions, thunks and actions are raw: quotes and parentheses stay as they are, and
  // an empty label leaves "Function " with its trailing blank. Tags and dictionary keys are
  // escaped instead, as "T\"" and "\233" show. Keys come in byte order, which puts the one
  // starting with c3 after "a" and "b". Systems appear here under their enumerator names, not in
  // the dashed form of package paths.
  const std::vector<Case> cases = {
      {plainTerm(TermNode::List{}), "List []"},
      {plainTerm(TermNode::Dict{}), "Dict (fromList [])"},
      {plainTerm(TermNode::Tagged{"Ok", {}}), "Tagged \"Ok\" []"},
      {plainTerm(TermNode::Tagged{"T\"", {intTerm(1)}}), "Tagged \"T\\\"\" [" + kEmpty1 + "]"},
      {plainTerm(TermNode::Dict{{{"b", intTerm(2)}, {"a", intTerm(1)}, {"\xc3\xa9", intTerm(1)}}}),
       "Dict (fromList [(\"a\"," + kEmpty1 + "),(\"b\"," + kEmpty2 + "),(\"\\233\"," + kEmpty1 + ")])"},
      {plainTerm(TermNode::PerSystem{per}),
       "PerSystem (DefaultMap {defaultMapVal = " + kEmpty1 + ", defaultMapMap = fromList [(AnySystem," + kEmpty1 +
           "),(Linux_ARM64," + kEmpty2 + ")]})"},
      {plainTerm(TermNode::PerSystem{DefaultMap<SystemName, Term>{intTerm(1), {}}}),
       "PerSystem (DefaultMap {defaultMapVal = " + kEmpty1 + ", defaultMapMap = fromList []})"},
      {plainTerm(TermNode::Function{{RawString("<!package>"), fn}}), "Function <!package>"},
      {plainTerm(TermNode::Function{{RawString(""), fn}}), "Function "},
      {plainTerm(TermNode::Function{{RawString("a (b) \"c\""), fn}}), "Function a (b) \"c\""},
      {plainTerm(TermNode::TThunk{{RawString("<!telescope val>"), action}}), "TThunk <!telescope val>"},
      {plainTerm(TermNode::Action{{RawString("<!print>"), action}}), "Action <!print>"},
      {intTerm(-3), "Atom (I (-3))"},
      {errorTerm(err), "Error (TermError 0 [] InvalidEnvironment)"},
      {errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"c"}}}),
       "Error (TermError 0 [] (CustomError \"c\"))"},
  };
  for (const auto& c : cases) {
    // Each node in the table has at least one field, so at 11 all of them gain exactly one pair of
    // parentheses, even "List []" and a function with an empty label.
    EXPECT_EQ(nodeText(c.term), c.at0);
    EXPECT_EQ(nodeText(c.term, 11), "(" + c.at0 + ")");
  }
  // Checked after both rounds over the table, which included a function, a thunk and an action.
  EXPECT_FALSE(ran);
}

TEST(TermText, ChildrenAreCompleteTermsAndDeferredOnesAreNotRun) {
  bool ran = false;
  // The deferred term is placed two lists deep, so that showing must go through the children to
  // reach it and could run it there.
  Term thunk = plainTerm(TermNode::TThunk{{RawString("<d>"), [&] {
                                             ran = true;
                                             return intTerm(0);
                                           }}});
  Term inner = listTerm({thunk});
  Term outer = listTerm({inner});
  // Each level repeats the whole "Zarn {unZarn = Attach {...}}" wrapper, and the innermost node
  // shows as "TThunk <d>", the label standing in for the value.
  EXPECT_EQ(nodeText(outer),
            "List [Zarn {unZarn = Attach {attachVal = [], attachNode = List [Zarn {unZarn = Attach {attachVal = [], "
            "attachNode = TThunk <d>}}]}}]");
  EXPECT_FALSE(ran);

  std::string out;
  // As the map is shown on its own, "fromList" has no parentheses, in contrast to the one inside a
  // Dict node.
  showsTermMap(out, {{"x", intTerm(1)}});
  EXPECT_EQ(out, "fromList [(\"x\"," + kEmpty1 + ")]");
}

}  // namespace
}  // namespace zarn::script
