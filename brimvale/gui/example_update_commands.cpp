// The practice package's commands (download and install on a worker, select, analyse, open,
// remove) and the update check on request.
#include <fmt/format.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/folder_lock.h"
#include "brimvale/util/logging.h"
#include "brimvale/util/numbers.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

const Logger& gui_log() { return get_logger("brimvale.gui"); }

// Delay of the single-shot timer that starts the example analysis after the install question, so
// the start runs later from the event loop rather than inside the completion handler.
constexpr int kExampleAnalysisDelayMs = 50;

// Binary megabytes for the progress label: 1572864 bytes are 1.5 MB.
std::string megabytes(std::int64_t bytes) { return fixed_text(static_cast<double>(bytes) / 1048576.0, 1); }

// QProgressBar takes int, so negative counts become 0 and sizes beyond INT_MAX (about 2 GiB) stay
// at INT_MAX.
int bar_value(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT_MAX)); }

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool existing_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// weakly_canonical resolves the existing part of the path even when its tail is missing; on any
// error the plain absolute path is used, so the comparison in remove_example_data still has
// something to compare.
fs::path absolute_resolved(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
  return error ? fs::absolute(path) : resolved;
}

}  // namespace

// A set example_folder_ overrides the default location.
fs::path BrimvaleApp::example_data_folder() const {
  return example_folder_ ? *example_folder_ : default_example_data_folder();
}

// The default location can throw; the error is shown here and absent is returned, so each caller
// only has to return.
std::optional<fs::path> BrimvaleApp::_example_target() {
  try {
    return example_data_folder();
  } catch (const std::exception& error) {  // no home folder to put it in
    messages_->error(error.what(), std::string(APP_NAME));
    return std::nullopt;
  }
}

// ------------------------------------------------------------------ install

void BrimvaleApp::install_example_data() {
  const std::string app_name(APP_NAME);
  // An analysis gets a message, but a download already running makes a second request do nothing
  // at all.
  if (analysis_running()) {
    messages_->information("Please wait for the analysis to finish first.", app_name);
    return;
  }
  if (example_download_running()) return;
  const auto example = _example_target();
  if (!example) return;
  const fs::path& target = *example;
  bool replace = false;
  std::error_code error;
  // An exists() error counts as absent. For an existing folder, Yes selects it without
  // downloading, No sets replace for the worker, and Cancel or closing the box leaves everything
  // unchanged.
  if (fs::exists(target, error)) {
    const auto answer = messages_->ask_yes_no_cancel(
        "The Example Data folder already exists.\n\n"
        "Yes: use the existing folder\n"
        "No: download the verified package and replace its example files\n"
        "Cancel: make no changes\n\n"
        "Unrelated files in the folder are always preserved.",
        app_name);
    if (!answer) return;
    if (*answer) {
      select_folder(target);
      set_status("Existing example data selected as the working folder.");
      return;
    }
    replace = true;
  }

  // The flag may still be true from an earlier cancelled download, so it is cleared before the new
  // worker can read it.
  example_cancel_event_->store(false);
  example_data_button_->setEnabled(false);
  _set_start_controls_enabled(false);
  cancel_button_->setEnabled(true);  // the only way to stop a stalled download
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  current_file_label_->setText(QStringLiteral("Downloading example data…"));
  set_status("Downloading and verifying example data …");

  // Destroying the previous worker joins its thread before the new one is created.
  example_worker_.reset();
  // The body captures the queue, cancel flag, source, target and replace by value and reports only
  // through the queue, touching no widget.
  example_worker_ = std::make_unique<WorkerThread>(
      "qtc-example-download",
      [events = events_, cancel = example_cancel_event_, source = example_source_, target, replace] {
        try {
          // Each progress report becomes an "example_progress" event; the raw cancel pointer stays
          // valid because the lambda keeps the shared flag alive.
          ExampleInstallResult result = detail::download_and_install_example_data(
              target, replace,
              [&events](const DownloadProgress& progress) { events->put("example_progress", progress); },
              cancel.get(), source);
          events->put("example_complete", std::move(result));
        } catch (const ExampleDataCancelled&) {
          // Cancellation is reported with its own tag and is not logged as a failure.
          events->put("example_cancelled", std::current_exception());
        } catch (const std::exception& failure) {
          gui_log().exception("Example data installation failed", failure);
          events->put("example_error", std::current_exception());
        }
      });
}

