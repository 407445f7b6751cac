#include "platform/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace tolo {

// EVP fails only when the library itself is broken (out of memory, no
// SHA-256 provider); nothing can be digested then, so the process stops.
static void require(int ok) {
  if (ok != 1) std::abort();
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// SHA-256 is fetched once per process rather than looked up at every
// digest. The library is set up without reading its configuration file:
// that file can only select providers and settings, none of which changes
// a SHA-256, and reading it costs every start that digests anything. Nor
// does it fill the by-name tables of every cipher and digest, which a
// fetched method never consults and which cost a start more than its digests.
static const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    require(OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
            OPENSSL_INIT_NO_ATEXIT,
        nullptr));
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  return method;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  require(EVP_DigestInit_ex(ctx_.get(), sha256_method(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size) require(EVP_DigestUpdate(ctx_.get(), data, size));
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
  return out;
}

Sha256Digest Sha256::of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace tolo
