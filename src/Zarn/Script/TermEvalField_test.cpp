/*
 * Checks how a named field is read from a script value, both by calling the getter directly and
 * through the accessor and lookup functions that scripts apply. The direct tests build a term by
 * hand, read a field from it and compare either the display text or the error's depth, trace and
 * shape. Counted terms show what a read forces, and cell comparisons show when a term is handed
 * back as it is. The tests that apply function terms run inside a session, and the last one also
 * evaluates whole scripts.
 */
#include "src/Zarn/Script/TermEvalField.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

// One annotation whose span is a single column wide, so own("dict", 1) appears in a trace as "dict
// 1-2".
Annotations own(std::string label, int column) { return anns({{label, Sp{column, column + 1}}}); }
// Returns the error held by a term. On any other value it records a failure and returns a default
// error, so the calling test runs on and its later comparisons may fail too.
TermError errorIn(const Term& t) {
  const auto* e = t.unMu().attachNode.getIf<TermNode::Error>();
  if (!e) {
    ADD_FAILURE() << "not an error value: " << display(t);
    return TermError{};
  }
  // An error value carries no annotations of its own: those of the value that was read must turn
  // up in the error's trace instead.
  EXPECT_TRUE(t.unMu().attachVal.empty());
  return e->error;
}
// Fills the whole digest with one byte, so ids made from different bytes compare unequal.
PlanID planId(std::uint8_t b) {
  PlanID id{};
  id.digest.bytes.fill(b);
  return id;
}

TEST(Fields, DictionariesGiveTheStoredValueUnforced) {
  auto runs = std::make_shared<int>(0);
  Term lazy = countedV(runs, intV(1));
  Term d = dictV({{"a", lazy}, {"all", intV(2)}, {"linux-x86-64", intV(3)}}, own("dict", 1));
  // Compares cells rather than display text, because displaying the field would force it and spoil
  // the zero count checked next.
  EXPECT_EQ(fieldBuiltin("a", d).cell(), lazy.cell());
  EXPECT_EQ(*runs, 0);
  EXPECT_EQ(display(fieldBuiltin("all", d)), "2");
  EXPECT_EQ(display(fieldBuiltin("linux-x86-64", d)), "3");
  TermError missing = errorIn(fieldBuiltin("b", d));
  // A missing dictionary key gives depth 1, while values of kinds without fields give depth 0 in
  // the tests below.
  EXPECT_EQ(missing.depth, 1);
  EXPECT_EQ(traceText(missing.trace), "dict 1-2");
  EXPECT_EQ(shapeText(missing), "CustomError \"Cannot get field 'b'\"");
  // The field getter forces the value it reads from.
  auto dictRuns = std::make_shared<int>(0);
  EXPECT_EQ(display(fieldBuiltin("a", countedV(dictRuns, dictV({{"a", intV(5)}})))), "5");
  EXPECT_EQ(*dictRuns, 1);
}

TEST(Fields, PerSystemValuesAnswerTheSystemNames) {
  // The first value, 0, is the fallback and 86 belongs to one system. A system without an entry,
  // and "all", therefore read 0.
  Term per = plainTerm(TermNode::PerSystem{{intV(0), {{SystemName::Linux_X86_64, intV(86)}}}});
  EXPECT_EQ(display(fieldBuiltin("linux-x86-64", per)), "86");
  EXPECT_EQ(display(fieldBuiltin("linux-arm-64", per)), "0");
  EXPECT_EQ(display(fieldBuiltin("all", per)), "0");
  // Names must match exactly: "default" does not reach the fallback value, and a capital letter
  // makes a system name unknown.
  for (const char* name : {"default", "Linux-x86-64", "x"}) {
    TermError e = errorIn(fieldBuiltin(name, per));
    EXPECT_EQ(e.depth, 0);
    EXPECT_TRUE(e.trace.empty());
    EXPECT_EQ(shapeText(e), std::string("CustomError \"Unhandled field '") + name + "' source\"");
  }
}

