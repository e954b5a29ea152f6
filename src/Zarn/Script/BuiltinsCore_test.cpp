/*
 * Checks the syntax builtins mostly from the outside, by evaluating small scripts and comparing
 * display texts, and calls the C++ functions directly where laziness, annotations or shared cells
 * matter. Plans are faked by digest: a plan whose digest bytes all equal b stands for plan b, and
 * the expected texts are computed from the same digest. The last tests look at the parser's table
 * of builtins, its names and labels.
 */
#include "src/Zarn/Script/BuiltinsCore.hpp"

#include <gtest/gtest.h>

#include <set>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

PlanID planId(std::uint8_t b) {
  PlanID id{};
  id.digest.bytes.fill(b);
  return id;
}
Term planV(std::uint8_t b, Annotations a = {}) {
  // The plan itself is left empty, since package conversion and path matching are told apart here
  // by the label alone.
  return atomTerm(Atom{Atom::Pl{{planId(b), std::make_shared<const Plan>()}}}, std::move(a));
}
std::string digestText(std::uint8_t b) { return vorl::encodeBase64Text(planId(b).digest); }

// Scripts see a plan p (digest bytes 4) and the text t.
Env planEnv() { return withScopeEnv({{"p", planV(4)}, {"t", textV("/src")}}, testEnv("/work")); }

// The display text of the package atom of plan `b`'s component for the system text.
std::string out(const std::string& system, std::uint8_t b, const std::string& name) {
  // The package display consists of the system text, a slash, the encoded plan digest, a dot and
  // the component name, as in "default/<digest>.main" for a whole plan.
  return "Atom (Out " + system + "/" + digestText(b) + "." + name + ")";
}

TEST(PackageSyntax, PlansAndComponentsBecomePackagesOfTheNamedSystem) {
  // The system text after "@" is not always shown as written: "all" displays as "any". The nested
  // list shows the conversion reaching inner elements. The last three rows are atoms that are no
  // plan or component, among them a package that has already been converted.
  expectScriptDisplays({
      {"p@linux-x86-64", out("linux-x86-64", 4, "main")},
      {"p.lib@linux-arm-64", out("linux-arm-64", 4, "lib")},
      {"p@default", out("default", 4, "main")},
      {"p@all", out("any", 4, "main")},
      {"{ a = p; b = p.doc; }@default", "{a = " + out("default", 4, "main") + "; b = " + out("default", 4, "doc") + ";}"},
      {"[p [(p.x)]]@all", std::string("[").append(out("any", 4, "main")).append(" [").append(out("any", 4, "x")).append("]]")},
      {"t@default", "error CustomError \"Invalid package\""},
      {"(p@default)@default", "error CustomError \"Invalid package\""},
      {"5@default", "error CustomError \"Invalid package\""},
  }, planEnv);
}

TEST(PackageSyntax, ContainersConvertElementByElementWhenForced) {
  session([] {
    auto runs = std::make_shared<int>(0);
    const MetaSystemName system = vorl::OtherSystem{SystemName::Linux_X86_64};
    Term xs = convertToPackage(system, listV({countedV(runs, planV(1)), textV("x")}, anns({{"list", Sp{1, 4}}})));
    EXPECT_EQ(traceText(xs.unMu().attachVal), "list 1-4");
    const auto& elems = xs.unMu().attachNode.getIf<TermNode::List>()->elems;
    ASSERT_EQ(elems.size(), 2u);
    for (const Term& e : elems) {
      // The elements are inspected without forcing, so they must still be thunks. The text "x" is
      // no exception: that it cannot be converted shows only when its own element is forced, and
      // it does not spoil the list.
      const auto* th = e.unMu().attachNode.getIf<TermNode::TThunk>();
      ASSERT_TRUE(th);
      EXPECT_EQ(th->thunk.label.str(), "<!package _>");
      EXPECT_TRUE(e.unMu().attachVal.empty());
    }
    EXPECT_EQ(*runs, 0);
    EXPECT_EQ(display(elems[0]), out("linux-x86-64", 1, "main"));
    // The second display repeats the first on purpose: the thunk remembers its result, so the
    // counted plan has run once, not twice.
    EXPECT_EQ(display(elems[0]), out("linux-x86-64", 1, "main"));
    EXPECT_EQ(*runs, 1);
    EXPECT_EQ(shapeText(errorOf(elems[1])), "CustomError \"Invalid package\"");

    Term d = convertToPackage(system, dictV({{"k", textV("x")}, {"p", planV(2)}}));
    const auto& entries = d.unMu().attachNode.getIf<TermNode::Dict>()->entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(display(entries.at("p")), out("linux-x86-64", 2, "main"));
    EXPECT_EQ(shapeText(errorOf(entries.at("k"))), "CustomError \"Invalid package\"");
  });
}

