// A sample operand for exercising expression chains outside the grammar (benchmark and fuzz
// target): a variable, a number or a string literal, with its span.
#pragma once

#include "src/Zarn/Script/Syntax.hpp"

namespace zarn::script {

inline Reply<SyntaxTree> sampleOperand(ParseState& s) {
  using N = Syntax;
  auto var = withSpan(mkAttach<BuiltinDef>,
                      mapP(identifierToken, [](std::string n) { return N{N::SVar{std::move(n)}}; }))(s);
  if (!var.emptyError()) return var;
  auto num = alternated(std::move(var.error), withSpan(mkAttach<BuiltinDef>, numberAtom<BuiltinDef>)(s));
  if (!num.emptyError()) return num;
  return alternated(std::move(num.error), withSpan(mkAttach<BuiltinDef>, stringLiteral<BuiltinDef>)(s));
}

}  // namespace zarn::script
