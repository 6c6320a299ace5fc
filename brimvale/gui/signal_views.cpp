/*
 * Draws spectrograms of WAV recordings in two views and keeps their background computation in step
 * with the selection. Free functions turn a level into a colour on a dark-blue-to-yellow map and a
 * Spectrogram grid into an image, and plan_row_picture works out the time range, band, text and
 * marks for one detail row. SpectrogramPicture maps seconds and hertz to pixels and paints the
 * image, the subclass's marks and the scales; RowSignalView and RecordingSignalView add their own
 * marks. SignalViews places both views in the window, sends requests to two workers sharing one
 * cache, and accepts a finished grid only when its ticket matches the latest request. It also
 * polls the player so the row view can draw a play head.
 */
#include "brimvale/gui/signal_views.h"

#include <fmt/format.h>

#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/playback_controls.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/playback/wav_file.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// Text drawn along the row view's stretch when the row has no decoded audio; the two constants
// below are the row view's empty message and the notice play_from gives during analysis.
constexpr const char* kNotDecoded = "not decoded";
constexpr const char* kNoRow = "No QTC row selected";
constexpr const char* kAnalysisRunning = "Playback is disabled while analysis is running.";

// Margins of the picture inside a view: the frequency scale left, the time scale below.
constexpr int kScaleWidthPx = 62;
// Both margins are taken off the widget size in plot_rect, so everything drawn inside the plot
// starts at x = 62.
constexpr int kTimeScaleHeightPx = 14;

// Marks readable on every colour of the map: light lines edged in black, and a pink that is
// neither on the map nor confused with its yellow end.
const QColor kMarkColour(255, 255, 255);
const QColor kEdgeColour(0, 0, 0);
const QColor kHighlightColour(255, 80, 170);
// Fills the plot under the image, so parts the grid does not cover, and a view still waiting for
// its grid, stay dark.
const QColor kBackground(16, 16, 24);

// Samples of the map at 0, 0.1, …, 1.0; lightness rises steadily from dark blue to yellow.
constexpr std::array<QRgb, 11> kMapAnchors = {0x440154, 0x482475, 0x414487, 0x355f8d, 0x2a788e, 0x21918c,
                                              0x22a884, 0x44bf70, 0x7ad151, 0xbddf26, 0xfde725};

// A line drawn twice, wide in black and narrow in its colour, so it shows on light and dark.
void edged_line(QPainter& painter, QPointF from, QPointF to, const QColor& colour, double width,
                Qt::PenStyle style = Qt::SolidLine) {
  QColor edge = kEdgeColour;
  // The edge keeps 80% of the colour's alpha, so a faint line at 0.45 gets an edge at 0.36 and
  // stays faint as a whole.
  edge.setAlphaF(colour.alphaF() * 0.8);
  // The edge pen is 2 px wider, leaving 1 px of black on each side of the coloured line; flat caps
  // make both lines end at the same points.
  painter.setPen(QPen(edge, width + 2.0, style, Qt::FlatCap));
  painter.drawLine(from, to);
  painter.setPen(QPen(colour, width, style, Qt::FlatCap));
  painter.drawLine(from, to);
}

