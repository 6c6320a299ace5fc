#pragma once
// The behaviour of the "Review and playback" box of the "QTC rows" tab and the segment
// player behind it. The window builds this after the review screens; see app.h for the hooks.
//
// Every operation runs on the window's thread. The player reports the end or the failure of
// a playback from its own thread only by putting "playback_finished" or "playback_error" on
// the window's event queue; the window's poll then calls the handlers below.
#include <QObject>
#include <QString>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "brimvale/gui_services/bundle.h"
#include "brimvale/gui_services/settings.h"
#include "brimvale/playback/playback.h"

class QDoubleSpinBox;

namespace brimvale::gui {

class BrimvaleApp;

class PlaybackControls : public QObject {
  Q_OBJECT
 public:
  explicit PlaybackControls(BrimvaleApp& app);
  ~PlaybackControls() override;

  // The segment player: over the system's sound output unless a test put in another.
  WavSegmentPlayer& player() { return *player_; }
  // Replaces the player; the old one is stopped and waited for first.
  void set_player(std::unique_ptr<WavSegmentPlayer> player);

  // A setting read as seconds, clamped to 0.0..10.0; `default_value` when it is no number.
  static double _setting_float(const Settings& settings, const std::string& name, double default_value);
  // A roll spin box's text as seconds, clamped to 0.0..10.0; 3.0 when it is no number.
  static double _control_seconds(const QDoubleSpinBox& box);
  static double _control_seconds_text(const QString& text);

  // Refreshes the box's values and the enabled state of its seven buttons for a row or for
  // none (null).
  void _show_detail_playback(const DetailRowPtr& row);
  // Whether the row's own stretch can be played now (the quiet playback after an edit).
  bool _detail_has_positioned_audio(const DetailRowPtr& row) const;

  // "▶ Play row" and a double-click on a row; quietly (only logged failures) with
  // `report_errors` false.
  void play_selected_detail(bool report_errors = true);
  // "Play group" and "Play full WAV".
  void play_selected_group();
  void play_selected_wav();
  // "■ Stop"; with `update_status` the status bar says so.
  void stop_playback(bool update_status = true);
  // Space in the QTC rows table: stops a running playback, else plays the selected row.
  void _toggle_playback_key();
  // Starts the player for `source` (the whole file with `full_wav`) and says so. A failure to
  // start is raised to the caller.
  void _start_internal_playback(const std::filesystem::path& source, const PlaybackRange& playback_range,
                                const std::string& description, bool full_wav = false);

  // Handlers of the events "playback_finished" and "playback_error"; _playback_error also
  // takes a failure to start.
  void _playback_finished(bool stopped);
  void _playback_error(const std::exception_ptr& error);

  // A run starts (true: the seven buttons go off) or has ended (false, 50 ms after its final
  // event: they follow the selected row again).
  void set_analysis_running(bool running);

  // What the settings save writes: the rolls as _control_seconds gives them, the loop box.
  double pre_roll_sec() const;
  double post_roll_sec() const;
  bool loop() const;

 private:
  void _set_play_buttons_enabled(bool enabled);
  void _set_stop_enabled(bool enabled);
  void _refresh_for_selected_row();
  // The group shown in "QTC rows" when a playback of it may start now; otherwise the user is
  // told why not (`without_group` when no group or bundle is loaded) and it is null.
  GroupRecordPtr _group_to_play(const char* without_group);

  BrimvaleApp& app_;
  std::unique_ptr<WavSegmentPlayer> player_;
};

}  // namespace brimvale::gui