TEST(Fields, PlansAnswerEveryNameWithAComponent) {
  auto plan = std::make_shared<const Plan>();
  Term pl = atomTerm(Atom{Atom::Pl{{planId(4), plan}}});
  for (const char* name : {"main", "anything"}) {
    Term c = fieldBuiltin(name, pl);
    const auto* comp = std::get_if<Atom::PlComponent>(&c.unMu().attachNode.getIf<TermNode::Atom>()->atom.v);
    ASSERT_TRUE(comp);
    // The requested name goes into the label unchecked, next to the plan's id, and the component
    // shares the same plan object.
    EXPECT_EQ(comp->component->label, (ComponentID{planId(4), name}));
    EXPECT_EQ(comp->component->value, plan);
    EXPECT_TRUE(c.unMu().attachVal.empty());
  }
}

TEST(Fields, EverythingElseHasNoFields) {
  auto plan = std::make_shared<const Plan>();
  const Term others[] = {
      atomTerm(Atom{Atom::PlComponent{{ComponentID{planId(1), "lib"}, plan}}}, own("v", 3)),
      atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{"/x"}}, {}}}, own("v", 3)),
      atomTerm(Atom{Atom::Out{mkOutShowing(PackageID<MetaSystemName>{vorl::DefaultSystem{}, planId(1), "x"})}}, own("v", 3)),
      textV("t", own("v", 3)), listV({}, own("v", 3)), taggedV("A", {}, own("v", 3)),
  };
  for (const Term& t : others) {
    TermError e = errorIn(fieldBuiltin("f", t));
    EXPECT_EQ(e.depth, 0);
    EXPECT_EQ(traceText(e.trace), "v 3-4");
    EXPECT_EQ(shapeText(e), "CustomError \"Cannot get field 'f'\"");
  }
  // Reading a field of an error value replaces the shape but keeps depth 6. The value's own
  // annotation goes in front of the existing trace, giving "v 3-4; made 8-9".
  Term err = errorTerm(TermError{6, Trace{TraceEntry{"made", at(8), at(9)}}, ErrorShape{ErrorShape::InvalidEnvironment{}}}, own("v", 3));
  TermError e = errorIn(fieldBuiltin("f", err));
  EXPECT_EQ(e.depth, 6);
  EXPECT_EQ(traceText(e.trace), "v 3-4; made 8-9");
  EXPECT_EQ(shapeText(e), "CustomError \"Cannot get field 'f'\"");
}

TEST(Fields, AccessorAndLookupBuiltins) {
  session([] {
    Env env = testEnv();
    BuiltinDef a = fieldBuiltinDef("a");
    EXPECT_EQ(a.label.str(), "builtin:field:a");
    Term accessor = a.value(env);
    // The accessor does not depend on the environment: two different ones yield the very same
    // cell.
    EXPECT_EQ(a.value(testEnv("/elsewhere")).cell(), accessor.cell());
    EXPECT_EQ(accessor.unMu().attachNode.getIf<TermNode::Function>()->fn.label.str(), "<!field a>");
    Term d = dictV({{"a", intV(1)}});
    EXPECT_EQ(display(applyTerm(accessor, d)), "1");

    EXPECT_EQ(lookupBuiltin().label.str(), "builtin:lookup");
    Term lookup = lookupBuiltin().value(env);
    EXPECT_EQ(lookup.unMu().attachNode.getIf<TermNode::Function>()->fn.label.str(), "<!lookup>");
    EXPECT_EQ(display(applyTerm(applyTerm(lookup, textV("a")), d)), "1");
    // A path with an absolute root reads as its text.
    Term pathKey = atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{""}}, {"a"}}});
    // The empty root and the component "a" join to the text "/a", which is then the key looked up.
    EXPECT_EQ(display(applyTerm(applyTerm(lookup, pathKey), dictV({{"/a", intV(2)}}))), "2");
    auto dictRuns = std::make_shared<int>(0);
    // The key is checked before the dictionary is forced, so a key that is no text fails with its
    // own place in the trace and the dictionary's count stays 0.
    Term bad = applyTerm(applyTerm(lookup, intV(1, own("key", 5))), countedV(dictRuns, d));
    TermError e = errorIn(bad);
    EXPECT_EQ(shapeText(e), "InvalidAtomShape (Some StringPattern)");
    EXPECT_EQ(traceText(e.trace), "key 5-6");
    EXPECT_EQ(*dictRuns, 0);
  });
}

