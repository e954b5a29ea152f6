// Grammar productions for names and bindings: variables, binding heads with dotted names,
// import lists, ordered choice over a list of alternatives, list literals, function sugar,
// dictionary-pattern entries and their lists, "fun" literals, dictionary entries and imports,
// "def" and "def*" groups, the "with"/"def"/"def*" prefixes, and the spaced expression and the
// lookup key after "[".
//
// The grammar is one set of mutually recursive productions, made afresh for each parse. A
// production here is made from the productions it calls, which its maker takes as arguments;
// the whole-script parser makes one instance of each and hands them to one another (a slot
// filled later is reached through `forwardTo`). Productions hold no state of their own.
//
// Productions that an enclosing choice wraps with a span (`listLiteral`, `funLiteral`,
// `prefixedExpression`, `variableNode`) return a bare node; entries and patterns carry no span.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/Parsec.hpp"
#include "src/Zarn/Script/Syntax.hpp"

namespace zarn::script::grammar {

// The node types of the parse, over the builtin type the syntax tree is made with.
using Builtin = BuiltinDef;
using Pat = Pattern<Builtin>;
using PatEntry = PatternEntry<Builtin>;
using Entry = DictAssoc<SyntaxTree>;
using Scope = ScopeFunction<Builtin>;

// A production: a parser over the script's parse state.
template <class T>
using Production = std::function<Reply<T>(ParseState&)>;

// A production (or a production that takes an argument) that runs whatever `slot` holds when it
// runs; `slot` must outlive it. For wiring productions that refer to one another.
template <class R, class... A>
std::function<R(A...)> forwardTo(const std::function<R(A...)>& slot) {
  return [&slot](A... a) { return slot(std::forward<A>(a)...); };
}

// ---- names, heads and imports ----

// An identifier as the bare node SVar name.
Reply<Syntax> variableNode(ParseState& s);
// "." directly followed by an identifier: the name after the dot. Committed once the "." is read.
Reply<std::string> dottedName(ParseState& s);

// A binding's name and its further dotted names, waiting for the value.
struct BindingHead {
  std::string name;
  std::vector<std::string> path;
  Entry complete(SyntaxTree value) &&;
};
// An identifier, then as many `dottedName`s as follow directly; no whitespace anywhere.
Reply<BindingHead> bindingHead(ParseState& s);
// Optional whitespace and an identifier, as one backtracked unit.
Reply<std::string> importName(ParseState& s);
// try(ws1 "import" ws1), then zero or more `importName`s: ImportFrom source names.
Reply<Entry> importList(ParseState& s, SyntaxTree source);

// The ordered choice of `first` and then each of `rest`: an alternative runs only when all
// before it failed without consuming; the errors of those that did are merged in order.
template <class T>
Production<T> parserChoice(Production<T> first, std::vector<Production<T>> rest) {
  return [first = std::move(first), rest = std::move(rest)](ParseState& s) {
    Reply<T> r = first(s);
    for (const auto& next : rest) {
      if (!r.emptyError()) break;
      r = alternated(std::move(r.error), next(s));
    }
    return r;
  };
}

// ---- lists, function sugar and pattern entries ----

// "[" ws, then atomic expressions each followed by ws, then "]": the bare node SList elements.
Production<Syntax> listLiteral(Production<SyntaxTree> atomicExpression);
// A parameter pattern, then a binding value: SFun pattern value, spanned from the pattern's
// first character to where the value ended.
Production<SyntaxTree> functionSugar(Production<Pat> dictPattern, Production<SyntaxTree> bindingValue);
// What follows an entry's name in a dictionary pattern: given the name, the triple (name,
// sub-pattern, optional default).
using PatternDefault = std::function<Reply<PatEntry>(ParseState&, std::string)>;
// An identifier, then `patternDefault` with it.
Production<PatEntry> patternEntry(PatternDefault patternDefault);

// ---- function literals, pattern entry lists and def* binding lists ----

// Makes a function node from the body that a function tail read.
using FunBuilder = std::function<Syntax(SyntaxTree)>;
// What follows a function parameter: ":" and the body, or whitespace and a further parameter;
// yields the builder applied to what it read.
using FunTail = std::function<Reply<Syntax>(ParseState&, FunBuilder)>;
// "fun" ws1, a parameter, then its tail: the outermost bare SFun node.
Production<Syntax> funLiteral(Production<Pat> dictPattern, FunTail funTail);
// Entries, each followed by ws, separated by "," ws; possibly none; no trailing comma.
Production<std::vector<PatEntry>> patternEntryList(Production<PatEntry> patternEntry);
// One or more binding entries separated by the "and" keyword.
Production<std::vector<Entry>> recBindingList(Production<Entry> bindingEntry);

// ---- dictionary entries ----

// A binding, then ws ";".
Production<Entry> bindingEntry(Production<Entry> binding);
// "from" ws1 and an import, or else a binding head and its value.
Production<Entry> binding(Production<SyntaxTree> bindingValue, Production<Entry> importBinding);
// After "from" and its whitespace: a tight expression, then `importList` with it.
Production<Entry> importBinding(Production<SyntaxTree> tightExpression);

// ---- def and def* groups ----

// One binding entry, as the scope SDict False [entry] under the entry's span.
Production<Scope> defPrefix(Production<Entry> bindingEntry);
// The entries of a def* group, as the scope SDict True entries under their span.
Production<Scope> defStarPrefix(Production<std::vector<Entry>> recBindingList);

// ---- binding prefixes and prefixed expressions ----

// An application chain, then ";" directly: the chain's node.
Production<SyntaxTree> withBody(Production<SyntaxTree> chainExpression);
// "with" and its body, "def" and its group, or "def*" and its group, in this order.
Production<Scope> bindingPrefix(Production<Scope> defStarPrefix, Production<Scope> defPrefix,
                                Production<SyntaxTree> withBody);
// A binding prefix, then its body: the bare With node.
Production<Syntax> prefixedExpression(Production<Scope> bindingPrefix, Production<SyntaxTree> spacedExpression);
// ws, then an expression.
Production<SyntaxTree> spacedExpression(Production<SyntaxTree> expression);
// After "[": a spaced expression, then ws "]"; the expression's node.
Production<SyntaxTree> indexTail(Production<SyntaxTree> spacedExpression);

}  // namespace zarn::script::grammar
