// The Diagnostics tab, opening results and recordings with the system's programs, and help:
// the quick guide, the data-safety notice, the About box and the support page.
#include <fmt/format.h>

#include <QTextEdit>
#include <vector>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/dialogs.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_logic.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui/signal_views.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/text.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// Stands in the text for any value the group or row does not have.
constexpr std::string_view kDash = "—";

std::string or_dash(const std::string& text) { return text.empty() ? std::string(kDash) : text; }

}  // namespace

// Called when a group is selected; builds one line per field, a fixed block of notes and one line
// per detail row, then replaces the whole Diagnostics text at once.
void BrimvaleApp::_fill_diagnostics(const GroupRecord& group) {
  // Absent values read "—", "?" or "unknown": 7 decoded with no expected count gives
  // "Decoded/expected: 7/?", completeness 0.875 gives "87.50%", and the audio range is shown only
  // when both its start and its end are known.
  std::vector<std::string> lines = {
      "QTC group: " + group.header,
      "Group status: " + status_label(group.status),
      "WAV file: " + or_dash(group.filename),
      "WAV time: " + or_dash(group.recorded_at),
      fmt::format("Decoded/expected: {}/{}", group.recognized,
                  group.expected ? std::to_string(*group.expected) : std::string("?")),
      "Completeness: " + fixed_text(group.completeness * 100.0, 2) + "%",
      "Block-Confidence: " + fixed_text(group.block_confidence, 3),
      group.tone_hz ? "CW tone: " + fixed_text(*group.tone_hz, 1) + " Hz" : "CW tone: —",
      group.wpm ? "Speed: " + fixed_text(*group.wpm, 1) + " WPM" : "Speed: —",
      "Technical audio status: " + or_dash(group.technical_status),
      "Block rescue: " +
          (group.block_rescue_reason.empty() ? std::string("none") : group.block_rescue_reason),
      fmt::format("Rescued rows: {}", group.rescued_entry_count),
      group.audio_start_sec && group.audio_end_sec
          ? fmt::format("Group audio range: {} – {}", _format_audio_time(*group.audio_start_sec),
                        _format_audio_time(*group.audio_end_sec))
          : std::string("Group audio range: unknown"),
      "",
      "AUDIO and original QTC are always shown as separate sources.",
      "The manual transcript never changes decoded audio output.",
      "CORRECTED, REVIEW STATUS and NOTE are separate review metadata.",
      "",
      "Technical row data (diagnostics only):",
  };
  // Each detail is reached through a pointer; a row without an audio confidence shows the dash,
  // while its score always gets three decimals.
  for (const auto& row : group.details) {
    lines.push_back(
        fmt::format("Row {}: Audio confidence {}, score {}, Rescue {}", row->index,
                    row->audio_confidence ? fixed_text(*row->audio_confidence, 3) : std::string(kDash),
                    fixed_text(row->score, 3), or_dash(row->rescue_reason)));
  }
  std::string text;
  // Newlines go only between lines, so the text has no trailing empty line.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  diagnostics_text_->setPlainText(qs(text));
  // signal_views_ is null while the window is being built, so the recording picture is only
  // updated once it exists.
  if (signal_views_) signal_views_->show_recording(group);
}

void BrimvaleApp::reveal_selected_wav() {
  // Both a selected group and a loaded bundle are needed; the WAV path is resolved against the
  // bundle's folder, not the folder field.
  const GroupRecordPtr group = review_screens_->selected_group();
  if (!group || !bundle_) {
    messages_->information("Please select a group with a WAV file first.", std::string(APP_NAME));
    return;
  }
  try {
    // Any std::exception from resolving or showing the file becomes an error box instead of
    // leaving the handler.
    messages_->show_in_explorer(resolve_wav_path(bundle_->folder, group->filename));
  } catch (const std::exception& error) {
    messages_->error(error.what(), std::string(APP_NAME));
  }
}

void BrimvaleApp::open_result(const std::string& name) {
  if (folder().empty()) {
    messages_->information("Please select a working folder first.", std::string(APP_NAME));
    return;
  }
  // The name's bytes are taken as UTF-8 through u8string, so non-ASCII result names do not pass
  // through the local code page.
  _open_path(folder_path() / fs::path(std::u8string(name.begin(), name.end())));
}

// Uses the folder field, so it works before any analysis has loaded a bundle.
void BrimvaleApp::open_result_folder() {
  if (folder().empty()) {
    messages_->information("Please select a working folder first.", std::string(APP_NAME));
    return;
  }
  try {
    messages_->show_folder_in_explorer(folder_path());
  } catch (const std::exception& error) {
    messages_->error(error.what(), std::string(APP_NAME));
  }
}

