/*
 * Runs scripts through the parser made for a sample record of builtins and compares what comes
 * back, as compact text, with the text expected. A script goes through runScript, which decodes
 * and parses it and turns the tree into text with renderTree or the failure into its full message;
 * expectTrees and expectErrors do this for tables of cases. One parser, made on first use, is
 * shared by most tests, so a run must leave nothing behind in it. Other tests go below that level:
 * they run single productions of a grammar object, look at weak handles to tree nodes, count live
 * message texts, or compare a muted parse with a full one.
 */
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/SyntaxParserSample.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script::grammar {
namespace {

// ---- fixture: the sample record with a few "!" names ----

Builtins standardBuiltins() {
  // The names cover a hyphen, a prime and a double registration. "dup" is given twice, and the
  // References test expects "!dup" to yield "second", so the later entry wins. The "env" entry is
  // labelled "!env" to keep it apart from the record's own environment builtin, labelled "env",
  // which "$" uses.
  return sampleBuiltins({{"add", sampleBuiltin("!add")},
                       {"lookup-in", sampleBuiltin("!lookup-in")},
                       {"env", sampleBuiltin("!env")},
                       {"add'", sampleBuiltin("!add'")},
                       {"dup", sampleBuiltin("first")},
                       {"dup", sampleBuiltin("second")}});
}

// ---- compact text of trees: applications in parentheses, each node optionally with its span ----

std::string renderTree(const SyntaxTree& t, bool spans);

// A plain variable is its name; a dictionary pattern lists its fields, each with "?" and the
// default first and "=" and the sub-pattern after, the order in which the script writes them. For
// example { a ? 1 = { b } } comes out as {a?1={b}}.
std::string renderPattern(const Pat& p, bool spans) {
  if (auto* v = std::get_if<Pat::PVar>(&p.v)) return v->name;
  std::string out = "{";
  bool first = true;
  // Any pattern that is not a variable must be a dictionary pattern here, since std::get throws on
  // another alternative.
  for (const auto& e : std::get<Pat::PDict>(p.v).entries) {
    if (!first) out += ", ";
    first = false;
    out += e.field;
    if (e.defaultValue) out += "?" + renderTree(*e.defaultValue, spans);
    auto* sub = std::get_if<Pat::PVar>(&e.pattern.v);
    // A field bound to a variable of its own name is written as the bare field. The shorthand { a
    // } and the spelled-out { a = a } therefore give the same text, and a test that must tell them
    // apart has to look at the pattern itself.
    if (!sub || sub->name != e.field) out += "=" + renderPattern(e.pattern, spans);
  }
  return out + "}";
}

// An application is put in parentheses, a pure expression appears as its bare tree, and a join is
// marked by a leading "%". Only the trees inside carry spans, because the do nodes print none of
// their own.
std::string renderDo(const Do& d, bool spans) {
  if (auto* ap = std::get_if<Do::DoAp>(&d.v)) return "(" + renderDo(*ap->first, spans) + " " + renderDo(*ap->second, spans) + ")";
  if (auto* p = std::get_if<Do::DoPure>(&d.v)) return renderTree(p->expr, spans);
  return "%" + renderDo(*std::get<Do::DoJoin>(d.v).inner, spans);
}

// Gives the text of one node without its own span, which renderTree appends; the two call each
// other down the tree. The recursion goes one level deeper for each nested node, so very deep
// trees should not be rendered.
std::string renderNode(const Syntax& n, bool spans) {
  // The branch is picked at compile time for each alternative of the node. The last else takes
  // whatever is not named before it and reads impl, statements and result, so a new kind of node
  // without those members stops the build here until it gets a branch.
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Syntax::SDict>) {
          std::string out = x.recursive ? "{rec" : "{";
          // Each entry starts with a blank and ends with ";", so the closing brace follows
          // directly: the script "{ a.b = 1; }" becomes "{ a.b = 1;}", and an empty recursive
          // dictionary becomes "{rec}".
          for (const auto& e : x.entries) {
            // A dotted name is kept in two parts, the first name and the path after it: a.b.c is
            // name "a" with path "b", "c". The loop puts the dots back.
            if (auto* va = std::get_if<Entry::VarAssoc>(&e.v)) {
              out += " " + va->name;
              for (const auto& p : va->path) out += "." + p;
              out += " = " + renderTree(va->value, spans) + ";";
            } else {
              const auto& im = std::get<Entry::ImportFrom>(e.v);
              out += " from " + renderTree(im.source, spans) + " import";
              for (const auto& name : im.names) out += " " + name;
              out += ";";
            }
          }
          return out + "}";
        } else if constexpr (std::is_same_v<X, Syntax::SList>) {
          std::string out = "[";
          // The blank goes before every element but the first, so an empty list is "[]" without a
          // special case.
          for (std::size_t i = 0; i < x.elements.size(); ++i) out += (i ? " " : "") + renderTree(x.elements[i], spans);
          return out + "]";
        } else if constexpr (std::is_same_v<X, Syntax::SFun>) {
          // A function has one parameter, so "fun x y: e" shows as two nested functions: (\x ->
          // (\y -> e)).
          return "(\\" + renderPattern(x.param, spans) + " -> " + renderTree(x.body, spans) + ")";
        } else if constexpr (std::is_same_v<X, Syntax::With>) {
          return "(with " + renderTree(x.scope, spans) + "; " + renderTree(x.body, spans) + ")";
        } else if constexpr (std::is_same_v<X, Syntax::SAp>) {
          return "(" + renderTree(x.fun, spans) + " " + renderTree(x.arg, spans) + ")";
        } else if constexpr (std::is_same_v<X, Syntax::SAtom>) {
          // The string's value is written as it is, with no escaping, so a line feed in it is a
          // real line feed in the text; expected trees for indented strings contain "\n" for that
          // reason. An atom that is not a string must be an integer, or std::get throws.
          if (auto* str = std::get_if<Atom::S>(&x.atom.v)) return "\"" + str->text + "\"";
          return std::to_string(std::get<Atom::I>(x.atom.v).value);
        } else if constexpr (std::is_same_v<X, Syntax::SVar>) {
          return x.name;
        } else if constexpr (std::is_same_v<X, Syntax::SBuiltin>) {
          // Builtins are told apart by label alone, which is why every builtin in the sample
          // record has a label of its own.
          return x.builtin->label.str();
        } else {
          std::string out = "(in " + renderTree(x.impl, spans) + " do";
          // A statement with a pattern binds a result and is shown as "calc pattern := ..."; one
          // without is shown as "run ...". The pattern is optional in the tree, and its absence is
          // the only mark of a run statement.
          for (const auto& st : *x.statements)
            out += st.first ? " calc " + renderPattern(*st.first, spans) + " := " + renderDo(st.second, spans) + ";"
                            : " run " + renderDo(st.second, spans) + ";";
          return out + " " + renderDo(x.result, spans) + ")";
        }
      },
      n.v);
}

