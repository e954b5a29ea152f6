#include "src/Zarn/Script/SyntaxBinding.hpp"

#include <type_traits>

namespace zarn::script::grammar {

namespace {

// p, then q; both values combined by f.
template <class P, class Q, class F>
auto seqWithP(P p, Q q, F f) {
  return [p = std::move(p), q = std::move(q), f = std::move(f)](ParseState& s) {
    using T = std::decay_t<decltype(f(std::declval<ValueOf<P>>(), std::declval<ValueOf<Q>>()))>;
    auto r1 = p(s);
    if (!r1.ok()) return failAs<T>(std::move(r1));
    auto r2 = sequenced(r1, q(s));
    if (!r2.ok()) return failAs<T>(std::move(r2));
    return Reply<T>{r2.outcome, std::optional<T>(f(std::move(*r1.value), std::move(*r2.value))), std::move(r2.error)};
  };
}

}  // namespace

// ---- names, heads and imports ----

Reply<Syntax> variableNode(ParseState& s) {
  // The node is made in its place in the reply and the name moves into it once.
  auto name = identifierToken(s);
  Reply<Syntax> out{name.outcome, std::nullopt, std::move(name.error)};
  if (name.ok()) out.value.emplace().v.emplace<Syntax::SVar>(Syntax::SVar{std::move(*name.value)});
  return out;
}

Reply<std::string> dottedName(ParseState& s) { return seqP(dotChar, identifierToken)(s); }

Entry BindingHead::complete(SyntaxTree value) && {
  return Entry{Entry::VarAssoc{std::move(name), std::move(path), std::move(value)}};
}

Reply<BindingHead> bindingHead(ParseState& s) {
  return seqWithP(identifierToken, manyP(dottedName), [](std::string name, std::vector<std::string> path) {
    return BindingHead{std::move(name), std::move(path)};
  })(s);
}

Reply<std::string> importName(ParseState& s) { return tryP(seqP(skipSpaces, identifierToken))(s); }

Reply<Entry> importList(ParseState& s, SyntaxTree source) {
  auto keyword = tryP(seqP(skipSpaces1, seqP(keywordImport, skipSpaces1)))(s);
  if (!keyword.ok()) return failAs<Entry>(std::move(keyword));
  auto names = sequenced(keyword, manyP(importName)(s));
  if (!names.ok()) return failAs<Entry>(std::move(names));
  return okReply<Entry>(names.consumed(), Entry{Entry::ImportFrom{std::move(source), std::move(*names.value)}},
                        std::move(names.error));
}

// ---- lists, function sugar and pattern entries ----

namespace {

// Zero or more `element`, read as manyP reads them, each put into the list's elements as it is
// read (see ListElementTrees): the integers and texts of a long list are held compactly from the
// start, and the tree each was read as goes at once.
template <class P>
auto listElements(P element) {
  using Elements = ListElementTrees<Builtin>;
  return [element = std::move(element)](ParseState& s) -> Reply<Elements> {
    Elements::Builder items;
    Reply<Unit> end = parsec_detail::manyInto(element, s, items);
    if (!end.ok()) return errorReply<Elements>(end.consumed(), std::move(end.error));
    return Reply<Elements>{end.outcome, std::move(items).take(), std::move(end.error)};
  };
}

}  // namespace

Production<Syntax> listLiteral(Production<SyntaxTree> atomicExpression) {
  auto element = seqLeftP(nestedP(std::move(atomicExpression)), skipSpaces);
  return mapP(betweenP(openBracketToken, [](ParseState& s) { return charToken(s, U']'); }, listElements(std::move(element))),
              [](ListElementTrees<Builtin> elements) { return Syntax{Syntax::SList{std::move(elements)}}; });
}

Production<SyntaxTree> functionSugar(Production<Pat> dictPattern, Production<SyntaxTree> bindingValue) {
  // Each further parameter is read by the nested binding value: one level per parameter.
  return withSpan(mkFunNode<Builtin>, seqWithP(std::move(dictPattern), nestedP(std::move(bindingValue)),
                                               [](Pat p, SyntaxTree body) { return std::make_pair(std::move(p), std::move(body)); }));
}

Production<PatEntry> patternEntry(PatternDefault patternDefault) {
  return [patternDefault = std::move(patternDefault)](ParseState& s) {
    auto name = identifierToken(s);
    if (!name.ok()) return failAs<PatEntry>(std::move(name));
    return sequenced(name, patternDefault(s, std::move(*name.value)));
  };
}

// ---- function literals, pattern entry lists and def* binding lists ----

Production<Syntax> funLiteral(Production<Pat> dictPattern, FunTail funTail) {
  return [dictPattern = std::move(dictPattern), funTail = std::move(funTail)](ParseState& s) {
    auto keyword = keywordFun(s);
    if (!keyword.ok()) return failAs<Syntax>(std::move(keyword));
    auto param = sequenced(keyword, dictPattern(s));
    if (!param.ok()) return failAs<Syntax>(std::move(param));
    FunBuilder build = [p = std::move(*param.value)](SyntaxTree body) {
      return Syntax{Syntax::SFun{p, std::move(body)}};
    };
    return sequenced(param, funTail(s, std::move(build)));
  };
}

Production<std::vector<PatEntry>> patternEntryList(Production<PatEntry> patternEntry) {
  // A sub-pattern inside an entry reaches this list again: one level per dictionary pattern.
  return sepByP(seqLeftP(nestedP(std::move(patternEntry)), skipSpaces), commaToken);
}

Production<std::vector<Entry>> recBindingList(Production<Entry> bindingEntry) {
  // The tree keeps the entries for as long as it lives: without the room the collecting left.
  return mapP(sepBy1P(std::move(bindingEntry), keywordAnd), [](std::vector<Entry> entries) {
    entries.shrink_to_fit();
    return entries;
  });
}

// ---- dictionary entries ----

Production<Entry> bindingEntry(Production<Entry> binding) { return seqLeftP(std::move(binding), semicolonLexeme); }

Production<Entry> binding(Production<SyntaxTree> bindingValue, Production<Entry> importBinding) {
  // The binding head and then the value, as the sequence of the two; read here step by step so
  // that the name, the path and the value each move into the entry once.
  // Every way out returns one reply, so that it is built where the caller wants it instead of
  // moved there.
  auto named = [bindingValue = std::move(bindingValue)](ParseState& s) -> Reply<Entry> {
    Reply<Entry> out;
    auto fail = [&out](auto& r) {
      out.outcome = r.outcome;
      out.error = std::move(r.error);
    };
    auto name = identifierToken(s);
    if (!name.ok()) {
      fail(name);
      return out;
    }
    auto path = sequencedWith(name, [&s] {
      // A run that shows no errors needs no attempt where no "." follows: no further names.
      if (!s.keepMessages && (s.atEnd() || s.peek() != U'.'))
        return Reply<std::vector<std::string>>{Outcome::EmptyOk, std::vector<std::string>(), s.bareError()};
      return manyP(dottedName)(s);
    });
    if (!path.ok()) {
      fail(path);
      return out;
    }
    auto value = sequencedWith(path, [&] { return bindingValue(s); });
    fail(value);
    if (value.ok()) out.value.emplace(Entry::VarAssoc{std::move(*name.value), std::move(*path.value), std::move(*value.value)});
    return out;
  };
  return altP(seqP(keywordFrom, std::move(importBinding)), std::move(named));
}

Production<Entry> importBinding(Production<SyntaxTree> tightExpression) {
  return [tightExpression = std::move(tightExpression)](ParseState& s) {
    auto source = tightExpression(s);
    if (!source.ok()) return failAs<Entry>(std::move(source));
    return sequenced(source, importList(s, std::move(*source.value)));
  };
}

// ---- def and def* groups ----

Production<Scope> defPrefix(Production<Entry> bindingEntry) {
  return [entry = withSpan(mkTriple<Entry>, std::move(bindingEntry))](ParseState& s) {
    auto r = entry(s);
    if (!r.ok()) return failAs<Scope>(std::move(r));
    return sequenced(r, defBindingPrefix<Builtin>(s, std::move(*r.value)));
  };
}

Production<Scope> defStarPrefix(Production<std::vector<Entry>> recBindingList) {
  return [entries = withSpan(mkTriple3<std::vector<Entry>>, std::move(recBindingList))](ParseState& s) {
    auto r = entries(s);
    if (!r.ok()) return failAs<Scope>(std::move(r));
    return sequenced(r, recBindingPrefix<Builtin>(s, std::move(*r.value)));
  };
}

// ---- binding prefixes and prefixed expressions ----

Production<SyntaxTree> withBody(Production<SyntaxTree> chainExpression) {
  return seqLeftP(std::move(chainExpression), semicolonChar);
}

Production<Scope> bindingPrefix(Production<Scope> defStarPrefix, Production<Scope> defPrefix,
                                Production<SyntaxTree> withBody) {
  auto with = seqP(keywordWith, mapP(std::move(withBody), [](SyntaxTree scope) { return Scope{std::move(scope)}; }));
  return choiceP(std::move(with), seqP(keywordDef, std::move(defPrefix)), seqP(keywordDefStar, std::move(defStarPrefix)));
}

Production<Syntax> prefixedExpression(Production<Scope> bindingPrefix, Production<SyntaxTree> spacedExpression) {
  // The body may begin with a further prefix: one level per prefix.
  return seqWithP(std::move(bindingPrefix), nestedP(std::move(spacedExpression)),
                  [](Scope scope, SyntaxTree body) { return scope(std::move(body)); });
}

Production<SyntaxTree> spacedExpression(Production<SyntaxTree> expression) {
  return seqP(skipSpaces, std::move(expression));
}

Production<SyntaxTree> indexTail(Production<SyntaxTree> spacedExpression) {
  return seqLeftP(std::move(spacedExpression), closeBracketToken);
}

}  // namespace zarn::script::grammar
