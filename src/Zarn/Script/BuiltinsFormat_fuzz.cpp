// Fuzz target: the template parser on arbitrary bytes never crashes, every parsed template spells
// its input back exactly, and a failure happens only where a placeholder is left open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/Zarn/Script/BuiltinsFormat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::script;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = formatTemplateParser(text);
  if (r.index() == 1) {
    const FormatTemplate& t = std::get<1>(r);
    std::string spelled = t.ftPrefix;
    for (const FormatPiece& p : t.ftPieces) {
      if (p.fpVariable.find("}}") != std::string::npos) std::abort();
      spelled += "{{" + p.fpVariable + "}}" + p.fpLiteral;
    }
    if (spelled != text) std::abort();
  } else {
    const std::string& message = std::get<0>(r);
    if (message.rfind("\"<format>\" (line ", 0) != 0) std::abort();
    const std::string_view tail = "\nunexpected end of input\nexpecting \"}}\"";
    if (message.size() < tail.size() || message.compare(message.size() - tail.size(), tail.size(), tail) != 0)
      std::abort();
    if (text.find("{{") == std::string_view::npos) std::abort();
  }
  return 0;
}
