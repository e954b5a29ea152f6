// Messages of the plan model's decoders.
#include "src/Data/VORL/PlanIncremental.hpp"

namespace zarn::vorl {

std::string digestLengthMessage(std::size_t got) {
  return "Invalid SHA-256 digest length (expected 32, got " + std::to_string(got) + ")";
}

std::string systemCodeMessage(std::uint8_t code) {
  return "Invalid system name code " + std::to_string(code);
}

}  // namespace zarn::vorl
