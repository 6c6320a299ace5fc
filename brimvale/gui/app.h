#pragma once
// The main window of Veltrane.
//
// Who owns what. The window is built by three classes, each in its own files:
//  - BrimvaleApp (this file; app.cpp, window_layout.cpp, run_control.cpp,
//    diagnostics_help.cpp, example_update_commands.cpp): start-up, menus, layout, the
//    Overview and Diagnostics tabs, settings, closing, the analysis run, the event queue and
//    its poll, message boxes, help, example data and the update check. It owns every
//    long-lived object: the analysis service, the settings store and map, the loaded
//    bundle, the event queue, the cancel flags and the workers, the message interface.
//  - ReviewScreens (review_screens.h): the content of the "QTC groups" and "QTC rows" tab
//    pages (tables, filters, review actions, exports, the layout of the "Review and
//    playback" box).
//  - PlaybackControls (playback_controls.h): the behaviour of the "Review and playback" box
//    and the segment player.
//
// Hooks the window calls:
//  - review_screens().refresh_group_table() after the bundle was adopted or dropped;
//    review_screens().selected_group() for "Show in Explorer"; export_reviews() and
//    export_final_qtc() from the "File" menu; set_analysis_running(true) when a run starts.
//  - playback_controls().stop_playback(false) before a run and when the window closes;
//    pre_roll_sec(), post_roll_sec() and loop() when the settings are saved;
//    _playback_finished(bool) and _playback_error(error) for the events
//    "playback_finished" and "playback_error"; set_analysis_running(true) when a run starts.
//  - set_analysis_running(false) on both, 50 ms after a run's final event; they then ask
//    analysis_running(), which is true only while the worker thread is alive.
// The other two reach shared state through the public accessors below (bundle, settings,
// messages, status text, event queue, tabs) and call _fill_diagnostics(group) when a group
// is selected and _persist_pending_reviews()/refresh_summary() where the review needs them.
#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/example_data/example_data.h"
#include "brimvale/gui/event_queue.h"
#include "brimvale/gui/messages.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/gui_services/bundle.h"
#include "brimvale/gui_services/settings.h"
#include "brimvale/util/folder_lock.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTimer;