// Text with a black outline.
void edged_text(QPainter& painter, QPointF baseline_start, const QString& text, const QColor& colour) {
  QPainterPath path;
  path.addText(baseline_start, painter.font(), text);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // Stroking before filling leaves only the outer half of the 3 px outline visible around each
  // glyph.
  painter.strokePath(path, QPen(kEdgeColour, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.fillPath(path, colour);
  // Antialiasing is on only for the text, so the lines and bars drawn afterwards are unaffected.
  painter.setRenderHint(QPainter::Antialiasing, false);
}

// Whole hertz, used by the frequency scale and the selected tone's label.
QString hz_text(double frequency_hz) { return qs(fmt::format("{:.0f}", frequency_hz)); }

}  // namespace

// ------------------------------------------------------------------ colours and images

QRgb level_colour(double fraction) {
  // Written as a negated test so NaN also becomes 0, which a plain fraction < 0 check would let
  // through.
  if (!(fraction > 0.0)) fraction = 0.0;
  fraction = std::min(fraction, 1.0);
  const double position = fraction * double(kMapAnchors.size() - 1);
  // Capping low at the next-to-last anchor lets fraction 1.0 (position 10) use the last pair with
  // mix 1 instead of reading past the end. Fraction 0.25 gives position 2.5, low 2, mix 0.5: each
  // channel halfway between anchors 2 and 3.
  const size_t low = std::min(size_t(position), kMapAnchors.size() - 2);
  const double mix = position - double(low);
  const auto channel = [&](int shift) {
    const double a = (kMapAnchors[low] >> shift) & 0xff;
    const double b = (kMapAnchors[low + 1] >> shift) & 0xff;
    return int(std::lround(a + (b - a) * mix));
  };
  return qRgb(channel(16), channel(8), channel(0));
}

QImage spectrogram_image(const Spectrogram& grid) {
  QImage image(grid.columns, grid.rows, QImage::Format_RGB32);
  // 256 colours are computed once per image, so each cell only looks one up.
  std::array<QRgb, 256> palette{};
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = level_colour(double(i) / 255.0);
  // The floor of 1e-3 dB keeps a flat grid (peak equal to floor) from dividing by zero.
  const float span_db = std::max(grid.peak_db - grid.floor_db, 1e-3f);
  for (int row = 0; row < grid.rows; ++row) {
    // Grid row 0 is the lowest frequency but image lines run top-down, so it goes on the last line
    // and high frequencies end up at the top.
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(grid.rows - 1 - row));
    for (int column = 0; column < grid.columns; ++column) {
      const float fraction = (grid.level_db(column, row) - grid.floor_db) / span_db;
      // Scaled to 0..255 and rounded; the clamp catches levels outside floor..peak. With floor -90
      // dB and peak -30 dB, a level of -60 dB gives 0.5 and index 128.
      line[column] = palette[size_t(std::clamp(int(fraction * 255.0f + 0.5f), 0, 255))];
    }
  }
  return image;
}

// ------------------------------------------------------------------ what the row view shows

RowPicture plan_row_picture(const ResultBundle& bundle, const GroupRecord& group, const DetailRow& row,
                            double pre_roll_sec, double post_roll_sec) {
  RowPicture picture;
  picture.source = resolve_wav_path(bundle.folder, group.filename);
  const brimvale::detail::PcmWav wav = brimvale::detail::open_wav_for_playback(picture.source);
  // For example 480000 frames at 48000 Hz is 10 s.
  const double duration_sec = double(wav.info.frames) / wav.info.samplerate;
  // Without a tone (none found, or 0) the whole band up to half the sample rate.
  picture.high_hz = wav.info.samplerate / 2.0;
  // A found tone narrows the band to the tone ± ROW_VIEW_HALF_BAND_HZ, clipped at 0 Hz below and
  // half the sample rate above.
  if (group.tone_hz && *group.tone_hz > 0.0) {
    picture.low_hz = std::max(0.0, *group.tone_hz - ROW_VIEW_HALF_BAND_HZ);
    picture.high_hz = std::min(picture.high_hz, *group.tone_hz + ROW_VIEW_HALF_BAND_HZ);
  }
  // Only rows with decoded audio and both ends known can place a neighbour or a mark.
  const auto positioned = [](const DetailRow& other) {
    return other.has_audio() && other.audio_start_sec && other.audio_end_sec;
  };

  if (row.has_audio()) {
    // A decoded row shows its own stretch plus the rolls, and its text spans exactly the entry.
    picture.range = compute_playback_range(row.audio_start_sec, row.audio_end_sec, duration_sec, pre_roll_sec,
                                           post_roll_sec);
    picture.entry_start_sec = row.audio_start_sec;
    picture.entry_end_sec = row.audio_end_sec;
    picture.text = row.audio;
    picture.text_start_sec = *row.audio_start_sec;
    picture.text_end_sec = *row.audio_end_sec;
  } else {
    // Where the row should be: between the decoded entries before and after it.
    std::optional<double> after_sec;
    std::optional<double> before_sec;
    for (const DetailRowPtr& other : group.details) {
      if (!positioned(*other)) continue;
      // after_sec ends up as the latest end among lower-indexed rows, before_sec as the earliest
      // start among higher-indexed ones. If row 3 ends at 12.0 s and row 5 starts at 15.5 s,
      // undecoded row 4 is placed between 12.0 and 15.5.
      if (other->index < row.index) after_sec = std::max(after_sec.value_or(0.0), *other->audio_end_sec);
      if (other->index > row.index)
        before_sec = std::min(before_sec.value_or(duration_sec), *other->audio_start_sec);
    }
    if (!after_sec && !before_sec) {
      // With no located neighbour the whole recording is shown, without rolls.
      picture.range = PlaybackRange{0.0, duration_sec};
    } else {
      const double from_sec = std::min(after_sec.value_or(0.0), duration_sec);
      double to_sec = std::min(before_sec.value_or(duration_sec), duration_sec);
      // Neighbours that overlap leave no gap: show a moment after the earlier one.
      if (!(to_sec > from_sec)) to_sec = std::min(duration_sec, from_sec + 1.0);
      // Only when from_sec is already at the file's end; show_row then shows this text in place of
      // the picture.
      if (!(to_sec > from_sec)) throw PlaybackError("The start position is outside the WAV file.");
      picture.range = compute_playback_range(from_sec, to_sec, duration_sec, pre_roll_sec, post_roll_sec);
    }
    picture.text = kNotDecoded;
    // The text stretch is the gap clipped to the range; a side without a neighbour runs to the
    // range edge.
    picture.text_start_sec = std::max(picture.range.start_sec, after_sec.value_or(picture.range.start_sec));
    picture.text_end_sec = std::min(picture.range.end_sec, before_sec.value_or(picture.range.end_sec));
  }

  // Every other located entry of the same recording, whichever group it belongs to.
  for (const GroupRecordPtr& other_group : bundle.groups) {
    // Matching on the file name alone brings in entries of other groups recorded in the same file.
    if (other_group->filename != group.filename) continue;
    for (const DetailRowPtr& other : other_group->details) {
      // The row itself is excluded by address; only limits inside the shown range become marks.
      if (other.get() == &row || !positioned(*other)) continue;
      for (double limit_sec : {*other->audio_start_sec, *other->audio_end_sec})
        if (limit_sec >= picture.range.start_sec && limit_sec <= picture.range.end_sec)
          picture.neighbour_limits_sec.push_back(limit_sec);
    }
  }
  return picture;
}

