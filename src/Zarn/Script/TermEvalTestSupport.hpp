// Test support of the matcher and the evaluator: syntax trees built node by node with spans on
// line 1 of the source "t", values with annotations, builtins that count and record, and the
// texts that tests compare (display text, shown error shape, trace).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"
#include "src/Zarn/Script/BuiltinsCore.hpp"
#include "src/Zarn/Script/Syntax.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMatch.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/TermShow.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script::testing {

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
inline SourcePos at(int column) { return SourcePos{"t", 1, column}; }
inline SourceSpan span(Sp s) { return SourceSpan{at(s.from), at(s.to)}; }
inline T node(N n, Sp s = {}) { return mkAttach<BuiltinDef>(at(s.from), at(s.to), std::move(n)); }

inline T num(std::int64_t v, Sp s = {}) { return node(N{N::SAtom{Atom{Atom::I{v}}}}, s); }
inline T str(std::string v, Sp s = {}) { return node(N{N::SAtom{Atom{Atom::S{std::move(v)}}}}, s); }
inline T var(std::string name, Sp s = {}) { return node(N{N::SVar{std::move(name)}}, s); }
inline T ap(T f, T x, Sp s = {}) { return node(N{N::SAp{std::move(f), std::move(x)}}, s); }
inline T ap(T f, T x, T y) { return ap(ap(std::move(f), std::move(x)), std::move(y)); }
inline T list(std::vector<T> xs, Sp s = {}) { return node(N{N::SList{std::move(xs)}}, s); }
inline T dict(std::vector<DA> es, Sp s = {}) { return node(N{N::SDict{false, std::move(es)}}, s); }
inline T recDict(std::vector<DA> es, Sp s = {}) { return node(N{N::SDict{true, std::move(es)}}, s); }
inline T with(T scope, T body, Sp s = {}) { return node(N{N::With{std::move(scope), std::move(body)}}, s); }
inline T fun(P param, T body, Sp s = {}) { return node(N{N::SFun{std::move(param), std::move(body)}}, s); }
inline T builtin(BuiltinDef b, Sp s = {}) { return node(N{N::SBuiltin{std::move(b)}}, s); }
inline T sdo(T impl, std::vector<DoStatement<BuiltinDef, SyntaxTree>> sts, DN final, Sp s = {}) {
  return node(N{N::SDo{std::move(impl), std::move(sts), std::move(final)}}, s);
}

inline DA binding(std::string name, T value) { return DA{DA::VarAssoc{std::move(name), {}, std::move(value)}}; }
inline DA bindPath(std::string name, std::vector<std::string> path, T value) {
  return DA{DA::VarAssoc{std::move(name), std::move(path), std::move(value)}};
}
inline DA importFrom(T source, std::vector<std::string> names) { return DA{DA::ImportFrom{std::move(source), std::move(names)}}; }

inline P pvar(std::string name) { return P{P::PVar{std::move(name)}}; }
inline P pdict(std::vector<PE> entries) { return P{P::PDict{std::move(entries)}}; }
// {name}: the field bound to its own name.
inline PE field(std::string name) { return PE{name, pvar(name), std::nullopt}; }
inline PE fieldAs(std::string name, P sub) { return PE{std::move(name), std::move(sub), std::nullopt}; }
inline PE fieldOr(std::string name, T fallback) { return PE{name, pvar(name), std::move(fallback)}; }

inline DN pureDo(T t) { return doPure<BuiltinDef>(std::move(t)); }

// ---- values ----

inline Annotations anns(std::vector<std::pair<std::string, Sp>> as) {
  std::vector<Annotation> v;
  for (auto& [label, s] : as) v.push_back(Annotation{label, span(s)});
  return Annotations::fromRange(v);
}
inline Term intV(std::int64_t v, Annotations a = {}) { return atomTerm(Atom{Atom::I{v}}, std::move(a)); }
inline Term textV(std::string v, Annotations a = {}) { return atomTerm(Atom{Atom::S{std::move(v)}}, std::move(a)); }
inline Term listV(std::vector<Term> xs, Annotations a = {}) { return mkTerm(std::move(a), TermNode::List{std::move(xs)}); }
inline Term dictV(std::map<std::string, Term> m, Annotations a = {}) { return mkTerm(std::move(a), TermNode::Dict{std::move(m)}); }
inline Term taggedV(std::string tag, std::vector<Term> xs, Annotations a = {}) {
  return mkTerm(std::move(a), TermNode::Tagged{std::move(tag), std::move(xs)});
}
// A deferred value that counts its runs in `runs`.
inline Term countedV(std::shared_ptr<int> runs, Term result, Annotations a = {}) {
  return mkTerm(std::move(a), TermNode::TThunk{{RawString("counted"), newMemoThunk([runs, result] {
                                                  ++*runs;
                                                  return result;
                                                })}});
}
inline Term funV(std::string label, std::function<Term(const Term&)> f) {
  return plainTerm(TermNode::Function{{RawString(std::move(label)), [f](const Term& x) -> TermAction {
                                         return [f, x] { return f(x); };
                                       }}});
}

