// Shown text of strings and integers. Strings use the codec library's escaper, so every
// shown text of the system escapes alike.
#include "src/Data/VORL/ShowText.hpp"

#include "codec/GetTRun.hpp"

namespace zarn::vorl {

void showStringLiteral(std::string& out, std::string_view text) {
  codec::showsStringLiteral(out, text);
}

void showsPrec(std::string& out, int prec, std::int64_t n) {
  showParen(out, prec > 6 && n < 0, [&] { out += std::to_string(n); });
}

}  // namespace zarn::vorl