// ------------------------------------------------------------------ the picture

SpectrogramPicture::SpectrogramPicture(QWidget* parent) : QWidget(parent) {
  // paintEvent fills every pixel itself, so Qt need not clear the widget before each paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void SpectrogramPicture::set_axes(double start_sec, double end_sec, double low_hz, double high_hz) {
  start_sec_ = start_sec;
  // A zero or reversed span is widened to 1 s (and 1 Hz below), so x_of, time_at and y_of never
  // divide by zero.
  end_sec_ = end_sec > start_sec ? end_sec : start_sec + 1.0;
  low_hz_ = low_hz;
  high_hz_ = high_hz > low_hz ? high_hz : low_hz + 1.0;
  update();
}

void SpectrogramPicture::set_grid(std::shared_ptr<const Spectrogram> grid) {
  grid_ = std::move(grid);
  // The image is built once per grid here rather than on every paint.
  image_ = grid_ ? spectrogram_image(*grid_) : QImage();
  // A grid clears the message and a non-empty message drops the grid, so at most one of them
  // shows; an empty message leaves the grid alone.
  if (grid_) message_.clear();
  update();
}

void SpectrogramPicture::set_message(const QString& text) {
  message_ = text;
  if (!text.isEmpty()) {
    grid_.reset();
    image_ = QImage();
  }
  update();
}

QRect SpectrogramPicture::plot_rect() const {
  // At least 1 px each way keeps the mappings below finite in a collapsed widget.
  return QRect(kScaleWidthPx, 0, std::max(1, width() - kScaleWidthPx),
               std::max(1, height() - kTimeScaleHeightPx));
}

double SpectrogramPicture::x_of(double time_sec) const {
  const QRect plot = plot_rect();
  // With axes 10 to 20 s and a plot from x 62, 400 px wide, 15 s maps to x 262; time_at is the
  // inverse.
  return plot.left() + (time_sec - start_sec_) / (end_sec_ - start_sec_) * plot.width();
}

double SpectrogramPicture::time_at(double x) const {
  const QRect plot = plot_rect();
  return start_sec_ + (x - plot.left()) / plot.width() * (end_sec_ - start_sec_);
}

