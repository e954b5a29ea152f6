/*
 * Computes a SHA-256 digest through one OpenSSL context that lives as long as its object: the
 * constructor initialises it, update adds bytes piece by piece, and finish closes the run.
 */
#include "codec/GetTHashed.hpp"

#include <openssl/evp.h>

namespace zarn::codec {

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw DigestError("failed to create new context");
  if (EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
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

Digest Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Digest d{};
  int size = EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx));
  if (size != static_cast<int>(d.size()) || EVP_DigestFinal_ex(ctx, d.data(), nullptr) != 1)
    throw DigestError("digest finalization failed");
  return d;
}

}  // namespace zarn::codec