// The source name is left out to keep the expected texts short; SourceNameInEveryPosition checks
// it separately.
std::string renderPos(const SourcePos& p) { return std::to_string(p.sourceLine) + ":" + std::to_string(p.sourceColumn); }

// With spans on, each node is followed by "@start-end", where the end is the column just past the
// last character: "  42  " gives 42@1:3-1:5. The flag is handed down, so either every tree in the
// text has its span or none has.
std::string renderTree(const SyntaxTree& t, bool spans) {
  std::string out = renderNode(t.unMu().attachNode, spans);
  if (spans) out += "@" + renderPos(t.unMu().attachVal.first) + "-" + renderPos(t.unMu().attachVal.second);
  return out;
}

// ---- running the whole-script parser ----

struct Outcome {
  // Tells which of the two meanings the text has.
  bool ok;
  std::string text;  // the tree, or the rendered parse error
};

// The decoded text is a temporary that is gone once the parse returns, yet the tree or the error
// is read afterwards. This works only as long as both own the names and messages they hold instead
// of pointing into the input.
Outcome runScript(const Production<SyntaxTree>& parser, const std::string& script, bool spans) {
  auto r = parseScript(parser, "", decodeUtf8(script));
  if (r.ok()) return {true, renderTree(*r.value, spans)};
  return {false, showParseError(r.error)};
}

// The static is made on the first call and reused by every later one, which spares each test the
// wiring of a new grammar. Since the tests share it, their results must not depend on the order in
// which they run.
const Production<SyntaxTree>& standardParser() {
  static const Production<SyntaxTree> parser = scriptParser(standardBuiltins());
  return parser;
}

// The tree must be written with spans or without them to match the flag that its table is passed
// with.
struct TreeCase {
  const char* script;
  const char* tree;
};

// The checks are EXPECT, so one failing case does not hide the rest of the table. When a script
// fails to parse, the first message shows the parse error in place of the tree.
void expectTrees(const std::vector<TreeCase>& cases, bool spans) {
  for (const auto& c : cases) {
    auto out = runScript(standardParser(), c.script, spans);
    EXPECT_TRUE(out.ok) << c.script << "\n" << out.text;
    EXPECT_EQ(out.text, c.tree) << c.script;
  }
}

// ---- trees and spans of whole scripts ----

TEST(ScriptTrees, ChainsAndSpans) {
  // A pipe hands its left side to the function on the right as the first argument, before that
  // function's own arguments: "x | f y" is ((f x) y), while "f x | g" is (g (f x)). The span of an
  // application covers both parts in whichever order they stand, so f at 1:5 applied to x at 1:1
  // spans 1:1-1:6. Parentheses add no node; they only widen the span of what they hold, so "((x))"
  // is x at 1:1-1:6.
  expectTrees({
                  {"  42  ", "42@1:3-1:5"},
                  {"f x y", "((f@1:1-1:2 x@1:3-1:4)@1:1-1:4 y@1:5-1:6)@1:1-1:6"},
                  {"x | f y", "((f@1:5-1:6 x@1:1-1:2)@1:1-1:6 y@1:7-1:8)@1:1-1:8"},
                  {"f x | g", "(g@1:7-1:8 (f@1:1-1:2 x@1:3-1:4)@1:1-1:4)@1:1-1:8"},
                  {"f\n x\n y", "((f@1:1-1:2 x@2:2-2:3)@1:1-2:3 y@3:2-3:3)@1:1-3:3"},
                  {"# lead\n  x  # last line without a line feed", "x@2:3-2:4"},
                  {"return f x", "(f@1:8-1:9 x@1:10-1:11)@1:8-1:11"},
                  {"(x)", "x@1:1-1:4"},
                  {"( x )", "x@1:1-1:6"},
                  {"((x))", "x@1:1-1:6"},
                  {"(f x )", "(f@1:2-1:3 x@1:4-1:5)@1:1-1:7"},
                  {"with d; f x", "(with d@1:6-1:7; (f@1:9-1:10 x@1:11-1:12)@1:9-1:12)@1:1-1:12"},
                  {"(with d; f x )", "(with d@1:7-1:8; (f@1:10-1:11 x@1:12-1:13)@1:10-1:13)@1:1-1:15"},
                  {"fun x y: e", "(\\x -> (\\y -> e@1:10-1:11)@1:7-1:11)@1:1-1:11"},
                  // Atoms of every kind, each spanned over its own text.
                  {"f \"ab\" x", "((f@1:1-1:2 \"ab\"@1:3-1:7)@1:1-1:7 x@1:8-1:9)@1:1-1:9"},
                  {"''\n  t\n'' 7", "(\"t\n\"@1:1-3:3 7@3:4-3:5)@1:1-3:5"},
                  {"record !add", "(record@1:1-1:7 !add@1:8-1:12)@1:1-1:12"},
                  {"x/y.z", "((sub@1:2-1:3 x@1:1-1:2)@1:1-1:3 \"y.z\"@1:3-1:6)@1:1-1:6"},
              },
              true);
}

TEST(ScriptTrees, SelectorsAndSuffixes) {
  // A suffix turns into a builtin applied to what stands before it. In "x.y" the builtin spans
  // only ".y" (1:2-1:4) and the application spans it all (1:1-1:4). The argument order differs:
  // "/" takes the base first and the component second, while "[k]" takes the key first and the
  // base last.
  expectTrees({
                  {".", "dot@1:1-1:2"},
                  {"x.y", "(field:y@1:2-1:4 x@1:1-1:2)@1:1-1:4"},
                  {"a.b[c]/d",
                   "((sub@1:7-1:8 ((lookup@1:4-1:5 c@1:5-1:7)@1:4-1:7 (field:b@1:2-1:4 a@1:1-1:2)@1:1-1:4)@1:1-1:7)@1:1-1:8 "
                   "\"d\"@1:8-1:9)@1:1-1:9"},
                  {"a[ k ]", "((lookup@1:2-1:3 k@1:3-1:7)@1:2-1:7 a@1:1-1:2)@1:1-1:7"},
                  {"./src/main",
                   "((sub@1:6-1:7 ((sub@1:2-1:3 dot@1:1-1:2)@1:1-1:3 \"src\"@1:3-1:6)@1:1-1:6)@1:1-1:7 \"main\"@1:7-1:11)@1:1-1:11"},
                  {"pkg@default", "(pkg:default@1:5-1:12 pkg@1:1-1:4)@1:1-1:12"},
                  {"$HOME", "(env@1:1-1:2 \"HOME\"@1:2-1:6)@1:1-1:6"},
                  {"!add", "!add@1:1-1:5"},
                  {"<Ok>", "tag:Ok@1:1-1:5"},
              },
              true);
  // After "/" the component takes ".", "[" and "@" as plain characters, so "x/y.z" has the one
  // component "y.z" and "./src@default" selects no system; "(pkg@default)/bin" needs its
  // parentheses. In "x[./a ]" the blank ends the component, which would otherwise take the "]" as
  // well. The word "all" selects the system whose label text is "any", and "any" itself is refused
  // in SuffixesAndSelectors.
  expectTrees({
                  {"x.y.z", "(field:z (field:y x))"},
                  {"a[k].b", "(field:b ((lookup k) a))"},
                  {"a.return", "(field:return a)"},
                  {"a.my-field'", "(field:my-field' a)"},
                  {"a/b/c", "((sub ((sub a) \"b\")) \"c\")"},
                  {"x/y.z", "((sub x) \"y.z\")"},
                  {"x/y[0]", "((sub x) \"y[0]\")"},
                  {"./../x", "((sub ((sub dot) \"..\")) \"x\")"},
                  {"./src@default", "((sub dot) \"src@default\")"},
                  {"x[./a ]", "((lookup ((sub dot) \"a\")) x)"},
                  {"a/b c", "(((sub a) \"b\") c)"},
                  {"(a/b)", "((sub a) \"b\")"},
                  {"x [0]", "(x [0])"},
                  {"(.).field", "(field:field dot)"},
                  {"pkg@linux-arm-64", "(pkg:linux-arm-64 pkg)"},
                  {"pkg@linux-x86-64", "(pkg:linux-x86-64 pkg)"},
                  {"pkg@all", "(pkg:any pkg)"},
                  {"x.y@all", "(pkg:any (field:y x))"},
                  {".@all", "(pkg:any dot)"},
                  {"(pkg@default)/bin", "((sub (pkg:default pkg)) \"bin\")"},
                  {"f pkg@default x", "((f (pkg:default pkg)) x)"},
                  {"x | pkg@all", "((pkg:any pkg) x)"},
              },
              false);
}