double SpectrogramPicture::y_of(double frequency_hz) const {
  const QRect plot = plot_rect();
  // Frequency rises upward while y grows downward, hence high_hz_ minus the frequency.
  return plot.top() + (high_hz_ - frequency_hz) / (high_hz_ - low_hz_) * plot.height();
}

void SpectrogramPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  const QRect plot = plot_rect();
  painter.fillRect(plot, kBackground);
  // A message replaces image, marks and scales alike.
  if (!message_.isEmpty()) {
    painter.setPen(kMarkColour);
    painter.drawText(plot.adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap, message_);
    return;
  }
  painter.save();
  // The clip keeps image and marks out of the scale margins; restore lifts it before the scales
  // are drawn.
  painter.setClipRect(plot);
  if (grid_ && !image_.isNull()) {
    // Cells are placed by their own time and frequency, so the marks line up with them.
    const double grid_end_sec = grid_->start_sec + grid_->columns * grid_->column_sec;
    // Each grid row is centred on its bin, so the image reaches half a bin above the top row and
    // half a bin below the bottom one.
    const double top_hz = grid_->low_hz + (grid_->rows - 0.5) * grid_->bin_hz;
    const double bottom_hz = grid_->low_hz - 0.5 * grid_->bin_hz;
    const QRectF target(QPointF(x_of(grid_->start_sec), y_of(top_hz)),
                        QPointF(x_of(grid_end_sec), y_of(bottom_hz)));
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, image_);
  }
  paint_marks(painter);
  painter.restore();

  // Scales: three frequencies at the left, a few times below.
  painter.setPen(palette().windowText().color());
  const QFontMetrics metrics = painter.fontMetrics();
  for (double frequency_hz : {low_hz_, (low_hz_ + high_hz_) / 2, high_hz_}) {
    // Clamped so the top label is not cut off above the plot and the bottom one sits on the plot's
    // bottom edge.
    const double y =
        std::clamp(y_of(frequency_hz), double(plot.top() + metrics.ascent()), double(plot.bottom()));
    painter.drawText(QRectF(0, y - metrics.ascent(), kScaleWidthPx - 4, metrics.height()), Qt::AlignRight,
                     hz_text(frequency_hz) + QStringLiteral(" Hz"));
  }
  // One interval per 140 px, at least two: a 700 px plot gets 5 intervals and 6 labels.
  const int ticks = std::max(2, plot.width() / 140);
  for (int tick = 0; tick <= ticks; ++tick) {
    const double time_sec = start_sec_ + (end_sec_ - start_sec_) * tick / ticks;
    const QString text = qs(_format_audio_time(time_sec));
    // Each label is centred on its time but pushed back inside the plot at both ends.
    const double x = std::clamp(x_of(time_sec) - metrics.horizontalAdvance(text) / 2.0, double(plot.left()),
                                double(plot.right() - metrics.horizontalAdvance(text)));
    painter.drawText(QPointF(x, plot.bottom() + 1 + metrics.ascent()), text);
  }
}

// ------------------------------------------------------------------ row view

RowSignalView::RowSignalView(QWidget* parent) : SpectrogramPicture(parent) {
  setObjectName("row_signal_view");
  setMinimumHeight(140);
  setMaximumHeight(160);
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("Click to play from that point to the end of the range"));
  // Starts with a message, which also makes clicks ignored until a picture arrives.
  set_message(qs(kNoRow));
}

void RowSignalView::set_picture(const RowPicture& picture) {
  picture_ = picture;
  set_axes(picture.range.start_sec, picture.range.end_sec, picture.low_hz, picture.high_hz);
}

// Only the marks go; axes and grid stay, and callers set the message that replaces them.
void RowSignalView::clear_picture() { picture_.reset(); }

void RowSignalView::set_play_position(std::optional<double> position_sec) {
  // The poll timer calls this often; an unchanged position costs no repaint.
  if (position_sec == play_position_sec_) return;
  play_position_sec_ = position_sec;
  update();
}

