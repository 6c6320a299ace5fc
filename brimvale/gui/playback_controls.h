#pragma once
// The behaviour of the "Review and playback" box of the "QTC rows" tab and the segment
// player behind it. The window builds this after the review screens; see app.h for the hooks.
#include <QObject>
#include <exception>

#include "brimvale/gui_services/bundle.h"

namespace brimvale::gui {

class BrimvaleApp;

class PlaybackControls : public QObject {
  Q_OBJECT
 public:
  explicit PlaybackControls(BrimvaleApp& app);

  // Stops any playback; with `update_status` the status bar says so.
  void stop_playback(bool update_status = true);
  // A run starts (true) or has ended (false, 50 ms after its final event).
  void set_analysis_running(bool running);
  // Handlers of the events "playback_finished" and "playback_error".
  void _playback_finished(bool stopped);
  void _playback_error(const std::exception_ptr& error);

  // Hooks of the QTC rows tab: refresh the box (and the enabled state of its buttons) for a
  // row or for none; whether a row's audio can be played now; play the selected row (quietly
  // with `report_errors` false); the Space key of the detail table.
  void _show_detail_playback(const DetailRowPtr& row);
  bool _detail_has_positioned_audio(const DetailRowPtr& row) const;
  void play_selected_detail(bool report_errors = true);
  void _toggle_playback_key();

  // What the settings save writes: the rolls clamped to 0.0..10.0 (3.0 for a value that is
  // no number) and the loop check box.
  double pre_roll_sec() const { return pre_roll_sec_; }
  double post_roll_sec() const { return post_roll_sec_; }
  bool loop() const { return loop_; }

 private:
  BrimvaleApp& app_;
  // Start values from the settings, until the box's own controls hold them.
  double pre_roll_sec_ = 3.0;
  double post_roll_sec_ = 3.0;
  bool loop_ = false;
};

}  // namespace brimvale::gui