// One accessor reads its field in dictionaries of any keys, one after another: wherever the
// field is among the entries, whatever entry the place it was found at before holds now, in a
// dictionary that has fewer entries than that place, and in one without it.
TEST(Fields, OneAccessorFindsItsFieldInDictionariesOfAnyKeys) {
  session([] {
    const Term accessor = fieldBuiltinDef("b").value(testEnv());
    // Builds 21 entries: twenty doubled letters from "cc" to "vv" and the given key. Both "b" and
    // "bb" sort before the rest, so "bb" puts a near match exactly where "b" would be.
    auto many = [](const std::string& key, int value) {
      std::map<std::string, Term> m;
      for (char c = 'c'; c < 'w'; ++c) m.emplace(std::string(2, c), intV(c));
      m.emplace(key, intV(value));
      return dictV(m);
    };
    struct ReadCase {
      Term dict;
      std::string want;
    };
    // The order of the cases matters, since one accessor reads them all. In key order "b" is
    // second in the first dictionary, "c" holds that place in the next, and the fourth has just
    // one entry.
    const std::vector<ReadCase> cases = {
        {dictV({{"a", intV(0)}, {"b", intV(1)}}), "1"},
        {dictV({{"a", intV(0)}, {"c", intV(2)}}), "error"},
        {dictV({{"a", intV(0)}, {"b", intV(3)}, {"c", intV(4)}}), "3"},
        {dictV({{"b", intV(5)}}), "5"},
        {many("b", 6), "6"},
        {many("bb", 7), "error"},
        {dictV({{"c", intV(8)}}), "error"},
        {many("b", 9), "9"},
        {dictV({{"a", intV(0)}, {"b", intV(10)}}), "10"},
        {dictV({}), "error"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Term got = applyTerm(accessor, cases[i].dict);
      if (cases[i].want == "error") EXPECT_EQ(shapeText(errorIn(got)), "CustomError \"Cannot get field 'b'\"") << i;
      else EXPECT_EQ(display(got), cases[i].want) << i;
    }
  });
  // A chain read at one place reads each step the same way, whatever its base and its length.
  std::string nested = "7", steps;
  // Each round adds one dictionary and one step: two rounds give "{ f = { f = 7; }; }" and ".f.f".
  // After all twenty steps the value is 7, so a further ".g" fails on an integer.
  for (int i = 0; i < 20; ++i) {
    nested = "{ f = " + nested + "; }";
    steps += ".f";
  }
  expectScriptDisplays({
      {"(!case (<S> { a = { b = 1; }; }) { S = fun d: d; }).a.b", "1"},
      {"(" + nested + ")" + steps, "7"},
      {"(fun d: d" + steps + ".g) (" + nested + ")", "error CustomError \"Cannot get field 'g'\""},
      {"(fun f: [(f { a = { b = 1; }; }) (f { x = 0; a = { y = 2; b = 3; }; }) (f { a = { b = 4; c = 5; }; })]) "
       "(fun d: d.a.b)",
       "[1 3 4]"},
      {"(fun f: !add (f { a = { b = 1; }; }) (f { a = { c = 2; b0 = 3; }; })) (fun d: d.a.b)",
       "error CustomError \"Cannot get field 'b'\""},
  });
}

}  // namespace
}  // namespace zarn::script
