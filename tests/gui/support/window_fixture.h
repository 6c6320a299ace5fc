#pragma once
// The real main window, built offscreen for one test: a private home and per-user folder
// (settings, log, example data), a do-nothing desktop opener on PATH, and the scripted
// message interface. Everything is removed again when the fixture ends.
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/gui/app.h"
#include "tests/gui/support/scripted_messages.h"

namespace brimvale::gui::testing {

class WindowFixture {
 public:
  WindowFixture();
  ~WindowFixture();
  WindowFixture(const WindowFixture&) = delete;
  WindowFixture& operator=(const WindowFixture&) = delete;

  // Builds the window; `adjust` may change the options before (service, sources, ...).
  BrimvaleApp& open(const std::function<void(BrimvaleApp::Options&)>& adjust = {});
  // Destroys the window (as the process end would) without closing it.
  void discard();

  BrimvaleApp& window() { return *window_; }
  ScriptedMessages& messages() { return *messages_; }

  std::filesystem::path root() const;
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path settings_path() const { return root() / "local" / "Veltrane" / "settings.json"; }
  std::filesystem::path log_path() const { return root() / "local" / "Veltrane" / "brimvale.log"; }
  // A new empty folder below the fixture's root.
  std::filesystem::path folder(const std::string& name) const;

  void write_settings(const std::string& json) const;
  std::map<std::string, std::string> saved_settings() const;

  template <typename T>
  T* widget(const char* object_name) {
    return window_->findChild<T*>(QString::fromLatin1(object_name));
  }
  // Current text of a label, button or line edit found by object name.
  std::string text_of(const char* object_name);

  // Lets the window's event loop run until the poll handled an event with this tag (true),
  // or until the time-out passed (false). Events handled before this call do not count.
  bool wait_for_event(const QString& tag, int timeout_ms = 60000);
  // Runs the event loop until `condition` holds or the time-out passed.
  bool wait_until(const std::function<bool()>& condition, int timeout_ms = 60000);

 private:
  QTemporaryDir dir_;
  std::map<std::string, std::optional<std::string>> saved_environment_;
  std::unique_ptr<BrimvaleApp> window_;
  ScriptedMessages* messages_ = nullptr;
};

}  // namespace brimvale::gui::testing