// ---- builtins ----

inline BuiltinDef constBuiltin(std::string label, Term value) {
  return BuiltinDef{RawString(std::move(label)), [value](const Env&) { return value; }};
}
// The identity function, counting its calls.
inline BuiltinDef countingId(std::shared_ptr<int> calls) {
  return constBuiltin("builtin:count", funV("<!count>", [calls](const Term& x) {
    ++*calls;
    return x;
  }));
}

inline Env testEnv(std::string cwd = "/work") {
  return scriptEnv(firstEnv("/tmp", WithSourceIDCache{}, nullptr, nullptr), std::move(cwd));
}

// ---- texts ----

// The display text, or "error " and the shown shape.
inline std::string display(const Term& t) {
  MatchResult<std::string> r = matchPattern(renderPattern(), t)();
  if (r.index() == 0) return "error " + showErrorShape(std::get<0>(r).shape);
  return std::get<1>(r);
}
// The shown form of the atom a value forces to (a path shows its root and components), or the
// display text of a value that is no atom.
inline std::string atomText(const Term& t) {
  Term forced = forceTerm(t);
  const auto* atom = forced.unMu().attachNode.getIf<TermNode::Atom>();
  if (!atom) return display(forced);
  std::string out;
  showsPrecAtom(out, 0, atom->atom);
  return out;
}
// The error a value evaluates to (through a forcing match, so its annotations lead the trace);
// a value that is no error fails the test.
inline TermError errorOf(const Term& t) {
  MatchResult<Term> r = matchPattern(evalTerm(), t)();
  if (r.index() == 1) {
    ADD_FAILURE() << "not an error: " << display(t);
    return TermError{};
  }
  return std::get<0>(r);
}
// "label from-to" per entry, joined by "; ".
inline std::string traceText(const Trace& trace) {
  std::string out;
  for (const TraceEntry& e : trace) {
    if (!out.empty()) out += "; ";
    out += e.label + " " + std::to_string(e.start.sourceColumn) + "-" + std::to_string(e.end.sourceColumn);
  }
  return out;
}
inline std::string traceText(const Annotations& as) { return traceText(flattenTrace(as, {})); }
inline std::string shapeText(const TermError& e) { return showErrorShape(e.shape); }

// The label of the function value that `t` forces to, or "not a function: " and its display.
inline std::string functionLabel(const Term& t) {
  Term forced = forceTerm(t);
  const auto* f = forced.unMu().attachNode.getIf<TermNode::Function>();
  return f ? f->fn.label.str() : "not a function: " + display(forced);
}
// The description of the action that `t` forces to, or "not an action: " and its display.
inline std::string actionLabel(const Term& t) {
  Term forced = forceTerm(t);
  const auto* a = forced.unMu().attachNode.getIf<TermNode::Action>();
  return a ? a->action.label.str() : "not an action: " + display(forced);
}
// Runs the action that `t` forces to and forces its result; a value that is no action fails the
// test and is given back.
inline Term runAction(const Term& t) {
  Term forced = forceTerm(t);
  const auto* a = forced.unMu().attachNode.getIf<TermNode::Action>();
  if (!a) {
    ADD_FAILURE() << "not an action: " << display(forced);
    return forced;
  }
  return forceTerm(a->action.value());
}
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
inline std::string scriptParseError(const std::string& text) {
  static const grammar::Production<SyntaxTree> parser = grammar::scriptParser(clientParseBuiltins());
  auto tree = grammar::parseScript(parser, "t", decodeUtf8(text));
  return tree.ok() ? std::string() : showParseError(tree.error);
}
// The value of `text` evaluated in `env`, parsed as the script "t" with the client's builtins; a
// parse failure fails the test and gives the integer 0.
inline Term evalScript(const std::string& text, const Env& env = testEnv()) {
  static const grammar::Production<SyntaxTree> parser = grammar::scriptParser(clientParseBuiltins());
  auto tree = grammar::parseScript(parser, "t", decodeUtf8(text));
  if (!tree.ok()) {
    ADD_FAILURE() << text << ": " << showParseError(tree.error);
    return intV(0);
  }
  return evalSyntax(*tree.value, env);
}
// A script and its display text, or "error " and the shown shape of the error it evaluates to.
struct ScriptCase {
  std::string script;
  std::string want;
};
// Every script of the table evaluated in one session, in the environment `env` makes, its
// value turned into text by `text`.
inline void expectScriptDisplays(const std::vector<ScriptCase>& cases,
                                 const std::function<Env()>& env = [] { return testEnv(); },
                                 const std::function<std::string(const Term&)>& text = display) {
  runEvaluation([&] {
    Env e = env();
    for (const ScriptCase& c : cases) EXPECT_EQ(text(evalScript(c.script, e)), c.want) << c.script;
  }, std::size_t(64) << 20);
}

