// Throughput of the lexer and the expression chain over a script-sized text, and of the
// whole-script parser over the same text as one dictionary literal.
#include <benchmark/benchmark.h>

#include "src/Zarn/Script/Syntax.hpp"
#include "src/Zarn/Script/SyntaxParserSample.hpp"
#include "src/Zarn/Script/SyntaxSample.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {
namespace {


// Lines of the form: name = f x "text" 123 | g; # comment
std::string scriptText(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "entry" + std::to_string(i) + " = f x_1 \"some text\\n\" 12345 | g y; # note " + std::to_string(i) + "\n";
  return out;
}

void BM_ParseStatements(benchmark::State& state) {
  std::u32string text = decodeUtf8(scriptText(1 << 20));
  auto chain = chainLeft(sampleOperand, exprChainOperator<BuiltinDef>);
  auto statement = [&chain](ParseState& s) {
    auto name = identifierToken(s);
    if (!name.ok()) return failAs<SyntaxTree>(std::move(name));
    auto eq = sequenced(name, equalsToken(s));
    if (!eq.ok()) return failAs<SyntaxTree>(std::move(eq));
    auto value = sequenced(eq, chain(s));
    if (!value.ok()) return value;
    auto semi = sequenced(value, semicolonLexeme(s));
    if (!semi.ok()) return failAs<SyntaxTree>(std::move(semi));
    return sequenced(semi, seqP(skipSpaces, pureP(*value.value))(s));
  };
  for (auto _ : state) {
    auto r = runParser(seqP(skipSpaces, seqLeftP(manyP(statement), endOfInput)), "bench.zarn", text);
    if (!r.ok()) state.SkipWithError(showParseError(r.error).c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseStatements)->Unit(benchmark::kMillisecond);

void BM_ScriptParser(benchmark::State& state) {
  std::u32string text = decodeUtf8("{\n" + scriptText(1 << 20) + "}\n");
  grammar::Builtins b = grammar::sampleBuiltins({});
  for (auto _ : state) {
    // The loader makes a parser for every script it loads; so does each round here.
    auto parser = grammar::scriptParser(b);
    auto r = grammar::parseScript(parser, "bench.zarn", text);
    if (!r.ok()) state.SkipWithError(showParseError(r.error).c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
// The parse runs on a thread of its own: measured by the clock, not by this thread's CPU time.
BENCHMARK(BM_ScriptParser)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarn::script