// The one Cancel button serves both jobs, with the analysis taking precedence. For a download it
// only sets the flag; the controls are reset when the worker's "example_cancelled" or other final
// event arrives.
void BrimvaleApp::_cancel_button_clicked() {
  if (analysis_running()) {
    cancel_analysis();
  } else if (example_download_running()) {
    example_cancel_event_->store(true);
    cancel_button_->setEnabled(false);
    set_status("Cancelling the example data download …");
  }
}

void BrimvaleApp::_show_example_progress(const DownloadProgress& progress) {
  // With a known, non-zero total the bar counts bytes: 2621440 of 10485760 shows a quarter-full
  // bar and 2.5 of 10 MB. An unknown or zero total leaves the bar empty on 0..100 and shows only
  // the amount downloaded.
  if (progress.total && *progress.total != 0) {
    progress_bar_->setRange(0, bar_value(*progress.total));
    progress_bar_->setValue(bar_value(progress.downloaded));
    current_file_label_->setText(qs(fmt::format("Example data: {} of {} MB", megabytes(progress.downloaded),
                                                megabytes(*progress.total))));
  } else {
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    current_file_label_->setText(qs(fmt::format("Example data: {} MB", megabytes(progress.downloaded))));
  }
}

// A range of 0..1 at 0 leaves an empty, determinate bar; a range of 0..0 would show Qt's busy
// indicator.
void BrimvaleApp::_reset_example_download_controls() {
  example_data_button_->setEnabled(true);
  _set_start_controls_enabled(true);
  cancel_button_->setEnabled(false);
  progress_bar_->setRange(0, 1);
  progress_bar_->setValue(0);
}

// The installed folder is selected before the question, so it stays selected even when the
// analysis is declined.
void BrimvaleApp::_example_install_complete(const ExampleInstallResult& result) {
  _reset_example_download_controls();
  current_file_label_->setText(QStringLiteral("Example data installed"));
  select_folder(result.folder);
  set_status("Example data installed and selected as the working folder.");
  if (messages_->ask_yes_no(fmt::format("The verified example data was installed successfully.\n\n"
                                        "Folder:\n{}\n\n"
                                        "The downloaded ZIP file was removed automatically.\n\n"
                                        "Start the example analysis now?",
                                        path_text(result.folder)),
                            std::string(APP_NAME)))
    QTimer::singleShot(kExampleAnalysisDelayMs, this, &BrimvaleApp::start_example_analysis);
}

void BrimvaleApp::_example_install_cancelled() {
  _reset_example_download_controls();
  current_file_label_->clear();
  set_status("Example data download cancelled.");
}

void BrimvaleApp::_example_install_error(const std::exception_ptr& error) {
  _reset_example_download_controls();
  current_file_label_->clear();
  set_status("Example data installation failed.");
  messages_->error(fmt::format("The example data could not be installed:\n\n{}\n\n"
                               "You can still download it manually from:\n{}",
                               message_of(error), example_data_url()),
                   std::string(APP_NAME));
}

// ------------------------------------------------------------------ start, open, remove

void BrimvaleApp::start_example_analysis() {
  // Starts the analysis of the example folder, first offering to install it when absent.
  const std::string app_name(APP_NAME);
  if (analysis_running()) {
    messages_->information("An analysis is already running.", app_name);
    return;
  }
  if (example_download_running()) {
    messages_->information("Please wait for the example data download to finish.", app_name);
    return;
  }
  const auto example = _example_target();
  if (!example) return;
  const fs::path& target = *example;
  // After an install is started or declined this returns: the download runs in the background, and
  // the analysis is offered again only when the install completes.
  if (!existing_folder(target)) {
    if (messages_->ask_yes_no(
            "The Example Data folder has not been installed yet.\n\nDownload and install it now?", app_name))
      install_example_data();
    return;
  }
  // A folder that could not be scanned leaves the previous one shown, which is not the one asked for.
  if (select_folder(target)) start_analysis();
}

void BrimvaleApp::open_example_data_folder() {
  const std::string app_name(APP_NAME);
  // The try also covers show_folder_in_explorer, whose failures are thrown with the message to
  // show.
  try {
    const fs::path target = example_data_folder();
    if (!existing_folder(target)) {
      messages_->information("The Example Data folder has not been installed yet.", app_name);
      return;
    }
    messages_->show_folder_in_explorer(target);
  } catch (const std::exception& error) {
    messages_->error(error.what(), app_name);
  }
}

