#pragma once
// Start-up of the desktop program: DPI awareness and theme on Windows, window icons and
// assets, the folder chooser's first folder, and the entry that runs the window.
#include <QIcon>
#include <filesystem>
#include <optional>
#include <string_view>

class QWidget;

namespace brimvale::gui {

// On Windows declares the process system-DPI-aware; failures are ignored. Elsewhere nothing.
void enable_windows_dpi_awareness();

// The file of that name in "assets": next to the program (as installed or packaged), else in
// the source tree it was built from. The first of those places that holds the file wins;
// without one, the path next to the program.
std::filesystem::path application_asset_path(std::string_view filename);

// Applies the window icons to `window` and to every window opened later; returns the PNG
// icon, or absent when the file is missing or unreadable (logged).
std::optional<QIcon> configure_window_icon(QWidget* window);

// "Documents" in the home folder when it exists, else the home folder.
std::filesystem::path default_folder_dialog_path();

// The program: builds the window (selecting `folder` at start when one is given), runs the
// event loop until the window is closed and returns the exit code.
int main(int argc, char** argv);

}  // namespace brimvale::gui
