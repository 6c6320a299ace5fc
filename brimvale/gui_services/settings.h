#pragma once
// The per-user settings of the window: one JSON object of text keys and text values.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brimvale {

using Settings = std::map<std::string, std::string>;

class SettingsStore {
 public:
  // Without a path: "Veltrane/settings.json" below %LOCALAPPDATA% (or the home folder), with
  // the settings file of the program's earlier name as a read-only fallback.
  explicit SettingsStore(std::optional<std::filesystem::path> path = std::nullopt);

  // The first readable file of `path` and `legacy_path`; empty settings when neither is.
  Settings load() const;
  // Writes `path` atomically; failures propagate.
  void save(const Settings& values) const;

  std::filesystem::path path;
  std::optional<std::filesystem::path> legacy_path;
};

}  // namespace brimvale
