// SHA-256 through OpenSSL's SHA-256 functions.
//
// Not through its EVP interface: that one finds the digest in the library's provider tables, and
// a program that links libcrypto's static archive (zarn, zarn-jail) then takes in every member
// those tables name, some four MiB of code with 16,000 relocations that the loader applies to
// about 90 pages at each start; the digest functions alone are a few KiB. They compute the same
// digest with the same processor-specific code. OpenSSL 3 marks them deprecated in favour of
// EVP; they remain in all of its 3 releases.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "codec/Digest.hpp"

#include <openssl/sha.h>

#include <new>

namespace zarn::codec {

std::optional<Sha2_256> Sha2_256::fromBytes(std::span<const std::uint8_t> b) {
  if (b.size() != kSize) return std::nullopt;
  Sha2_256 d;
  std::memcpy(d.bytes.data(), b.data(), kSize);
  return d;
}

namespace {

SHA256_CTX* contextIn(unsigned char* state) { return std::launder(reinterpret_cast<SHA256_CTX*>(state)); }

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= sizeof state_ && alignof(SHA256_CTX) <= alignof(std::uint64_t));
  if (SHA256_Init(new (state_) SHA256_CTX) != 1) throw DigestError("digest initialization failed");
}

void Sha256::update(const std::uint8_t* data, std::size_t size) {
  if (size != 0 && SHA256_Update(contextIn(state_), data, size) != 1) throw DigestError("digest update failed");
}

Sha2_256 Sha256::finish() {
  Sha2_256 d;
  if (SHA256_Final(d.bytes.data(), contextIn(state_)) != 1) throw DigestError("digest finalization failed");
  return d;
}

Sha2_256 sha256Of(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finish();
}

Sha2_256 sha256Of(std::string_view data) {
  return sha256Of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace zarn::codec
