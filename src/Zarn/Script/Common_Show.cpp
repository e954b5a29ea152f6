#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

void showsByteString(std::string& out, std::span<const std::uint8_t> bytes) { vorl::showsBytesLiteral(out, bytes); }

void showsTextList(std::string& out, const std::vector<std::string>& texts) {
  showsListWith(out, texts, [](std::string& o, const std::string& t) { showsText(o, t); });
}

}  // namespace zarn::script
