// Test support of the script library, shared by its tests and fuzz targets:
//  - running one parser on a UTF-8 text, with its reply and where it stopped;
//  - running a body on a thread with a small stack (the evaluation runner on a small stack), so
//    that code that nests the stack per element of a long or deep value fails in every build;
//  - a small stand-in for the expression grammar wired with the binding and do-block
//    productions, a compact text of trees and tables of parse cases;
//  - syntax trees built node by node with spans on line 1 of the source "t", values with
//    annotations, builtins that count and record, the texts that tests compare (display text,
//    shown error shape, trace), and scripts evaluated with the client's builtins, against a
//    store in a fresh directory.
// The functions that are not templates are compiled once, in the folder's *_testing.cpp units.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/BuiltinTable.hpp"
#include "src/Zarn/Script/BuiltinsCore.hpp"
#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/Parsec.hpp"
#include "src/Zarn/Script/Syntax.hpp"
#include "src/Zarn/Script/SyntaxBinding.hpp"
#include "src/Zarn/Script/SyntaxDo.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMatch.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/TermShow.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::realize {
struct ClientStore;
struct RealizeConfig;
namespace testing {
class TempDir;
}  // namespace testing
}  // namespace zarn::realize

namespace zarn::script::testing {

// ---- parsing a text ----

struct Stop {
  std::int64_t line, column;
  bool atEnd;
};

template <class P>
auto parseText(P&& p, const std::string& text) {
  std::u32string input = decodeUtf8(text);
  static const std::string name;
  ParseState s(input, &name);
  auto r = p(s);
  return std::make_pair(std::move(r), Stop{s.line, s.column, s.atEnd()});
}

// ---- small stacks ----

using script::runWithSmallStack;

// ---- syntax trees ----

using T = SyntaxTree;
using N = Syntax;
using DA = DictAssoc<SyntaxTree>;
using P = Pattern<BuiltinDef>;
using PE = PatternEntry<BuiltinDef>;
using DN = DoNode<BuiltinDef, SyntaxTree>;

// Columns [from, to) on line 1 of "t".
struct Sp {
  int from = 1, to = 2;
};
SourcePos at(int column);
SourceSpan span(Sp s);
T node(N n, Sp s = {});

T num(std::int64_t v, Sp s = {});
T str(std::string v, Sp s = {});
T var(std::string name, Sp s = {});
T ap(T f, T x, Sp s = {});
T ap(T f, T x, T y);
T list(std::vector<T> xs, Sp s = {});
T dict(std::vector<DA> es, Sp s = {});
T recDict(std::vector<DA> es, Sp s = {});
T with(T scope, T body, Sp s = {});
T fun(P param, T body, Sp s = {});
T builtin(BuiltinDef b, Sp s = {});
T sdo(T impl, std::vector<DoStatement<BuiltinDef, SyntaxTree>> sts, DN final, Sp s = {});

DA binding(std::string name, T value);
DA bindPath(std::string name, std::vector<std::string> path, T value);
DA importFrom(T source, std::vector<std::string> names);

P pvar(std::string name);
P pdict(std::vector<PE> entries);
// {name}: the field bound to its own name.
PE field(std::string name);
PE fieldAs(std::string name, P sub);
PE fieldOr(std::string name, T fallback);

DN pureDo(T t);

// ---- values ----

Annotations anns(std::vector<std::pair<std::string, Sp>> as);
Term intV(std::int64_t v, Annotations a = {});
Term textV(std::string v, Annotations a = {});
Term listV(std::vector<Term> xs, Annotations a = {});
Term dictV(std::map<std::string, Term> m, Annotations a = {});
Term taggedV(std::string tag, std::vector<Term> xs, Annotations a = {});
// A deferred value that counts its runs in `runs`.
Term countedV(std::shared_ptr<int> runs, Term result, Annotations a = {});
Term funV(std::string label, std::function<Term(const Term&)> f);

// ---- builtins ----

BuiltinDef constBuiltin(std::string label, Term value);
// The identity function, counting its calls.
BuiltinDef countingId(std::shared_ptr<int> calls);

Env testEnv(std::string cwd = "/work");

// ---- texts ----

// The display text, or "error " and the shown shape.
std::string display(const Term& t);
// The shown form of the atom a value forces to (a path shows its root and components), or the
// display text of a value that is no atom.
std::string atomText(const Term& t);
// The error a value evaluates to (through a forcing match, so its annotations lead the trace);
// a value that is no error fails the test.
TermError errorOf(const Term& t);
// "label from-to" per entry, joined by "; ".
std::string traceText(const Trace& trace);
std::string traceText(const Annotations& as);
std::string shapeText(const TermError& e);

// The label of the function value that `t` forces to, or "not a function: " and its display.
std::string functionLabel(const Term& t);
// The description of the action that `t` forces to, or "not an action: " and its display.
std::string actionLabel(const Term& t);
// Runs the action that `t` forces to and forces its result; a value that is no action fails the
// test and is given back.
Term runAction(const Term& t);
// The message of the exception that `body` raises, or "no failure".
template <class F>
std::string failureOf(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// ---- scripts with the client's builtins ----

// The parse failure of `text` (parsed as the script "t" with the client's builtins), or "" when
// it parses.
std::string scriptParseError(const std::string& text);
// The value of `text` evaluated in `env`, parsed as the script "t" with the client's builtins; a
// parse failure fails the test and gives the integer 0.
Term evalScript(const std::string& text, const Env& env = testEnv());
// A script and its display text, or "error " and the shown shape of the error it evaluates to;
// for an error, the text of its trace where one is given.
struct ScriptCase {
  std::string script;
  std::string want;
  std::string trace = {};
};
// Every script of the table evaluated in one session, in the environment `env` makes, its
// value turned into text by `text`, and its error's trace compared where the case gives one.
void expectScriptDisplays(const std::vector<ScriptCase>& cases,
                          const std::function<Env()>& env = [] { return testEnv(); },
                          const std::function<std::string(const Term&)>& text = display);

// Runs a test body as one evaluation session (its recursive scopes are released at the end).
void session(const std::function<void()>& body);

// ---- scripts against a store ----

// An identifier (PlanID, SourceID, MetaID) whose digest bytes are all `b`.
template <class Id>
Id filledId(std::uint8_t b) {
  Id id;
  id.digest.bytes.fill(b);
  return id;
}
// A stand-in builtin whose value is the source atom of filledId(b).
BuiltinDef sourceStandIn(std::string name, std::uint8_t b);

// The client's builtins with further named ones (stand-ins of a test) after the table's.
std::shared_ptr<const ParseBuiltins<BuiltinDef>> clientBuiltinsWith(std::vector<std::pair<std::string, BuiltinDef>> extra);

// A store in a fresh directory, the realize configuration over it (no daemon unless one is
// given) and the builtins scripts are parsed with; scripts are loaded as the command line loads
// them and evaluated in one session per call.
struct ScriptWorld {
  // The world's directory, removed with the world.
  struct Dir {
    std::shared_ptr<realize::testing::TempDir> owner;
    std::string path;
  } dir;
  std::shared_ptr<const realize::ClientStore> store;
  std::shared_ptr<realize::RealizeConfig> config;
  std::shared_ptr<const ParseBuiltins<BuiltinDef>> builtins;

  explicit ScriptWorld(std::shared_ptr<const ParseBuiltins<BuiltinDef>> b = clientParseBuiltins());

  Env env() const;
  // Writes a file below the world's directory (creating its directories), its "%D" replaced by
  // the world's directory; yields its path.
  std::string write(const std::string& name, const std::string& text) const;
  // The text with every "%D" replaced by the world's directory.
  std::string here(const std::string& text) const;
  // The value of the expression `text` (its "%D" replaced), loaded as the command line loads an
  // expression, forced and shown by `show`.
  std::string run(const std::string& text, const std::function<std::string(const Term&)>& show) const;
  std::string eval(const std::string& text) const;
  // The value of the script file at `path`, loaded as the command line loads its script file.
  std::string evalFile(const std::string& path) const;
  // The message of the exception that evaluating `text` raises, or "no exception".
  std::string failure(const std::string& text) const;
};

}  // namespace zarn::script::testing

namespace zarn::script::grammar::testing {

using namespace zarn::script::testing;

// ---- a stand-in expression grammar ----
//
// The stand-in tight expression is an atomic expression (dictionary literal, number, string,
// variable, list, parenthesised expression; label "atomic expression") followed by "." name and
// "[" key "]" selectors (label "tight expression"); the expression tries a prefixed expression,
// a "fun" literal and an in-do expression, then the application chain.

Builtin testBuiltin(const std::string& label);

struct TestGrammar {
  // Stand-ins for the expression and pattern grammar.
  Production<SyntaxTree> atomicExpression, tightExpression, chainExpression, expression, bindingValue;
  Production<Pat> dictPattern;
  PatternDefault patternDefault;
  FunTail funTail;
  Production<SyntaxTree> script;
  // The productions under test.
  Production<Syntax> listLiteral, funLiteral, prefixedExpression, inDoSource, inDoExpression;
  Production<SyntaxTree> functionSugar, withBody, spacedExpression, indexTail;
  Production<PatEntry> patternEntry;
  Production<std::vector<PatEntry>> patternEntryList;
  Production<std::vector<Entry>> recBindingList;
  Production<Entry> bindingEntry, binding, importBinding;
  Production<Scope> defPrefix, defStarPrefix, bindingPrefix;
  Production<Do> doAtom, doJoinTail, doExpression;
  StatementTail statementTail;
  Production<Pat> statementPattern;
  Production<std::optional<Pat>> calcHead;
  Production<Statement> doStatement, doStatementItem;
  DoBlock doBlock;