TEST(ScriptTrees, References) {
  // Tags, "!" names and "$" words are looked up apart from each other: "<add>" is a tag although
  // "add" is registered as a builtin. A "$" word may begin with a digit or an underscore and stops
  // at ".", so "$HOME.x" selects a field of the variable's value. It also stops at the next "$",
  // so "[$a$b]" has two elements with no blank between them.
  expectTrees({
                  {"!lookup-in", "!lookup-in"},
                  {"!add'", "!add'"},
                  {"!dup", "second"},
                  {"!env.x", "(field:x !env)"},
                  {"!add 1 2", "((!add 1) 2)"},
                  {"<my-tag'> x", "(tag:my-tag' x)"},
                  {"<add> !add", "(tag:add !add)"},
                  {"$1", "(env \"1\")"},
                  {"$_x", "(env \"_x\")"},
                  {"$2x_y", "(env \"2x_y\")"},
                  {"$HOME.x", "(field:x (env \"HOME\"))"},
                  {"[$a$b]", "[(env \"a\") (env \"b\")]"},
                  {"$Größe", "(env \"Größe\")"},
              },
              false);
}

TEST(ScriptTrees, KeywordFormsAndAtoms) {
  // A keyword counts only where its form may start and only as a whole word. "returned" and
  // "within" are plain names, "return.x" selects from a variable, and in "f fun x" the word "fun"
  // is an ordinary argument, so a function passed as an argument needs parentheses. In "return
  // return x" the first word is dropped and the second is a variable applied to x.
  expectTrees({
                  {"return.x", "(field:x return)"},
                  {"returned", "returned"},
                  {"return return x", "(return x)"},
                  {"return #c\n x", "x"},
                  {"within define funny input", "(((within define) funny) input)"},
                  {"f fun x", "((f fun) x)"},
                  {"f (fun x: x)", "(f (\\x -> x))"},
                  {"with a; fun x: with b; x", "(with a; (\\x -> (with b; x)))"},
                  {"def a = 1; a", "(with { a = 1;}; a)"},
                  {"fun x : e", "(\\x -> e)"},
                  {"fun x:e", "(\\x -> e)"},
                  {"fun x y : e", "(\\x -> (\\y -> e))"},
                  {"in src do x", "(in src do x)"},
                  {"{}", "{}"},
                  {"rec{}", "{rec}"},
                  {"rec #c\n {}", "{rec}"},
                  {"{ a.b = 1; c = \"s\"; }", "{ a.b = 1; c = \"s\";}"},
                  {"record rec_x rate re", "(((record rec_x) rate) re)"},
                  {"[1 \"s\" x (f y)]", "[1 \"s\" x (f y)]"},
                  {"''\n  text\n''", "\"text\n\""},
              },
              false);
}

TEST(ScriptTrees, PatternsAndFunctionTails) {
  // In a field entry the default is a whole expression that ends before "=": "{ a ? x = y }" has
  // the default x and binds the variable y. A binding with parameters makes the same nested
  // functions as "fun" does, so "{ f x y z = e; }" holds three. A repeated field, as in "{ a, a
  // }", is kept twice by the parser and is no parse error.
  expectTrees({
                  {"fun do: do", "(\\do -> do)"},
                  {"fun x1-y': x", "(\\x1-y' -> x)"},
                  {"fun {}: x", "(\\{} -> x)"},
                  {"fun { }: x", "(\\{} -> x)"},
                  {"fun {\n# c\n}: x", "(\\{} -> x)"},
                  {"fun { a }: x", "(\\{a} -> x)"},
                  {"fun {a,b}: x", "(\\{a, b} -> x)"},
                  {"fun { a , b }: x", "(\\{a, b} -> x)"},
                  {"fun { a ? 1 }: x", "(\\{a?1} -> x)"},
                  {"fun { a?1 }: x", "(\\{a?1} -> x)"},
                  {"fun { a = b }: x", "(\\{a=b} -> x)"},
                  {"fun { a = {} }: x", "(\\{a={}} -> x)"},
                  {"fun { a ? 1 = { b } }: x", "(\\{a?1={b}} -> x)"},
                  {"fun { a ? x = y }: x", "(\\{a?x=y} -> x)"},
                  {"fun { a ? f x, b }: x", "(\\{a?(f x), b} -> x)"},
                  {"fun { a, a }: x", "(\\{a, a} -> x)"},
                  {"fun { a = { b = { c } } }: x", "(\\{a={b={c}}} -> x)"},
                  {"fun { a ? fun y: y }: x", "(\\{a?(\\y -> y)} -> x)"},
                  {"{ f = e; }", "{ f = e;}"},
                  {"{ f=e; }", "{ f = e;}"},
                  {"{ f {a, b} = e; }", "{ f = (\\{a, b} -> e);}"},
                  {"{ f x y z = e; }", "{ f = (\\x -> (\\y -> (\\z -> e)));}"},
                  {"{ f x\n# c\n= e; }", "{ f = (\\x -> e);}"},
                  {"{ f x = fun y: e; }", "{ f = (\\x -> (\\y -> e));}"},
              },
              false);
  // In "{ f x = a b ; }" the body a b ends at 1:12, but the blank after it has been read too, so
  // the function ends at 1:13. Without that blank both end at 1:12. With two parameters the outer
  // function starts at the first (1:5) and the inner one at the second (1:7), and both end
  // together.
  expectTrees({
                  // The SFun spans run from each parameter to where the body ended, which may lie
                  // after the body's own span.
                  {"{ f x y = e; }", "{ f = (\\x -> (\\y -> e@1:11-1:12)@1:7-1:12)@1:5-1:12;}@1:1-1:15"},
                  {"{ f x = a b ; }", "{ f = (\\x -> (a@1:9-1:10 b@1:11-1:12)@1:9-1:12)@1:5-1:13;}@1:1-1:16"},
                  {"{ f x = a b; }", "{ f = (\\x -> (a@1:9-1:10 b@1:11-1:12)@1:9-1:12)@1:5-1:12;}@1:1-1:15"},
                  {"{ f = fun y: e; }", "{ f = (\\y -> e@1:14-1:15)@1:7-1:15;}@1:1-1:18"},
                  {"fun {a ? 1}: a", "(\\{a?1@1:10-1:11} -> a@1:14-1:15)@1:1-1:15"},
              },
              true);
}