// Used by open_result; a failure to launch the default program is shown as an error box.
void BrimvaleApp::_open_path(const fs::path& path) {
  try {
    messages_->open_with_default_application(path);
  } catch (const std::exception& error) {
    messages_->error(error.what(), std::string(APP_NAME));
  }
}

void BrimvaleApp::show_quick_help() {
  // Fixed steps and notes, with the key list of _quick_guide_keys() appended after a blank line,
  // all in one information box titled Quick guide.
  messages_->information(
      "1. Select the contest/working folder.\n"
      "2. Place the WAV files and, optionally, a QTC text file (.qtc or .log) there.\n"
      "3. Start the analysis and wait for the file-based progress to finish.\n"
      "4. Review the results overview and QTC groups.\n"
      "5. Filter partial or uncertain groups.\n"
      "6. In QTC rows, play one row, the group, or the full WAV.\n"
      "7. Edit CORRECTED only, then set the review status or add a note.\n"
      "8. Stop ends every playback mode; Space toggles row playback.\n"
      "9. Export CSV or final QTC data from QTC groups when needed.\n"
      "\n"
      "Need practice files? Select Install example data. The verified package is downloaded and installed "
      "automatically. You can start its analysis immediately or later via File > Example data > Start "
      "example "
      "analysis.\n"
      "\n"
      "Data safety: Back up the original WAV and QTC/LOG files before processing. The source files are never "
      "modified.\n"
      "\n"
      "The QTC time HHMM is not the position within the WAV.\n"
      "AUDIO and original QTC remain unchanged, separate data sources.\n"
      "\n" +
          _quick_guide_keys(),
      "Quick guide");
}

// The keys, as the window binds them, listed after the guide's own text.
std::string BrimvaleApp::_quick_guide_keys() {
  // Only the three row-action keys come from the ROW_KEY_* constants; every other key named here
  // is fixed text and has to be changed by hand when its binding changes.
  return fmt::format(
      "Keys:\n"
      "F5 start analysis · Esc cancel it\n"
      "Ctrl+E export final QTC\n"
      "Ctrl+Tab / Ctrl+Shift+Tab next / previous tab\n"
      "Alt+F, Alt+V, Alt+H open the menus\n"
      "QTC groups: Return shows the group's rows\n"
      "QTC rows: Space play/stop · Return edit CORRECTED\n"
      "c Confirmed · {} Use AUDIO · {} Use original QTC · {} Note\n"
      "F8 next row to check (open and not OK, all groups)",
      ROW_KEY_USE_AUDIO, ROW_KEY_USE_ORIGINAL_QTC, ROW_KEY_NOTE);
}

// Empties the Diagnostics text entirely; nothing is put in its place.
void BrimvaleApp::_clear_diagnostics() { diagnostics_text_->clear(); }

// The QPointer turns null once the notice has been deleted on close, so this returns null whenever
// no notice is open.
DataSafetyDialog* BrimvaleApp::data_safety_dialog() const { return _data_safety_dialog.data(); }

void BrimvaleApp::_show_initial_data_safety_notice() {
  // A missing setting counts as show; only the exact text "false" suppresses the notice.
  const auto setting = settings_.find("show_data_safety_notice");
  if (setting != settings_.end() && setting->second == "false") return;
  // Nothing is shown while a notice is already open, before the window is visible, or after it was
  // closed.
  if (_data_safety_dialog || !isVisible() || closed_) return;
  // The callback runs when the notice closes: it forgets the dialog and, when the box was ticked,
  // stores "false" and saves the settings at once.
  _data_safety_dialog = new DataSafetyDialog(this, [this](bool do_not_show_again) {
    _data_safety_dialog = nullptr;
    if (do_not_show_again) {
      settings_["show_data_safety_notice"] = "false";
      _save_settings();
    }
  });
  _data_safety_dialog->show();
}

void BrimvaleApp::show_about() {
  // Name, version, a one-paragraph description and the footer line.
  messages_->information(fmt::format("{} {}\n\n"
                                     "Checks received WAEDC QTC traffic: decodes the CW recordings, "
                                     "cross-checks them against the contest log and exports a reviewed "
                                     "QTC file.\n\n{}",
                                     APP_NAME, VERSION, footer_text()),
                         std::string(APP_NAME));
}

void BrimvaleApp::open_support_page() {
  try {
    // Opening the page may throw; the failure is reported in an error box.
    messages_->open_url(std::string(support_url()));
  } catch (const std::exception& error) {
    messages_->error(error.what(), std::string(APP_NAME));
  }
}

}  // namespace brimvale::gui
