// Shown text of integers (strings use the codec library's escaper).
#include "src/Data/VORL/ShowText.hpp"

namespace zarn::vorl {

void showsPrec(std::string& out, int prec, std::int64_t n) {
  showParen(out, prec > 6 && n < 0, [&] { out += std::to_string(n); });
}

}  // namespace zarn::vorl