  TestGrammar(const TestGrammar&) = delete;
  TestGrammar& operator=(const TestGrammar&) = delete;

  TestGrammar();

private:
  void makeStandIns();
};

// ---- compact text of trees ----
//
// A variable as its name, a number as its digits, a string in double quotes, a builtin as
// <label>, an application (f x), a function (fun P body), a With node (with scope body), a
// dictionary {a = v; a.b = v; from src import a b;} (rec {..} when recursive), a list [a b], a
// do-block (in src do calc P := D; run D; D) with DoAp as <D D> and DoJoin as %D. A pattern is
// its name or {a, b ? d, c = P}.

std::string shape(const SyntaxTree& t);
std::string shapePattern(const Pat& p);
std::string shapeDo(const Do& d);
std::string shapeEntry(const Entry& e);
std::string shapeEntries(const std::vector<Entry>& es);
std::string shapePatEntry(const PatEntry& e);
std::string shapeNode(const Syntax& n);

// "l:c-l:c" of a node's span.
std::string spanOf(const SyntaxTree& t);
// "l:c" of an error's position.
std::string errorAt(const ParseError& e);
// The expected items of an error, in their shown forms.
std::vector<std::string> expectedItems(const ParseError& e);

// ---- tables of parse cases ----

// Runs `p` on `text`: the compact text of its value made by `show`, or "error l:c" at the
// error's position.
struct Result {
  std::string text;
  Stop stop;
  ParseError error;
  Outcome outcome;
};
template <class P, class Show>
Result runShow(P&& p, const std::string& text, Show&& show) {
  auto [r, stop] = parseText(p, text);
  Result out{r.ok() ? show(*r.value) : "error " + errorAt(r.error), stop, r.error, r.outcome};
  return out;
}
// Runs `body` on a thread whose stack holds a parse nested as deep as the parser accepts.
void runWithParseStack(std::function<void()> body);

std::string stopAt(const Stop& s);
bool expects(const ParseError& e, const std::string& item);

// A table row: the input, the compact text of the result or "error l:c", and optionally where
// the production stopped and an item the error must expect (in its shown form).
struct Case {
  const char* input;
  const char* result;
  const char* stop = nullptr;
  const char* expected = nullptr;
};
// The rows whose result differs from the table, one line each; empty when all match.
template <class P, class Show>
std::string tableMismatches(P& p, Show show, std::initializer_list<Case> cases) {
  std::string out;
  for (const auto& c : cases) {
    Result r = runShow(p, c.input, show);
    std::string why;
    if (r.text != c.result) why += " gave " + r.text;
    if (c.stop && stopAt(r.stop) != c.stop) why += " stopped at " + stopAt(r.stop);
    if (c.expected && !expects(r.error, c.expected)) why += " does not expect " + std::string(c.expected);
    if (!why.empty()) out += std::string("[") + c.input + "]" + why + "\n" + showParseError(r.error) + "\n";
  }
  return out;
}

std::string repeatText(const std::string& s, int n);
// Each pair: a script nested a little, which must parse, and the same nested far too deep,
// which must fail with the nesting message. The cases that do not, one line each.
std::string nestingMismatches(const Production<SyntaxTree>& script,
                              const std::vector<std::pair<std::string, std::string>>& cases);

}  // namespace zarn::script::grammar::testing
