#include "src/Zarn/Script/SyntaxExpr.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace zarn::script::grammar {

namespace {

// The reply of production `p` with its node under the span of the text it read.
template <class P>
Reply<SyntaxTree> spanned(const P& p, ParseState& s) {
  return withSpan(mkAttachFrom<Builtin>, std::cref(p))(s);
}

// Sequences the empty failure that ended a repetition onto the hint so far: after a step that
// consumed, the failure's error alone; else merged after the hint.
void endRepetition(ParseError& hint, bool stepped, ParseError failed) {
  if (stepped || hint.bare()) {
    hint = std::move(failed);
  } else {
    mergeErrorInto(hint, std::move(failed));
  }
}

// The error of a failed attempt at the current position that expected `items`: what the
// attempts would have left, made at once where the next character already rules them out.
ParseError expectedHereShown(const ParseState& s, std::initializer_list<ParseMessage> items) {
  ParseError e = s.atEnd() ? s.errorWith(MsgKind::SysUnExpect, "") : s.errorWithChar(MsgKind::SysUnExpect, s.peek());
  for (const auto& m : items) e.messages.push_back(m);
  return e;
}
// An expected character, or an expected literal text of static storage.
ParseMessage expectMessage(char32_t c) { return ParseMessage::ofChar(MsgKind::Expect, c); }
ParseMessage expectMessage(std::u32string_view staticText) { return ParseMessage::ofLiteral(MsgKind::Expect, staticText); }
// The same for the characters and texts `items`. A run that shows no errors makes the bare error
// at once, inline, without making the messages.
template <class... Ms>
[[gnu::always_inline]] inline ParseError expectedHere(const ParseState& s, const Ms&... items) {
  if (!s.keepMessages) return s.bareError();
  return expectedHereShown(s, {expectMessage(items)...});
}

// Whether the next character can begin a keyword form ("with", "def", "def*", "return", "fun", "in").
bool mayStartKeyword(const ParseState& s) {
  if (s.atEnd()) return false;
  char32_t c = s.peek();
  return c == U'w' || c == U'd' || c == U'r' || c == U'f' || c == U'i';
}
bool nextIs(const ParseState& s, char32_t c) { return !s.atEnd() && s.peek() == c; }

Syntax builtinNode(Builtin b) { return Syntax{Syntax::SBuiltin{std::move(b)}}; }

// The names a system suffix accepts, in the order tried, with the system each stands for.
struct SystemRow {
  std::u32string text;
  MetaSystemName system;
};
const std::vector<SystemRow>& systemRows() {
  static const std::vector<SystemRow> rows = [] {
    std::vector<SystemRow> out;
    out.push_back({std::u32string(kDefaultSystemText), MetaSystemName{vorl::DefaultSystem{}}});
    for (const auto& [text, system] : systemNamesTable())
      out.push_back({std::u32string(text.begin(), text.end()), MetaSystemName{vorl::OtherSystem{system}}});
    return out;
  }();
  return rows;
}

// ":" and the body, or whitespace, a further parameter and its own tail.
struct FunTailRule {
  Production<SyntaxTree> expression;
  Production<Pat> dictPattern;

  Reply<Syntax> operator()(ParseState& s, const FunBuilder& build) const {
    auto colon = colonToken(s);
    if (colon.ok()) {
      auto body = sequenced(colon, expression(s));
      if (!body.ok()) return failAs<Syntax>(std::move(body));
      return Reply<Syntax>{body.outcome, build(std::move(*body.value)), std::move(body.error)};
    }
    if (!colon.emptyError()) return failAs<Syntax>(std::move(colon));
    auto ws = alternatedWith(colon.error, [&s] { return skipSpaces1(s); });
    if (!ws.ok()) return failAs<Syntax>(std::move(ws));
    const ParseState start = s;
    auto param = sequenced(ws, dictPattern(s));
    if (!param.ok()) return failAs<Syntax>(std::move(param));
    FunBuilder inner = [p = std::move(*param.value)](SyntaxTree body) { return Syntax{Syntax::SFun{p, std::move(body)}}; };
    // Each further parameter nests one level deeper.
    auto rest = sequenced(param, nestedP([this, &inner](ParseState& st) { return (*this)(st, inner); })(s));
    if (!rest.ok()) return failAs<Syntax>(std::move(rest));
    SyntaxTree unit = mkAttachFrom<Builtin>(start.position(), s.position(), std::move(*rest.value));
    return Reply<Syntax>{rest.outcome, build(std::move(unit)), std::move(rest.error)};
  }
};

}  // namespace

