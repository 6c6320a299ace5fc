#pragma once
// SHA-256 digests as hexadecimal text.
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Digest of a file's bytes, read in chunks; IoError when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

// Incremental digest for streamed data (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // finishes the digest

 private:
  void* context_;
};

namespace detail {
// Lower-case hexadecimal text of a digest's bytes.
std::string hex_digits(const unsigned char* bytes, size_t length);
}  // namespace detail

}  // namespace brimvale
