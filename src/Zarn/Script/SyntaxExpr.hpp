// Grammar productions of expressions: the keyword forms and the chain of an expression,
// application and pipe chains, tight expressions with their "@" system suffix, path expressions
// with their ".", "[" "]" and "/" selectors, and the tails that turn parameters into nested
// function nodes (function literals and function-style bindings).
//
// Each production is made from the productions it calls and, where it places builtins in the
// tree, from the record of builtins the grammar is made for (see SyntaxParser.hpp for how the
// whole-script parser wires one instance of each). Productions hold no state of their own.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "src/Zarn/Script/SyntaxBinding.hpp"

namespace zarn::script::grammar {

// The record of builtins a grammar places in the tree, shared by the productions that read it.
using Builtins = ParseBuiltins<Builtin>;
using BuiltinsRef = std::shared_ptr<const Builtins>;

// ---- expressions and chains ----

// A binding-prefixed expression (a binding prefix, ws and the expression it scopes), "return"
// with a chain, a "fun" literal, an "in" ... "do" expression, else a chain; the first, third and
// fourth spanned from their keyword to where they ended. Every level of expression counts once
// towards the nesting limit; the expression a prefix scopes is read on the same level, so a run
// of prefixes (a script of many "def" lines) nests no deeper however long it is.
Production<SyntaxTree> expression(Production<Scope> bindingPrefix, Production<Syntax> funLiteral,
                                  Production<Syntax> inDoExpression, Production<SyntaxTree> exprChain);
// Tight expressions joined from the left by whitespace (application) or "|" (pipe).
Production<SyntaxTree> exprChain(Production<SyntaxTree> tightExpression);

// ---- tight expressions ----

// A path expression and an optional system suffix directly after it: the package builtin for
// that system applied to the path expression. Labelled "tight expression".
Production<SyntaxTree> tightExpression(BuiltinsRef builtins, Production<SyntaxTree> pathExpression);
// "@" and a system name ("default", then the rows of the system-name table): the package
// builtin for that system, spanned over the name. Nothing, without consuming, when no "@" is next.
Production<std::optional<SyntaxTree>> systemSuffix(BuiltinsRef builtins);

// ---- path expressions and selectors ----

// "." alone (the dot-path builtin), or an atomic expression followed by field and lookup
// selectors; then sub-path selectors; each applied to what precedes it. Labelled "path expression".
Production<SyntaxTree> pathExpression(BuiltinsRef builtins, Production<SyntaxTree> atomicExpression,
                                      Production<SyntaxTree> lookupKey);
// "." and a field name: the field builtin for that name, spanned over both.
Production<SyntaxTree> fieldSelector(BuiltinsRef builtins);
// "[", then `lookupKey` (the key and the closing "]"): the lookup builtin (spanned over the
// "[") applied to the key (spanned from after the "[" to after the "]").
Production<SyntaxTree> lookupSelector(BuiltinsRef builtins, Production<SyntaxTree> lookupKey);
// "/" and a path segment: the sub-path builtin (spanned over the "/") and the segment as a
// string atom.
using SubPathStep = std::pair<SyntaxTree, SyntaxTree>;
Production<SubPathStep> subPathSelector(BuiltinsRef builtins);

// ---- function tails and binding values ----

// After a function literal's parameter: ":" and the body, or whitespace, a further parameter
// and its own tail, each further parameter an SFun spanned from its pattern to the body's end.
FunTail funTail(Production<SyntaxTree> expression, Production<Pat> dictPattern);
// A binding's value: "=" and an expression, or whitespace and `functionSugar` (a parameter and
// a further binding value).
Production<SyntaxTree> bindingValue(Production<SyntaxTree> expression, Production<SyntaxTree> functionSugar);

}  // namespace zarn::script::grammar
