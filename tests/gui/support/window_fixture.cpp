/*
 * Builds the offscreen main window for one test inside a temporary directory. The constructor
 * creates the home and per-user folders there, saves each environment variable it is about to
 * change and points those variables at the folders. The destructor drops the window, resets
 * logging and puts back every saved variable. open hands a fresh scripted message interface to the
 * window's options and keeps a raw pointer to it; discard clears the window and that pointer
 * together. The wait helpers run the event loop so the window's queued work can proceed.
 */
#include "tests/gui/support/window_fixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "brimvale/gui/qt_text.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/json.h"
#include "brimvale/util/logging.h"
#include "tests/support/test_platform.h"

namespace brimvale::gui::testing {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::environment;
using brimvale::testing::set_environment;

}  // namespace

WindowFixture::WindowFixture() {
  // root() gives the temporary directory in native separators, so every variable set below uses
  // the system's own spelling of paths.
  const fs::path base = root();
  fs::create_directories(base / "home");
  fs::create_directories(base / "local");
  // The home folder is HOME on Linux and USERPROFILE on Windows.
  for (const char* name : {"HOME", "USERPROFILE", "LOCALAPPDATA", "PATH"})
    saved_environment_[name] = environment(name);
  // The saved values, PATH included, are the optionals environment() returned, and the destructor
  // hands them back to set_environment unchanged. Both home variables get the same folder,
  // whichever one the code reads.
  set_environment("HOME", path_text(base / "home"));
  set_environment("USERPROFILE", path_text(base / "home"));
  set_environment("LOCALAPPDATA", path_text(base / "local"));
#ifndef _WIN32
  // The desktop opener the core starts for files and folders: here it does nothing. (Windows
  // opens them through the shell, which no test reaches: the scripted messages take them.)
  fs::create_directories(base / "bin");
  // The link carries the opener's name. create_symlink throws if that name already exists, and the
  // temporary directory is new for each fixture.
  fs::create_symlink("/bin/true", base / "bin" / "xdg-open");
  // The fixture's bin folder goes first, so its opener shadows any system one. If PATH was unset,
  // the usual system folders are appended instead.
  set_environment("PATH",
                  path_text(base / "bin") + ":" + saved_environment_["PATH"].value_or("/usr/bin:/bin"));
#endif
}

// The window goes first, so it stops using logging and the private folders before logging is reset
// and the environment restored. dir_ and its contents are removed afterwards, since members are
// destroyed after this body runs.
WindowFixture::~WindowFixture() {
  discard();
  brimvale::detail::reset_logging_for_tests();
  for (const auto& [name, value] : saved_environment_) set_environment(name.c_str(), value);
}

// In the system's own spelling, as the window shows paths (Qt's uses forward slashes everywhere).
fs::path WindowFixture::root() const { return path_of(QDir::toNativeSeparators(dir_.path())); }

// create_directories does nothing for a folder that already exists, so a second call with the same
// name returns that folder with its contents as they are.
fs::path WindowFixture::folder(const std::string& name) const {
  const fs::path path = root() / "work" / name;
  fs::create_directories(path);
  return path;
}

// Only one window exists at a time. Assigning window_ destroys any earlier window after the new
// one is built, and messages_ already points at the new interface by then.
BrimvaleApp& WindowFixture::open(const std::function<void(BrimvaleApp::Options&)>& adjust) {
  BrimvaleApp::Options options;
  auto messages = std::make_unique<ScriptedMessages>();
  messages_ = messages.get();
  options.messages = std::move(messages);
  // Set before adjust runs, so a test can point the example data somewhere else.
  options.example_folder = home() / "Documents" / "Veltrane" / "Example Data";
  if (adjust) adjust(options);
  window_ = std::make_unique<BrimvaleApp>(std::move(options));
  return *window_;
}

// No close event is sent. messages_ is cleared because the interface it pointed to was handed over
// with the window's options.
void WindowFixture::discard() {
  window_.reset();
  messages_ = nullptr;
}

// Writes the text byte for byte where the window reads its settings, creating the folder first.
// The text is not checked as JSON.
void WindowFixture::write_settings(const std::string& json) const {
  fs::create_directories(settings_path().parent_path());
  std::ofstream(settings_path(), std::ios::binary) << json;
}

// Expects a flat JSON object of string values and returns them keyed by name, in the map's sorted
// order.
std::map<std::string, std::string> WindowFixture::saved_settings() const {
  std::map<std::string, std::string> values;
  const Json document = json_parse(read_file_bytes(settings_path()));
  for (const auto& [key, value] : document.items()) values[key] = value.get<std::string>();
  return values;
}

// The widget kinds are tried in turn. A missing object gives null, and qobject_cast of null is
// null, so any other case yields a marker text naming the object, which a failing comparison then
// shows.
std::string WindowFixture::text_of(const char* object_name) {
  QObject* object = window_->findChild<QObject*>(QString::fromLatin1(object_name));
  if (auto* label = qobject_cast<QLabel*>(object)) return utf8(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(object)) return utf8(button->text());
  if (auto* edit = qobject_cast<QLineEdit*>(object)) return utf8(edit->text());
  return "(no widget " + std::string(object_name) + ")";
}

bool WindowFixture::wait_for_event(const QString& tag, int timeout_ms) {
  // seen indexes the spy's list, so each recorded event is checked once across the passes of the
  // loop.
  QSignalSpy spy(window_.get(), &BrimvaleApp::event_handled);
  QElapsedTimer timer;
  timer.start();
  int seen = 0;
  while (timer.elapsed() < timeout_ms) {
    for (; seen < spy.count(); ++seen)
      if (spy.at(seen).at(0).toString() == tag) return true;
    // Waits for the remaining time but at least 1 ms, so the value never drops to zero or below as
    // the deadline nears.
    spy.wait(static_cast<int>(std::max<qint64>(1, timeout_ms - timer.elapsed())));
  }
  // One last pass catches an event recorded by the final wait just as the time ran out.
  for (; seen < spy.count(); ++seen)
    if (spy.at(seen).at(0).toString() == tag) return true;
  return false;
}

bool WindowFixture::wait_until(const std::function<bool()>& condition, int timeout_ms) {
  // qWaitFor processes events between checks and returns whether the condition held before the
  // time-out.
  return QTest::qWaitFor(condition, timeout_ms);
}

}  // namespace brimvale::gui::testing
