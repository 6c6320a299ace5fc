#pragma once
// Pictures of the signal in the window: the row view (a spectrogram of the selected QTC row's
// playback range in the "Review and playback" box, with the entry's limits, the neighbours'
// limits, the decoded text, the play position and click-to-play) and the recording view (a
// waterfall of the whole recording of the selected group in the Diagnostics tab, with the
// tried tones and the decoded blocks and entries).
//
// The grids are computed by the core's spectrogram worker, one per view, never on the
// window's thread; the worker reports by putting "spectrogram_ready" on the window's event
// queue, and the window's poll calls _spectrogram_ready(). A view shows a grid only when it
// answers the view's latest request, so quickly changing rows never queue up work.
#include <QImage>
#include <QObject>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/gui_services/bundle.h"
#include "brimvale/playback/playback.h"
#include "brimvale/spectrogram/spectrogram.h"

class QTimer;

namespace brimvale::gui {

class BrimvaleApp;

// Half the height of the row view's band around the recording's tone.
inline constexpr double ROW_VIEW_HALF_BAND_HZ = 250.0;
// The recording view's band: where contest CW tones are searched.
inline constexpr double RECORDING_VIEW_LOW_HZ = 200.0;
inline constexpr double RECORDING_VIEW_HIGH_HZ = 1600.0;
// A whole recording is drawn in at most this many columns.
inline constexpr int RECORDING_VIEW_COLUMNS = 1600;
// How often the play position is read while the row view is shown.
inline constexpr int PLAY_POSITION_POLL_MS = 40;

// Level (0 = floor, 1 = peak) to a colour of a perceptually uniform dark-blue-green-yellow
// map, whose lightness rises steadily, so it reads in grey print too.
QRgb level_colour(double fraction);
// The grid as an image, one pixel per cell, low frequencies at the bottom.
QImage spectrogram_image(const Spectrogram& grid);

// What the row view shows for a row: computed on the window's thread from the bundle.
struct RowPicture {
  std::filesystem::path source;
  PlaybackRange range;                    // the time axis: what "Play row" plays
  std::optional<double> entry_start_sec;  // the row's own limits
  std::optional<double> entry_end_sec;
  std::vector<double> neighbour_limits_sec;  // other entries of the recording in the range
  std::string text;                          // the decoded row, or "not decoded"
  double text_start_sec = 0.0;               // the text is written along this stretch
  double text_end_sec = 0.0;
  double low_hz = 0.0;  // 0 and 0: the full band
  double high_hz = 0.0;
};

// The row view's content for `row` of `group`; failures carry the player's messages
// ("No audio position is stored for this QTC row.", "The WAV file could not be opened: …").
RowPicture plan_row_picture(const ResultBundle& bundle, const GroupRecord& group, const DetailRow& row,
                            double pre_roll_sec, double post_roll_sec);

// A spectrogram drawn over the widget with a frequency scale at the left; in place of the
// picture, a message (a failure, or a hint while nothing is selected).
class SpectrogramPicture : public QWidget {
  Q_OBJECT
 public:
  explicit SpectrogramPicture(QWidget* parent = nullptr);

  // The axes: time across, frequency up.
  void set_axes(double start_sec, double end_sec, double low_hz, double high_hz);
  void set_grid(std::shared_ptr<const Spectrogram> grid);
  void set_message(const QString& text);
  const QString& message() const { return message_; }
  const std::shared_ptr<const Spectrogram>& grid() const { return grid_; }

  // Area of the picture inside the widget (left of it the frequency scale).
  QRect plot_rect() const;
  double x_of(double time_sec) const;
  double time_at(double x) const;
  double y_of(double frequency_hz) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Marks drawn over the picture by the two views.
  virtual void paint_marks(QPainter& painter) { (void)painter; }

  double start_sec_ = 0.0;
  double end_sec_ = 1.0;
  double low_hz_ = 0.0;
  double high_hz_ = 1.0;

 private:
  std::shared_ptr<const Spectrogram> grid_;
  QImage image_;
  QString message_;
};

class RowSignalView : public SpectrogramPicture {
  Q_OBJECT
 public:
  explicit RowSignalView(QWidget* parent = nullptr);
  void set_picture(const RowPicture& picture);
  const std::optional<RowPicture>& picture() const { return picture_; }
  void clear_picture();
  void set_play_position(std::optional<double> position_sec);
  std::optional<double> play_position() const { return play_position_sec_; }

 signals:
  // A click in the picture at this time of the recording.
  void clicked_at(double time_sec);

 protected:
  void paint_marks(QPainter& painter) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::optional<RowPicture> picture_;
  std::optional<double> play_position_sec_;
};

// A decoded stretch of the recording: a block (group) or one of its entries.
struct RecordingSpan {
  double start_sec = 0.0;
  double end_sec = 0.0;
  bool block = false;
  bool selected_group = false;
};

class RecordingSignalView : public SpectrogramPicture {
  Q_OBJECT
 public:
  explicit RecordingSignalView(QWidget* parent = nullptr);
  void set_marks(std::vector<TriedTone> tones, std::vector<RecordingSpan> spans);
  const std::vector<TriedTone>& tones() const { return tones_; }
  const std::vector<RecordingSpan>& spans() const { return spans_; }

 protected:
  void paint_marks(QPainter& painter) override;

 private:
  std::vector<TriedTone> tones_;
  std::vector<RecordingSpan> spans_;
};

// Drives both views: builds them into the window, asks the workers for grids, polls the
// play position and turns a click into a playback.
class SignalViews : public QObject {
  Q_OBJECT
 public:
  explicit SignalViews(BrimvaleApp& app);
  ~SignalViews() override;

  RowSignalView* row_view() const { return row_view_; }
  RecordingSignalView* recording_view() const { return recording_view_; }

  // The row shown in "QTC rows" (null: none); called on every refresh of the playback box.
  void show_row(const DetailRowPtr& row);
  // The group selected in the group table.
  void show_recording(const GroupRecord& group);
  // Handler of the event "spectrogram_ready".
  void _spectrogram_ready();
  // A click in the row view: plays from there to the end of the shown range.
  void play_from(double time_sec);
  // Timer handler: the play line follows the player while it plays the shown recording.
  void _poll_play_position();

 private:
  // No row is shown: nothing asked for may arrive in its place.
  void _drop_row_request();

  BrimvaleApp& app_;
  RowSignalView* row_view_ = nullptr;
  RecordingSignalView* recording_view_ = nullptr;
  QTimer* position_timer_ = nullptr;
  std::shared_ptr<SpectrogramCache> cache_;
  std::unique_ptr<SpectrogramWorker> row_worker_;
  std::unique_ptr<SpectrogramWorker> recording_worker_;
  std::uint64_t row_ticket_ = 0;
  std::uint64_t recording_ticket_ = 0;
  std::optional<SpectrogramRequest> row_request_;
  std::optional<SpectrogramRequest> recording_request_;
  std::string row_description_;
};

}  // namespace brimvale::gui
