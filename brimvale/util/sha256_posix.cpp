// The incremental SHA-256 digest through OpenSSL (Windows: sha256_windows.cpp).
#include <openssl/evp.h>

#include "brimvale/util/sha256.h"

namespace brimvale {

// Allocates an OpenSSL digest context and sets it up for SHA-256, ready for update calls.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // OpenSSL reports the real digest length, which is 32 bytes for SHA-256, inside the larger fixed
  // buffer.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  return detail::hex_digits(digest, length);
}

}  // namespace brimvale