// ---- expressions and chains ----

Production<SyntaxTree> expression(Production<Scope> bindingPrefix, Production<Syntax> funLiteral,
                                  Production<Syntax> inDoExpression, Production<SyntaxTree> exprChain) {
  // The forms after any binding prefixes: "return", "fun", "in" and the chain. `failed` is the
  // empty failure of the prefix attempt here.
  auto unprefixed = [funLiteral = std::move(funLiteral), inDoExpression = std::move(inDoExpression),
                     exprChain](ParseState& s, ParseError failed) -> Reply<SyntaxTree> {
    auto ret = keywordReturn(s);
    if (ret.ok()) return sequenced(ret, exprChain(s));
    if (!ret.emptyError()) return failAs<SyntaxTree>(std::move(ret));
    mergeErrorInto(failed, std::move(ret.error));
    auto fun = spanned(funLiteral, s);
    if (!fun.emptyError()) return fun;
    mergeErrorInto(failed, std::move(fun.error));
    auto inDo = spanned(inDoExpression, s);
    if (!inDo.emptyError()) return inDo;
    mergeErrorInto(failed, std::move(inDo.error));
    return alternatedWith(failed, [&] { return exprChain(s); });
  };
  auto forms = [bindingPrefix = std::move(bindingPrefix), unprefixed = std::move(unprefixed),
                exprChain = std::move(exprChain)](ParseState& s) -> Reply<SyntaxTree> {
    // The prefixes read so far, each with where it began, and the sequence of them with the
    // whitespace after each; the With nodes are made once the expression they scope is read,
    // innermost first, each spanning from its prefix to the end.
    struct Prefix {
      SourcePos start;
      Scope scope;
    };
    std::vector<Prefix> prefixes;
    Reply<Unit> read{Outcome::EmptyOk, Unit{}, s.bareError()};
    auto body = [&]() -> Reply<SyntaxTree> {
      for (;;) {
        if (!mayStartKeyword(s)) {
          // Every keyword form fails at its first character: their expectations, in the order tried.
          ParseError keywords = expectedHere(s, kWithText, kDefText, kDefStarText, kReturnText, kFunText, kInText);
          return alternatedWith(keywords, [&] { return exprChain(s); });
        }
        SourcePos start = s.position();
        auto prefix = bindingPrefix(s);
        if (prefix.emptyError()) return unprefixed(s, std::move(prefix.error));
        if (!prefix.ok()) return failAs<SyntaxTree>(std::move(prefix));
        auto ws = sequencedWith(prefix, [&s] { return skipSpaces(s); });
        if (!ws.ok()) return failAs<SyntaxTree>(std::move(ws));
        prefixes.push_back(Prefix{std::move(start), std::move(*prefix.value)});
        read = prefixes.size() == 1 ? std::move(ws) : sequenced(read, std::move(ws));
      }
    };
    auto out = body();
    if (prefixes.empty()) return out;
    sequenceInPlace(read, out);
    if (!out.ok()) return out;
    const SourcePos end = s.position();
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it)
      *out.value = mkAttachFrom<Builtin>(std::move(it->start), SourcePos(end), it->scope(std::move(*out.value)));
    if (out.error.bare()) out.error = s.bareError();
    return out;
  };
  return nestedP(std::move(forms));
}

Production<SyntaxTree> exprChain(Production<SyntaxTree> tightExpression) {
  // The operator is called directly (not through a pointer), so that its common case, no
  // operator here, is decided inline.
  return chainLeft(std::move(tightExpression), [](ParseState& s) { return exprChainOperator<Builtin>(s); });
}

// ---- tight expressions ----

