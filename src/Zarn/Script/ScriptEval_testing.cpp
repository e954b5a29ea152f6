// The syntax trees, values, builtins, texts and script worlds of ScriptTesting.hpp, compiled
// once for the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script::testing {

// ---- syntax trees ----

SourcePos at(int column) { return SourcePos{"t", 1, column}; }
SourceSpan span(Sp s) { return SourceSpan{at(s.from), at(s.to)}; }
T node(N n, Sp s) { return mkAttach<BuiltinDef>(at(s.from), at(s.to), std::move(n)); }

T num(std::int64_t v, Sp s) { return node(N{N::SAtom{Atom{Atom::I{v}}}}, s); }
T str(std::string v, Sp s) { return node(N{N::SAtom{Atom{Atom::S{std::move(v)}}}}, s); }
T var(std::string name, Sp s) { return node(N{N::SVar{std::move(name)}}, s); }
T ap(T f, T x, Sp s) { return node(N{N::SAp{std::move(f), std::move(x)}}, s); }
T ap(T f, T x, T y) { return ap(ap(std::move(f), std::move(x)), std::move(y)); }
T list(std::vector<T> xs, Sp s) { return node(N{N::SList{std::move(xs)}}, s); }
T dict(std::vector<DA> es, Sp s) { return node(N{N::SDict{false, std::move(es)}}, s); }
T recDict(std::vector<DA> es, Sp s) { return node(N{N::SDict{true, std::move(es)}}, s); }
T with(T scope, T body, Sp s) { return node(N{N::With{std::move(scope), std::move(body)}}, s); }
T fun(P param, T body, Sp s) { return node(N{N::SFun{std::move(param), std::move(body)}}, s); }
T builtin(BuiltinDef b, Sp s) { return node(N{N::SBuiltin{std::move(b)}}, s); }
T sdo(T impl, std::vector<DoStatement<BuiltinDef, SyntaxTree>> sts, DN final, Sp s) {
  return node(N{N::SDo{std::move(impl), std::move(sts), std::move(final)}}, s);
}

DA binding(std::string name, T value) { return DA{DA::VarAssoc{std::move(name), {}, std::move(value)}}; }
DA bindPath(std::string name, std::vector<std::string> path, T value) {
  return DA{DA::VarAssoc{std::move(name), std::move(path), std::move(value)}};
}
DA importFrom(T source, std::vector<std::string> names) { return DA{DA::ImportFrom{std::move(source), std::move(names)}}; }

P pvar(std::string name) { return P{P::PVar{std::move(name)}}; }
P pdict(std::vector<PE> entries) { return P{P::PDict{std::move(entries)}}; }
PE field(std::string name) { return PE{name, pvar(name), std::nullopt}; }
PE fieldAs(std::string name, P sub) { return PE{std::move(name), std::move(sub), std::nullopt}; }
PE fieldOr(std::string name, T fallback) { return PE{name, pvar(name), std::move(fallback)}; }

DN pureDo(T t) { return doPure<BuiltinDef>(std::move(t)); }

// ---- values ----

Annotations anns(std::vector<std::pair<std::string, Sp>> as) {
  std::vector<Annotation> v;
  for (auto& [label, s] : as) v.push_back(Annotation{label, span(s)});
  return Annotations::fromRange(v);
}
Term intV(std::int64_t v, Annotations a) { return atomTerm(Atom{Atom::I{v}}, std::move(a)); }
Term textV(std::string v, Annotations a) { return atomTerm(Atom{Atom::S{std::move(v)}}, std::move(a)); }
Term listV(std::vector<Term> xs, Annotations a) { return mkTerm(std::move(a), TermNode::List{std::move(xs)}); }
Term dictV(std::map<std::string, Term> m, Annotations a) { return mkTerm(std::move(a), TermNode::Dict{std::move(m)}); }
Term taggedV(std::string tag, std::vector<Term> xs, Annotations a) {
  return mkTerm(std::move(a), TermNode::Tagged{std::move(tag), std::move(xs)});
}
Term countedV(std::shared_ptr<int> runs, Term result, Annotations a) {
  return mkTerm(std::move(a), TermNode::TThunk{{RawString("counted"), newMemoThunk([runs, result] {
                                                  ++*runs;
                                                  return result;
                                                })}});
}
Term funV(std::string label, std::function<Term(const Term&)> f) {
  return plainTerm(TermNode::Function{{RawString(std::move(label)), [f](const Term& x) -> TermAction {
                                         return [f, x] { return f(x); };
                                       }}});
}

// ---- builtins ----

BuiltinDef constBuiltin(std::string label, Term value) {
  return BuiltinDef{RawString(std::move(label)), [value](const Env&) { return value; }};
}
BuiltinDef countingId(std::shared_ptr<int> calls) {
  return constBuiltin("builtin:count", funV("<!count>", [calls](const Term& x) {
    ++*calls;
    return x;
  }));
}

Env testEnv(std::string cwd) {
  return scriptEnv(firstEnv("/tmp", WithSourceIDCache{}, nullptr, nullptr), std::move(cwd));
}

// ---- texts ----