void RowSignalView::paint_marks(QPainter& painter) {
  if (!picture_) return;
  const QRect plot = plot_rect();
  const auto vertical = [&](double time_sec, const QColor& colour, double width, Qt::PenStyle style) {
    const double x = x_of(time_sec);
    edged_line(painter, QPointF(x, plot.top()), QPointF(x, plot.bottom()), colour, width, style);
  };
  QColor faint = kMarkColour;
  faint.setAlphaF(0.45);
  // Neighbour limits are drawn first, then the entry's ends and text, and the play head last so it
  // lies on top.
  for (double limit_sec : picture_->neighbour_limits_sec) vertical(limit_sec, faint, 1.0, Qt::DashLine);
  if (picture_->entry_start_sec) vertical(*picture_->entry_start_sec, kMarkColour, 2.0, Qt::SolidLine);
  if (picture_->entry_end_sec) vertical(*picture_->entry_end_sec, kMarkColour, 2.0, Qt::SolidLine);

  // The text along its stretch, at the top, cut to fit.
  QFont font = painter.font();
  font.setBold(true);
  // Italic marks the placeholder text of an undecoded row.
  font.setItalic(!picture_->entry_start_sec);
  painter.setFont(font);
  const double left = std::max(x_of(picture_->text_start_sec), double(plot.left())) + 4.0;
  const double right = std::min(x_of(picture_->text_end_sec), double(plot.right()));
  // At least 80 px, so a short stretch still shows some text, even past its end.
  const double room = std::max(right - left - 4.0, 80.0);
  const QString text = painter.fontMetrics().elidedText(qs(picture_->text), Qt::ElideRight, int(room));
  edged_text(painter, QPointF(left, plot.top() + painter.fontMetrics().ascent() + 3), text, kMarkColour);

  if (play_position_sec_ && *play_position_sec_ >= start_sec_ && *play_position_sec_ <= end_sec_)
    vertical(*play_position_sec_, kHighlightColour, 2.0, Qt::SolidLine);
}

void RowSignalView::mousePressEvent(QMouseEvent* event) {
  // Clicks are taken only with the left button on a picture without a message and inside the plot;
  // any other goes to QWidget.
  if (event->button() != Qt::LeftButton || !picture_ || !message().isEmpty() ||
      !plot_rect().contains(event->position().toPoint())) {
    QWidget::mousePressEvent(event);
    return;
  }
  emit clicked_at(time_at(event->position().x()));
}

// ------------------------------------------------------------------ recording view

RecordingSignalView::RecordingSignalView(QWidget* parent) : SpectrogramPicture(parent) {
  setObjectName("recording_signal_view");
  setMinimumHeight(180);
  // Placeholder axes until show_recording sets the file's duration.
  set_axes(0.0, 1.0, RECORDING_VIEW_LOW_HZ, RECORDING_VIEW_HIGH_HZ);
  set_message(QStringLiteral("Select a QTC group to see its recording"));
}

void RecordingSignalView::set_marks(std::vector<TriedTone> tones, std::vector<RecordingSpan> spans) {
  tones_ = std::move(tones);
  spans_ = std::move(spans);
  update();
}

void RecordingSignalView::paint_marks(QPainter& painter) {
  const QRect plot = plot_rect();
  QColor faint = kMarkColour;
  faint.setAlphaF(0.55);
  for (const TriedTone& tone : tones_) {
    if (tone.selected) continue;
    const double y = y_of(tone.tone_hz);
    edged_line(painter, QPointF(plot.left(), y), QPointF(plot.right(), y), faint, 1.0, Qt::DotLine);
  }
  // A second pass so the selected tone's line and label lie over the unselected dotted lines.
  for (const TriedTone& tone : tones_) {
    if (!tone.selected) continue;
    const double y = y_of(tone.tone_hz);
    edged_line(painter, QPointF(plot.left(), y), QPointF(plot.right(), y), kHighlightColour, 1.0);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    edged_text(painter, QPointF(plot.left() + 4, y - 4), hz_text(tone.tone_hz) + QStringLiteral(" Hz"),
               kHighlightColour);
  }
  // Decoded stretches as bars along the bottom: groups below (the selected one highlighted),
  // their entries above them.
  const double block_top = plot.bottom() - 7.0;
  const double entry_top = block_top - 6.0;
  for (const RecordingSpan& span : spans_) {
    const double left = x_of(span.start_sec);
    const double width = std::max(2.0, x_of(span.end_sec) - left);
    const QRectF bar = span.block ? QRectF(left, block_top, width, 6.0) : QRectF(left, entry_top, width, 4.0);
    painter.fillRect(bar.adjusted(-1, -1, 1, 1), kEdgeColour);
    painter.fillRect(bar, span.block && span.selected_group ? kHighlightColour : kMarkColour);
  }
}