// Checks run in order: a location exists, the folder is installed, no download is running, and the
// user confirms; any of these failing leaves the files untouched.
void BrimvaleApp::remove_example_data() {
  const std::string app_name(APP_NAME);
  const auto example = _example_target();
  if (!example) return;
  const fs::path& target = *example;
  if (!existing_folder(target)) {
    messages_->information("The Example Data folder has not been installed yet.", app_name);
    return;
  }
  if (example_download_running()) {
    messages_->information("Please wait for the example data download to finish.", app_name);
    return;
  }
  if (!messages_->ask_yes_no("Remove the installed Veltrane example files?\n\n"
                             "Unrelated files in the Example Data folder will be preserved.",
                             app_name))
    return;
  const std::string current = folder();
  // Resolved paths are compared so that different spellings of the same folder match; an empty
  // folder() means nothing is selected.
  const bool selected = !current.empty() && absolute_resolved(folder_path()) == absolute_resolved(target);
  if (selected) folder_lock_.reset();  // the folder may go with its files
  ExampleRemovalResult result;
  try {
    result = remove_installed_example_data(target);
  } catch (const FolderInUseError&) {
    if (selected) _lock_folder(target);
    messages_->information(std::string(READ_ONLY_FOLDER_TEXT), app_name);
    return;
  } catch (const std::exception& error) {
    if (selected) _lock_folder(target);
    messages_->error(std::string("The example data could not be removed:\n\n") + error.what(), app_name);
    return;
  }
  // The selected folder's files are gone, so the selection and the loaded bundle are dropped too.
  if (selected) {
    folder_field_->clear();
    folder_info_label_->setText(QStringLiteral("No working folder selected."));
    _drop_bundle();
  }
  set_status("Installed example data removed.");
  // The default text assumes the folder went too; any retained names replace it, joined by commas,
  // e.g. "notes.txt, old".
  std::string retained = "\n\nThe now-empty Example Data folder was also removed.";
  if (!result.retained_files.empty()) {
    retained = "\n\nThe folder was kept because it still contains: ";
    for (size_t i = 0; i < result.retained_files.size(); ++i) {
      if (i > 0) retained += ", ";
      retained += result.retained_files[i];
    }
  }
  messages_->information(
      fmt::format("Removed {} installed example-data files.{}", result.removed_files.size(), retained),
      app_name);
}

// ------------------------------------------------------------------ update check

void BrimvaleApp::check_for_updates() {
  // A check still running makes a second request do nothing; a finished worker is joined by
  // reset() before the new one starts.
  if (update_worker_ && update_worker_->alive()) return;
  set_status("Checking for updates …");
  if (update_worker_) update_worker_.reset();
  update_worker_ =
      std::make_unique<WorkerThread>("qtc-update-check", [events = events_, url = update_info_url_] {
        try {
          // The result, or the exception, reaches the window only through the queue.
          events->put("update_complete", check_for_update(url, VERSION));
        } catch (const std::exception& error) {
          gui_log().exception("Update check failed", error);
          events->put("update_error", std::current_exception());
        }
      });
}

void BrimvaleApp::_update_check_complete(const UpdateCheckResult& result) {
  const std::string app_name(APP_NAME);
  // The up-to-date message names the installed version reported by the check.
  if (!result.update_available()) {
    set_status("Veltrane is up to date.");
    messages_->information(fmt::format("Veltrane {} is up to date.", result.current_version), app_name);
    return;
  }
  const std::string& latest = result.latest.version;
  set_status(fmt::format("Veltrane {} is available.", latest));
  if (!messages_->ask_yes_no(fmt::format("Veltrane {} is available.\n\nInstalled version: {}\n\n"
                                         "Open the official download page?",
                                         latest, result.current_version),
                             app_name))
    return;
  // The check accepts no other page; this guard keeps the window from ever opening one.
  if (result.latest.download_page != example_data_url()) {
    // A mismatch is reported like a failed check: status line and error box, and no page is
    // opened.
    _update_check_error(std::make_exception_ptr(
        UpdateCheckError("The update information contains an unexpected download page.")));
    return;
  }
  // open_url throws when the browser cannot be started; the message is shown in an error box.
  try {
    messages_->open_url(result.latest.download_page);
  } catch (const std::exception& error) {
    messages_->error(error.what(), app_name);
  }
}

// message_of turns the stored exception into the text shown after the fixed lead.
void BrimvaleApp::_update_check_error(const std::exception_ptr& error) {
  set_status("The update check could not be completed.");
  messages_->error("The update check could not be completed:\n\n" + message_of(error), std::string(APP_NAME));
}

}  // namespace brimvale::gui