namespace brimvale::gui {

class DataSafetyDialog;
class PlaybackControls;
class ReviewScreens;
class SignalViews;

// The notebook's tabs, in their order.
enum class Tab { Overview = 0, Groups = 1, Rows = 2, Diagnostics = 3 };

// The message of a failure handed over in an event.
std::string message_of(const std::exception_ptr& error);

class BrimvaleApp : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    std::shared_ptr<AnalysisService> service;       // default: the program's analysis
    std::optional<SettingsStore> settings;          // default: the per-user settings file
    std::optional<std::filesystem::path> log_path;  // default: default_log_path()
    std::unique_ptr<MessageInterface> messages;     // default: QtMessages over this window
    // Where the practice package, its folder and the update document come from; the
    // defaults are the maker's server and the user's "Documents" folder.
    std::optional<detail::ExamplePackageSource> example_source;
    std::optional<std::filesystem::path> example_folder;
    std::optional<std::string> update_info_url;
  };

  explicit BrimvaleApp(Options options = {});
  ~BrimvaleApp() override;

  // ---- shared state
  ResultBundle* bundle() const { return bundle_.get(); }
  Settings& settings() { return settings_; }
  const SettingsStore& settings_store() const { return settings_store_; }
  MessageInterface& messages() { return *messages_; }
  EventQueue& events() { return *events_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  std::string status_text() const;
  void set_status(const std::string& text);
  // The working folder field; empty when no folder is selected.
  std::string folder() const;
  std::filesystem::path folder_path() const;
  bool analysis_running() const;
  // False while another window holds the working folder: no review change, export or run.
  bool folder_writable() const { return !read_only_; }
  // Whether the folder may be written now; in a read-only folder it tries to take the folder
  // over (the other window may have closed) and otherwise says why not.
  bool ensure_folder_writable();
  bool example_download_running() const;
  QTabWidget* notebook() const { return notebook_; }
  void show_tab(Tab tab);
  ReviewScreens& review_screens() { return *review_screens_; }
  PlaybackControls& playback_controls() { return *playback_controls_; }
  // The signal pictures; null while the window is being built.
  SignalViews* signal_views() const { return signal_views_.get(); }
  // Bold button style of "Export final QTC".
  static void apply_bold_button_style(QPushButton* button);
  // Family of the window's tab and button fonts: "Segoe UI" where installed, else the system's.
  static QString ui_font_family();

  // ---- settings and closing
  void _save_settings();
  void on_close();
  // True once the window has been destroyed by a close.
  bool closed() const { return closed_; }

  // ---- working folder and analysis
  void choose_folder();
  // True when the folder was scanned and is now the one shown.
  bool select_folder(const std::filesystem::path& folder, bool show_errors = true);
  void start_analysis();
  void cancel_analysis();
  void _poll_events();
  void load_results();
  void _persist_pending_reviews();
  void refresh_summary();
  void copy_summary();
  // The review progress line "Open: {n} · Confirmed: {n} · Total: {n}" of the QTC rows tab.
  const std::string& review_progress() const { return review_progress_; }

  // ---- diagnostics, results, help
  void _fill_diagnostics(const GroupRecord& group);
  // Back to the hint that names what the tab needs, when no group is there to show.
  void _clear_diagnostics();
  void reveal_selected_wav();
  void open_result(const std::string& name);
  void open_result_folder();
  void _open_path(const std::filesystem::path& path);
  void show_quick_help();
  void show_about();
  void open_support_page();
  void _show_initial_data_safety_notice();
  DataSafetyDialog* data_safety_dialog() const;

  // ---- example data and updates
  void check_for_updates();
  void install_example_data();
  void start_example_analysis();
  void open_example_data_folder();
  void remove_example_data();
  std::filesystem::path example_data_folder() const;

 signals:
  // After the poll handled an event of this tag.
  void event_handled(const QString& tag);
  // The window was destroyed by a close (settings already saved).
  void window_closed();
  // refresh_summary() set a new review progress line.
  void review_progress_changed(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_menu();
  void _configure_styles();
  void _populate_result_menu(QMenu* menu);
  void _build_layout();
  QWidget* _build_overview_tab();
  QWidget* _build_diagnostics_tab();
  void _apply_geometry(const std::string& text);
  std::string _geometry_text() const;
  void _destroy_window();
  // The exit question during a run: true for "Yes", false for "No", absent when the run ended
  // while it was open (the question is then closed by the window).
  std::optional<bool> _ask_exit_during_run();
  void _run_ended_during_exit_question();
  // Keys that act wherever the focus is in the window (switching tabs).
  void _bind_window_keys();
  static std::string _quick_guide_keys();

  void _dispatch(Event& event);
  void _show_progress(const ProgressUpdate& update);
  void _reset_analysis_buttons();
  void _analysis_complete(ResultBundlePtr bundle);
  void _analysis_cancelled();
  void _analysis_error(const std::exception_ptr& error);
  void _drop_bundle();
  // Takes the one-writer lock of the newly selected folder, or makes the window read-only.
  void _lock_folder(const std::filesystem::path& folder);
  // Takes over a read-only folder once its other window has closed; true when it did.
  bool _regain_folder_lock();
  // Brings what the review file says onto the shown rows, after a take-over.
  void _reread_review_decisions();
  void _show_read_only_state();
  // "Start analysis" and the "Extended decoding" box beside it are usable together: only
  // while no analysis and no example download runs.
  void _set_start_controls_enabled(bool enabled);
  void _extended_decoding_toggled(bool checked);

  // The example folder, or absent after an error box when there is no home folder.
  std::optional<std::filesystem::path> _example_target();
  void _show_example_progress(const DownloadProgress& progress);
  void _reset_example_download_controls();
  // "Cancel" of the action bar: the running analysis, or else the running example download.
  void _cancel_button_clicked();
  void _example_install_complete(const ExampleInstallResult& result);
  void _example_install_cancelled();
  void _example_install_error(const std::exception_ptr& error);
  void _update_check_complete(const UpdateCheckResult& result);
  void _update_check_error(const std::exception_ptr& error);

  // Owned objects.
  std::shared_ptr<AnalysisService> service_;
  SettingsStore settings_store_;
  Settings settings_;
  std::unique_ptr<MessageInterface> messages_;
  std::filesystem::path log_path_;
  std::string log_failure_;  // why the log file could not be opened, shown once at start
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<std::atomic<bool>> cancel_event_;
  std::shared_ptr<std::atomic<bool>> example_cancel_event_;
  std::unique_ptr<WorkerThread> worker_;
  std::unique_ptr<WorkerThread> example_worker_;
  std::unique_ptr<WorkerThread> update_worker_;
  ResultBundlePtr bundle_;
  // The working folder's lock; a running analysis holds it as well until it ends.
  std::shared_ptr<FolderLock> folder_lock_;
  bool read_only_ = false;
  int polls_since_lock_try_ = 0;
  detail::ExamplePackageSource example_source_;
  std::optional<std::filesystem::path> example_folder_;
  std::string update_info_url_;
  std::string review_progress_ = "Open: 0 · Confirmed: 0 · Total: 0";
  double started_at_ = 0.0;
  bool _closing_after_cancel = false;
  bool closed_ = false;
  bool close_accepted_ = false;
  bool exit_question_open_ = false;
  bool run_ended_during_exit_question_ = false;
  QPointer<DataSafetyDialog> _data_safety_dialog;

  // Widgets.
  QLineEdit* folder_field_ = nullptr;
  QLabel* folder_info_label_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QCheckBox* extended_decoding_check_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* example_data_button_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QLabel* current_file_label_ = nullptr;
  QLabel* status_label_ = nullptr;
  QTabWidget* notebook_ = nullptr;
  QTextEdit* overview_text_ = nullptr;
  QTextEdit* diagnostics_text_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  std::unique_ptr<ReviewScreens> review_screens_;
  std::unique_ptr<PlaybackControls> playback_controls_;
  std::unique_ptr<SignalViews> signal_views_;
};

}  // namespace brimvale::gui
