#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

void showsByteString(std::string& out, std::span<const std::uint8_t> bytes) {
  // Each byte is the code point of its value; written as UTF-8 for the text escaper.
  std::string text;
  text.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  showsText(out, text);
}

void showsTextList(std::string& out, const std::vector<std::string>& texts) {
  showsListWith(out, texts, [](std::string& o, const std::string& t) { showsText(o, t); });
}

}  // namespace zarn::script
