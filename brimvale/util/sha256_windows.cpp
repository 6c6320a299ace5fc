// The incremental SHA-256 digest through Windows' own cryptography (CNG), so that the Windows
// build needs no OpenSSL (Linux: sha256_posix.cpp).
// <windows.h> first: <bcrypt.h> builds on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <new>

#include "brimvale/util/sha256.h"

namespace brimvale {

namespace {

constexpr unsigned long kDigestBytes = 32;

// Opened once for the process; the provider is safe to share between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
      return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

}  // namespace

Sha256::Sha256() : context_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr || BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) != 0)
    throw std::bad_alloc();
  context_ = hash;
}

Sha256::~Sha256() {
  if (context_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(context_));
}

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes at most 4 GiB at a time.
  while (!bytes.empty()) {
    const size_t part = std::min<size_t>(bytes.size(), 1u << 30);
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(context_),
                   reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(part), 0);
    bytes.remove_prefix(part);
  }
}

std::string Sha256::hex() {
  unsigned char digest[kDigestBytes];
  BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(context_), digest, kDigestBytes, 0);
  return detail::hex_digits(digest, kDigestBytes);
}

}  // namespace brimvale
