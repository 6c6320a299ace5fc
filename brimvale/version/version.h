#pragma once
#include <string_view>

namespace brimvale {

// The program's version; the window title, the log, downloads and the update check use it.
inline constexpr std::string_view VERSION = "1.5.0";
inline constexpr std::string_view APP_NAME = "Veltrane";

}  // namespace brimvale
