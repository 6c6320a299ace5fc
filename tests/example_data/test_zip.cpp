/*
 * Builds uncompressed ZIP archives in memory for tests. make_zip writes each entry's local header
 * and data into one buffer while it collects the matching central-directory records in a second
 * buffer, then appends the end record that points back at them. crc32, put16 and put32 supply the
 * checksum and the little-endian header fields. make_manifest serializes a JSON manifest listing
 * each file's name, role and SHA-256, and make_package stores that manifest as the last entry
 * after the files.
 */
#include "tests/example_data/test_zip.h"

#include <array>
#include <cstdint>

#include "brimvale/example_data/example_data.h"
#include "brimvale/util/json.h"
#include "brimvale/util/sha256.h"

namespace brimvale::testing {
namespace {

std::uint32_t crc32(const std::string& bytes) {
  // The 256-entry lookup table is built once, on the first call, with the reflected CRC-32
  // polynomial that ZIP uses; later calls reuse it.
  static const auto table = [] {
    std::array<std::uint32_t, 256> values{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      values[i] = c;
    }
    return values;
  }();
  // The register starts at all ones and is inverted at the end, so an empty string yields 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Writes the low byte first and drops any bits above 16, so 0x0800 becomes the bytes 0x00, 0x08.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string local;
  std::string central;
  // DOS date layout: years since 1980 from bit 9, month in bits 5 to 8, day in bits 0 to 4.
  constexpr std::uint32_t kDosDate = (2024 - 1980) << 9 | 8 << 5 | 10;  // 2024-08-10
  for (const auto& entry : entries) {
    // Flipping only the lowest bit makes the stored CRC wrong by exactly one bit while every other
    // field of the entry stays valid.
    const std::uint32_t crc = crc32(entry.content) ^ (entry.wrong_crc ? 0x1u : 0u);
    const auto size = static_cast<std::uint32_t>(entry.content.size());
    // Taken before this entry is appended, so it is the position of this entry's local header
    // signature, which the central record must point to.
    const auto offset = static_cast<std::uint32_t>(local.size());
    // ZIP repeats these fields in the local header and the central record, so one lambda writes
    // both; compressed and uncompressed sizes are equal because entries are stored.
    auto common = [&](std::string& out) {
      put16(out, 20);      // version needed
      put16(out, 0x0800);  // names are UTF-8
      put16(out, 0);       // stored
      put16(out, 0);       // time
      put16(out, kDosDate);
      put32(out, crc);
      put32(out, size);
      put32(out, size);
      put16(out, static_cast<std::uint32_t>(entry.name.size()));
      put16(out, 0);  // extra field
    };
    put32(local, 0x04034b50);
    common(local);
    local += entry.name;
    local += entry.content;

    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += entry.name;
  }
  // The central directory follows all local data, so its start offset written below equals
  // local.size().
  std::string zip = local + central;
  put32(zip, 0x06054b50);
  // Disk numbers are zero; the entry count then appears twice, once for this disk and once in
  // total.
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, static_cast<std::uint32_t>(local.size()));
  put16(zip, 0);
  return zip;
}

std::string make_manifest(const std::vector<PackageFile>& files) {
  Json manifest = Json::object();
  manifest["format_version"] = 1;
  manifest["files"] = Json::array();
  for (const auto& file : files) {
    manifest["files"].push_back(
        Json{{"name", file.name}, {"role", file.role}, {"sha256", sha256_hex(file.content)}});
  }
  return json_dump(manifest);
}

std::string make_package(const std::vector<PackageFile>& files) {
  std::vector<ZipEntry> entries;
  for (const auto& file : files) entries.push_back({file.name, file.content});
  // The manifest hashes the same contents that were just added, so a package built here always
  // carries matching digests.
  entries.push_back({std::string(EXAMPLE_MANIFEST_FILENAME), make_manifest(files)});
  return make_zip(entries);
}

}  // namespace brimvale::testing
