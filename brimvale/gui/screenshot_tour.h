#pragma once
// A walk through the window for the documentation's screenshots: every tab and every dialog
// of the running window is saved as a PNG file, then the program ends. Started by
// scripts/screenshots through the environment variable VELTRANE_SCREENSHOT_DIR.
#include <filesystem>

namespace brimvale::gui {

class BrimvaleApp;

// Begins the walk once the event loop runs; the window should be shown already.
void start_screenshot_tour(BrimvaleApp& window, const std::filesystem::path& folder);

}  // namespace brimvale::gui
