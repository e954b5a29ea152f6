// Fuzzes the package path parser and the lenient base64url decoder on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/Plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zarn::vorl;

  auto bytes = decodeBase64Lenient(text);
  // At most three bytes per four characters.
  if (bytes.size() > (size / 4 + 1) * 3) std::abort();

  if (auto d = sha256FromBase64Text(text)) {
    if (sha256FromBase64Text(encodeBase64Text(*d)) != d) std::abort();
  }
  if (auto p = packageIdFromPath(text)) {
    // Rendering a parsed path and parsing it again gives the same id.
    if (packageIdFromPath(packageIdToPath(*p)) != p) std::abort();
  }
  return 0;
}
