/*
 * Builds the parsers that turn do-expressions, statements and whole blocks into Do trees and SDo
 * nodes. Each function takes the productions it depends on as arguments, so the cycle between
 * atoms, join tails and expressions is closed by the caller. Control runs from "in" to the source
 * and on to the block, which receives the source tree, repeats statements and then reads the final
 * expression.
 */
#include "src/Zarn/Script/SyntaxDo.hpp"

namespace zarn::script::grammar {

// ---- do-atoms and do-expressions ----

Production<Do> doAtom(Production<SyntaxTree> tightExpression, Production<Do> doJoinTail, Production<Do> doExpression) {
  // A group and a "%" both reach a do-atom again: one level each.
  auto group = seqP(parenOpenKeyword, nestedP(seqLeftP(std::move(doExpression), parenCloseToken)));
  // No whitespace is skipped here, so "% m" fails at column 2 after consuming the "%".
  auto join = seqP(percentToken, nestedP(std::move(doJoinTail)));
  auto value = mapP(std::move(tightExpression), [](SyntaxTree t) { return doPure<Builtin>(std::move(t)); });
  return choiceP(std::move(group), std::move(join), std::move(value));
}

Production<Do> doJoinTail(Production<Do> doAtom) {
  return mapP(std::move(doAtom), [](Do inner) { return doJoin(std::move(inner)); });
}

Production<Do> doExpression(Production<Do> doAtom) {
  // "f x y" becomes (f x) y. The chain uses no nestedP, so its length does not count as nesting.
  return chainLeft(std::move(doAtom), doApOperator<Builtin>);
}

// ---- statements ----

StatementTail statementTail(Production<Do> doExpression) {
  auto body = seqP(skipSpaces, seqLeftP(std::move(doExpression), seqP(skipSpaces, semicolonToken)));
  return [body = std::move(body)](ParseState& s, std::optional<Pat> binder) {
    // The mapped parser runs before this call returns, so it can refer to the stored body and to
    // the local binder, which is moved into the statement.
    return mapP(std::ref(body), [&binder](Do e) { return Statement{std::move(binder), std::move(e)}; })(s);
  };
}

Production<Pat> statementPattern(Production<Pat> dictPattern) { return seqLeftP(std::move(dictPattern), skipSpaces); }

Production<std::optional<Pat>> calcHead(Production<Pat> statementPattern) {
  // A missing ":=" gives back the pattern too; the error still points to where ":=" was expected.
  return tryP(seqLeftP(mapP(std::move(statementPattern), [](Pat p) { return std::optional<Pat>(std::move(p)); }),
                       assignToken));
}

Production<Statement> doStatement(Production<std::optional<Pat>> calcHead, StatementTail statementTail) {
  auto binder = altP(seqP(keywordCalc, std::move(calcHead)), seqP(keywordRun, pureNothing<Builtin>));
  return [binder = std::move(binder), statementTail = std::move(statementTail)](ParseState& s) {
    auto b = binder(s);
    if (!b.ok()) return failAs<Statement>(std::move(b));
    return sequenced(b, statementTail(s, std::move(*b.value)));
  };
}

Production<Statement> doStatementItem(Production<Statement> doStatement) {
  return seqLeftP(std::move(doStatement), skipSpaces);
}

// ---- do-blocks ----

DoBlock doBlock(Production<Statement> doStatementItem, Production<Do> doAtom) {
  auto opening = seqP(skipSpaces1, seqP(keywordDo, skipSpaces1));
  // Repetition ends at the first item that fails without consuming: "calculate x" is then the
  // final expression, while "run x" without its semicolon fails the block.
  auto statements = manyP(std::move(doStatementItem));
  auto finalExpr = chainLeft(std::move(doAtom), doApOperator<Builtin>);
  return [opening = std::move(opening), statements = std::move(statements), finalExpr = std::move(finalExpr)](
             ParseState& s, SyntaxTree source) {
    auto open = opening(s);
    if (!open.ok()) return failAs<Syntax>(std::move(open));
    auto sts = sequenced(open, statements(s));
    if (!sts.ok()) return failAs<Syntax>(std::move(sts));
    // Joins the errors of the last statement attempt with those of the final expression, so both
    // sets of expected items are reported.
    auto result = sequenced(sts, finalExpr(s));
    if (!result.ok()) return failAs<Syntax>(std::move(result));
    Syntax node{Syntax::SDo{std::move(source), std::move(*sts.value), std::move(*result.value)}};
    return Reply<Syntax>{result.outcome, std::optional<Syntax>(std::move(node)), std::move(result.error)};
  };
}

Production<Syntax> inDoSource(Production<SyntaxTree> tightExpression, DoBlock doBlock) {
  return [tightExpression = std::move(tightExpression), doBlock = std::move(doBlock)](ParseState& s) {
    auto source = tightExpression(s);
    if (!source.ok()) return failAs<Syntax>(std::move(source));
    return sequenced(source, doBlock(s, std::move(*source.value)));
  };
}

Production<Syntax> inDoExpression(Production<Syntax> inDoSource) { return seqP(keywordIn, std::move(inDoSource)); }

}  // namespace zarn::script::grammar