std::string display(const Term& t) {
  MatchResult<std::string> r = matchPattern(renderPattern(), t)();
  if (r.index() == 0) return "error " + showErrorShape(std::get<0>(r).shape);
  return std::get<1>(r);
}
std::string atomText(const Term& t) {
  Term forced = forceTerm(t);
  const auto* atom = forced.unMu().attachNode.getIf<TermNode::Atom>();
  if (!atom) return display(forced);
  std::string out;
  showsPrecAtom(out, 0, atom->atom);
  return out;
}
TermError errorOf(const Term& t) {
  MatchResult<Term> r = matchPattern(evalTerm(), t)();
  if (r.index() == 1) {
    ADD_FAILURE() << "not an error: " << display(t);
    return TermError{};
  }
  return std::get<0>(r);
}
std::string traceText(const Trace& trace) {
  std::string out;
  for (const TraceEntry& e : trace) {
    if (!out.empty()) out += "; ";
    out += e.label + " " + std::to_string(e.start.sourceColumn) + "-" + std::to_string(e.end.sourceColumn);
  }
  return out;
}
std::string traceText(const Annotations& as) { return traceText(flattenTrace(as, {})); }
std::string shapeText(const TermError& e) { return showErrorShape(e.shape); }

std::string functionLabel(const Term& t) {
  Term forced = forceTerm(t);
  const auto* f = forced.unMu().attachNode.getIf<TermNode::Function>();
  return f ? f->fn.label.str() : "not a function: " + display(forced);
}
std::string actionLabel(const Term& t) {
  Term forced = forceTerm(t);
  const auto* a = forced.unMu().attachNode.getIf<TermNode::Action>();
  return a ? a->action.label.str() : "not an action: " + display(forced);
}
Term runAction(const Term& t) {
  Term forced = forceTerm(t);
  const auto* a = forced.unMu().attachNode.getIf<TermNode::Action>();
  if (!a) {
    ADD_FAILURE() << "not an action: " << display(forced);
    return forced;
  }
  return forceTerm(a->action.value());
}

// ---- scripts with the client's builtins ----

namespace {

const grammar::Production<SyntaxTree>& clientScriptParser() {
  static const grammar::Production<SyntaxTree> parser = grammar::scriptParser(clientParseBuiltins());
  return parser;
}

}  // namespace

std::string scriptParseError(const std::string& text) {
  auto tree = grammar::parseScript(clientScriptParser(), "t", decodeUtf8(text));
  return tree.ok() ? std::string() : showParseError(tree.error);
}
Term evalScript(const std::string& text, const Env& env) {
  auto tree = grammar::parseScript(clientScriptParser(), "t", decodeUtf8(text));
  if (!tree.ok()) {
    ADD_FAILURE() << text << ": " << showParseError(tree.error);
    return intV(0);
  }
  return evalSyntax(*tree.value, env);
}
void expectScriptDisplays(const std::vector<ScriptCase>& cases, const std::function<Env()>& env,
                          const std::function<std::string(const Term&)>& text) {
  runEvaluation([&] {
    Env e = env();
    for (const ScriptCase& c : cases) {
      Term v = evalScript(c.script, e);
      EXPECT_EQ(text(v), c.want) << c.script;
      if (!c.trace.empty()) {
        EXPECT_EQ(traceText(errorOf(v).trace), c.trace) << c.script;
      }
    }
  }, std::size_t(64) << 20);
}

void session(const std::function<void()>& body) {
  runEvaluation([&] { body(); }, std::size_t(64) << 20);
}

// ---- scripts against a store ----

BuiltinDef sourceStandIn(std::string name, std::uint8_t b) {
  return constBuiltin("builtin:" + name, atomTerm(Atom{Atom::P{filledId<SourceID>(b)}}));
}

std::shared_ptr<const ParseBuiltins<BuiltinDef>> clientBuiltinsWith(std::vector<std::pair<std::string, BuiltinDef>> extra) {
  ParseBuiltins<BuiltinDef> b = *clientParseBuiltins();
  for (auto& e : extra) b.pbBuiltins.push_back(std::move(e));
  return std::make_shared<const ParseBuiltins<BuiltinDef>>(std::move(b));
}

ScriptWorld::ScriptWorld(std::shared_ptr<const ParseBuiltins<BuiltinDef>> b) : builtins(std::move(b)) {
  dir.owner = std::make_shared<realize::testing::TempDir>();
  dir.path = dir.owner->path;
  store = std::make_shared<const realize::ClientStore>(realize::localClientStore(dir.path + "/store"));
  config = std::make_shared<realize::RealizeConfig>(realize::RealizeConfig{store, {}, {}});
}

Env ScriptWorld::env() const { return firstEnv("/tmp", WithSourceIDCache{}, builtins, config); }
std::string ScriptWorld::write(const std::string& name, const std::string& text) const {
  std::string path = dir.path + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << here(text);
  return path;
}
std::string ScriptWorld::here(const std::string& text) const {
  std::string out = text;
  for (std::size_t at = out.find("%D"); at != std::string::npos; at = out.find("%D", at + dir.path.size()))
    out.replace(at, 2, dir.path);
  return out;
}
std::string ScriptWorld::run(const std::string& text, const std::function<std::string(const Term&)>& show) const {
  std::string out;
  runEvaluation([&] { out = show(loadScript(env(), "<command-line>", ".", decodeUtf8(here(text)))); },
                std::size_t(64) << 20);
  return out;
}
std::string ScriptWorld::eval(const std::string& text) const {
  return run(text, [](const Term& t) { return display(t); });
}
std::string ScriptWorld::evalFile(const std::string& path) const {
  std::string out;
  runEvaluation([&] { out = display(readScriptFile(env(), path)); }, std::size_t(64) << 20);
  return out;
}
std::string ScriptWorld::failure(const std::string& text) const {
  try {
    return "no exception: " + eval(text);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zarn::script::testing
