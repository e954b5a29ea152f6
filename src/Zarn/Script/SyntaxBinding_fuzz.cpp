// Fuzz target: the binding and do-block productions, wired with the stand-in expression
// grammar, on arbitrary text never crash; every failure without consumed input leaves the parse
// state where it was, and every result renders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script::grammar {
namespace {

template <class P, class Show>
void probe(P& p, ParseState s, Show show) {
  ParseState before = s;
  auto r = p(s);
  if (!r.consumed() && (s.cur != before.cur || s.line != before.line || s.column != before.column)) std::abort();
  if (r.ok()) {
    (void)show(*r.value);
  } else {
    (void)showParseError(r.error);
  }
}

}  // namespace
}  // namespace zarn::script::grammar

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::script;
  using namespace zarn::script::grammar;
  using namespace zarn::script::grammar::testing;
  static TestGrammar g;
  static const std::string name = "fuzz";
  std::u32string text = decodeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  // Deep input nests the stack up to the nesting limit. A tree deeper than rendering's stack
  // holds (a very long chain) is refused by its guard, not a fault.
  auto render = [](const SyntaxTree& t) {
    try {
      return showSyntaxTree(t);
    } catch (const EvaluationTooDeep&) {
      return std::string();
    }
  };
  runWithParseStack([&] {
    ParseState s(text, &name);
    probe(g.script, s, render);
    probe(g.bindingEntry, s, shapeEntry);
    probe(g.doStatement, s, [](const Statement& st) { return shapeDo(st.second); });
    probe(g.doExpression, s, shapeDo);
    probe(g.patternEntryList, s, [](const std::vector<PatEntry>& es) { return es.size(); });
  });
  return 0;
}
