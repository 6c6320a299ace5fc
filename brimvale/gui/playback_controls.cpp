/*
 * Drives playback of the review screens' playback box: the constructor restores the pre-roll,
 * post-roll and loop settings and wires the four buttons, and each play request resolves the
 * group's WAV file, computes a range from the row or group position plus the rolls, and hands it
 * to the player. The player's finish and error reports come back as queue events and land in
 * _playback_finished and _playback_error. _show_detail_playback is the one place that recomputes
 * the box's texts and button states from the selected row, group and analysis state; stopping,
 * finishing, failing and analysis changes all end there.
 */
#include "brimvale/gui/playback_controls.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui/signal_views.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/gui_services/values.h"
#include "brimvale/util/logging.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// Placeholder for an absent value; a row whose audio text equals it counts as having no audio
// text.
constexpr const char* kNoValue = "\u2014";
constexpr const char* kAnalysisRunning = "Playback is disabled while analysis is running.";

const Logger& gui_logger() { return get_logger("brimvale.gui"); }

// Rolls are limited to 0..MAX_ROLL_SEC.
double clamp_seconds(double seconds) { return std::clamp(seconds, 0.0, MAX_ROLL_SEC); }

std::string file_name_of(const fs::path& path) { return path_text(path.filename()); }

}  // namespace

PlaybackControls::PlaybackControls(BrimvaleApp& app)
    : QObject(&app), app_(app), player_(std::make_unique<WavSegmentPlayer>()) {
  const ReviewScreens::PlaybackBox& box = app_.review_screens().playback_box();
  const Settings& settings = app_.settings();
  box.pre_roll->setValue(_setting_float(settings, "pre_roll_sec", DEFAULT_ROLL_SEC));
  box.post_roll->setValue(_setting_float(settings, "post_roll_sec", DEFAULT_ROLL_SEC));
  const auto loop = settings.find("playback_loop");
  // Looping is restored only for the exact text "true".
  box.loop->setChecked(loop != settings.end() && loop->second == "true");

  connect(box.play_button, &QPushButton::clicked, this, [this] { play_selected_detail(); });
  connect(box.stop_button, &QPushButton::clicked, this, [this] { stop_playback(); });
  connect(box.group_play_button, &QPushButton::clicked, this, [this] { play_selected_group(); });
  connect(box.wav_play_button, &QPushButton::clicked, this, [this] { play_selected_wav(); });
}

// The player goes first: its end waits for its workers, whose reports go to the window's
// queue, which outlives this object.
PlaybackControls::~PlaybackControls() { player_.reset(); }

// The old player is stopped before it is replaced and destroyed.
void PlaybackControls::set_player(std::unique_ptr<WavSegmentPlayer> player) {
  player_->stop();
  player_ = std::move(player);
}

// ------------------------------------------------------------------ values

double PlaybackControls::_setting_float(const Settings& settings, const std::string& name,
                                        double default_value) {
  // A missing, unparsable or NaN setting gives the default; any other value is clamped, so "-2"
  // becomes 0.0.
  const auto it = settings.find(name);
  if (it == settings.end()) return default_value;
  const std::optional<double> value = brimvale::detail::parse_optional_number(it->second);
  if (!value || std::isnan(*value)) return default_value;
  return clamp_seconds(*value);
}

double PlaybackControls::_control_seconds_text(const QString& text) {
  // The box shows the user's decimal separator; a text in the C form is read too.
  bool ok = false;
  // The user's locale first, then the C form: under a comma locale "1,5" is read by the first call
  // and "1.5" by the second, both giving 1.5. Text neither reads gives DEFAULT_ROLL_SEC.
  double value = QLocale().toDouble(text.trimmed(), &ok);
  if (!ok) value = QLocale::c().toDouble(text.trimmed(), &ok);
  if (!ok || std::isnan(value)) return DEFAULT_ROLL_SEC;
  return clamp_seconds(value);
}

// cleanText() is the box's text without prefix or suffix, so a value still being typed is read as
// shown.
double PlaybackControls::_control_seconds(const QDoubleSpinBox& box) {
  return _control_seconds_text(box.cleanText());
}

double PlaybackControls::pre_roll_sec() const {
  return _control_seconds(*app_.review_screens().playback_box().pre_roll);
}

double PlaybackControls::post_roll_sec() const {
  return _control_seconds(*app_.review_screens().playback_box().post_roll);
}

bool PlaybackControls::loop() const { return app_.review_screens().playback_box().loop->isChecked(); }

// ------------------------------------------------------------------ the box

