// Fuzz target: the template parser on arbitrary bytes never crashes, every parsed template spells
// its input back exactly, and a failure happens only where a placeholder is left open. Filling
// agrees with the parse: each name bound to a text (all but those starting with "x") gives the
// template with its placeholders replaced, or the first unbound name in template order, and a
// template that does not parse fails with the parser's message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "src/Zarn/Script/BuiltinsFormat.hpp"

namespace {

using namespace zarn::script;

bool bound(const std::string& name) { return name.empty() || name[0] != 'x'; }
std::string valueOf(const std::string& name) { return "<" + name + ">"; }

// The text of a text value, or the text of a custom error; aborts on anything else.
std::string textOrError(const Term& t) {
  const TermNode& node = t.unMu().attachNode;
  if (const auto* a = node.getIf<TermNode::Atom>())
    if (const auto* s = std::get_if<Atom::S>(&a->atom.v)) return "text " + s->text;
  if (const auto* e = node.getIf<TermNode::Error>())
    if (const auto* c = std::get_if<ErrorShape::CustomError>(&e->error.shape.v)) return "error " + c->text;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = formatTemplateParser(text);
  std::map<std::string, Term> variables;
  std::string expected;
  if (r.index() == 1) {
    const FormatTemplate& t = std::get<1>(r);
    std::string spelled = t.ftPrefix, filled = "text " + t.ftPrefix;
    bool missing = false;
    for (const FormatPiece& p : t.ftPieces) {
      if (p.fpVariable.find("}}") != std::string::npos) std::abort();
      spelled += "{{" + p.fpVariable + "}}" + p.fpLiteral;
      if (!bound(p.fpVariable)) {
        if (!missing) filled = "error Missing format variable '" + p.fpVariable + "'";
        missing = true;
        continue;
      }
      variables.emplace(p.fpVariable, atomTerm(Atom{Atom::S{valueOf(p.fpVariable)}}));
      if (!missing) filled += valueOf(p.fpVariable) + p.fpLiteral;
    }
    if (spelled != text) std::abort();
    expected = filled;
  } else {
    const std::string& message = std::get<0>(r);
    if (message.rfind("\"<format>\" (line ", 0) != 0) std::abort();
    const std::string_view tail = "\nunexpected end of input\nexpecting \"}}\"";
    if (message.size() < tail.size() || message.compare(message.size() - tail.size(), tail.size(), tail) != 0)
      std::abort();
    if (text.find("{{") == std::string_view::npos) std::abort();
    expected = "error " + message;
  }
  Term dict = plainTerm(TermNode::Dict{std::move(variables)});
  if (textOrError(formatBuiltin({std::string(text), dict})()) != expected) std::abort();
  return 0;
}
