// The window's side of an analysis: the working folder, starting and cancelling a run on its
// worker thread, the event queue's poll, taking over results, and the overview.
#include <fmt/format.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <chrono>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/playback_controls.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_logic.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui/signal_views.h"
#include "brimvale/gui/startup.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/logging.h"
#include "brimvale/util/numbers.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// Each call asks get_logger for the "brimvale.gui" logger; every warning and exception this file
// logs goes there.
const Logger& gui_log() { return get_logger("brimvale.gui"); }

// _poll_events restarts the timer with this after each pass. With kLockRetryPolls at 20, a
// read-only window retries the lock about every 20 × 100 ms = 2 s, plus the time the passes
// themselves take.
constexpr int kPollIntervalMs = 100;
// The review and playback screens hear that a run ended only this long after its final event, as
// ReviewScreens::set_analysis_running describes.
constexpr int kButtonRefreshDelayMs = 50;

// Uses the steady clock, so wall-clock changes cannot distort the elapsed time shown at
// completion. Only the difference of two values means anything, since the epoch is unspecified.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An exact, case-sensitive match of a file name against the scanned result names.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every few seconds a read-only window tries to take its folder over.
constexpr int kLockRetryPolls = 20;

// Two spellings of one folder (a link, a trailing separator) are the same folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  // The error_code overload does not throw. When a path is missing or cannot be checked, the
  // spellings are compared after lexical normalisation, so "a/./b" and "a/b" still count as one
  // folder.
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return error ? a.lexically_normal() == b.lexically_normal() : same;
}