Production<std::optional<SyntaxTree>> systemSuffix(BuiltinsRef builtins) {
  return [builtins = std::move(builtins)](ParseState& s) -> Reply<std::optional<SyntaxTree>> {
    using R = Reply<std::optional<SyntaxTree>>;
    if (!nextIs(s, U'@')) return R{Outcome::EmptyOk, std::optional<std::optional<SyntaxTree>>(std::in_place), expectedHere(s, U'@')};
    auto at = charToken(s, U'@');
    if (at.emptyError()) return okReply<std::optional<SyntaxTree>>(false, std::nullopt, std::move(at.error));
    const ParseState start = s;
    ParseError failed;
    bool first = true;
    for (const auto& row : systemRows()) {
      auto name = literalToken(s, row.text);
      if (name.ok()) {
        SyntaxTree node = mkAttach<Builtin>(start.position(), s.position(), builtinNode(builtins->pbPackage(row.system)));
        return R{Outcome::ConsumedOk, std::optional<SyntaxTree>(std::move(node)), s.bareError()};
      }
      s = start;
      failed = first ? std::move(name.error) : mergeError(std::move(failed), std::move(name.error));
      first = false;
    }
    return errorReply<std::optional<SyntaxTree>>(true, std::move(failed));
  };
}

Production<SyntaxTree> tightExpression(BuiltinsRef builtins, Production<SyntaxTree> pathExpression) {
  return [pathExpression = std::move(pathExpression),
          suffix = systemSuffix(std::move(builtins))](ParseState& s) -> Reply<SyntaxTree> {
    // Every outcome is written into the path's reply, which is returned in place.
    auto path = pathExpression(s);
    if (!path.ok()) {
      labelInPlace(path, kTightExpressionLabel);
      return path;
    }
    if (!nextIs(s, U'@')) {
      // No suffix: what its "@" expected, sequenced after the path's hint; the outcome stays
      // the path's.
      ParseError noSuffix = expectedHere(s, U'@');
      if (!path.error.bare()) mergeErrorAfter(std::move(path.error), noSuffix);
      path.error = std::move(noSuffix);
      labelInPlace(path, kTightExpressionLabel);
      return path;
    }
    auto sys = sequencedWith(path, [&] { return suffix(s); });
    if (!sys.ok()) {
      path.outcome = sys.outcome;
      path.value.reset();
      path.error = std::move(sys.error);
      return path;
    }
    if (*sys.value) path.value = applicationChain<Builtin>(std::move(**sys.value), std::move(*path.value));
    path.outcome = sys.outcome;
    path.error = std::move(sys.error);
    labelInPlace(path, kTightExpressionLabel);
    return path;
  };
}

// ---- path expressions and selectors ----

Production<SyntaxTree> fieldSelector(BuiltinsRef builtins) {
  return [builtins = std::move(builtins)](ParseState& s) -> Reply<SyntaxTree> {
    const ParseState start = s;
    auto dot = dotChar(s);
    if (!dot.ok()) return failAs<SyntaxTree>(std::move(dot));
    auto name = sequenced(dot, identifierToken(s));
    if (!name.ok()) return failAs<SyntaxTree>(std::move(name));
    return Reply<SyntaxTree>{name.outcome,
                             mkAttach<Builtin>(start.position(), s.position(), builtinNode(builtins->pbField(*name.value))),
                             std::move(name.error)};
  };
}

Production<SyntaxTree> lookupSelector(BuiltinsRef builtins, Production<SyntaxTree> lookupKey) {
  return [builtins = std::move(builtins), lookupKey = std::move(lookupKey)](ParseState& s) -> Reply<SyntaxTree> {
    const ParseState start = s;
    auto open = charToken(s, U'[');
    if (!open.ok()) return failAs<SyntaxTree>(std::move(open));
    SourcePos afterOpen = s.position();
    SyntaxTree lookup = mkAttach<Builtin>(start.position(), afterOpen, builtinNode(builtins->pbLookup));
    auto key = sequenced(open, lookupKey(s));
    if (!key.ok()) return key;
    SyntaxTree keyNode = reattachSpan<Builtin>(std::move(afterOpen), s.position(), std::move(*key.value));
    return Reply<SyntaxTree>{key.outcome, applicationChain<Builtin>(std::move(lookup), std::move(keyNode)),
                             std::move(key.error)};
  };
}

Production<SubPathStep> subPathSelector(BuiltinsRef builtins) {
  return [builtins = std::move(builtins)](ParseState& s) -> Reply<SubPathStep> {
    const ParseState start = s;
    auto slash = charToken(s, U'/');
    if (!slash.ok()) return failAs<SubPathStep>(std::move(slash));
    SyntaxTree sub = mkAttach<Builtin>(start.position(), s.position(), builtinNode(builtins->pbSubPath));
    auto segment = sequenced(slash, pathSegmentAtom<Builtin>(s));
    if (!segment.ok()) return failAs<SubPathStep>(std::move(segment));
    return Reply<SubPathStep>{segment.outcome, SubPathStep{std::move(sub), std::move(*segment.value)},
                              std::move(segment.error)};
  };
}

