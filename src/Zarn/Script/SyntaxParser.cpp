#include "src/Zarn/Script/SyntaxParser.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "src/Zarn/Script/Common_Stack.hpp"
#include "src/Zarn/Script/SyntaxPattern.hpp"

namespace zarn::script::grammar {

namespace {

template <class P>
Reply<SyntaxTree> spanned(const P& p, ParseState& s) {
  return withSpan(mkAttachFrom<Builtin>, std::cref(p))(s);
}

Syntax builtinNode(Builtin b) { return Syntax{Syntax::SBuiltin{std::move(b)}}; }

// The name map of a record's builtins, made on the first builtin reference of the grammar, and a
// hashed index of it that each reference looks its name up in (a chain of references to one
// builtin looks up the same name again and again).
class BuiltinNames {
public:
  explicit BuiltinNames(BuiltinsRef builtins) : builtins_(std::move(builtins)) {}
  const BuiltinMap<Builtin>& map() const {
    made();
    return map_;
  }
  // The box of the builtin named `name`, or null.
  const Boxed<Builtin>* find(std::string_view name) const {
    made();
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

private:
  void made() const {
    std::call_once(once_, [this] {
      map_ = builtinMapFromList(builtinPairsToText(builtins_->pbBuiltins));
      index_.reserve(map_.size());
      for (const auto& [name, box] : map_) index_.emplace(std::string_view(name), &box);  // the map's nodes stay put
    });
  }

  BuiltinsRef builtins_;
  mutable std::once_flag once_;
  mutable BuiltinMap<Builtin> map_;
  mutable std::unordered_map<std::string_view, const Boxed<Builtin>*> index_;
};

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The leaves of an atomic expression, each made straight in its node's cell. Each is a call of
// its own, so that its locals take no room in the frame of the atomic expression, which nested
// expressions recurse through.

// `spanned(numberAtom<Builtin>, s)` with the atom made straight in the node's cell.
[[gnu::noinline]] Reply<SyntaxTree> spannedNumber(ParseState& s) {
  SourcePos start = s.position();
  auto number = numberLiteral(s);
  if (!number.ok()) return failAs<SyntaxTree>(std::move(number));
  Reply<SyntaxTree> out{number.outcome, std::nullopt, number.error.bare() ? s.bareError() : std::move(number.error)};
  out.value.emplace(mkLeafFrom<Builtin>(std::move(start), s.position(), Syntax::SAtom{intAtom(*number.value)}));
  return out;
}

// `spanned(stringLiteral<Builtin>, s)` with the atom made straight in the node's cell.
[[gnu::noinline]] Reply<SyntaxTree> spannedString(ParseState& s) {
  SourcePos start = s.position();
  auto text = stringLiteralText(s);
  if (!text.ok()) return failAs<SyntaxTree>(std::move(text));
  Reply<SyntaxTree> out{text.outcome, std::nullopt, text.error.bare() ? s.bareError() : std::move(text.error)};
  out.value.emplace(mkLeafFrom<Builtin>(std::move(start), s.position(), Syntax::SAtom{textAtom(*text.value)}));
  return out;
}

// `spanned(variableNode, s)` with the name moved straight into the node's cell.
[[gnu::noinline]] Reply<SyntaxTree> spannedVariable(ParseState& s) {
  SourcePos start = s.position();
  if (!s.keepMessages) {
    // A run that shows no errors: an ASCII name is made straight from the input's characters,
    // with the bare hint the name would leave.
    if (const char32_t* stop = asciiNameEnd(s)) {
      const char32_t* from = s.cur;
      s.cur = stop;
      s.column += stop - from;
      Reply<SyntaxTree> out{Outcome::ConsumedOk, std::nullopt, s.bareError()};
      out.value.emplace(mkLeafFrom<Builtin>(std::move(start), s.position(), Syntax::SVar{asciiText(from, stop)}));
      return out;
    }
  }
  auto name = identifierToken(s);
  if (!name.ok()) return failAs<SyntaxTree>(std::move(name));
  Reply<SyntaxTree> out{name.outcome, std::nullopt, name.error.bare() ? s.bareError() : std::move(name.error)};
  out.value.emplace(mkLeafFrom<Builtin>(std::move(start), s.position(), Syntax::SVar{std::move(*name.value)}));
  return out;
}

}  // namespace

// ---- references by name ----

Production<Syntax> tagReference(BuiltinsRef builtins) {
  return [builtins = std::move(builtins)](ParseState& s) -> Reply<Syntax> {
    auto open = charToken(s, U'<');
    if (!open.ok()) return failAs<Syntax>(std::move(open));
    auto name = sequenced(open, identifierToken(s));
    if (!name.ok()) return failAs<Syntax>(std::move(name));
    auto close = sequenced(name, charToken(s, U'>'));
    if (!close.ok()) return failAs<Syntax>(std::move(close));
    return Reply<Syntax>{close.outcome, builtinNode(builtins->pbTag(*name.value)), std::move(close.error)};
  };
}

namespace {
// "!" and a builtin's name: the bare node, or (`spanned`) the node under the span of the text.
struct BuiltinReferenceRule {
  std::shared_ptr<const BuiltinNames> names;
  // Names up to this long are looked up from a copy on the stack.
  static constexpr std::size_t kShortName = 64;

