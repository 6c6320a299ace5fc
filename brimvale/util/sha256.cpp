/*
 * Builds one-shot SHA-256 helpers on the incremental Sha256 class and supplies the hex formatting
 * shared by its platform backends.
 */
#include "brimvale/util/sha256.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"

namespace brimvale {

// Writes the high nibble first, so byte 0x3f becomes "3f" and a 32-byte digest becomes 64 digits.
std::string detail::hex_digits(const unsigned char* bytes, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::FILE* file = open_file(path, "rb");
  if (!file) throw IoError(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
  Sha256 digest;
  // The file is hashed in 1 MiB chunks instead of being loaded whole.
  std::string buffer(1 << 20, '\0');
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) digest.update({buffer.data(), n});
  // fread returns 0 on both end of file and error, so ferror tells them apart. The file is closed
  // before any throw.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw IoError(fmt::format("Cannot read {}", path.string()));
  return digest.hex();
}

}  // namespace brimvale