void PlaybackControls::_show_detail_playback(const DetailRowPtr& row) {
  ReviewScreens& screens = app_.review_screens();
  const ReviewScreens::PlaybackBox& box = screens.playback_box();
  const GroupRecordPtr& group = screens.detail_group();

  const bool has_wav = group && !group->filename.empty();
  box.wav_value->setText(has_wav ? qs(group->filename) : qs(kNoValue));
  // The QTC shows the audio text, or the manual one when the audio text is the placeholder.
  if (row && row->audio != kNoValue) {
    box.qtc_value->setText(qs(row->audio));
  } else if (row) {
    box.qtc_value->setText(qs(row->manual));
  } else {
    box.qtc_value->setText(QStringLiteral("No QTC row selected"));
  }

  // Precise playback needs a WAV file and both the start and the end of the row's audio.
  const bool positioned = has_wav && row && row->has_audio() && row->audio_start_sec && row->audio_end_sec;
  if (!has_wav) {
    box.position_value->setText(QStringLiteral("not available"));
  } else if (positioned) {
    box.position_value->setText(qs(fmt::format("{} \u2013 {}", _format_audio_time(*row->audio_start_sec),
                                               _format_audio_time(*row->audio_end_sec))));
  } else if (row && row->has_audio()) {
    box.position_value->setText(QStringLiteral("unknown \u2013 rerun the analysis for precise playback"));
  } else {
    box.position_value->setText(qs(kNoValue));
  }

  // During an analysis every play button is off, and editing also needs a writable folder.
  const bool idle = !app_.analysis_running();
  box.play_button->setEnabled(positioned && idle);
  box.group_play_button->setEnabled(group && group->audio_start_sec && group->audio_end_sec && idle);
  box.wav_play_button->setEnabled(has_wav && idle);
  const bool editable = idle && app_.folder_writable();
  screens.copy_audio_button()->setEnabled(row && row->has_audio() && editable);
  screens.copy_original_qtc_button()->setEnabled(row && row->has_manual() && editable);
  screens.clear_review_button()->setEnabled(row && !row->corrected.empty() && editable);
  box.stop_button->setEnabled(player_->is_playing());
  if (SignalViews* views = app_.signal_views()) views->show_row(row);
}

// Same conditions as positioned in _show_detail_playback, plus a loaded bundle.
bool PlaybackControls::_detail_has_positioned_audio(const DetailRowPtr& row) const {
  const GroupRecordPtr& group = app_.review_screens().detail_group();
  return app_.bundle() && group && !group->filename.empty() && row && row->has_audio() &&
         row->audio_start_sec && row->audio_end_sec && !app_.analysis_running();
}

void PlaybackControls::_set_play_buttons_enabled(bool enabled) {
  const ReviewScreens::PlaybackBox& box = app_.review_screens().playback_box();
  for (QPushButton* button : {box.play_button, box.group_play_button, box.wav_play_button})
    button->setEnabled(enabled);
}

void PlaybackControls::_set_stop_enabled(bool enabled) {
  app_.review_screens().playback_box().stop_button->setEnabled(enabled);
}

void PlaybackControls::_refresh_for_selected_row() {
  _show_detail_playback(app_.review_screens().selected_detail());
}

// At the end of an analysis the box is recomputed from the selected row; at its start every play,
// stop and edit button is switched off.
void PlaybackControls::set_analysis_running(bool running) {
  if (!running) {
    _refresh_for_selected_row();
    return;
  }
  ReviewScreens& screens = app_.review_screens();
  _set_play_buttons_enabled(false);
  _set_stop_enabled(false);
  for (QPushButton* button :
       {screens.copy_audio_button(), screens.copy_original_qtc_button(), screens.clear_review_button()}) {
    button->setEnabled(false);
  }
}

// ------------------------------------------------------------------ starting

void PlaybackControls::_start_internal_playback(const fs::path& source, const PlaybackRange& playback_range,
                                                const std::string& description, bool full_wav) {
  const bool repeat = loop();
  // Both run on the player's thread: they only hand the report to the window's queue.
  EventQueue& events = app_.events();
  auto on_finished = [&events](bool stopped) { events.put("playback_finished", stopped); };
  auto on_error = [&events](const PlaybackError& error) {
    events.put("playback_error", std::make_exception_ptr(error));
  };
  // play_full plays the whole file; the range is then used only in the status text.
  if (full_wav) {
    player_->play_full(source, repeat, on_finished, on_error);
  } else {
    player_->play(source, playback_range, repeat, on_finished, on_error);
  }
  _set_play_buttons_enabled(false);
  _set_stop_enabled(true);
  app_.set_status(fmt::format("Playing {} \u2013 {} \u2013 {} to {}", file_name_of(source), description,
                              _format_audio_time(playback_range.start_sec),
                              _format_audio_time(playback_range.end_sec)));
}