TEST(ScriptTrees, SourceNameInEveryPosition) {
  // The rendered spans show no source name, so the positions are read from the nodes directly:
  // both ends of the application, of its function and of its argument.
  auto r = parseScript(standardParser(), "dir/a.zarn", U"f x");
  ASSERT_TRUE(r.ok());
  const auto& ap = std::get<Syntax::SAp>(r.value->unMu().attachNode.v);
  for (const SyntaxTree* t : std::vector<const SyntaxTree*>{&*r.value, &ap.fun, &ap.arg}) {
    EXPECT_EQ(t->unMu().attachVal.first.sourceName, "dir/a.zarn");
    EXPECT_EQ(t->unMu().attachVal.second.sourceName, "dir/a.zarn");
  }
  // A failed parse must name its source too, since the error's position is all that tells the user
  // which script it was.
  auto err = parseScript(standardParser(), "dir/a.zarn", U"f )");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error.pos.sourceName, "dir/a.zarn");
}

// While scripts are kept to the end of the process, a parsed tree and its nodes outlive every
// handle of the caller's, as long as the texts kept fit the room given; a text past the room, and
// every tree before and after, goes with its last handle.
TEST(ScriptTrees, KeptToTheEndOfTheProcessOnlyWhileAskedAndWithinTheRoom) {
  // The result is a local of the lambda and dies on return, so the caller gets only weak handles.
  // A cell that is still alive afterwards is being held by the list of kept trees and by nothing
  // else here. The text must parse to an application, because its two parts are taken out.
  auto parsedCells = [](std::u32string text) {
    auto r = parseScript(standardParser(), "kept.zarn", text);
    EXPECT_TRUE(r.ok());
    const auto& ap = std::get<Syntax::SAp>(r.value->unMu().attachNode.v);
    return std::vector<std::weak_ptr<const SyntaxTree::Cell>>{r.value->cell(), ap.fun.cell(), ap.arg.cell()};
  };
  // Counts the cells still held: 3 when a tree has been kept whole, 0 when it went with its last
  // handle.
  auto alive = [](const std::vector<std::weak_ptr<const SyntaxTree::Cell>>& cells) {
    std::size_t n = 0;
    for (const auto& c : cells) n += c.expired() ? 0 : 1;
    return n;
  };
  EXPECT_EQ(alive(parsedCells(U"f x")), 0u);
  // The room of 10 characters is used up step by step. "g y" takes 3 and leaves 7; the failed "g
  // )" and the text that is too long take nothing, so "h zzzzz" with its 7 characters still fits
  // exactly; "i w" then finds no room. If a failure or an oversized text were charged, the exact
  // fit would be lost.
  keepParsedScriptsToExit(10);
  auto kept = parsedCells(U"g y");
  auto failed = parseScript(standardParser(), "kept.zarn", U"g )");
  auto pastTheRoom = parsedCells(U"long_name_of_a_function an_argument");
  auto fillsTheRoom = parsedCells(U"h zzzzz");  // 7 characters of the 7 left
  auto noRoomLeft = parsedCells(U"i w");
  // The setting holds for the whole process, so it is turned off before the checks, which also
  // keeps it from reaching later tests. Trees kept up to this point stay kept, as the count of 3
  // below shows.
  keepParsedScriptsToExit(0);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(alive(kept), 3u);
  EXPECT_EQ(alive(pastTheRoom), 0u);
  EXPECT_EQ(alive(fillsTheRoom), 3u);
  EXPECT_EQ(alive(noRoomLeft), 0u);
  EXPECT_EQ(alive(parsedCells(U"j v")), 0u);
}

// ---- parse errors of whole scripts ----

struct ErrorCase {
  const char* script;
  const char* error;
};

// The whole message is compared, with the position and the expected items in their order, so a
// change to a label or to the order of alternatives in the grammar shows up here. The parser is
// passed in because some cases need another record of builtins.
void expectErrors(const Production<SyntaxTree>& parser, const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto out = runScript(parser, c.script, false);
    EXPECT_FALSE(out.ok) << c.script << "\n" << out.text;
    EXPECT_EQ(out.text, c.error) << c.script;
  }
}

// What an error lists where an expression may begin and nothing of it has been read. "#" is in the
// list because a comment may stand before the expression.
constexpr const char* kExpressionStart =
    "expecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression";

TEST(ScriptErrors, WholeScript) {
  const std::string atEnd1 = std::string("(line 1, column 1):\nunexpected end of input\n") + kExpressionStart;
  const std::string atEnd3 = std::string("(line 3, column 1):\nunexpected end of input\n") + kExpressionStart;
  expectErrors(standardParser(),
               {
                   {"", atEnd1.c_str()},
                   {"  \n# only a comment\n", atEnd3.c_str()},
                   {")", "(line 1, column 1):\nunexpected \")\"\nexpecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression"},
                   {"a; b", "(line 1, column 2):\nunexpected ';'\nexpecting letter or digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or end of input"},
                   {"f x )", "(line 1, column 5):\nunexpected ')'\nexpecting \"#\", tight expression or end of input"},
                   {"f (g x", "(line 1, column 7):\nunexpected end of input\nexpecting letter or digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or \")\""},
                   {"$MY-VAR", "(line 1, column 4):\nunexpected '-'\n"
                               "expecting letter or digit, \"_\", \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or end of input"},
                   {"1(x)", "(line 1, column 2):\nunexpected '('\n"
                            "expecting digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or end of input"},
                   {"return ;", "(line 1, column 8):\nunexpected \";\"\nexpecting \"#\" or tight expression"},
               });
}

