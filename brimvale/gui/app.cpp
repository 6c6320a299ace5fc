#include "brimvale/gui/app.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "brimvale/gui/constants.h"
#include "brimvale/gui/dialogs.h"
#include "brimvale/gui/playback_controls.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui/signal_views.h"
#include "brimvale/gui/startup.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/logging.h"
#include "brimvale/util/numbers.h"

namespace brimvale::gui {
namespace {

const Logger& gui_log() { return get_logger("brimvale.gui"); }

constexpr int kPollIntervalMs = 100;

}  // namespace

BrimvaleApp::BrimvaleApp(Options options)
    : service_(options.service ? std::move(options.service) : std::make_shared<AnalysisService>()),
      settings_store_(options.settings ? std::move(*options.settings) : SettingsStore()),
      settings_(settings_store_.load()),
      messages_(options.messages ? std::move(options.messages) : std::make_unique<QtMessages>(this)),
      events_(std::make_shared<EventQueue>()),
      cancel_event_(std::make_shared<std::atomic<bool>>(false)),
      example_cancel_event_(std::make_shared<std::atomic<bool>>(false)),
      example_source_(options.example_source.value_or(detail::ExamplePackageSource{})),
      example_folder_(std::move(options.example_folder)),
      update_info_url_(options.update_info_url.value_or(std::string(UPDATE_INFO_URL))) {
  // The working folder is never remembered; an entry of older releases is dropped for good.
  const bool had_last_folder = settings_.erase("last_folder") > 0;

  log_path_ = options.log_path.value_or(default_log_path());
  try {
    log_path_ = configure_logging(log_path_);
  } catch (const std::exception& error) {
    log_failure_ = error.what();
  }

  setWindowTitle(qs(window_title()));
  configure_window_icon(this);
  setMinimumSize(1050, 650);
  const auto geometry = settings_.find("geometry");
  _apply_geometry(geometry == settings_.end() ? "1200x750" : geometry->second);

  _build_menu();
  _configure_styles();
  _build_layout();
  _bind_window_keys();

  if (had_last_folder) _save_settings();

  poll_timer_ = new QTimer(this);
  poll_timer_->setSingleShot(true);
  connect(poll_timer_, &QTimer::timeout, this, &BrimvaleApp::_poll_events);
  poll_timer_->start(kPollIntervalMs);

  // Once the event loop is idle: the log problem, if any, then the data-safety notice.
  QTimer::singleShot(0, this, [this] {
    if (!log_failure_.empty())
      messages_->warning("The log file could not be opened:\n" + log_failure_ +
                             "\n\nVeltrane keeps working without a log file.",
                         std::string(APP_NAME));
    _show_initial_data_safety_notice();
  });
}

BrimvaleApp::~BrimvaleApp() {
  // Workers end with the process: the analysis and the download stop at their next check of
  // the flag (their destructors wait for that); the update check runs on by itself.
  cancel_event_->store(true);
  example_cancel_event_->store(true);
  if (update_worker_) update_worker_->detach();
  if (_data_safety_dialog) delete _data_safety_dialog.data();
}

// ------------------------------------------------------------------ shared state

std::string BrimvaleApp::status_text() const { return utf8(status_label_->text()); }
void BrimvaleApp::set_status(const std::string& text) { status_label_->setText(qs(text)); }
std::string BrimvaleApp::folder() const { return utf8(folder_field_->text()); }
std::filesystem::path BrimvaleApp::folder_path() const { return path_of(folder_field_->text()); }
bool BrimvaleApp::analysis_running() const { return worker_ && worker_->alive(); }
bool BrimvaleApp::example_download_running() const { return example_worker_ && example_worker_->alive(); }
void BrimvaleApp::show_tab(Tab tab) { notebook_->setCurrentIndex(static_cast<int>(tab)); }

QString BrimvaleApp::ui_font_family() {
  static const QString family = QFontDatabase::hasFamily(QStringLiteral("Segoe UI"))
                                    ? QStringLiteral("Segoe UI")
                                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  return family;
}

void BrimvaleApp::apply_bold_button_style(QPushButton* button) {
  QFont font(ui_font_family(), 9, QFont::Bold);
  button->setFont(font);
  button->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; }"));
}

// ------------------------------------------------------------------ settings and closing

void BrimvaleApp::_save_settings() {
  settings_["geometry"] = _geometry_text();
  settings_["pre_roll_sec"] = raw_real(playback_controls_->pre_roll_sec());
  settings_["post_roll_sec"] = raw_real(playback_controls_->post_roll_sec());
  settings_["playback_loop"] = playback_controls_->loop() ? "true" : "false";
  try {
    settings_store_.save(settings_);
  } catch (const std::exception& error) {
    gui_log().exception("Settings could not be saved", error);
  }
}

void BrimvaleApp::on_close() {
  if (closed_) return;
  if (example_download_running()) {
    messages_->information("The example data download is still running. Please wait for it to finish.",
                           std::string(APP_NAME));
    return;
  }
  if (analysis_running()) {
    const std::optional<bool> cancel_and_exit = _ask_exit_during_run();
    if (!cancel_and_exit) {
      on_close();  // the run ended while the question was open: close as things are now
      return;
    }
    if (!*cancel_and_exit) return;
    _closing_after_cancel = true;
    cancel_event_->store(true);
    cancel_button_->setEnabled(false);
    set_status("Cancellation requested – finishing the current WAV safely …");
    return;
  }
  playback_controls_->stop_playback(false);
  _save_settings();
  _destroy_window();
}

std::optional<bool> BrimvaleApp::_ask_exit_during_run() {
  exit_question_open_ = true;
  run_ended_during_exit_question_ = false;
  const bool yes =
      messages_->ask_yes_no("Analysis is still running. Cancel it and then exit?", std::string(APP_NAME));
  exit_question_open_ = false;
  if (!run_ended_during_exit_question_) return yes;
  worker_.reset();  // its final event was its last action: this waits no longer than its exit
  return std::nullopt;
}

// The question about a running analysis would answer nothing once the run has ended.
void BrimvaleApp::_run_ended_during_exit_question() {
  if (!exit_question_open_) return;
  run_ended_during_exit_question_ = true;
  messages_->close_question();
}

void BrimvaleApp::_destroy_window() {
  closed_ = true;
  poll_timer_->stop();
  // An open notice goes with the window without reporting: closing the window is no answer
  // to it, and the settings were saved already.
  if (_data_safety_dialog) delete _data_safety_dialog.data();
  close_accepted_ = true;
  close();
  emit window_closed();
}

void BrimvaleApp::closeEvent(QCloseEvent* event) {
  if (close_accepted_) {
    event->accept();
    return;
  }
  event->ignore();
  // The close control asks the same questions as "Exit", after this event has returned.
  QTimer::singleShot(0, this, &BrimvaleApp::on_close);
}

}  // namespace brimvale::gui
