#include "brimvale/gui_services/settings.h"

#include <cstdlib>
#include <fmt/format.h>

#include "brimvale/util/user_folders.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/text.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// The window keeps a dozen short values; a far larger file is not its settings file.
constexpr std::uintmax_t kMaxSettingsBytes = 1024 * 1024;

std::optional<Settings> read_settings(const fs::path& path) {
  try {
    const Json document = json_parse(read_file_bytes(path, kMaxSettingsBytes, "settings file"));
    if (!document.is_object()) return std::nullopt;
    Settings values;
    for (const auto& [key, value] : document.items())
      values[key] = value.is_string() ? value.get<std::string>() : json_dump_compact(value);
    return values;
  } catch (const Error&) {
    return std::nullopt;  // missing, unreadable, too large or not JSON: the next candidate is tried
  }
}

}  // namespace

SettingsStore::SettingsStore(std::optional<fs::path> explicit_path) {
  if (explicit_path) {
    path = *explicit_path;
    return;
  }
  const fs::path base = local_app_data_folder();
  path = base / "Veltrane" / "settings.json";
  legacy_path = base / "Brimvale" / "settings.json";
}

Settings SettingsStore::load() const {
  if (auto values = read_settings(path)) return *values;
  if (legacy_path)
    if (auto values = read_settings(*legacy_path)) return *values;
  return {};
}

void SettingsStore::save(const Settings& values) const {
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) throw IoError(fmt::format("Cannot create {}: {}", path.parent_path().string(), error.message()));
  }
  Json document = Json::object();
  for (const auto& [key, value] : values) document[key] = value;
  write_file_atomically(path, json_dump(document, platform_newline()));
}

}  // namespace brimvale
