// SHA-256 through OpenSSL's EVP interface.
#include "codec/Digest.hpp"

#include <openssl/evp.h>

namespace zarn::codec {

namespace {

// The digest's implementation, looked up once for the process. Given EVP_sha256() instead, every
// initialisation looks the algorithm up again by name in the library's provider tables, which
// costs several times what hashing a small file does (a plan, a script, a source file).
const EVP_MD* sha256Implementation() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw DigestError("failed to create new context");
  if (EVP_DigestInit_ex2(ctx, sha256Implementation(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw DigestError("digest initialization failed");
  }
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const std::uint8_t* data, std::size_t size) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), size == 0 ? nullptr : data, size) != 1)
    throw DigestError("digest update failed");
}

Sha2_256 Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha2_256 d;
  int size = EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx));
  if (size != static_cast<int>(Sha2_256::kSize) || EVP_DigestFinal_ex(ctx, d.bytes.data(), nullptr) != 1)
    throw DigestError("digest finalization failed");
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
