/*
 * Computes SHA-256 over bytes fed in pieces and returns it as "sha256:" plus lowercase hex; one
 * OpenSSL context per digester holds the running state, which Update extends and Digest reads
 * through a copy.
 */
#include "import/digester.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ferrobake {

void Sha256Digester::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Digester::Sha256Digester() : ctx_(EVP_MD_CTX_new()) {
  // Allocation or initialisation failing here means the crypto library itself
  // is unusable; there is nothing sensible to carry on with.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Digester::~Sha256Digester() = default;

void Sha256Digester::Update(std::string_view bytes) {
  // An empty view may carry a null pointer; skipping it leaves the hash unchanged.
  if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Finalising ends a context's use for further updates, so the copy is finalised instead: Update
// may follow, and a later Digest covers all bytes since construction.
std::string Sha256Digester::Digest() const {
  std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), md, &n) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  // The prefix takes 7 characters and SHA-256 gives n = 32, so the result is 71 characters long.
  out.reserve(7 + 2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High four bits first: a byte 0xa5 becomes "a5", and 0x07 keeps its leading zero.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::string Sha256Of(std::string_view bytes) {
  Sha256Digester d;
  d.Update(bytes);
  return d.Digest();
}

}  // namespace ferrobake
