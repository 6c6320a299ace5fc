#include "brimvale/gui_services/settings.h"

#include <fmt/format.h>

#include <cstdlib>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/logging.h"
#include "brimvale/util/text.h"
#include "brimvale/util/user_folders.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// The window keeps a dozen short values; a far larger file is not its settings file.
constexpr std::uintmax_t kMaxSettingsBytes = 1024 * 1024;

std::optional<Settings> settings_of(std::string_view bytes) {
  try {
    const Json document = json_parse(bytes);
    if (!document.is_object()) return std::nullopt;
    Settings values;
    for (const auto& [key, value] : document.items())
      values[key] = value.is_string() ? value.get<std::string>() : json_dump_compact(value);
    return values;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<Settings> read_settings(const fs::path& path) {
  try {
    return settings_of(read_file_bytes(path, kMaxSettingsBytes, "settings file"));
  } catch (const Error&) {
    return std::nullopt;  // missing, unreadable or too large: the next candidate is tried
  }
}

// A settings file that holds no settings object is the user's to repair (an edit that went
// wrong, a file cut short): it is kept beside the new one instead of being written over.
void keep_broken_settings_file(const fs::path& path) {
  std::string bytes;
  try {
    bytes = read_file_bytes(path, kMaxSettingsBytes, "settings file");
  } catch (const FileTooLargeError&) {
    return;  // no settings file of this program; too large to copy either
  } catch (const Error&) {
    return;  // missing or unreadable: nothing that a write would lose
  }
  if (settings_of(bytes)) return;
  fs::path kept = path;
  kept += ".bad";
  write_file_atomically(kept, bytes);
  get_logger("brimvale.gui")
      .warning(fmt::format(
          "The settings file {} is not valid JSON; it was kept as {} before the settings were saved",
          path.string(), kept.filename().string()));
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
  keep_broken_settings_file(path);
  Json document = Json::object();
  for (const auto& [key, value] : values) document[key] = value;
  write_file_atomically(path, json_dump(document, platform_newline()));
}

}  // namespace brimvale