// A status absent from the map counts as zero; find is used because the map is const and must not
// gain an entry.
int count_of(const std::map<std::string, int>& counts, std::string_view status) {
  const auto it = counts.find(std::string(status));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// Turns a worker's stored exception into message text. A null pointer gives an empty string, and
// an exception not derived from std::exception propagates out of this function.
std::string message_of(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return {};
}

// ------------------------------------------------------------------ working folder

void BrimvaleApp::choose_folder() {
  // An empty folder() means none is selected yet, so the dialog opens at the default place instead
  // of the current folder.
  const std::string current = folder();
  const fs::path start = current.empty() ? default_folder_dialog_path() : folder_path();
  // A cancelled dialog yields no path and leaves the current folder as it is.
  if (auto chosen = messages_->choose_folder("Select contest/working folder", start)) select_folder(*chosen);
}

// Returns true once the scan succeeded and the field shows the new folder, even if locking,
// loading or a later step then throws. It returns false only when scan_working_folder itself
// throws.
bool BrimvaleApp::select_folder(const fs::path& folder, bool show_errors) {
  bool adopted = false;
  try {
    // Throws before anything is changed, so a folder that cannot be read leaves the field, the
    // lock and the bundle with the previous folder.
    const FolderInfo info = scan_working_folder(folder);
    folder_field_->setText(qs_path(info.path));
    adopted = true;
    // Locking comes before loading because it sets read_only_: _persist_pending_reviews inside
    // load_results skips saving while read-only, and the message below depends on it.
    _lock_folder(info.path);
    const std::string manual =
        info.manual_file ? fmt::format("{} found, {} manual QTC headers",
                                       path_text(info.manual_file->filename()), info.manual_header_count)
                         : std::string("no QTC text file found – audio-only analysis is available");
    const std::string old = info.existing_results.empty()
                                ? std::string()
                                : fmt::format(", {} result files found", info.existing_results.size());
    folder_info_label_->setText(qs(fmt::format("{} WAV files; {}{}", info.wav_count, manual, old)));
    set_status("Working folder checked.");
    // Results are loaded only when both files exist. With either missing, the previous folder's
    // bundle is dropped, so no review or export can reach it.
    if (contains(info.existing_results, "qtc_groups.csv") &&
        contains(info.existing_results, "qtc_decode.json"))
      load_results();
    else
      _drop_bundle();
    if (read_only_) {
      set_status(std::string(READ_ONLY_FOLDER_TEXT));
      if (show_errors) messages_->information(std::string(READ_ONLY_FOLDER_TEXT), std::string(APP_NAME));
    }
  } catch (const std::exception& error) {
    if (show_errors) messages_->error(error.what(), std::string(APP_NAME));
    set_status("The working folder could not be read.");
  }
  return adopted;
}

void BrimvaleApp::_lock_folder(const fs::path& folder) {
  // Selecting the same folder again keeps the lock already held, so a re-scan neither gives up the
  // folder nor changes the read-only state.
  if (folder_lock_ && same_folder(folder_lock_->folder(), folder)) return;
  folder_lock_.reset();  // a running analysis keeps its own share of the old folder's lock
  // Reset before the attempt, so an IoError leaves the window writable with no lock held.
  read_only_ = false;
  polls_since_lock_try_ = 0;
  try {
    // A null result means another window holds the folder. This window turns read-only, and
    // _poll_events retries every kLockRetryPolls passes.
    folder_lock_ = lock_working_folder(folder, "veltrane");
    read_only_ = !folder_lock_;
  } catch (const IoError& error) {
    // A folder that cannot be locked (a read-only medium, a share without locks) is used as
    // before; its saves report for themselves.
    gui_log().warning(error.what());
  }
  _show_read_only_state();
}

// Returns true at once when already writable. Otherwise it makes a fresh attempt on the current
// folder, and here an IoError counts as failure instead of as writable.
bool BrimvaleApp::_regain_folder_lock() {
  if (!read_only_) return true;
  if (folder().empty()) return false;
  try {
    folder_lock_ = lock_working_folder(folder_path(), "veltrane");
  } catch (const IoError&) {
    return false;
  }
  if (!folder_lock_) return false;
  read_only_ = false;
  _show_read_only_state();
  return true;
}

// The gate before an action that saves. A window that has just taken the folder over first
// re-reads the other window's decisions; a refusal shows the read-only message and returns false.
bool BrimvaleApp::ensure_folder_writable() {
  const bool was_read_only = read_only_;
  if (_regain_folder_lock()) {
    if (was_read_only) _reread_review_decisions();
    return true;
  }
  messages_->information(std::string(READ_ONLY_FOLDER_TEXT), std::string(APP_NAME));
  return false;
}

void BrimvaleApp::_reread_review_decisions() {
  // The other window may have decided rows up to its last moment: the action about to start
  // must see those decisions, or its save would put this window's stale values over them.
  // The rows keep their identity, so a row the action has selected stays the one it changes.
  if (!bundle_) return;
  try {
    reapply_current_review_file(*bundle_);
  } catch (const std::exception& error) {
    gui_log().exception("Review data could not be read again after taking the folder over", error);
  }
  // The summary and both tables are redrawn from the bundle even when re-reading failed and was
  // only logged.
  refresh_summary();
  review_screens_->refresh_group_table();
  review_screens_->_refresh_current_details();
}

void BrimvaleApp::_show_read_only_state() {
  // Buttons are found by object name; a name with no matching widget is skipped.
  for (const char* name : {"edit_button", "open_button", "confirmed_button", "note_button",
                           "final_export_button", "export_csv_button"})
    if (auto* button = findChild<QPushButton*>(QString::fromLatin1(name))) button->setEnabled(!read_only_);
  // Only outside a run: repeating the run-ended call lets PlaybackControls set its buttons for the
  // new read-only state without undoing what a running analysis disabled.
  if (!analysis_running()) playback_controls_->set_analysis_running(false);  // "Use AUDIO" and the like
}

// ------------------------------------------------------------------ run control

void BrimvaleApp::start_analysis() {
  const std::string app_name(APP_NAME);
  // The checks run in this order: a run going on, a download going on, no folder, no write access,
  // a failed scan, no WAVs. Each one returns before any control or run state changes.
  if (analysis_running()) return;
  if (example_download_running()) {
    messages_->information("Please wait for the example data download to finish.", app_name);
    return;
  }
  if (folder().empty()) {
    messages_->warning("Please select a working folder first.", app_name);
    return;
  }
  if (!ensure_folder_writable()) return;
  FolderInfo info;
  try {
    info = scan_working_folder(folder_path());
  } catch (const std::exception& error) {
    messages_->error(error.what(), app_name);
    return;
  }
  if (info.wav_count == 0) {
    messages_->warning("No WAV files with supported names were found.", app_name);
    return;
  }
  // A missing QTC text file only informs; the run still starts, audio-only.
  if (!info.manual_file)
    messages_->information("No QTC text file was found. Audio-only analysis will start.", app_name);

  playback_controls_->stop_playback(false);
  const AnalysisOptions options{extended_decoding_check_->isChecked()};
  // Clears a flag a previous cancellation may have left set, so the new run does not start out
  // already cancelled.
  cancel_event_->store(false);
  started_at_ = monotonic_seconds();
  // The bar counts WAV files; later progress events may set their own range.
  progress_bar_->setRange(0, info.wav_count);
  progress_bar_->setValue(0);
  current_file_label_->setText(qs(fmt::format("WAV 0 of {}", info.wav_count)));
  set_status("Analysis running …");
  _set_start_controls_enabled(false);
  cancel_button_->setEnabled(true);
  example_data_button_->setEnabled(false);
  review_screens_->set_analysis_running(true);
  playback_controls_->set_analysis_running(true);

  worker_.reset();  // an ended worker of an earlier run
  // lock is a copy of the shared lock pointer. If _lock_folder resets folder_lock_ for another
  // folder during the run, the worker's folder stays locked while it writes.
  worker_ = std::make_unique<WorkerThread>(
      "brimvale-analysis", [service = service_, events = events_, cancel = cancel_event_, path = info.path,
                            options, lock = folder_lock_]() mutable {
        // The run writes into its folder until it ends, whatever the window selects meanwhile.
        const std::shared_ptr<FolderLock> held = std::move(lock);
        // Each run ends in exactly one event: "complete" with the bundle, "cancelled" or "error".
        // Progress and outcome reach the UI thread only through the queue that _poll_events
        // drains.
        try {
          ResultBundle bundle = service->run(
              path, *cancel, [&events](const ProgressUpdate& update) { events->put("progress", update); },
              options);
          events->put("complete", std::make_shared<ResultBundle>(std::move(bundle)));
        } catch (const AnalysisCancelled&) {
          events->put("cancelled", std::current_exception());
        } catch (const std::exception& error) {
          gui_log().exception("GUI analysis failed", error);
          events->put("error", std::current_exception());
        }
      });
}

void BrimvaleApp::cancel_analysis() {
  if (!analysis_running()) return;
  cancel_event_->store(true);
  // Disabled so the request is not repeated; the run keeps going until its current WAV is finished
  // and it reports back.
  cancel_button_->setEnabled(false);
  set_status("Cancellation requested – finishing the current WAV safely …");
}

// ------------------------------------------------------------------ event queue

void BrimvaleApp::_poll_events() {
  if (closed_) return;
  // Drains every queued event in one pass. A handler that closes the window ends the pass at once,
  // so no destroyed widget is touched.
  while (auto event = events_->take()) {
    _dispatch(*event);
    if (closed_) return;
  }
  // A close that waited for a cancelled run finishes here, on the first pass after the run has
  // ended: settings are saved, then the window is destroyed.
  if (_closing_after_cancel && !analysis_running()) {
    _save_settings();
    _destroy_window();
    return;
  }
  // Every 20th pass of a read-only window tries the lock again. On success the results are
  // reloaded, so the other window's saved decisions are shown before anything is edited.
  if (read_only_ && ++polls_since_lock_try_ >= kLockRetryPolls) {
    polls_since_lock_try_ = 0;
    if (_regain_folder_lock()) {
      load_results();  // with what the other window decided
      set_status("The other Veltrane window has closed; reviews here can be changed again.");
    }
  }
  // Restarted at the end of each pass, so the next pass comes 100 ms after this one finishes. The
  // paths that close the window return earlier and end the polling.
  poll_timer_->start(kPollIntervalMs);
}

// std::get throws bad_variant_access when a payload has the wrong kind; that is caught below and
// logged like any handler failure, and event_handled still fires.
void BrimvaleApp::_dispatch(Event& event) {
  const std::string& tag = event.tag;
  try {
    if (tag == "progress") {
      _show_progress(std::get<ProgressUpdate>(event.payload));
    } else if (tag == "complete") {
      _analysis_complete(std::get<ResultBundlePtr>(event.payload));
    } else if (tag == "cancelled") {
      _analysis_cancelled();
    } else if (tag == "error") {
      _analysis_error(std::get<std::exception_ptr>(event.payload));
    } else if (tag == "playback_finished") {
      playback_controls_->_playback_finished(std::get<bool>(event.payload));
    } else if (tag == "playback_error") {
      playback_controls_->_playback_error(std::get<std::exception_ptr>(event.payload));
    } else if (tag == "spectrogram_ready") {
      signal_views_->_spectrogram_ready();
    } else if (tag == "example_progress") {
      _show_example_progress(std::get<DownloadProgress>(event.payload));
    } else if (tag == "example_complete") {
      _example_install_complete(std::get<ExampleInstallResult>(event.payload));
    } else if (tag == "example_cancelled") {
      _example_install_cancelled();
    } else if (tag == "example_error") {
      _example_install_error(std::get<std::exception_ptr>(event.payload));
    } else if (tag == "update_complete") {
      _update_check_complete(std::get<UpdateCheckResult>(event.payload));
    } else if (tag == "update_error") {
      _update_check_error(std::get<std::exception_ptr>(event.payload));
    } else {
      // Unknown tags return before event_handled, so listeners only hear of tags that have a
      // handler.
      return;  // no handler: dropped
    }
  } catch (const std::exception& error) {
    // A failing handler must not stop the poll, or no worker could ever report again.
    gui_log().exception("Handling the window event " + tag + " failed", error);
  }
  emit event_handled(qs(tag));
}

// ------------------------------------------------------------------ analysis events

void BrimvaleApp::_show_progress(const ProgressUpdate& update) {
  // A total of zero leaves the bar alone and shows only the message. For example, {current 3,
  // total 12, filename "a.wav"} shows "WAV 3 of 12: a.wav" and "Analyzing WAV 3/12: a.wav".
  if (update.total != 0) {
    progress_bar_->setRange(0, update.total);
    progress_bar_->setValue(update.current);
  }
  if (update.total != 0 && !update.filename.empty()) {
    current_file_label_->setText(
        qs(fmt::format("WAV {} of {}: {}", update.current, update.total, update.filename)));
    set_status(fmt::format("Analyzing WAV {}/{}: {}", update.current, update.total, update.filename));
  } else {
    set_status(update.message);
  }
}

void BrimvaleApp::_set_start_controls_enabled(bool enabled) {
  start_button_->setEnabled(enabled);
  extended_decoding_check_->setEnabled(enabled);
}

// The choice is kept at once, like "Do not show again": it is one the user made on purpose.
void BrimvaleApp::_extended_decoding_toggled(bool checked) {
  store_analysis_options(settings_, AnalysisOptions{checked});
  _save_settings();
}

// Shared by every way a run ends: complete (in either folder), cancelled, or error.
void BrimvaleApp::_reset_analysis_buttons() {
  _run_ended_during_exit_question();
  _set_start_controls_enabled(true);
  cancel_button_->setEnabled(false);
  example_data_button_->setEnabled(true);
  // Uses this as the context object, so Qt drops the delayed call if the window is destroyed
  // within the 50 ms.
  QTimer::singleShot(kButtonRefreshDelayMs, this, [this] {
    review_screens_->set_analysis_running(false);
    playback_controls_->set_analysis_running(false);
  });
}

void BrimvaleApp::_analysis_complete(ResultBundlePtr bundle) {
  // An empty folder() or a different folder means the bundle is not installed here. The run's
  // results stay only in the folder it analysed.
  if (folder().empty() || !same_folder(bundle->folder, folder_path())) {
    // Another folder was selected during the run: the tables, saves and exports stay with
    // the folder shown; the run's results are installed in their own folder.
    _reset_analysis_buttons();
    progress_bar_->setValue(progress_bar_->maximum());
    current_file_label_->setText(QStringLiteral("Analysis complete"));
    set_status(fmt::format("The analysis of {} is complete; its results were installed in that folder.",
                           path_text(bundle->folder)));
    return;
  }
  // Review changes saved while the run was going on may postdate the run's reading of the
  // review file; bring them onto the new bundle before it replaces the shown one.
  try {
    // A failure here is only logged; the new bundle is still taken over with the decisions it read
    // at the start of the run.
    reapply_current_review_file(*bundle);
  } catch (const std::exception& error) {
    gui_log().exception("Review data could not be read again after the analysis", error);
  }
  // Replaced before saving, so _persist_pending_reviews writes the new bundle when it is marked
  // dirty and the window is writable.
  bundle_ = std::move(bundle);
  _persist_pending_reviews();
  // For example, started_at_ 1000.0 and a current time of 1270.0 give 270 s, shown as "4.5
  // minutes".
  const double elapsed_sec = monotonic_seconds() - started_at_;
  _reset_analysis_buttons();
  progress_bar_->setValue(progress_bar_->maximum());
  current_file_label_->setText(QStringLiteral("Analysis complete"));
  set_status(fmt::format("Analysis complete – processed {} recorded QTC groups in {} minutes",
                         bundle_->summary.recorded_groups, fixed_text(elapsed_sec / 60.0, 1)));
  refresh_summary();
  review_screens_->refresh_group_table();
  show_tab(Tab::Overview);
}

void BrimvaleApp::_analysis_cancelled() {
  _reset_analysis_buttons();
  // Unlike completion, the bar goes back to zero and the file label is emptied; the shown bundle
  // is not touched.
  progress_bar_->setValue(0);
  current_file_label_->clear();
  set_status("Analysis cancelled. Previous results were preserved.");
  // No message box when the cancellation was part of closing the window.
  if (!_closing_after_cancel)
    messages_->information("Analysis cancelled.\nPrevious valid results were not changed.",
                           std::string(APP_NAME));
}

void BrimvaleApp::_analysis_error(const std::exception_ptr& error) {
  _reset_analysis_buttons();
  current_file_label_->clear();
  set_status("Analysis failed. Details are available in the log file.");
  messages_->error(fmt::format("The analysis could not be completed:\n\n{}\n\nTechnical details: {}",
                               message_of(error), path_text(log_path_)),
                   std::string(APP_NAME));
}

// ------------------------------------------------------------------ results

void BrimvaleApp::_drop_bundle() {
  // Afterwards the overview shows "No results loaded yet." and the group table is empty.
  bundle_.reset();
  refresh_summary();
  review_screens_->refresh_group_table();
}

void BrimvaleApp::load_results() {
  if (folder().empty()) return;
  try {
    bundle_ = std::make_shared<ResultBundle>(load_result_bundle(folder_path()));
  } catch (const NotFoundError&) {
    _drop_bundle();
    return;
  } catch (const std::exception& error) {
    gui_log().exception("Result files are unreadable", error);
    // Results of another folder would take the reviews and exports there.
    if (bundle_ && !same_folder(bundle_->folder, folder_path())) _drop_bundle();
    messages_->error(std::string("The result files could not be read:\n") + error.what(),
                     std::string(APP_NAME));
    return;
  }
  // Runs only after a successful load, so pending reviews are written onto the bundle just read.
  _persist_pending_reviews();
  refresh_summary();
  review_screens_->refresh_group_table();
  // Without audio positions the results still load, but the status asks for a rerun instead of
  // reporting the load.
  if (bundle_->has_audio_positions()) {
    std::string status = "Existing results and review data loaded.";
    if (!bundle_->unmatched_reviews.empty())
      status += fmt::format(" {} review entries were left unassigned as a precaution.",
                            bundle_->unmatched_reviews.size());
    set_status(status);
  } else {
    set_status(fmt::format(
        "These results do not contain audio time positions yet. Please rerun the analysis with version {}.",
        VERSION));
  }
}

void BrimvaleApp::_persist_pending_reviews() {
  // Does nothing without a bundle, without unsaved review changes, or while another window holds
  // the folder. A failed save is logged and shown, but the bundle stays loaded.
  if (!bundle_ || !bundle_->review_dirty || read_only_) return;
  try {
    save_bundle_reviews(*bundle_);
  } catch (const std::exception& error) {
    gui_log().exception("Automatic review data could not be saved", error);
    messages_->error(std::string("Automatic review data could not be saved:\n") + error.what(),
                     std::string(APP_NAME));
  }
}

void BrimvaleApp::refresh_summary() {
  std::string text = "No results loaded yet.";
  // The no-bundle values; the same progress text is also sent to listeners, so the review screens
  // show zeros.
  std::string progress = "Open: 0 · Confirmed: 0 · Total: 0";
  if (bundle_) {
    const auto counts = bundle_->review_counts();
    const int open = count_of(counts, REVIEW_STATUS_OPEN);
    const int confirmed = count_of(counts, REVIEW_STATUS_CONFIRMED);
    // Total is counted from review_rows(), not added up from the Open and Confirmed counts.
    const size_t total = bundle_->review_rows().size();
    text = fmt::format("{}\n\nReview progress\nOpen: {}\nConfirmed: {}\nTotal: {}",
                       overview_summary_text(*bundle_), open, confirmed, total);
    progress = fmt::format("Open: {} · Confirmed: {} · Total: {}", open, confirmed, total);
  }
  overview_text_->setPlainText(qs(text));
  // Kept and emitted on every refresh, even when the text has not changed.
  review_progress_ = progress;
  emit review_progress_changed(qs(progress));
}

void BrimvaleApp::copy_summary() {
  if (!bundle_) {
    messages_->information("No summary is available yet.", std::string(APP_NAME));
    return;
  }
  // Copies the summary's own text form, not the overview text with its review progress lines.
  QGuiApplication::clipboard()->setText(qs(bundle_->summary.as_text()));
  set_status("Summary copied to the clipboard.");
}

}  // namespace brimvale::gui
