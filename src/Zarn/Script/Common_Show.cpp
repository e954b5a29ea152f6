/*
 * Renders a list of strings by passing a quoting callback to the shared list writer.
 */
#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

void showsTextList(std::string& out, const std::vector<std::string>& texts) {
  showsListWith(out, texts, [](std::string& o, const std::string& t) { showsStringLiteral(o, t); });
}

}  // namespace zarn::script
