// Fuzzes the rebuilding of texts and lazy texts: whatever the bytes and however they are split
// into pieces, the pieces decode exactly as the whole does (same text, or a failure in both).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "codec/HyloText.hpp"

using namespace zarn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds where the pieces are cut.
  unsigned seed = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<std::string> whole;
  try {
    whole = buildHylo<std::string>().callback(Bytes::copy(bytes))();
  } catch (const InvalidUtf8&) {
    whole.reset();
  }
  bool scanOk = scanUtf8(bytes).status == Utf8Scan::Ok;
  if (scanOk != whole.has_value()) std::abort();

  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = (seed >> 16) % 7;
    pieces.push_back(bytes.substr(i, n));
    i += n;
  }
  std::optional<std::string> rebuilt;
  auto b = buildHylo<LazyText>();
  try {
    Box s = b.begin(std::nullopt)();
    for (const auto& p : pieces) s = b.chunk(std::move(s), Bytes::copy(p))();
    LazyText t = b.end(std::move(s))();
    rebuilt = t.concat();
    for (const auto& c : t.chunks())
      if (c.empty() || !isValidUtf8(c)) std::abort();  // chunks hold whole characters
  } catch (const InvalidUtf8&) {
    rebuilt.reset();
  }
  if (rebuilt != whole) std::abort();
  return 0;
}