// Every registered name finds its own builtin, among many that begin with its letter, that are
// as long as it, or both; a name that is not registered fails however many neighbours it has.
TEST(ScriptTrees, EveryRegisteredNameFindsItsOwnBuiltin) {
  // The loops make 4 first characters times 39 second ones times 4 tails, 624 names, and "a" makes
  // 625. They are 2, 3, 12 or 302 characters long, so each name has many others that share its
  // first letter, its length or both.
  std::vector<std::pair<std::string, BuiltinDef>> named;
  std::vector<std::string> names;
  for (char first : {'a', 'b', 'z', '_'})
    for (char second : std::string("abcdefghijklmnopqrstuvwxyz0123456789-_'"))
      for (const std::string& tail : {std::string(), std::string("x"), std::string("-long-name"), std::string(300, 'q')})
        names.push_back(std::string(1, first) + second + tail);
  names.push_back("a");
  for (const std::string& n : names) named.push_back({n, sampleBuiltin("!" + n)});
  auto parser = scriptParser(sampleBuiltins(named));
  // Only the first 20 characters of a name go into a failure message, as some names are 302 long.
  for (const std::string& n : names) {
    auto out = runScript(parser, "!" + n, false);
    EXPECT_EQ(out.text, "!" + n) << n.substr(0, 20);
  }
  // Each of these is close to registered names: "b" begins many of them, "ab-" begins
  // "ab-long-name", "zzy" stands beside "zzx", and the last is one character longer than "aq"
  // followed by 300 times "q". A lookup that accepted a prefix or compared only part of a name
  // would find one of those.
  for (const std::string& n : {std::string("b"), std::string("ab-"), std::string("zzy"), std::string("a") + std::string(302, 'q')}) {
    auto out = runScript(parser, "!" + n, false);
    EXPECT_FALSE(out.ok) << n.substr(0, 20);
    EXPECT_NE(out.text.find("Unknown builtin '" + n + "'"), std::string::npos) << n.substr(0, 20);
  }
}

TEST(ScriptErrors, References) {
  // An unknown name is reported just past its end, since it is looked up after it has been read in
  // full: "!nosuch" fails at column 8. The position is also where another name character could
  // have come, hence "expecting letter or digit". The longest name is taken with no way back to a
  // shorter one, so "!add-x" fails although "add" is registered, and case matters, as "!Add"
  // shows.
  expectErrors(standardParser(),
               {
                   {"!nosuch", "(line 1, column 8):\nunexpected end of input\nexpecting letter or digit\nUnknown builtin 'nosuch'"},
                   {"!Add x", "(line 1, column 5):\nunexpected \" \"\nexpecting letter or digit\nUnknown builtin 'Add'"},
                   {"!add2", "(line 1, column 6):\nunexpected end of input\nexpecting letter or digit\nUnknown builtin 'add2'"},
                   {"!ad", "(line 1, column 4):\nunexpected end of input\nexpecting letter or digit\nUnknown builtin 'ad'"},
                   {"!du", "(line 1, column 4):\nunexpected end of input\nexpecting letter or digit\nUnknown builtin 'du'"},
                   {"! add", "(line 1, column 2):\nunexpected \" \"\nexpecting identifier"},
                   {"!", "(line 1, column 2):\nunexpected end of input\nexpecting identifier"},
                   {"$", "(line 1, column 2):\nunexpected end of input\nexpecting letter or digit or \"_\""},
                   {"$ x", "(line 1, column 2):\nunexpected \" \"\nexpecting letter or digit or \"_\""},
                   {"$-", "(line 1, column 2):\nunexpected \"-\"\nexpecting letter or digit or \"_\""},
                   {"<1>", "(line 1, column 2):\nunexpected \"1\"\nexpecting identifier"},
                   {"<>", "(line 1, column 2):\nunexpected \">\"\nexpecting identifier"},
                   {"< a>", "(line 1, column 2):\nunexpected \" \"\nexpecting identifier"},
                   {"<a >", "(line 1, column 3):\nunexpected \" \"\nexpecting letter or digit or \">\""},
                   // A registered name, and one that goes on past a registered name.
                   {"!add)", "(line 1, column 5):\nunexpected ')'\nexpecting letter or digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or end of input"},
                   {"!add-x", "(line 1, column 7):\nunexpected end of input\nexpecting letter or digit\nUnknown builtin 'add-x'"},
                   // What a variable and a number leave expected after them.
                   {"x)", "(line 1, column 2):\nunexpected ')'\nexpecting letter or digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or end of input"},
                   {"42)", "(line 1, column 3):\nunexpected ')'\nexpecting digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or end of input"},
               });
  // With no builtins registered every reference fails; tag references are unaffected.
  auto empty = scriptParser(sampleBuiltins({}));
  expectErrors(empty, {{"!env", "(line 1, column 5):\nunexpected end of input\nexpecting letter or digit\nUnknown builtin 'env'"}});
  // A tag's builtin is made from its name by the record's pbTag function, so tags do not depend on
  // the list of "!" names.
  EXPECT_EQ(runScript(empty, "<env>", false).text, "tag:env");
}

TEST(ScriptErrors, SuffixesAndSelectors) {
  // After "@" only these four words are accepted, and the error points at the start of the word
  // even when several of its letters match.
  const char* names = "expecting \"default\", \"linux-x86-64\", \"linux-arm-64\" or \"all\"";
  auto at = [&](const char* where, const char* unexpected) {
    return std::string("(line 1, column ") + where + "):\nunexpected " + unexpected + "\n" + names;
  };
  // These stay alive as locals for the c_str pointers in the table. All four failures are at
  // column 5, right after "pkg@"; they differ only in what was found there.
  const std::string any = at("5", "\"a\""), upper = at("5", "\"D\""), end = at("5", "end of input"),
                    blank = at("5", "\" \"");
  // A number has no fraction: the "." in "1.5" starts a field selector, which wants an identifier.
  // A component takes "]" as one of its characters, so "x[./a]" runs to the end of the input and
  // still waits for "]". A system suffix closes the path, so neither a second "@" nor a "." may
  // follow it.
  expectErrors(standardParser(),
               {
                   {"pkg@any", any.c_str()},
                   {"pkg@Default", upper.c_str()},
                   {"pkg@", end.c_str()},
                   {"pkg@ default", blank.c_str()},
                   {"x. y", "(line 1, column 3):\nunexpected \" \"\nexpecting identifier"},
                   {"1.5", "(line 1, column 3):\nunexpected \"5\"\nexpecting identifier"},
                   {"a./b", "(line 1, column 3):\nunexpected \"/\"\nexpecting identifier"},
                   {"a.", "(line 1, column 3):\nunexpected end of input\nexpecting identifier"},
                   {"x/", "(line 1, column 3):\nunexpected end of input"},
                   {"x/ y", "(line 1, column 3):\nunexpected \" \""},
                   {"a//b", "(line 1, column 3):\nunexpected \"/\""},
                   {"./)", "(line 1, column 3):\nunexpected \")\""},
                   {"a[]", "(line 1, column 3):\nunexpected \"]\"\n"
                           "expecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression"},
                   {"x[./a]", "(line 1, column 7):\nunexpected end of input\nexpecting \"/\", \"@\", \"#\", \"|\" or \"]\""},
                   {"pkg@default@all", "(line 1, column 12):\nunexpected '@'\nexpecting \"#\", \"|\" or end of input"},
               });
}