// ------------------------------------------------------------------ controller

SignalViews::SignalViews(BrimvaleApp& app)
    : QObject(&app), app_(app), cache_(std::make_shared<SpectrogramCache>()) {
  // The workers' reports only go onto the window's queue.
  EventQueue& events = app_.events();
  // One report serves both workers and names neither, so _spectrogram_ready checks both.
  const auto report = [&events] { events.put("spectrogram_ready"); };
  row_worker_ = std::make_unique<SpectrogramWorker>(cache_, report);
  recording_worker_ = std::make_unique<SpectrogramWorker>(cache_, report);

  // The row view goes between the box's values and its play buttons.
  row_view_ = new RowSignalView;
  auto* box = app_.findChild<QGroupBox*>(QStringLiteral("playback_box"));
  // Index 1 puts the view after the box's first item.
  if (auto* lines = box ? qobject_cast<QVBoxLayout*>(box->layout()) : nullptr)
    lines->insertWidget(1, row_view_);
  // The recording view goes above the diagnostics text.
  recording_view_ = new RecordingSignalView;
  auto* text = app_.findChild<QTextEdit*>(QStringLiteral("diagnostics_text"));
  if (auto* column = text ? qobject_cast<QVBoxLayout*>(text->parentWidget()->layout()) : nullptr)
    column->insertWidget(0, recording_view_, 2);

  connect(row_view_, &RowSignalView::clicked_at, this, &SignalViews::play_from);
  // The row view shows what "Play row" plays, so it follows the rolls.
  const ReviewScreens::PlaybackBox& playback_box = app_.review_screens().playback_box();
  for (QDoubleSpinBox* roll : {playback_box.pre_roll, playback_box.post_roll})
    connect(roll, &QDoubleSpinBox::valueChanged, this,
            [this] { show_row(app_.review_screens().selected_detail()); });
  position_timer_ = new QTimer(this);
  // The timer runs all the time; _poll_play_position returns early when there is nothing to show
  // or clear.
  position_timer_->setInterval(PLAY_POSITION_POLL_MS);
  connect(position_timer_, &QTimer::timeout, this, &SignalViews::_poll_play_position);
  position_timer_->start();
}

// The workers end (and stop reporting) before the queue they report to.
SignalViews::~SignalViews() {
  // Reset explicitly here, not left to member order.
  row_worker_.reset();
  recording_worker_.reset();
}

void SignalViews::show_row(const DetailRowPtr& row) {
  ReviewScreens& screens = app_.review_screens();
  // The group comes from the review screens, not from the row.
  const GroupRecordPtr& group = screens.detail_group();
  const ResultBundle* bundle = app_.bundle();
  if (!row || !group || !bundle) {
    _drop_row_request();
    row_view_->clear_picture();
    row_view_->set_message(qs(kNoRow));
    return;
  }
  RowPicture picture;
  try {
    picture = plan_row_picture(*bundle, *group, *row, app_.playback_controls().pre_roll_sec(),
                               app_.playback_controls().post_roll_sec());
  } catch (const std::exception& error) {
    // What "Play row" would say, in place of the picture.
    _drop_row_request();
    row_view_->clear_picture();
    row_view_->set_message(qs(error.what()));
    return;
  }
  // Passed on to playback when the view is clicked.
  row_description_ = fmt::format("QTC {}, row {}", group->header, row->index);
  const SpectrogramRequest request{picture.source, picture.range.start_sec, picture.range.end_sec,
                                   picture.low_hz, picture.high_hz,         0};
  // The picture is set before this check, so a refresh still updates axes and marks.
  const bool same = row_request_ && *row_request_ == request;
  row_view_->set_picture(picture);
  if (same) return;  // a refresh of the same row: its grid stays or is on its way
  row_request_ = request;
  // The view is emptied to a dark plot while the new grid is computed, and the new ticket makes
  // any earlier outcome stale.
  row_view_->set_grid(nullptr);
  row_view_->set_message(QString());
  row_worker_->request(request, ++row_ticket_);
}

void SignalViews::_drop_row_request() {
  // A grid still on its way for the request before must not replace the message.
  row_request_.reset();
  // Bumping the ticket without a new request makes any outcome in flight fail the match in
  // _spectrogram_ready.
  ++row_ticket_;
}