// With report_errors false, failures are logged and the box refreshed without an error box. A
// missing row, group or bundle returns without any message.
void PlaybackControls::play_selected_detail(bool report_errors) {
  ReviewScreens& screens = app_.review_screens();
  const DetailRowPtr row = screens.selected_detail();
  const GroupRecordPtr group = screens.detail_group();
  const ResultBundle* bundle = app_.bundle();
  if (!row || !group || !bundle) return;
  if (app_.analysis_running()) {
    app_.messages().information(kAnalysisRunning, std::string(APP_NAME));
    return;
  }
  try {
    const fs::path source = resolve_wav_path(bundle->folder, group->filename);
    const PlaybackRange range = compute_playback_range(row->audio_start_sec, row->audio_end_sec,
                                                       wav_duration(source), pre_roll_sec(), post_roll_sec());
    _start_internal_playback(source, range, fmt::format("QTC {}, row {}", group->header, row->index));
  } catch (const std::exception& error) {
    if (report_errors) {
      _playback_error(std::current_exception());
    } else {
      gui_logger().info(fmt::format("Automatic row playback skipped: {}", error.what()));
      _show_detail_playback(row);
    }
  }
}

// Returns null after telling the user why; the caller passes the message for a missing group.
GroupRecordPtr PlaybackControls::_group_to_play(const char* without_group) {
  const GroupRecordPtr group = app_.review_screens().detail_group();
  if (!group || !app_.bundle()) {
    app_.messages().information(without_group, std::string(APP_NAME));
    return nullptr;
  }
  if (app_.analysis_running()) {
    app_.messages().information(kAnalysisRunning, std::string(APP_NAME));
    return nullptr;
  }
  return group;
}

void PlaybackControls::play_selected_group() {
  const GroupRecordPtr group = _group_to_play("Please select a group with an audio position first.");
  if (!group) return;
  try {
    const fs::path source = resolve_wav_path(app_.bundle()->folder, group->filename);
    const PlaybackRange range = compute_playback_range(group->audio_start_sec, group->audio_end_sec,
                                                       wav_duration(source), pre_roll_sec(), post_roll_sec());
    _start_internal_playback(source, range, fmt::format("QTC group {}", group->header));
  } catch (const std::exception&) {
    _playback_error(std::current_exception());
  }
}

void PlaybackControls::play_selected_wav() {
  const GroupRecordPtr group = _group_to_play("Please select a group with a WAV file first.");
  if (!group) return;
  try {
    const fs::path source = resolve_wav_path(app_.bundle()->folder, group->filename);
    const double duration = wav_duration(source);
    // The range 0..duration only fills the status text, since full_wav plays the whole file.
    _start_internal_playback(source, PlaybackRange{0.0, duration}, "full WAV", true);
  } catch (const std::exception&) {
    _playback_error(std::current_exception());
  }
}

// ------------------------------------------------------------------ stopping and reports

void PlaybackControls::stop_playback(bool update_status) {
  // Stop is switched off and the box recomputed right away, so the play buttons come back at once.
  player_->stop();
  _set_stop_enabled(false);
  _refresh_for_selected_row();
  // A stopped playback sends no report of its own, so this is the only update.
  if (update_status) app_.set_status("Playback stopped");
}

// One key toggles: stop when playing, otherwise play the selected row with errors reported.
void PlaybackControls::_toggle_playback_key() {
  if (player_->is_playing()) {
    stop_playback();
  } else {
    play_selected_detail();
  }
}

// Whether playback ended or was stopped, the box is reset the same way.
void PlaybackControls::_playback_finished(bool) {
  _set_stop_enabled(false);
  _refresh_for_selected_row();
  app_.set_status("Playback stopped");
}

void PlaybackControls::_playback_error(const std::exception_ptr& error) {
  // Rethrown only to log the failure; a null pointer skips the log and still reaches the error
  // box.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    gui_logger().exception("Playback error", failure);
  }
  _set_stop_enabled(false);
  _refresh_for_selected_row();
  app_.set_status("Playback failed. Details are available in the log file.");
  app_.messages().error(message_of(error), std::string(APP_NAME));
}

}  // namespace brimvale::gui