// Runs a test body as one evaluation session (its recursive scopes are released at the end).
template <class F>
void session(F body) {
  runEvaluation([&] { body(); }, std::size_t(64) << 20);
}

// ---- scripts against a store ----

// An identifier (PlanID, SourceID, MetaID) whose digest bytes are all `b`.
template <class Id>
Id filledId(std::uint8_t b) {
  Id id;
  id.digest.bytes.fill(b);
  return id;
}
// A stand-in builtin whose value is the source atom of filledId(b).
inline BuiltinDef sourceStandIn(std::string name, std::uint8_t b) {
  return constBuiltin("builtin:" + name, atomTerm(Atom{Atom::P{filledId<SourceID>(b)}}));
}

// The client's builtins with further named ones (stand-ins of a test) after the table's.
inline std::shared_ptr<const ParseBuiltins<BuiltinDef>> clientBuiltinsWith(
    std::vector<std::pair<std::string, BuiltinDef>> extra) {
  ParseBuiltins<BuiltinDef> b = *clientParseBuiltins();
  for (auto& e : extra) b.pbBuiltins.push_back(std::move(e));
  return std::make_shared<const ParseBuiltins<BuiltinDef>>(std::move(b));
}

// A store in a fresh directory, the realize configuration over it (no daemon unless one is
// given) and the builtins scripts are parsed with; scripts are loaded as the command line loads
// them and evaluated in one session per call.
struct ScriptWorld {
  realize::testing::TempDir dir;
  std::shared_ptr<const realize::ClientStore> store =
      std::make_shared<const realize::ClientStore>(realize::localClientStore(dir.path + "/store"));
  std::shared_ptr<realize::RealizeConfig> config =
      std::make_shared<realize::RealizeConfig>(realize::RealizeConfig{store, {}, {}});
  std::shared_ptr<const ParseBuiltins<BuiltinDef>> builtins;

  explicit ScriptWorld(std::shared_ptr<const ParseBuiltins<BuiltinDef>> b = clientParseBuiltins())
      : builtins(std::move(b)) {}

  Env env() const { return firstEnv("/tmp", WithSourceIDCache{}, builtins, config); }
  // Writes a file below the world's directory (creating its directories), its "%D" replaced by
  // the world's directory; yields its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string path = dir.path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << here(text);
    return path;
  }
  // The text with every "%D" replaced by the world's directory.
  std::string here(const std::string& text) const {
    std::string out = text;
    for (std::size_t at = out.find("%D"); at != std::string::npos; at = out.find("%D", at + dir.path.size()))
      out.replace(at, 2, dir.path);
    return out;
  }
  // The value of the expression `text` (its "%D" replaced), loaded as the command line loads an
  // expression, forced and shown by `show`.
  template <class Show>
  std::string run(const std::string& text, Show show) const {
    std::string out;
    runEvaluation([&] { out = show(loadScript(env(), "<command-line>", ".", decodeUtf8(here(text)))); },
                  std::size_t(64) << 20);
    return out;
  }
  std::string eval(const std::string& text) const { return run(text, [](const Term& t) { return display(t); }); }
  // The value of the script file at `path`, loaded as the command line loads its script file.
  std::string evalFile(const std::string& path) const {
    std::string out;
    runEvaluation([&] { out = display(readScriptFile(env(), path)); }, std::size_t(64) << 20);
    return out;
  }
  // The message of the exception that evaluating `text` raises, or "no exception".
  std::string failure(const std::string& text) const {
    try {
      return "no exception: " + eval(text);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

}  // namespace zarn::script::testing