void SignalViews::show_recording(const GroupRecord& group) {
  const ResultBundle* bundle = app_.bundle();
  if (!bundle) return;
  fs::path source;
  double duration_sec = 0.0;
  try {
    source = resolve_wav_path(bundle->folder, group.filename);
    duration_sec = wav_duration(source);
  } catch (const std::exception& error) {
    // A grid still on its way for the request before must not replace the message.
    recording_request_.reset();
    ++recording_ticket_;
    recording_view_->set_marks({}, {});
    recording_view_->set_message(qs(error.what()));
    return;
  }
  std::vector<RecordingSpan> spans;
  for (const GroupRecordPtr& other : bundle->groups) {
    if (other->filename != group.filename) continue;
    // Selected by identity or by an equal key.
    const bool selected = other.get() == &group || other->key == group.key;
    if (other->audio_start_sec && other->audio_end_sec)
      spans.push_back({*other->audio_start_sec, *other->audio_end_sec, true, selected});
    for (const DetailRowPtr& row : other->details)
      if (row->has_audio() && row->audio_start_sec && row->audio_end_sec)
        spans.push_back({*row->audio_start_sec, *row->audio_end_sec, false, selected});
  }
  recording_view_->set_marks(group.tried_tones, std::move(spans));
  recording_view_->set_axes(0.0, duration_sec, RECORDING_VIEW_LOW_HZ, RECORDING_VIEW_HIGH_HZ);
  const SpectrogramRequest request{
      source, 0.0, duration_sec, RECORDING_VIEW_LOW_HZ, RECORDING_VIEW_HIGH_HZ, RECORDING_VIEW_COLUMNS};
  // Same file and range: the grid in place, or on its way, still fits; marks and axes are already
  // updated above.
  if (recording_request_ && *recording_request_ == request) return;
  recording_request_ = request;
  recording_view_->set_grid(nullptr);
  recording_view_->set_message(QString());
  recording_worker_->request(request, ++recording_ticket_);
}

void SignalViews::_spectrogram_ready() {
  const auto deliver = [](SpectrogramWorker& worker, std::uint64_t ticket, SpectrogramPicture& view) {
    std::optional<SpectrogramWorker::Outcome> outcome = worker.take();
    // Only the outcome for the latest ticket is shown; a stale one is dropped.
    if (!outcome || outcome->ticket != ticket) return;  // answers a request that was replaced
    if (outcome->spectrogram) {
      view.set_grid(outcome->spectrogram);
    } else {
      view.set_message(qs(outcome->error));
    }
  };
  deliver(*row_worker_, row_ticket_, *row_view_);
  deliver(*recording_worker_, recording_ticket_, *recording_view_);
}

void SignalViews::play_from(double time_sec) {
  const std::optional<RowPicture>& picture = row_view_->picture();
  if (!picture || !app_.bundle()) return;
  if (app_.analysis_running()) {
    app_.messages().information(kAnalysisRunning, std::string(APP_NAME));
    return;
  }
  // Clamped into the shown range. With a range of 3.0 to 8.0 s a click at 8.0 s plays nothing.
  const double start_sec = std::clamp(time_sec, picture->range.start_sec, picture->range.end_sec);
  // A click on the very end leaves nothing to play.
  if (!(start_sec < picture->range.end_sec)) return;
  try {
    app_.playback_controls()._start_internal_playback(
        picture->source, PlaybackRange{start_sec, picture->range.end_sec}, row_description_);
  } catch (const std::exception&) {
    // Playback failures go to the same handler the play buttons use.
    app_.playback_controls()._playback_error(std::current_exception());
  }
}

void SignalViews::_poll_play_position() {
  // A hidden view is still polled while it draws a position, so the head can be cleared.
  if (!row_view_->isVisible() && !row_view_->play_position()) return;
  const WavSegmentPlayer& player = app_.playback_controls().player();
  const std::optional<RowPicture>& picture = row_view_->picture();
  // A playback of another recording (still sounding after the selection moved) is no position
  // in this picture.
  if (!picture || player.playing_source() != picture->source) {
    row_view_->set_play_position(std::nullopt);
    return;
  }
  // Comparing sources above keeps a sound still playing from another recording off this picture.
  row_view_->set_play_position(player.position_sec());
}

}  // namespace brimvale::gui