TEST(ScriptErrors, AtomsPatternsAndTails) {
  // The word "and" joins bindings only after a ";". In "def* a = 1; and b.c = 2 and c = 3; c" the
  // second "and" is read as an argument of 2, as is the c after it, and the parse fails at the "="
  // in column 31. In a pattern the default has to come before "=", a field has at most one, and a
  // comma must be followed by another field.
  expectErrors(standardParser(),
               {
                   {"rec x", "(line 1, column 5):\nunexpected \"x\"\nexpecting \"#\" or \"{\""},
                   {"rec", "(line 1, column 4):\nunexpected end of input\nexpecting \"#\" or \"{\""},
                   {"()", "(line 1, column 2):\nunexpected \")\"\n"
                          "expecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression"},
                   {"(x", "(line 1, column 3):\nunexpected end of input\nexpecting letter or digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or \")\""},
                   {"{a = 1;", "(line 1, column 8):\nunexpected end of input\nexpecting \"from\", identifier or \"}\""},
                   {"fun { a = b ? 1 }: x", "(line 1, column 13):\nunexpected \"?\"\nexpecting \"#\", \",\" or \"}\""},
                   {"fun { a ? 1 ? 2 }: x", "(line 1, column 13):\nunexpected \"?\"\nexpecting \"#\", tight expression, \"=\", \",\" or \"}\""},
                   {"fun { a b }: x", "(line 1, column 9):\nunexpected \"b\"\nexpecting \"#\", \",\" or \"}\""},
                   {"fun { a, }: x", "(line 1, column 10):\nunexpected \"}\"\nexpecting \"#\" or identifier"},
                   {"fun { , a }: x", "(line 1, column 7):\nunexpected \",\"\nexpecting \"#\", identifier or \"}\""},
                   {"fun {\"a\"}: x", "(line 1, column 6):\nunexpected \"\\\"\"\nexpecting \"#\", identifier or \"}\""},
                   {"fun x y", "(line 1, column 8):\nunexpected end of input\nexpecting letter or digit, \"#\" or \":\""},
                   {"fun x y;", "(line 1, column 8):\nunexpected \";\"\nexpecting letter or digit, \"#\" or \":\""},
                   {"{ f x{a} = e; }", "(line 1, column 6):\nunexpected \"{\"\nexpecting letter or digit, \"#\" or \"=\""},
                   {"{ f ; }", "(line 1, column 5):\nunexpected \";\"\nexpecting \"#\", \"{\" or identifier"},
                   {"{ f; }", "(line 1, column 4):\nunexpected \";\"\nexpecting letter or digit, \".\", \"#\" or \"=\""},
                   {"{ f = ; }", "(line 1, column 7):\nunexpected \";\"\n"
                                 "expecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression"},
                   {"{ a. = 1; }", "(line 1, column 5):\nunexpected \" \"\nexpecting identifier"},
                   {"{ a.b.c = 1; d.e = ; }", "(line 1, column 20):\nunexpected \";\"\nexpecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression"},
                   {"def* a = 1; and b = x[; b", "(line 1, column 23):\nunexpected \";\"\nexpecting \"#\", \"with\", \"def\", \"def*\", \"return\", \"fun\", \"in\" or tight expression"},
                   {"def* a = 1; and b.c = 2 and c = 3; c", "(line 1, column 31):\nunexpected \"=\"\nexpecting \"#\", tight expression or \";\""},
                   {"def* a = 1 and", "(line 1, column 15):\nunexpected end of input\nexpecting letter or digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or \";\""},
                   {"{ a = x.y/; }", "(line 1, column 11):\nunexpected \";\""},
                   {"{ a = !b; }", "(line 1, column 9):\nunexpected \";\"\nexpecting letter or digit\nUnknown builtin 'b'"},
                   {"{ a = x.y[z.]; }", "(line 1, column 13):\nunexpected \"]\"\nexpecting identifier"},
               });
}

// ---- nesting limits: deep input is a parse error, never a stack overflow ----

std::string repeat(const std::string& unit, int n) {
  std::string out;
  // The count must not be negative, because the cast would turn it into a huge size to reserve.
  out.reserve(unit.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ScriptErrors, DeepNestingFailsWithTheNestingMessageAlone) {
  // Just past the limit, so every script below has to be stopped by the depth count and not by its
  // own syntax.
  const int deep = kMaxNestingDepth + 10;
  // Each script nests through a different part of the grammar: parentheses, lists, dictionaries,
  // lookup keys, function bodies, values of definitions, parameters, patterns, and the parentheses
  // and joins of do expressions. The parameter lists look flat but count as well, because each
  // parameter nests one more function. A new recursive production needs a script of its own here.
  const std::vector<std::string> scripts = {
      repeat("(", deep) + "x" + repeat(")", deep),
      repeat("[", deep) + repeat("]", deep),
      repeat("{ a = ", deep) + "x" + repeat("; }", deep),
      repeat("x[", deep) + "k" + repeat("]", deep),
      repeat("fun x: ", deep) + "x",
      repeat("def a = ", deep) + "x" + repeat("; a", deep),
      "fun " + repeat("x ", deep) + ": x",
      "{ f " + repeat("x ", deep) + "= x; }",
      "fun " + repeat("{ a = ", deep) + "b" + repeat(" }", deep) + ": x",
      "in x do " + repeat("(", deep) + "y" + repeat(")", deep),
      "in x do " + repeat("%", deep) + "y",
  };
  for (const auto& script : scripts) {
    auto out = runScript(standardParser(), script, false);
    EXPECT_FALSE(out.ok) << script.substr(0, 40);
    // The position, then the message and nothing else.
    const std::size_t line = out.text.find('\n');
    // The position line is cut off and the rest must equal the message, with no "unexpected" or
    // "expecting" lines left over from the levels unwound. If there is no line feed the whole text
    // is compared, so the failure shows all of it.
    EXPECT_EQ(out.text.substr(line == std::string::npos ? 0 : line + 1), kNestingMessage) << script.substr(0, 40);
  }
  // Nesting far deeper than a few levels parses.
  auto out = runScript(standardParser(), repeat("(", 5000) + "x" + repeat(")", 5000), false);
  // Parentheses leave no nodes behind, so 5,000 pairs render as the one variable.
  EXPECT_EQ(out.text, "x");
}

TEST(ScriptTrees, FlatScriptsOfAnyLengthParse) {
  // Repetition side by side must not count as nesting, though the tree may still grow deep: "f a a
  // a" nests one application per argument. That is why these cases check only that the script
  // parses; rendering recurses once per level.
  const int n = 100000;
  struct Case {
    const char* what;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"definitions", repeat("def a = 1;\n", n) + "a"},
      {"def* groups", repeat("def* a = 1; and b = a;\n", n) + "b"},
      {"with scopes", repeat("with a;\n", n) + "x"},
      {"application", "f" + repeat(" a", n)},
      {"a call with 1,000 arguments", "f" + repeat(" a", 1000)},
      {"pipes", "x" + repeat(" | f", n)},
      {"list elements", "[" + repeat(" 1", n) + " ]"},
      {"field selectors", "x" + repeat(".a", n)},
      {"sub-paths", "x" + repeat("/a", n)},
      {"do chain", "in m do" + repeat(" a", n)},
      {"dictionary entries", "{" + repeat(" a = 1;", n) + " }"},
  };
  for (const auto& c : cases) {
    // The result goes out of scope at the end of each turn, so the release of a tree with 100,000
    // levels is exercised along with its making.
    auto r = parseScript(standardParser(), "flat.zarn", decodeUtf8(c.script));
    ASSERT_TRUE(r.ok()) << c.what << "\n" << showParseError(r.error).substr(0, 300);
  }
  // What the first of them builds, a little shorter, to the last node.
  auto out = runScript(standardParser(), repeat("def a = 1; ", 3) + "a", false);
  // Each definition becomes a scope whose body is the rest of the script, so three definitions
  // give three nested scopes around the last a.
  EXPECT_EQ(out.text, "(with { a = 1;}; (with { a = 1;}; (with { a = 1;}; a)))");
}

