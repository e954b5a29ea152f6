// Fuzz target: the tokens, the expression chain and the whole-script parser on arbitrary text
// never crash or hang, every failure without consumed input leaves the parse state where it
// was, and a whole-script parse takes the same steps whether or not its errors keep messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/Zarn/Script/Common_Stack.hpp"
#include "src/Zarn/Script/Syntax.hpp"
#include "src/Zarn/Script/SyntaxParserSample.hpp"
#include "src/Zarn/Script/SyntaxSample.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {
namespace {


// The whole-script parser over the sample record, with a few names to resolve after "!".
const grammar::Production<SyntaxTree>& wholeScriptParser() {
  static const auto parser = grammar::scriptParser(grammar::sampleBuiltins(
      {{"env", grammar::sampleBuiltin("!env")}, {"add", grammar::sampleBuiltin("!add")}, {"a", grammar::sampleBuiltin("!a")}}));
  return parser;
}

template <class P>
void probe(P p, ParseState s) {
  ParseState before = s;
  auto r = p(s);
  if (!r.consumed() && (s.cur != before.cur || s.line != before.line || s.column != before.column)) std::abort();
  if (!r.ok()) (void)showParseError(r.error);
}

// A token run with its errors muted takes the same steps as one that keeps them, to the same
// outcome and value, and its error is bare.
template <class P>
void sameSteps(P p, const std::u32string& text) {
  static const std::string name = "fuzz";
  ParseState loud(text, &name), quiet(text, &name);
  quiet.keepMessages = false;
  auto full = p(loud);
  auto muted = p(quiet);
  if (muted.outcome != full.outcome || quiet.cur != loud.cur || quiet.line != loud.line ||
      quiet.column != loud.column || !muted.error.bare() || muted.value != full.value)
    std::abort();
}

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::u32string text = decodeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  static const std::string name = "fuzz";
  (void)stripIndent(text);
  ParseState s(text, &name);
  probe(skipSpaces, s);
  probe(stringLiteralText, s);
  probe(numberLiteral, s);
  probe(identifierToken, s);
  probe(pathSegmentText, s);
  probe(recPrefix, s);
  probe(endOfScript, s);
  probe(keywordAnd, s);
  probe(equalsToken, s);
  probe(colonToken, s);
  probe(semicolonLexeme, s);
  probe(closeBracketToken, s);
  sameSteps(skipSpaces, text);
  sameSteps(stringLiteralText, text);
  sameSteps(numberLiteral, text);
  sameSteps(identifierToken, text);
  sameSteps(keywordAnd, text);
  sameSteps(keywordFrom, text);
  sameSteps(equalsToken, text);
  sameSteps(questionToken, text);
  sameSteps(colonToken, text);
  sameSteps(semicolonLexeme, text);
  sameSteps(closeBracketToken, text);
  auto chain = chainLeft(sampleOperand, exprChainOperator<BuiltinDef>);
  auto r = chain(s);
  if (r.ok()) (void)showSyntaxTree(*r.value);
  // A run that keeps no messages (the first run of a whole-script parse) takes the same steps as
  // one that keeps them, to the same outcome and tree, and its error is bare.
  ParseState loud(text, &name), quiet(text, &name);
  quiet.keepMessages = false;
  auto full = wholeScriptParser()(loud);
  auto muted = wholeScriptParser()(quiet);
  if (muted.outcome != full.outcome || quiet.cur != loud.cur || quiet.line != loud.line ||
      quiet.column != loud.column || !muted.error.bare())
    std::abort();
  if (full.ok() && showSyntaxTree(*muted.value) != showSyntaxTree(*full.value)) std::abort();
  auto script = grammar::parseScript(wholeScriptParser(), name, text);
  if (script.ok()) {
    (void)showSyntaxTree(*script.value);
  } else {
    (void)showParseError(script.error);
  }
}

}  // namespace
}  // namespace zarn::script

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every parse of an input and the rendering of what it built run on one large stack, the
  // worker this thread keeps: long chains build deep trees, and whole-script parses would each
  // start a thread of their own from any other stack.
  try {
    zarn::script::runOnKeptLargeStack([&] { zarn::script::fuzzOne(data, size); });
  } catch (const zarn::script::EvaluationTooDeep&) {
    // A tree deeper than the rendering's stack holds: refused by its guard, not a fault.
  }
  return 0;
}
