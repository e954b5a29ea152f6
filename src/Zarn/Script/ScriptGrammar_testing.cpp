// The stand-in expression grammar and the compact text of trees of ScriptTesting.hpp, compiled
// once for the tests and fuzz targets.
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script::grammar::testing {

namespace {

Reply<char32_t> closeBrace(ParseState& s) { return closeBraceToken(s); }

}  // namespace

Builtin testBuiltin(const std::string& label) { return Builtin{RawString(label), nullptr}; }

TestGrammar::TestGrammar() {
  namespace g = zarn::script::grammar;
  listLiteral = g::listLiteral(forwardTo(atomicExpression));
  functionSugar = g::functionSugar(forwardTo(dictPattern), forwardTo(bindingValue));
  patternEntry = g::patternEntry(forwardTo(patternDefault));
  funLiteral = g::funLiteral(forwardTo(dictPattern), forwardTo(funTail));
  patternEntryList = g::patternEntryList(forwardTo(patternEntry));
  recBindingList = g::recBindingList(forwardTo(bindingEntry));
  bindingEntry = g::bindingEntry(forwardTo(binding));
  binding = g::binding(forwardTo(bindingValue), forwardTo(importBinding));
  importBinding = g::importBinding(forwardTo(tightExpression));
  defPrefix = g::defPrefix(forwardTo(bindingEntry));
  defStarPrefix = g::defStarPrefix(forwardTo(recBindingList));
  withBody = g::withBody(forwardTo(chainExpression));
  bindingPrefix = g::bindingPrefix(forwardTo(defStarPrefix), forwardTo(defPrefix), forwardTo(withBody));
  prefixedExpression = g::prefixedExpression(forwardTo(bindingPrefix), forwardTo(spacedExpression));
  spacedExpression = g::spacedExpression(forwardTo(expression));
  indexTail = g::indexTail(forwardTo(spacedExpression));
  doAtom = g::doAtom(forwardTo(tightExpression), forwardTo(doJoinTail), forwardTo(doExpression));
  doJoinTail = g::doJoinTail(forwardTo(doAtom));
  doExpression = g::doExpression(forwardTo(doAtom));
  statementTail = g::statementTail(forwardTo(doExpression));
  statementPattern = g::statementPattern(forwardTo(dictPattern));
  calcHead = g::calcHead(forwardTo(statementPattern));
  doStatement = g::doStatement(forwardTo(calcHead), forwardTo(statementTail));
  doStatementItem = g::doStatementItem(forwardTo(doStatement));
  doBlock = g::doBlock(forwardTo(doStatementItem), forwardTo(doAtom));
  inDoSource = g::inDoSource(forwardTo(tightExpression), forwardTo(doBlock));
  inDoExpression = g::inDoExpression(forwardTo(inDoSource));
  makeStandIns();
}

void TestGrammar::makeStandIns() {
  auto dict = [this](ParseState& s) {
    auto rec = recDictPrefix<Builtin>(s);
    if (!rec.ok()) return failAs<Syntax>(std::move(rec));
    auto body = betweenP(openBraceToken, closeBraceToken, manyP(seqLeftP(forwardTo(bindingEntry), skipSpaces)));
    return sequenced(rec, mapP(body, *rec.value)(s));
  };
  auto paren = betweenP(openParenToken, closeParenToken,
                        seqLeftP(forwardTo(expression), skipSpaces));
  auto inner = mapP(std::move(paren), [](SyntaxTree t) { return t.unMu().attachNode; });
  atomicExpression = labelP(choiceP(withSpan(mkAttach<Builtin>, dict), withSpan(mkAttach<Builtin>, numberAtom<Builtin>),
                                    withSpan(mkAttach<Builtin>, stringLiteral<Builtin>),
                                    withSpan(mkAttach<Builtin>, variableNode),
                                    withSpan(mkAttach<Builtin>, forwardTo(listLiteral)),
                                    withSpan(mkAttach<Builtin>, nestedP(std::move(inner)))),
                            kAtomicExpressionLabel);

  // Selectors: "." name as (field:name x); "[" key "]" as ((lookup x) key), the key spanning
  // from after "[" to after "]".
  using Selector = std::function<SyntaxTree(SyntaxTree)>;
  auto field = mapP(withSpan(mkTriple<std::string>, seqP(dotChar, identifierToken)), [](auto t) {
    SyntaxTree f = mkAttach<Builtin>(std::get<0>(t), std::get<1>(t),
                                     Syntax{Syntax::SBuiltin{testBuiltin("builtin:field:" + std::get<2>(t))}});
    return Selector([f](SyntaxTree x) { return applicationChain<Builtin>(f, std::move(x)); });
  });
  auto lookup = [this](ParseState& s) {
    SourcePos open = s.position();
    auto bracket = charToken(s, U'[');
    if (!bracket.ok()) return failAs<Selector>(std::move(bracket));
    auto key = sequenced(bracket, withSpan(reattachSpan<Builtin>, forwardTo(indexTail))(s));
    if (!key.ok()) return failAs<Selector>(std::move(key));
    SyntaxTree l = mkAttach<Builtin>(open, open, Syntax{Syntax::SBuiltin{testBuiltin("builtin:lookup")}});
    Selector sel = [l, k = *key.value](SyntaxTree x) { return mkApSteps<Builtin>(std::move(x), {l, k}); };
    return Reply<Selector>{key.outcome, std::move(sel), std::move(key.error)};
  };
  auto selectors = manyP(altP(std::move(field), std::move(lookup)));
  auto tight = [this, selectors](ParseState& s) {
    auto base = atomicExpression(s);
    if (!base.ok()) return base;
    auto sels = sequenced(base, selectors(s));
    if (!sels.ok()) return failAs<SyntaxTree>(std::move(sels));
    SyntaxTree acc = std::move(*base.value);
    for (auto& f : *sels.value) acc = f(std::move(acc));
    return Reply<SyntaxTree>{sels.outcome, std::move(acc), std::move(sels.error)};
  };
  tightExpression = labelP(tight, kTightExpressionLabel);
  chainExpression = chainLeft(forwardTo(tightExpression), exprChainOperator<Builtin>);
  // Every level of expression counts towards the nesting limit, as in the script grammar.
  expression = nestedP(choiceP(withSpan(mkAttach<Builtin>, forwardTo(prefixedExpression)),
                               withSpan(mkAttach<Builtin>, forwardTo(funLiteral)),
                               withSpan(mkAttach<Builtin>, forwardTo(inDoExpression)), forwardTo(chainExpression)));
  bindingValue = altP(seqP(equalsToken, forwardTo(expression)), seqP(skipSpaces1, forwardTo(functionSugar)));

  auto pdict = mapP(betweenP(openBraceToken, closeBrace, forwardTo(patternEntryList)),
                    [](std::vector<PatEntry> es) { return Pat{Pat::PDict{std::move(es)}}; });
  auto pvar = mapP(identifier, [](std::string n) { return Pat{Pat::PVar{std::move(n)}}; });
  dictPattern = altP(std::move(pdict), std::move(pvar));

  patternDefault = [this](ParseState& s, std::string name) {
    auto def = optionalP(seqP(questionToken, forwardTo(expression)))(s);
    if (!def.ok()) return failAs<PatEntry>(std::move(def));
    auto sub = sequenced(def, optionalP(seqP(equalsToken, forwardTo(dictPattern)))(s));
    if (!sub.ok()) return failAs<PatEntry>(std::move(sub));
    Pat p = sub.value->has_value() ? std::move(**sub.value) : Pat{Pat::PVar{name}};
    PatEntry e{std::move(name), std::move(p), std::move(*def.value)};
    return Reply<PatEntry>{sub.outcome, std::move(e), std::move(sub.error)};
  };

  funTail = [this](ParseState& s, FunBuilder build) -> Reply<Syntax> {
    auto colon = colonToken(s);
    if (colon.ok()) {
      auto body = sequenced(colon, expression(s));
      if (!body.ok()) return failAs<Syntax>(std::move(body));
      return Reply<Syntax>{body.outcome, build(std::move(*body.value)), std::move(body.error)};
    }
    if (!colon.emptyError()) return failAs<Syntax>(std::move(colon));
    auto further = [this](ParseState& st) {
      auto p = dictPattern(st);
      if (!p.ok()) return failAs<Syntax>(std::move(p));
      FunBuilder inner = [q = std::move(*p.value)](SyntaxTree body) { return Syntax{Syntax::SFun{q, std::move(body)}}; };
      return sequenced(p, nestedP([&](ParseState& t) { return funTail(t, inner); })(st));
    };
    auto more = alternated(std::move(colon.error), seqP(skipSpaces1, withSpan(mkAttach<Builtin>, further))(s));
    if (!more.ok()) return failAs<Syntax>(std::move(more));
    return Reply<Syntax>{more.outcome, build(std::move(*more.value)), std::move(more.error)};
  };

  script = seqLeftP(seqP(skipSpaces, forwardTo(expression)), endOfScript);
}

namespace {

// The compact text appended to `out`: each node's text is written once, in place, so that the
// text of a tree costs what it holds however deep the tree is.
void putTree(std::string& out, const SyntaxTree& t);
void putPattern(std::string& out, const Pat& p);

void putDo(std::string& out, const Do& d) {
  if (auto* ap = std::get_if<Do::DoAp>(&d.v)) {
    out += '<';
    putDo(out, *ap->first);
    out += ' ';
    putDo(out, *ap->second);
    out += '>';
  } else if (auto* p = std::get_if<Do::DoPure>(&d.v)) {
    putTree(out, p->expr);
  } else {
    out += '%';
    putDo(out, *std::get<Do::DoJoin>(d.v).inner);
  }
}
void putEntry(std::string& out, const Entry& e) {
  if (auto* va = std::get_if<Entry::VarAssoc>(&e.v)) {
    out += va->name;
    for (const auto& n : va->path) out.append(".").append(n);
    out += " = ";
    putTree(out, va->value);
    out += ';';
    return;
  }
  const auto& im = std::get<Entry::ImportFrom>(e.v);
  out += "from ";
  putTree(out, im.source);
  out += " import";
  for (const auto& n : im.names) out.append(" ").append(n);
  out += ';';
}
void putEntries(std::string& out, const std::vector<Entry>& es) {
  out += '{';
  for (std::size_t i = 0; i < es.size(); ++i) {
    if (i) out += ' ';
    putEntry(out, es[i]);
  }
  out += '}';
}
void putPatEntry(std::string& out, const PatEntry& e) {
  out += e.field;
  if (e.defaultValue) {
    out += " ? ";
    putTree(out, *e.defaultValue);
  }
  auto* pv = std::get_if<Pat::PVar>(&e.pattern.v);
  if (!pv || pv->name != e.field) {
    out += " = ";
    putPattern(out, e.pattern);
  }
}
void putPattern(std::string& out, const Pat& p) {
  if (auto* pv = std::get_if<Pat::PVar>(&p.v)) {
    out += pv->name;
    return;
  }
  out += '{';
  const auto& es = std::get<Pat::PDict>(p.v).entries;
  for (std::size_t i = 0; i < es.size(); ++i) {
    if (i) out += ", ";
    putPatEntry(out, es[i]);
  }
  out += '}';
}
void putNode(std::string& out, const Syntax& n) {
  std::visit(
      [&out](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Syntax::SDict>) {
          if (x.recursive) out += "rec ";
          putEntries(out, x.entries);
        } else if constexpr (std::is_same_v<X, Syntax::SList>) {
          out += '[';
          for (std::size_t i = 0; i < x.elements.size(); ++i) {
            if (i) out += ' ';
            putTree(out, x.elements[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<X, Syntax::SFun>) {
          out += "(fun ";
          putPattern(out, x.param);
          out += ' ';
          putTree(out, x.body);
          out += ')';
        } else if constexpr (std::is_same_v<X, Syntax::With>) {
          out += "(with ";
          putTree(out, x.scope);
          out += ' ';
          putTree(out, x.body);
          out += ')';
        } else if constexpr (std::is_same_v<X, Syntax::SAp>) {
          out += '(';
          putTree(out, x.fun);
          out += ' ';
          putTree(out, x.arg);
          out += ')';
        } else if constexpr (std::is_same_v<X, Syntax::SAtom>) {
          if (auto* i = std::get_if<Atom::I>(&x.atom.v)) {
            out += std::to_string(i->value);
          } else {
            out.append("\"").append(std::get<Atom::S>(x.atom.v).text).append("\"");
          }
        } else if constexpr (std::is_same_v<X, Syntax::SVar>) {
          out += x.name;
        } else if constexpr (std::is_same_v<X, Syntax::SBuiltin>) {
          out.append("<").append(x.builtin->label.str()).append(">");
        } else {
          out += "(in ";
          putTree(out, x.impl);
          out += " do";
          for (const auto& st : *x.statements) {
            if (st.first) {
              out += " calc ";
              putPattern(out, *st.first);
              out += " :=";
            } else {
              out += " run";
            }
            out += ' ';
            putDo(out, st.second);
            out += ';';
          }
          out += ' ';
          putDo(out, x.result);
          out += ')';
        }
      },
      n.v);
}
void putTree(std::string& out, const SyntaxTree& t) { putNode(out, t.unMu().attachNode); }

template <class T, class Put>
std::string shown(const T& x, Put put) {
  std::string out;
  put(out, x);
  return out;
}

}  // namespace

std::string shapeDo(const Do& d) { return shown(d, putDo); }
std::string shapeEntry(const Entry& e) { return shown(e, putEntry); }
std::string shapeEntries(const std::vector<Entry>& es) { return shown(es, putEntries); }
std::string shapePatEntry(const PatEntry& e) { return shown(e, putPatEntry); }
std::string shapePattern(const Pat& p) { return shown(p, putPattern); }
std::string shapeNode(const Syntax& n) { return shown(n, putNode); }
std::string shape(const SyntaxTree& t) { return shown(t, putTree); }

// "l:c-l:c" of a node's span.
std::string spanOf(const SyntaxTree& t) {
  const auto& [a, b] = t.unMu().attachVal;
  return std::to_string(a.sourceLine) + ":" + std::to_string(a.sourceColumn) + "-" + std::to_string(b.sourceLine) +
         ":" + std::to_string(b.sourceColumn);
}
// "l:c" of an error's position.
std::string errorAt(const ParseError& e) {
  return std::to_string(e.pos.sourceLine) + ":" + std::to_string(e.pos.sourceColumn);
}
// The expected items of an error, in their shown forms.
std::vector<std::string> expectedItems(const ParseError& e) {
  std::vector<std::string> out;
  for (const auto& m : e.messages)
    if (m.kind == MsgKind::Expect) out.push_back(messageText(m));
  return out;
}

// Runs `body` on a thread whose stack holds a parse nested as deep as the parser accepts.
void runWithParseStack(std::function<void()> body) {
  runOnKeptLargeStack(body, std::size_t(1) << 30);
}

std::string stopAt(const Stop& s) { return std::to_string(s.line) + ":" + std::to_string(s.column); }
bool expects(const ParseError& e, const std::string& item) {
  for (const auto& x : expectedItems(e))
    if (x == item) return true;
  return false;
}

std::string repeatText(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Each pair: a script nested a little, which must parse, and the same nested far too deep,
// which must fail with the nesting message. The cases that do not, one line each.
std::string nestingMismatches(const Production<SyntaxTree>& script,
                              const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string out;
  runWithParseStack([&] {
    for (const auto& [shallow, deep] : cases) {
      auto [ok, okStop] = parseText(script, shallow);
      if (ok.outcome != Outcome::ConsumedOk)
        out.append("[").append(shallow.substr(0, 40)).append("] ").append(showParseError(ok.error)).append("\n");
      auto [r, stop] = parseText(script, deep);
      if (r.outcome != Outcome::ConsumedError || showParseError(r.error).find(kNestingMessage) == std::string::npos)
        out.append("[").append(deep.substr(0, 40)).append("] ").append(showParseError(r.error)).append("\n");
    }
  });
  return out;
}

}  // namespace zarn::script::grammar::testing
