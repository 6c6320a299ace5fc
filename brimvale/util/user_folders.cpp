#include "brimvale/util/user_folders.h"

#include <cstdlib>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace brimvale {
namespace {

// Environment text is UTF-8 here, as every path text of the program.
std::filesystem::path from_utf8(const char* text) {
  const std::string_view view(text);
  return std::filesystem::path(std::u8string(view.begin(), view.end()));
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  if (home != nullptr && *home != '\0') return from_utf8(home);
#ifndef _WIN32
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return from_utf8(entry->pw_dir);
  }
#endif
  return std::nullopt;
}

std::filesystem::path local_app_data_folder() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
    return from_utf8(local);
  }
  if (auto home = home_folder()) return *home;
  return std::filesystem::current_path();
}

}  // namespace brimvale