  Reply<Syntax> operator()(ParseState& s) const {
    auto bang = charToken(s, U'!');
    if (!bang.ok()) return failAs<Syntax>(std::move(bang));
    auto name = sequencedWith(bang, [&s] { return identifierToken(s); });
    if (!name.ok()) return failAs<Syntax>(std::move(name));
    return sequencedWith(name, [&] {
      if (const Boxed<Builtin>* box = names->find(*name.value))
        return Reply<Syntax>{Outcome::EmptyOk, Syntax{Syntax::SBuiltin{*box}}, s.bareError()};
      return resolveBuiltinName<Builtin>(s, *name.value, names->map());  // the unknown-builtin failure
    });
  }
  // The same as spanned(*this, s), with a registered builtin made straight in the node's cell.
  [[gnu::noinline]] Reply<SyntaxTree> spanned(ParseState& s) const {
    if (!s.keepMessages && s.cur + 1 != s.end && *s.cur == U'!') {
      // A run that shows no errors: a registered ASCII name is looked up straight from the
      // input's characters (no text is made of it), with the bare hint the name would leave.
      ParseState afterBang = s;
      afterBang.cur += 1;
      afterBang.column += 1;
      if (const char32_t* stop = asciiNameEnd(afterBang)) {
        char name[kShortName];
        const auto length = static_cast<std::size_t>(stop - afterBang.cur);
        if (length <= kShortName) {
          for (std::size_t i = 0; i < length; ++i) name[i] = static_cast<char>(afterBang.cur[i]);
          if (const Boxed<Builtin>* box = names->find(std::string_view(name, length))) {
            SourcePos start = s.position();
            s.cur = stop;
            s.column = afterBang.column + static_cast<std::int64_t>(length);
            Reply<SyntaxTree> out{Outcome::ConsumedOk, std::nullopt, s.bareError()};
            out.value.emplace(mkLeafFrom<Builtin>(std::move(start), s.position(), Syntax::SBuiltin{*box}));
            return out;
          }
        }
      }
    }
    const ParseState start = s;
    auto bang = charToken(s, U'!');
    if (!bang.ok()) return failAs<SyntaxTree>(std::move(bang));
    auto name = sequencedWith(bang, [&s] { return identifierToken(s); });
    if (!name.ok()) return failAs<SyntaxTree>(std::move(name));
    const Boxed<Builtin>* box = names->find(*name.value);
    if (!box) {
      s = start;
      return grammar::spanned(*this, s);
    }
    // The empty success after the name, sequenced after the name's reply; the outcome is the
    // name's, which consumed.
    ParseError hint = s.bareError();
    if (!name.error.bare()) mergeErrorAfter(std::move(name.error), hint);
    Reply<SyntaxTree> out{name.outcome, std::nullopt, hint.bare() ? s.bareError() : std::move(hint)};
    out.value.emplace(mkLeafFrom<Builtin>(start.position(), s.position(), Syntax::SBuiltin{*box}));
    return out;
  }
};
}  // namespace

Production<Syntax> builtinReference(BuiltinsRef builtins) {
  return BuiltinReferenceRule{std::make_shared<const BuiltinNames>(std::move(builtins))};
}

Production<SyntaxTree> envReference(BuiltinsRef builtins) {
  return [builtins = std::move(builtins)](ParseState& s) -> Reply<SyntaxTree> {
    const ParseState start = s;
    auto dollar = charToken(s, U'$');
    if (!dollar.ok()) return failAs<SyntaxTree>(std::move(dollar));
    SyntaxTree env = mkAttach<Builtin>(start.position(), s.position(), builtinNode(builtins->pbEnv));
    return sequenced(dollar, wordAtom<Builtin>(s, env));
  };
}

// ---- atomic expressions ----

Production<Syntax> dictLiteral(Production<Entry> dictEntry) {
  auto entries = nestedP(manyP(seqLeftP(std::move(dictEntry), skipSpaces)));
  return [entries = std::move(entries)](ParseState& s) -> Reply<Syntax> {
    auto prefix = recDictPrefix<Builtin>(s);
    auto open = sequenced(prefix, openBraceToken(s));
    if (!open.ok()) return failAs<Syntax>(std::move(open));
    auto read = sequenced(open, entries(s));
    if (!read.ok()) return failAs<Syntax>(std::move(read));
    // The tree keeps the entries for as long as it lives: without the room the collecting left.
    read.value->shrink_to_fit();
    auto close = sequenced(read, closeBraceToken(s));
    if (!close.ok()) return failAs<Syntax>(std::move(close));
    return Reply<Syntax>{close.outcome, (*prefix.value)(std::move(*read.value)), std::move(close.error)};
  };
}

Production<SyntaxTree> parenthesised(Production<SyntaxTree> expression) {
  return [expression = std::move(expression)](ParseState& s) -> Reply<SyntaxTree> {
    const ParseState start = s;
    auto open = openParenToken(s);
    if (!open.ok()) return failAs<SyntaxTree>(std::move(open));
    auto inner = sequenced(open, expression(s));
    if (!inner.ok()) return inner;
    auto close = sequenced(inner, closeParenToken(s));
    if (!close.ok()) return failAs<SyntaxTree>(std::move(close));
    return Reply<SyntaxTree>{close.outcome, reattachSpan<Builtin>(start.position(), s.position(), std::move(*inner.value)),
                             std::move(close.error)};
  };
}

Production<SyntaxTree> atomicExpression(BuiltinsRef builtins, Production<Entry> dictEntry,
                                        Production<Syntax> listLiteral, Production<SyntaxTree> expression) {
  // The alternatives begin with distinct characters, so the next character selects the one that
  // can apply; the others would fail without consuming at the same position, and the label
  // replaces whatever they would have expected. Only "rec" is tried both as a dictionary prefix
  // and, when that reads nothing, as a variable.
  return [dict = dictLiteral(std::move(dictEntry)),
          builtinRef = BuiltinReferenceRule{std::make_shared<const BuiltinNames>(builtins)},
          env = envReference(builtins), list = std::move(listLiteral), tag = tagReference(builtins),
          paren = parenthesised(std::move(expression))](ParseState& s) -> Reply<SyntaxTree> {
    // The reply is built in place, whichever alternative applies.
    auto select = [&](char32_t c) -> Reply<SyntaxTree> {
      switch (c) {
        case U'{': return spanned(dict, s);
        case U'!': return builtinRef.spanned(s);
        case U'"':
        case U'\'': return spannedString(s);
        case U'$': return env(s);
        case U'[': return spanned(list, s);
        case U'<': return spanned(tag, s);
        case U'(': return paren(s);
        default:
          if (isAsciiDigit(c)) return spannedNumber(s);
          if (c == U'r') {
            auto d = spanned(dict, s);
            if (!d.emptyError()) return d;
            return alternatedWith(d.error, [&s] { return spannedVariable(s); });
          }
          return spannedVariable(s);
      }
    };
    const bool atEnd = s.atEnd();
    const char32_t c = atEnd ? U'\0' : s.peek();
    Reply<SyntaxTree> r = atEnd ? Reply<SyntaxTree>{Outcome::EmptyError, std::nullopt, s.errorWith(MsgKind::SysUnExpect, "")}
                                : select(c);
    if (!atEnd && r.emptyError()) r.error = mergeError(std::move(r.error), s.errorWithChar(MsgKind::SysUnExpect, c));
    labelInPlace(r, kAtomicExpressionLabel);
    return r;
  };
}

// ---- the grammar ----

ScriptGrammar::ScriptGrammar(BuiltinsRef b) : builtins(std::move(b)) {
  // A production made before one that calls it is copied into it, so the call goes straight to
  // it; only a production made later (the grammar is recursive) is reached through its slot.
  // The order below puts every callee of the hot path (an expression's chain down to its atomic
  // expressions, a binding down to its value) before its caller.
  atomicExpression =
      grammar::atomicExpression(builtins, forwardTo(dictEntry), forwardTo(listLiteral), forwardTo(expression));
  pathExpression = grammar::pathExpression(builtins, atomicExpression, forwardTo(lookupKey));
  tightExpression = grammar::tightExpression(builtins, pathExpression);
  exprChain = grammar::exprChain(tightExpression);
  expression = grammar::expression(forwardTo(bindingPrefix), forwardTo(funLiteral), forwardTo(inDoExpression),
                                   exprChain);
  spacedExpression = grammar::spacedExpression(expression);
  lookupKey = grammar::indexTail(spacedExpression);

  importBinding = grammar::importBinding(tightExpression);
  bindingValue = grammar::bindingValue(expression, forwardTo(functionSugar));
  functionSugar = grammar::functionSugar(forwardTo(dictPattern), bindingValue);
  binding = grammar::binding(bindingValue, importBinding);
  dictEntry = grammar::bindingEntry(binding);
  recBindingList = grammar::recBindingList(dictEntry);
  defPrefix = grammar::defPrefix(dictEntry);
  defStarPrefix = grammar::defStarPrefix(recBindingList);
  withBody = grammar::withBody(exprChain);
  bindingPrefix = grammar::bindingPrefix(defStarPrefix, defPrefix, withBody);
  prefixedExpression = grammar::prefixedExpression(bindingPrefix, spacedExpression);
  listLiteral = grammar::listLiteral(atomicExpression);
  funLiteral = grammar::funLiteral(forwardTo(dictPattern), forwardTo(funTail));
  funTail = grammar::funTail(expression, forwardTo(dictPattern));

  dictPattern = grammar::dictPattern(forwardTo(patternEntries));
  patternDefault = grammar::patternDefault(forwardTo(expression), forwardTo(dictPattern));
  patternEntry = grammar::patternEntry(forwardTo(patternDefault));
  patternEntries = grammar::patternEntryList(forwardTo(patternEntry));

  doAtom = grammar::doAtom(forwardTo(tightExpression), forwardTo(doJoinTail), forwardTo(doExpression));
  doJoinTail = grammar::doJoinTail(forwardTo(doAtom));
  doExpression = grammar::doExpression(forwardTo(doAtom));
  statementTail = grammar::statementTail(forwardTo(doExpression));
  statementPattern = grammar::statementPattern(forwardTo(dictPattern));
  calcHead = grammar::calcHead(forwardTo(statementPattern));
  doStatement = grammar::doStatement(forwardTo(calcHead), forwardTo(statementTail));
  doStatementItem = grammar::doStatementItem(forwardTo(doStatement));
  doBlock = grammar::doBlock(forwardTo(doStatementItem), forwardTo(doAtom));
  inDoSource = grammar::inDoSource(forwardTo(tightExpression), forwardTo(doBlock));
  inDoExpression = grammar::inDoExpression(forwardTo(inDoSource));
}

Reply<SyntaxTree> ScriptGrammar::script(ParseState& s) const {
  Reply<SyntaxTree> out;
  runOnKeptLargeStack([&] { out = scriptOnThisStack(s); });
  return out;
}

Reply<SyntaxTree> ScriptGrammar::scriptOnThisStack(ParseState& s) const {
  const NodePoolScope pool;
  auto leading = skipSpaces(s);
  if (!leading.ok()) return failAs<SyntaxTree>(std::move(leading));
  auto body = sequenced(leading, expression(s));
  if (!body.ok()) return body;
  auto end = sequenced(body, endOfScript(s));
  if (!end.ok()) return failAs<SyntaxTree>(std::move(end));
  return Reply<SyntaxTree>{end.outcome, std::move(body.value), std::move(end.error)};
}

std::shared_ptr<const ScriptGrammar> makeScriptGrammar(BuiltinsRef builtins) {
  return std::make_shared<const ScriptGrammar>(std::move(builtins));
}

Production<SyntaxTree> scriptParser(BuiltinsRef builtins) {
  return [grammar = makeScriptGrammar(std::move(builtins))](ParseState& s) { return grammar->script(s); };
}

Production<SyntaxTree> scriptParser(Builtins builtins) {
  return scriptParser(std::make_shared<const Builtins>(std::move(builtins)));
}

namespace {

struct KeptTrees {
  std::mutex mutex;
  std::size_t room = 0;  // characters of text whose trees may still be kept
  std::vector<SyntaxTree> trees;
};
std::atomic<bool> gKeepingTrees{false};
KeptTrees& keptTrees() {
  static KeptTrees* kept = new KeptTrees;  // never destroyed: that is its purpose
  return *kept;
}

}  // namespace

ParseResult<SyntaxTree> parseScript(const Production<SyntaxTree>& parser, const std::string& sourceName,
                                    std::u32string_view text) {
  ParseResult<SyntaxTree> r = runParser(parser, sourceName, text);
  if (r.ok() && gKeepingTrees.load(std::memory_order_relaxed)) {
    KeptTrees& kept = keptTrees();
    std::lock_guard lock(kept.mutex);
    if (text.size() <= kept.room) {
      kept.room -= text.size();
      kept.trees.push_back(*r.value);
    }
  }
  return r;
}

void keepParsedScriptsToExit(std::size_t characters) {
  KeptTrees& kept = keptTrees();
  std::lock_guard lock(kept.mutex);
  kept.room = characters;
  gKeepingTrees.store(characters != 0, std::memory_order_relaxed);
}

}  // namespace zarn::script::grammar
