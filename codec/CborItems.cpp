/*
 * Formats the failure text for a refused item count.
 */
#include "codec/CborItems.hpp"

namespace zarn::codec {

// The sign is kept: -1 ends the text with "header: -1".
std::string negativeItemCountMessage(std::int64_t count) {
  return "Invalid negative item count in CBOR header: " + std::to_string(count);
}

}  // namespace zarn::codec
