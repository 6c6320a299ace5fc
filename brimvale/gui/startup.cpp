/*
 * Prepares and runs the desktop program. main declares DPI awareness and, under Wine, picks the
 * FreeType font engine before the QApplication is built, because both must be set before Qt starts
 * up. It then applies the Windows native style, shows the window and holds back any folder named
 * on the command line until the event loop runs. application_asset_path searches the install
 * places and then the source tree for an asset, and configure_window_icon uses it to set the PNG
 * icon and, on Windows, the ICO icon.
 */
#include "brimvale/gui/startup.h"

#include <QApplication>
#include <QImageReader>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/screenshot_tour.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/logging.h"
#include "brimvale/util/user_folders.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a missing or unreadable path from throwing; any error simply
// counts as "not a file".
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and the ntdll of Windows itself does not, so finding
  // that export identifies Wine.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Under Wine, Qt's default (GDI) font database leaves the text of every line edit and spin box
// undrawn, whichever style; its FreeType database draws it. Windows itself keeps Qt's default.
// A platform the user names (QT_QPA_PLATFORM, -platform) still decides.
void choose_font_database_under_wine() {
  // This must run before QApplication is constructed, because Qt reads QT_QPA_PLATFORM at that
  // moment.
  if (running_under_wine() && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "windows:fontengine=freetype");
}

}  // namespace

void enable_windows_dpi_awareness() {
#ifdef _WIN32
  // SetProcessDpiAwareness(PROCESS_SYSTEM_DPI_AWARE) lives in shcore.dll from Windows 8.1 on.
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    // The function is looked up at run time rather than linked, so the program still starts where
    // shcore.dll or the export is absent; the argument 1 is PROCESS_SYSTEM_DPI_AWARE.
    if (auto set = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness"))))
      set(1);
  }
#endif
}

fs::path application_asset_path(std::string_view filename) {
  // The name is built from its bytes as UTF-8, so non-ASCII file names keep their meaning on
  // Windows too.
  const fs::path name(std::u8string(filename.begin(), filename.end()));
  std::vector<fs::path> bases;
  // Without a QCoreApplication the program folder is unknown, so only the source tree is searched.
  if (QCoreApplication::instance() != nullptr) {
    const fs::path program_dir = path_of(QCoreApplication::applicationDirPath());
    bases.push_back(program_dir);
    // This is the installed layout, where the program sits in prefix/bin and its assets in
    // prefix/share/veltrane/assets.
    bases.push_back(program_dir.parent_path() / "share" / "veltrane");
  }
  for (const auto& base : bases)
    if (is_file(base / "assets" / name)) return base / "assets" / name;
  const fs::path source = fs::path(BRIMVALE_SOURCE_ASSETS_DIR) / name;
  if (is_file(source)) return source;
  // Example: before QApplication exists and with nothing in the source tree, the source path is
  // returned; otherwise the program folder's assets path is returned, even though no file is
  // there.
  return bases.empty() ? source : bases.front() / "assets" / name;
}

std::optional<QIcon> configure_window_icon(QWidget* window) {
  std::optional<QIcon> icon;
  const fs::path png = application_asset_path(ICON_PNG_FILENAME);
  // A missing PNG is skipped without a log entry; only a PNG that exists but fails to decode is
  // logged.
  if (is_file(png)) {
    QImageReader reader(qs_path(png));
    const QImage image = reader.read();
    if (image.isNull()) {
      get_logger("brimvale.gui")
          .exception("Could not load the PNG window icon: " + path_text(png),
                     IoError(utf8(reader.errorString())));
    } else {
      icon = QIcon(QPixmap::fromImage(image));
      window->setWindowIcon(*icon);
      // Setting the application icon as well makes windows opened later inherit it.
      QApplication::setWindowIcon(*icon);
    }
  }
#ifdef _WIN32
  const fs::path ico = application_asset_path(ICON_ICO_FILENAME);
  if (is_file(ico)) {
    // On Windows the ICO replaces the PNG on this window only; the application-wide icon stays the
    // PNG.
    QIcon windows_icon(qs_path(ico));
    if (windows_icon.isNull())
      get_logger("brimvale.gui")
          .exception("Could not load the Windows icon: " + path_text(ico), IoError("unreadable icon file"));
    else
      window->setWindowIcon(windows_icon);
  }
#endif
  return icon;
}

fs::path default_folder_dialog_path() {
  // When no home folder is known, the current directory takes its place.
  const fs::path home = home_folder().value_or(fs::current_path());
  std::error_code error;
  if (fs::is_directory(home / "Documents", error)) return home / "Documents";
  return home;
}

int main(int argc, char** argv) {
  enable_windows_dpi_awareness();
  choose_font_database_under_wine();
  QApplication application(argc, argv);
#ifdef _WIN32
  // The native style is used when its style plugin is present; otherwise Qt keeps its default
  // style.
  if (QStyle* native = QStyleFactory::create(QStringLiteral("windowsvista"))) QApplication::setStyle(native);
#endif
  BrimvaleApp window;
  window.show();
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() > 1) {
    const fs::path folder = path_of(arguments.at(1));
    // A zero-delay single shot runs select_folder only once exec has started and the window is
    // shown; the lambda keeps its own copy of the path, and the window outlives exec.
    QTimer::singleShot(0, &window, [&window, folder] { window.select_folder(folder); });
  }
  // An empty value counts as unset, so the screenshot tour starts only for a non-empty folder.
  if (const char* screenshots = std::getenv("VELTRANE_SCREENSHOT_DIR");
      screenshots != nullptr && *screenshots)
    start_screenshot_tour(window, path_of(QString::fromLocal8Bit(screenshots)));
  // The exit code of exec is discarded, so this function always returns 0.
  application.exec();
  return 0;
}

}  // namespace brimvale::gui
