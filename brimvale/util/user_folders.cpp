/*
 * Resolves the per-user folders, falling back step by step so that a folder for program data is
 * always returned.
 */
#include "brimvale/util/user_folders.h"

#include "brimvale/util/platform.h"

namespace brimvale {

std::optional<std::filesystem::path> home_folder() { return system_home_folder(); }

std::filesystem::path local_app_data_folder() {
  if (auto local = environment_path("LOCALAPPDATA")) return *local;
  if (auto home = home_folder()) return *home;
  return std::filesystem::current_path();
}

}  // namespace brimvale