// Long lists are collected in parts: every element is kept once, in its order, on both sides
// of each part's end, and a dictionary of many entries keeps them all.
TEST(ScriptTrees, LongListsKeepEveryElementInOrder) {
  // The sizes lie on both sides of multiples of 4096: one less, exact, one more, one past two
  // parts, and five past three parts.
  for (int n : {4095, 4096, 4097, 8193, 3 * 4096 + 5}) {
    std::string script = "[", want = "[";
    for (int i = 0; i < n; ++i) {
      if (i) script += ' ', want += ' ';
      // Each element is its own index, so an element that is lost, doubled or out of place changes
      // the text.
      script += std::to_string(i);
      want += std::to_string(i);
    }
    auto out = runScript(standardParser(), script + " ]", false);
    EXPECT_EQ(out.text, want + "]") << n;
  }
  // Here the failure comes after 5,000 good elements, when more than 4096 have already been
  // collected, and the error must still come through.
  auto bad = parseScript(standardParser(), "long.zarn", decodeUtf8("[" + repeat(" 1", 5000) + " (]"));
  EXPECT_FALSE(bad.ok());
}

// The texts of errors that quote the input (an unknown builtin's name, a number out of range)
// live as long as the errors that hold them, however many distinct scripts fail.
TEST(ScriptErrors, MessagesThatQuoteTheInputGoWithTheirErrors) {
  // The count is taken first and compared with the one at the end, so texts that other tests still
  // hold do not matter.
  const std::size_t before = liveMessageTexts();
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    auto unknown = parseScript(standardParser(), "u.zarn", decodeUtf8("!nosuch" + n));
    ASSERT_FALSE(unknown.ok());
    // The index is appended to 19 nines, which makes a new number too large for a literal, and so
    // a new message text, in each turn.
    auto number = parseScript(standardParser(), "n.zarn", decodeUtf8("9999999999999999999" + n));
    ASSERT_FALSE(number.ok());
    if (i == 0) {
      EXPECT_GT(liveMessageTexts(), before);
      EXPECT_NE(showParseError(unknown.error).find("Unknown builtin 'nosuch0'"), std::string::npos);
      auto copy = number.error;
      // The original error is dropped before the copy is read, so the copy has to keep the quoted
      // text alive by itself. The copy goes at the end of this block, which the final count relies
      // on.
      number = {};
      EXPECT_NE(showParseError(copy).find("number literal 99999999999999999990 is out of range"), std::string::npos);
    }
  }
  EXPECT_EQ(liveMessageTexts(), before);
}

// ---- productions on their own ----

template <class P>
auto parseWith(P&& p, const std::string& text) {
  // A whole-script parse demands the end of the input, so a single production is run this way
  // instead. The position where it stopped is returned with its reply, which shows how much it
  // read and what it left.
  return zarn::script::testing::parseText(std::forward<P>(p), text);
}

