// Grammar productions of do-blocks: do-atoms and do-expressions, the tail and the head of
// "calc" and "run" statements, statements, the body after the block's source, and the in-do
// expression "in" source "do" ... .
//
// Each production is made from the productions it calls (see SyntaxBinding.hpp). Do-trees and
// statement pairs carry no span; the bare SDo node gets its span from the expression that reads
// the in-do expression.
#pragma once

#include <functional>
#include <optional>

#include "src/Zarn/Script/SyntaxBinding.hpp"

namespace zarn::script::grammar {

using Do = DoNode<Builtin, SyntaxTree>;
using Statement = DoStatement<Builtin, SyntaxTree>;

// ---- do-atoms and do-expressions ----

// "(" ws do-expression ws ")", "%" and a do-atom, or a tight expression (as DoPure), in this order.
Production<Do> doAtom(Production<SyntaxTree> tightExpression, Production<Do> doJoinTail, Production<Do> doExpression);
// The do-atom directly after "%", as DoJoin.
Production<Do> doJoinTail(Production<Do> doAtom);
// Do-atoms separated by whitespace, joined from the left with DoAp.
Production<Do> doExpression(Production<Do> doAtom);

// ---- statements ----

// Given the binder: ws, a do-expression, ws, ";": the statement pair.
using StatementTail = std::function<Reply<Statement>(ParseState&, std::optional<Pat>)>;
StatementTail statementTail(Production<Do> doExpression);
// A pattern, then ws.
Production<Pat> statementPattern(Production<Pat> dictPattern);
// A statement pattern and ":=", as one backtracked unit: the present binder.
Production<std::optional<Pat>> calcHead(Production<Pat> statementPattern);
// "calc" ws1 and its head, or "run" ws1; then the statement tail.
Production<Statement> doStatement(Production<std::optional<Pat>> calcHead, StatementTail statementTail);
// A statement, then ws.
Production<Statement> doStatementItem(Production<Statement> doStatement);

// ---- do-blocks ----

// Given the source: ws1 "do" ws1, statement items, the final do-expression: the bare SDo node.
using DoBlock = std::function<Reply<Syntax>(ParseState&, SyntaxTree)>;
DoBlock doBlock(Production<Statement> doStatementItem, Production<Do> doAtom);
// A tight expression as the source, then the do-block after it.
Production<Syntax> inDoSource(Production<SyntaxTree> tightExpression, DoBlock doBlock);
// "in" ws1, then the source and its block: the bare SDo node.
Production<Syntax> inDoExpression(Production<Syntax> inDoSource);

}  // namespace zarn::script::grammar