TEST(PackageSyntax, ResultsAndFailuresCarryTheConvertedValuesAnnotations) {
  session([] {
    const MetaSystemName system = vorl::DefaultSystem{};
    Term out = convertToPackage(system, countedV(std::make_shared<int>(0), planV(3, anns({{"plan", Sp{2, 3}}})),
                                                 anns({{"thunk", Sp{1, 5}}})));
    // Forcing puts the thunk's annotations in front of those of the value it yields, and the
    // package atom takes over the combined list.
    EXPECT_EQ(traceText(out.unMu().attachVal), "thunk 1-5; plan 2-3");
    const auto* atom = out.unMu().attachNode.getIf<TermNode::Atom>();
    ASSERT_TRUE(atom);
    const auto& pkg = std::get<Atom::Out>(atom->atom.v).out;
    EXPECT_EQ(pkg->value, (PackageID<MetaSystemName>{system, planId(3), "main"}));
    EXPECT_EQ(pkg->label.str(), "default/" + digestText(3) + ".main");

    Term bad = convertToPackage(system, intV(1, anns({{"num", Sp{4, 6}}})));
    // On failure the annotations move from the term into the error's trace, so the error term
    // itself has none left.
    EXPECT_TRUE(bad.unMu().attachVal.empty());
    TermError e = errorOf(bad);
    EXPECT_EQ(e.depth, 0);
    EXPECT_EQ(traceText(e.trace), "num 4-6");

    Term inner = errorTerm(TermError{3, {}, ErrorShape{ErrorShape::CustomError{"inner"}}}, anns({{"err", Sp{7, 9}}}));
    TermError passed = errorOf(convertToPackage(system, inner));
    // An error value passes through with its depth of 3 and its shape kept; only its own
    // annotation is added to the trace.
    EXPECT_EQ(passed.depth, 3);
    EXPECT_EQ(traceText(passed.trace), "err 7-9");
    EXPECT_EQ(shapeText(passed), "CustomError \"inner\"");
  });
}

TEST(PathSyntax, SegmentsAppendToTheDirectoryAndToPathLikeValues) {
  const std::string d = digestText(4);
  // A path can start from more than a directory: the text "/src" is taken as an absolute root, and
  // a plan as the root of its component "main". Segments are appended without being resolved, so
  // "./../x" keeps its "..". The last two rows fail in the path pattern, one on an atom of the
  // wrong kind and one on a list.
  expectScriptDisplays({
      {"./src/main", "Path (AbsolutePath \"/work\") [\"src\",\"main\"]"},
      {"./../x", "Path (AbsolutePath \"/work\") [\"..\",\"x\"]"},
      {".", "Path (AbsolutePath \"/work\") []"},
      {"t/a/b", "Path (AbsolutePath \"/src\") [\"a\",\"b\"]"},
      {"p/bin", "Path (ComponentRoot (ComponentID " + d + " \"main\")) [\"bin\"]"},
      {"p.lib/bin/sh", "Path (ComponentRoot (ComponentID " + d + " \"lib\")) [\"bin\",\"sh\"]"},
      {"(5)/x", "error InvalidAtomShape (Some PathPattern)"},
      {"[1]/x", "error InvalidShape (Some (AtomPattern PathPattern))"},
  }, planEnv, atomText);
}

TEST(PathSyntax, TheSubPathFunctionAppendsAnyTextVerbatimAndChecksItsArgumentsLate) {
  session([] {
    Term sub = subPathBuiltin().value(testEnv());
    EXPECT_EQ(sub.cell(), subPathBuiltin().value(testEnv("/elsewhere")).cell());
    Term root = atomTerm(Atom{Atom::Path{PathRoot{PathRoot::PackageRoot{{SystemName::AnySystem, planId(1), "out"}}}, {"a"}}});
    // None of these segments is interpreted: the empty text still adds a component, and "x/y" adds
    // one component rather than two. The root and the existing "a" stay in front.
    for (const char* segment : {"", ".", "..", "x/y"}) {
      Term p = applyTerm(applyTerm(sub, root), textV(segment));
      const auto& path = std::get<Atom::Path>(p.unMu().attachNode.getIf<TermNode::Atom>()->atom.v);
      EXPECT_TRUE(std::holds_alternative<PathRoot::PackageRoot>(path.root->v));
      EXPECT_EQ(*path.components, (std::vector<std::string>{"a", segment}));
    }
    auto forced = std::make_shared<int>(0);
    // The first argument is an integer and could not pass as a path, yet applying it gives a
    // function and does not force it. The mismatch would come up only after a second argument.
    Term partial = applyTerm(sub, countedV(forced, intV(1)));
    const auto* f = partial.unMu().attachNode.getIf<TermNode::Function>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fn.label.str(), "<!subpath _>");
    EXPECT_EQ(*forced, 0);
    EXPECT_EQ(shapeText(errorOf(applyTerm(applyTerm(sub, textV("/a")), intV(2)))), "InvalidAtomShape (Some StringPattern)");
  });
}

