// SHA-256: the digest type every layer names content by, and the one context that computes it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "codec/Bytes.hpp"
#include "codec/Exception.hpp"

namespace zarn::codec {

// A SHA-256 digest: always exactly 32 bytes. Decoders refuse any other length, so one
// identifier has exactly one byte form.
struct Sha2_256 {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // The digest held in `b`, or nothing when `b` is not exactly 32 bytes long.
  static std::optional<Sha2_256> fromBytes(std::span<const std::uint8_t> b);

  std::span<const std::uint8_t> span() const { return bytes; }

  // Unsigned bytewise order; all digests have one length.
  friend bool operator==(const Sha2_256&, const Sha2_256&) = default;
  friend std::strong_ordering operator<=>(const Sha2_256& a, const Sha2_256& b) {
    int c = std::memcmp(a.bytes.data(), b.bytes.data(), kSize);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

// A failure of the digest facility: "failed to create new context", "digest initialization
// failed", "digest update failed" or "digest finalization failed".
class DigestError : public MessageException {
public:
  using MessageException::MessageException;
};

// One SHA-256 context (OpenSSL EVP), released when the object goes.
class Sha256 {
public:
  Sha256();  // raises DigestError
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* data, std::size_t size);  // raises DigestError
  void update(const Bytes& b) { update(b.data(), b.size()); }
  Sha2_256 finish();  // raises DigestError; call once

private:
  void* ctx_;  // EVP_MD_CTX
};

// The SHA-256 digest of `data` (raises DigestError).
Sha2_256 sha256Of(std::span<const std::uint8_t> data);
Sha2_256 sha256Of(std::string_view data);

}  // namespace zarn::codec

template <>
struct std::hash<zarn::codec::Sha2_256> {
  std::size_t operator()(const zarn::codec::Sha2_256& d) const noexcept {
    // The digest is already uniformly distributed: its first bytes are a good hash.
    std::size_t h;
    std::memcpy(&h, d.bytes.data(), sizeof h);
    return h;
  }
};
