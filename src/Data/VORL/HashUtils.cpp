// Digest bytes and base64url.
#include "src/Data/VORL/HashUtils.hpp"

#include <memory>
#include <stdexcept>

namespace zarn::vorl {

void putSha256Digest(std::vector<std::uint8_t>& out, const Sha2_256& d) {
  out.insert(out.end(), d.bytes.begin(), d.bytes.end());
}

std::optional<Sha2_256> getSha256Digest(std::span<const std::uint8_t> in) {
  // The length must be checked first, because taking the first 32 elements of a shorter span is
  // undefined behaviour.
  if (in.size() < Sha2_256::kSize) return std::nullopt;
  return Sha2_256::fromBytes(in.first(Sha2_256::kSize));
}

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Larger than 63, so it can never be mistaken for the value of an alphabet character.
constexpr std::uint32_t kPad = 99;

std::uint32_t charValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '=') return kPad;
  return 255;
}

}  // namespace

std::string encodeBase64Url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 32 bytes give 130 / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                      bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the second padded with zero bits: "f" is 0x66, which
  // splits into 25 and 32, hence "Zg".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::vector<std::uint8_t> decodeBase64Lenient(std::string_view text) {
  std::string padded(text);
  if (padded.size() % 4 == 2) padded += "==";
  else if (padded.size() % 4 == 3) padded += "=";
  // A lone trailing character was not padded above, so the division drops it.
  std::size_t groups = padded.size() / 4;
  std::vector<std::uint8_t> out;
  out.reserve(groups * 3);
  for (std::size_t g = 0; g < groups; ++g) {
    const char* p = padded.data() + 4 * g;
    std::uint32_t v0 = charValue(p[0]), v1 = charValue(p[1]), v2 = charValue(p[2]),
                  v3 = charValue(p[3]);
    std::uint32_t v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    // The cast discards bits above 23, which a first character valued 255 would set.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    bool last = g + 1 == groups;
    // Padding only shortens the final group. The bytes already written are unaffected by it: 99
    // shifted left by 6 reaches bit 12 at most, below the first byte's bits 16 to 23, and an
    // unshifted 99 stays below the second byte's bit 8.
    if (last && v2 == kPad && v3 == kPad) break;
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (last && v3 == kPad) break;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace zarn::vorl
