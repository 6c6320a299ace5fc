#pragma once
// Hand-made ZIP files for archive tests: stored entries, written byte by byte, so a test can
// produce what no well-behaved writer would (duplicate names, a wrong CRC, "../" names).
#include <string>
#include <vector>

namespace brimvale::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  bool wrong_crc = false;  // store a CRC that does not match the content
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// A manifest for the given (name, role, content) files: "format_version" 1 and one
// declaration per file with its SHA-256.
struct PackageFile {
  std::string name;
  std::string role;
  std::string content;
};
std::string make_manifest(const std::vector<PackageFile>& files);

// A complete, valid package: the files in order, then the manifest.
std::string make_package(const std::vector<PackageFile>& files);

}  // namespace brimvale::testing
