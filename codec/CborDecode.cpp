/*
 * Formats the decoders' failure texts that carry a number, from the arguments alone; deciding that
 * something failed is up to the caller.
 */
#include "codec/CborDecode.hpp"

namespace zarn::codec {

std::string intMajorTypeMessage(int got) {
  return "Expected major tag 0 or 1 when parsing integer value (got " + std::to_string(got) + ")";
}

std::string integerRangeMessage(const char* type, int major, std::uint64_t argument) {
  // The value the header stands for: n for major type 0, -1 - n for major type 1.
  std::string message = "CBOR integer ";
  if (major == 0) {
    message += std::to_string(argument);
  } else {
    message += '-';
    // Argument 24 gives "25" after the sign. UINT64_MAX + 1 would wrap to 0, so 2^64, which no
    // 64-bit integer holds, is spelled out.
    message += argument == UINT64_MAX ? std::string("18446744073709551616") : std::to_string(argument + 1);
  }
  message += " is out of range for ";
  message += type;
  return message;
}

std::string invalidUtf8Message(std::int64_t offset) {
  return "Invalid UTF-8 in CBOR text string at byte " + std::to_string(offset);
}

std::string stringTooLongMessage(std::int64_t length) {
  return "CBOR string of " + std::to_string(length) + " bytes is longer than the limit of " +
         std::to_string(kMaxStrictStringBytes) + " bytes";
}

}  // namespace zarn::codec