TEST(Productions, ChainEndsAndWhatItLeaves) {
  // The grammar has to stay in this handle while its productions run, because productions reach
  // one another through their slots in the object.
  auto grammar = makeScriptGrammar(std::make_shared<const Builtins>(standardBuiltins()));
  struct Case {
    const char* input;
    const char* tree;
    std::int64_t column;  // where the chain stopped
  };
  // A pipe with nothing usable after it is read and then ignored: "x |;" is x and stops at column
  // 4, and "a || b" stops before the second pipe. Blanks are read along, as in "f x ;", which
  // stops at 5. A carriage return is no blank, so "f\r\nx" stops at 2. In "pkg@defaults" the
  // system word matches and the chain stops before the "s", at column 12.
  const Case cases[] = {
      {"f x |", "(f x)", 6},
      {"x | )", "x", 5},
      {"x |;", "x", 4},
      {"a || b", "a", 4},
      {"f x ;", "(f x)", 5},
      {"f\r\nx", "f", 2},
      {"f fun x: x", "((f fun) x)", 8},
      {"pkg @default", "pkg", 5},
      {"pkg@defaults", "(pkg:default pkg)", 12},
  };
  for (const auto& c : cases) {
    auto [r, stop] = parseWith(grammar->exprChain, c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(renderTree(*r.value, false), c.tree) << c.input;
    EXPECT_EQ(stop.line, 1) << c.input;
    EXPECT_EQ(stop.column, c.column) << c.input;
  }
  // A comment running to the end after the last operand is left to the enclosing production.
  auto [r, stop] = parseWith(grammar->exprChain, "f x # note");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(renderTree(*r.value, false), "(f x)");
}

TEST(Productions, LabelsOfTheExpressionLevels) {
  // A level that fails on its first character names only itself, as in "expecting tight
  // expression", and not the tokens it could start with. Once "[" has been read the error comes
  // from inside the list and names what may follow there.
  auto grammar = makeScriptGrammar(std::make_shared<const Builtins>(standardBuiltins()));
  struct Case {
    const Production<SyntaxTree>* production;
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {&grammar->atomicExpression, ")", "(line 1, column 1):\nunexpected \")\"\nexpecting atomic expression"},
      {&grammar->atomicExpression, "", "(line 1, column 1):\nunexpected end of input\nexpecting atomic expression"},
      {&grammar->pathExpression, ")", "(line 1, column 1):\nunexpected \")\"\nexpecting path expression"},
      {&grammar->tightExpression, "]", "(line 1, column 1):\nunexpected \"]\"\nexpecting tight expression"},
      {&grammar->atomicExpression, "[)", "(line 1, column 2):\nunexpected \")\"\nexpecting \"#\", atomic expression or \"]\""},
  };
  for (const auto& c : cases) {
    auto [r, stop] = parseWith(*c.production, c.input);
    EXPECT_FALSE(r.ok()) << c.input;
    // Only the input that starts with "[" gets past its first character. For the empty input the
    // character read here is the terminating null, which is a plain mismatch.
    EXPECT_EQ(r.consumed(), *c.input == '[') << c.input;
    EXPECT_EQ(showParseError(r.error), c.error) << c.input;
  }
}

TEST(Productions, PatternsFailWithoutConsumingBeforeABlank) {
  auto grammar = makeScriptGrammar(std::make_shared<const Builtins>(standardBuiltins()));
  // A pattern does not skip blanks in front of it; whoever calls it does. The failure must be the
  // kind that has read nothing, so that the caller can still try something else at the same place.
  auto [r, stop] = parseWith(grammar->dictPattern, " x");
  // The outcome type is written with its full namespace because the plain name means the struct
  // declared in this test.
  EXPECT_EQ(r.outcome, zarn::script::Outcome::EmptyError);
  EXPECT_EQ(stop.column, 1);
  EXPECT_EQ(showParseError(r.error), "(line 1, column 1):\nunexpected \" \"\nexpecting \"{\" or identifier");
  // A default of a field entry never fails without consuming: it is optional.
  auto [d, dstop] = parseWith([&](ParseState& s) { return grammar->patternDefault(s, "a"); }, ", b");
  // With no "?" and no "=" the production succeeds on no input and makes the shorthand entry:
  // field "a" bound to the variable "a", with no default.
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(dstop.column, 1);
  EXPECT_EQ(d.value->field, "a");
  EXPECT_EQ(std::get<Pat::PVar>(d.value->pattern.v).name, "a");
  EXPECT_FALSE(d.value->defaultValue.has_value());
}

TEST(Productions, BindingValueFailsWithoutConsumingWhenNothingFollows) {
  auto grammar = makeScriptGrammar(std::make_shared<const Builtins>(standardBuiltins()));
  // The missing "=" has to be reported without anything read, which leaves an enclosing production
  // free to go on with another form of binding, such as one with parameters.
  auto [r, stop] = parseWith(grammar->bindingValue, ";");
  EXPECT_EQ(r.outcome, zarn::script::Outcome::EmptyError);
  EXPECT_EQ(showParseError(r.error), "(line 1, column 1):\nunexpected \";\"\nexpecting \"#\" or \"=\"");
}

// ---- a parse that keeps no messages ----

// A parse run for its value alone, with its errors muted (the first run `parseScript` makes),
// reads what a parse that keeps every message reads and yields the same outcome and tree: no
// step of the grammar may depend on what an error says. The scripts parse, or fail late after
// backtracking, dropped alternatives and hints that the full run merges.
TEST(QuietParse, TakesTheStepsOfAParseThatKeepsMessages) {
  auto grammar = makeScriptGrammar(std::make_shared<const Builtins>(standardBuiltins()));
  const std::string deep(1500, '(');
  // The scripts are chosen for the places where a step might look at an error to decide how to go
  // on: keywords that turn out to be names, names broken off at a dot, pipes with no right side,
  // and blanks read before a closing token. A grammar change that adds backtracking should add its
  // scripts here.
  const std::string scripts[] = {
      "f x | g y # c\n", "x |", "x | ", "record rec_x", "rec x", "rec {}", "pkg@linux-x86-64 x", "pkg@lin",
      "{ a.b = 1; from x import y z; }", "{ from x import; }", "def* a = 1; and b = a; b", "def a = 1;",
      "with a; f", "in m do calc {a ? 1 = {b}} := f x; run g; (h %j)", "in m do calc a = f;",
      "fun {a ? 1, b}: a", "fun x y", "{ f x y = e; }", "{ f x{a} = e; }", "''\n  a ''$ ''' b\n''",
      "\"s\\n\" $HOME.x !add <t> [1 2]", "!nosuch", "x[./a ]", "x[./a]", "a; b", "99999999999999999999",
      "return return x", "./src/main", "a|b", "f\tx|g", "f#c\nx", "f\n\n(g)", "{ a = b|c; }", deep + "x",
      // Keywords: followed by a comment, a tab or a line feed, by a name character, or by nothing.
      "def* a = 1;and#c\nb = 2; b", "def*\ta = 1;\n\tand\tb = a;\tb", "def* a = 1; andy", "def* a = 1; and",
      "def", "def ", "defx", "fun\tx: x", "withx", "return#c\n x", "{ fromx = 1; }", "{ from\tx import y; }", "in",
      // Dotted binding names, whole and broken off.
      "{ a.b.c = 1; d = 2; }", "{ a. = 1; }", "{ a.b", "{ a",
      // Paths and bindings failing part way.
      "{ a = x.y/; }", "{ a = x.y[z.]; }", "def* a = 1; and b = x[; b", "def* a = 1 and", "{ a.b.c = 1; d.e = ; }",
      // Whitespace between the operands of a chain, and before a pipe, a comment, a closing token
      // or the end of the input.
      "f \t\n  x \n\t| g", "f  \n\t#c\n x", "(f x \n)", "f x \t ", "f\t\t x\n\ty z", "{ a = f x\n ; }", "f x\n|",
      "f x |\n\tg", "[f x\t]", "f x\n#", "(f x |)", "f x \"ab", "f x (y", "f x.", "f | g | \"ab",
      // Names of ASCII characters and names that go on past them, at the end of the input and not.
      "f ab-c'd_e _x", "na\u00efve x", "x\u00e9 y", "f x\u00e9", "x\u00b7", "_", "f _1 a2",
      // Builtin references, registered and not, whole and broken off.
      "!add 1 !add", "!lookup-in x", "!add'", "!add-x", "!dup", "!add.x", "!", "! add", "!add\u00e9", "!ad"};
  for (const std::string& script : scripts) {
    std::u32string text = decodeUtf8(script);
    const std::string name = "q.zarn";
    // Both runs start from fresh states over the same text. The states keep pointers to the name
    // and into the text, so both variables have to outlive them.
    ParseState loud(text, &name), quiet(text, &name);
    // Must be set before the run starts, as it is the only difference between the two states.
    quiet.keepMessages = false;
    auto full = grammar->script(loud);
    auto muted = grammar->script(quiet);
    EXPECT_EQ(muted.outcome, full.outcome) << script;
    // Equal results are not enough: both runs must also stop at the same character, with the same
    // line and column, whether they succeed or fail.
    EXPECT_EQ(quiet.cur - text.data(), loud.cur - text.data()) << script;
    EXPECT_EQ(std::make_pair(quiet.line, quiet.column), std::make_pair(loud.line, loud.column)) << script;
    // Stops the test on a mismatch, because the next step reads the values of both results.
    ASSERT_EQ(muted.ok(), full.ok()) << script;
    if (full.ok()) {
      EXPECT_EQ(renderTree(*muted.value, true), renderTree(*full.value, true)) << script;
    }
    // Checked after successes too: a muted run must not pick up messages or hints on the way,
    // whatever its outcome.
    EXPECT_TRUE(muted.error.bare()) << script << "\n" << showParseError(muted.error);
  }
}

TEST(Productions, OneParserServesManyRuns) {
  const auto& parser = standardParser();
  // Good and bad scripts alternate on one parser, so anything that a failed run left in it would
  // disturb the next round.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runScript(parser, "f x", false).text, "(f x)");
    EXPECT_FALSE(runScript(parser, "f )", false).ok);
  }
}

}  // namespace
}  // namespace zarn::script::grammar