TEST(TagSyntax, TagsAreTaggedValuesThatCollectTheirArguments) {
  expectScriptDisplays({
      {"<ok>", "(<ok> )"},
      {"<pair> 1 2", "(<pair> 1 2)"},
      {"<pair> (<ok>) [3]", "(<pair> (<ok> ) [3])"},
  });
  EXPECT_EQ(tagBuiltin("ok").label.str(), "builtin:tag:ok");
}

TEST(ContextBuiltin, HoldsEveryVisibleBindingTheInnermostWinning) {
  // In the third row the inner a = 3 hides a = 1 while b stays visible from the outer scope. In
  // the fourth, a binding named context is reached by the plain name, and "!context" still means
  // the builtin.
  expectScriptDisplays({
      {"!context", "{}"},
      {"(fun a: !context) 1", "{a = 1;}"},
      {"with { a = 1; b = 2; }; with { a = 3; }; !context", "{a = 3; b = 2;}"},
      {"with { context = 5; }; [context !context]", "[5 {context = 5;}]"},
      {"with { x = <t>; }; (fun y: !context) 2", "{x = (<t> ); y = 2;}"},
  });
}

TEST(ContextBuiltin, DoesNotEvaluateTheBindings) {
  session([] {
    auto runs = std::make_shared<int>(0);
    Term c = evalScript("!context", withScopeEnv({{"lazy", countedV(runs, intV(1))}}, testEnv()));
    // Forcing the term builds the dictionary only. The counted binding is in it as a term that has
    // not run.
    const auto* dict = forceTerm(c).unMu().attachNode.getIf<TermNode::Dict>();
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->entries.size(), 1u);
    EXPECT_EQ(*runs, 0);
  });
}

TEST(BuiltinTable, NamesOutsideTheTableDoNotParse) {
  struct Case {
    std::string script, error;
  };
  // Several of these are internal names, such as subPath and dotPath: they appear in labels and
  // serve the syntax, but a script cannot call them with "!".
  const Case cases[] = {
      {"!Env", "Unknown builtin 'Env'"},      {"!io", "Unknown builtin 'io'"},
      {"!contexts", "Unknown builtin 'contexts'"}, {"!subPath", "Unknown builtin 'subPath'"},
      {"!dotPath", "Unknown builtin 'dotPath'"}, {"!package", "Unknown builtin 'package'"},
      {"!field", "Unknown builtin 'field'"},  {"!tag", "Unknown builtin 'tag'"},
  };
  for (const Case& c : cases) EXPECT_NE(scriptParseError(c.script).find(c.error), std::string::npos) << c.script;
  // The name has to follow the "!" directly; with a space between them the script does not parse.
  EXPECT_NE(scriptParseError("! context"), "");
  EXPECT_EQ(scriptParseError("!context"), "");
}

TEST(BuiltinTable, ReferencesShowAsTheirDefinitionsLabel) {
  // The label comes from the definition and may differ from the name in the script: "lookup-in" is
  // shown as "builtin:lookup".
  auto tree = grammar::parseScript(grammar::scriptParser(clientParseBuiltins()), "t", decodeUtf8("[!context !lookup-in <x>]"));
  ASSERT_TRUE(tree.ok());
  const std::string shown = showSyntaxTree(*tree.value);
  for (const char* label : {"SBuiltin builtin:context", "SBuiltin builtin:lookup", "SBuiltin builtin:tag:x"})
    EXPECT_NE(shown.find(label), std::string::npos) << label << " in " << shown;
}

TEST(BuiltinTable, EveryNameOnceAndTheSyntaxSharesTheTablesDefinitions) {
  std::set<std::string> names;
  // insert reports false in second for a name already in the set, so a duplicate fails with that
  // name in the message.
  for (const auto& [name, def] : builtinTable()) EXPECT_TRUE(names.insert(name).second) << name;
  EXPECT_TRUE(names.count("context") && names.count("lookup-in") && names.count("per-system"));
  // Indexing with brackets gives the same result as lookup-in, and an integer key is refused by
  // the text pattern.
  expectScriptDisplays({
      {"!lookup-in \"a\" { a = 1; }", "1"},
      {"{ a = 1; }[\"a\"]", "1"},
      {"{ a = 1; }[1]", "error InvalidAtomShape (Some StringPattern)"},
  });
  const auto& pb = *clientParseBuiltins();
  // Equal sizes show that the parser was given as many builtins as the table holds. The
  // definitions below are reached through syntax, and the package, field and tag ones are made for
  // each system or name.
  EXPECT_EQ(pb.pbBuiltins.size(), builtinTable().size());
  EXPECT_EQ(pb.pbLookup.label.str(), "builtin:lookup");
  EXPECT_EQ(pb.pbDotPath.label.str(), "builtin:dotPath");
  EXPECT_EQ(pb.pbSubPath.label.str(), "builtin:subPath");
  EXPECT_EQ(pb.pbPackage(vorl::DefaultSystem{}).label.str(), "builtin:package");
  EXPECT_EQ(pb.pbField("x").label.str(), "builtin:field:x");
  EXPECT_EQ(pb.pbTag("T").label.str(), "builtin:tag:T");
}

}  // namespace
}  // namespace zarn::script