Production<SyntaxTree> pathExpression(BuiltinsRef builtins, Production<SyntaxTree> atomicExpression,
                                      Production<SyntaxTree> lookupKey) {
  return [builtins, atomicExpression = std::move(atomicExpression), field = fieldSelector(builtins),
          lookup = lookupSelector(builtins, std::move(lookupKey)),
          subPath = subPathSelector(builtins)](ParseState& s) -> Reply<SyntaxTree> {
    const ParseState start = s;
    // No atomic expression begins with ".", and the label replaces what a failed "." expected.
    // The base's reply becomes the result: its value and hint are updated in place, and every
    // way out returns it, so that it is built where the caller wants it instead of moved there.
    bool dotBase = nextIs(s, U'.');
    auto dotPath = [&]() {
      auto dot = dotChar(s);
      return Reply<SyntaxTree>{dot.outcome,
                               mkAttach<Builtin>(start.position(), s.position(), builtinNode(builtins->pbDotPath)),
                               s.bareError()};
    };
    Reply<SyntaxTree> out = dotBase ? dotPath() : atomicExpression(s);
    if (!out.ok()) {
      labelInPlace(out, kPathExpressionLabel);
      return out;
    }
    SyntaxTree& value = *out.value;
    bool consumed = out.consumed();
    ParseError& hint = out.error;
    auto finish = [&]() {
      out.outcome = consumed ? Outcome::ConsumedOk : Outcome::EmptyOk;
      labelInPlace(out, kPathExpressionLabel);
    };
    if (!nextIs(s, U'.') && !nextIs(s, U'[') && !nextIs(s, U'/')) {
      // No selector follows: what the attempts would have expected.
      endRepetition(hint, false, dotBase ? expectedHere(s, U'/')
                                         : expectedHere(s, U'.', U'[', U'/'));
      finish();
      return out;
    }
    if (!dotBase) {
      bool stepped = false;
      for (;;) {
        auto selector = field(s);
        if (selector.emptyError()) selector = alternated(std::move(selector.error), lookup(s));
        if (selector.emptyError()) {
          endRepetition(hint, stepped, std::move(selector.error));
          break;
        }
        if (!selector.ok()) {
          out = std::move(selector);
          return out;
        }
        stepped = consumed = true;
        hint = std::move(selector.error);
        value = mkPipeAp<Builtin>(std::move(value), std::move(*selector.value));
      }
    }
    bool stepped = false;
    for (;;) {
      auto step = subPath(s);
      if (step.emptyError()) {
        endRepetition(hint, stepped, std::move(step.error));
        break;
      }
      if (!step.ok()) {
        out = failAs<SyntaxTree>(std::move(step));
        return out;
      }
      stepped = consumed = true;
      hint = std::move(step.error);
      value = mkApSteps<Builtin>(std::move(value), std::move(*step.value));
    }
    finish();
    return out;
  };
}

// ---- function tails and binding values ----

FunTail funTail(Production<SyntaxTree> expression, Production<Pat> dictPattern) {
  auto rule = std::make_shared<const FunTailRule>(FunTailRule{std::move(expression), std::move(dictPattern)});
  return [rule = std::move(rule)](ParseState& s, FunBuilder build) { return (*rule)(s, build); };
}

Production<SyntaxTree> bindingValue(Production<SyntaxTree> expression, Production<SyntaxTree> functionSugar) {
  return [expression = std::move(expression),
          functionSugar = std::move(functionSugar)](ParseState& s) -> Reply<SyntaxTree> {
    auto equals = equalsToken(s);
    if (equals.ok()) return sequencedWith(equals, [&] { return expression(s); });
    if (!equals.emptyError()) return failAs<SyntaxTree>(std::move(equals));
    auto ws = alternatedWith(equals.error, [&s] { return skipSpaces1(s); });
    if (!ws.ok()) return failAs<SyntaxTree>(std::move(ws));
    return sequencedWith(ws, [&] { return functionSugar(s); });
  };
}

}  // namespace zarn::script::grammar
