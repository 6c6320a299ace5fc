// The signal pictures through the real window, on generated recordings: the row view's grid,
// entry lines, text and play position; a click that plays from its time; rows without audio;
// the messages in place of a picture; the recording view's tones and spans; and quick row
// changes that leave only the last request's picture.
#include "brimvale/gui/signal_views.h"

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/gui/playback_controls.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/playback/fake_backend.h"
#include "tests/playback/wav_fixtures.h"
#include "tests/spectrogram/grid_checks.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::WindowFixture;
using brimvale::testing::brightest_row;
using brimvale::testing::FakeBackend;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 8000;

// The bundle fixture's folder, whose group 12/3 has rows at 1.5..3.25 s and 4.0..6.0 s and a
// third row only in the log. Its recording is generated here: a 700 Hz tone keyed as single
// letters (one element per word, so the words' spans are the key-down times), 20 s long.
struct Signals {
  WindowFixture fixture;
  fs::path folder;
  synth::SynthResult sent;
  std::shared_ptr<FakeBackend> output = std::make_shared<FakeBackend>();
  BrimvaleApp* window = nullptr;

  Signals() {
    folder = fixture.folder("contest");
    brimvale::testing::write_bundle_fixture(folder);
    synth::SynthOptions options;
    options.text = "T E E T T E T E E T";
    options.tone_hz = 700.0;
    options.sample_rate = kRate;
    options.snr_db = 30.0;
    options.lead_sec = 1.4;
    options.tail_sec = 20.0;
    sent = synth::synthesize(options);
    sent.pcm.resize(size_t(20 * kRate));
    synth::write_wav(folder / "240810_142000.wav", sent);
    brimvale::testing::write_tone_attempts(folder, R"([{"tested_tone_hz": 812.5, "selected": false},
                                                      {"tested_tone_hz": 700.0, "selected": true},
                                                      {"tested_tone_hz": 812.5, "selected": false}])");
    window = &fixture.open();
    window->playback_controls().set_player(std::make_unique<WavSegmentPlayer>(output));
    window->select_folder(folder);
    group("12/3")->tone_hz = 700.0;
    window->resize(1100, 820);
    window->show();
    window->show_tab(Tab::Rows);
  }

  GroupRecordPtr group(const std::string& header) {
    for (const GroupRecordPtr& group : window->bundle()->groups)
      if (group->header == header) return group;
    return nullptr;
  }
  SignalViews& views() { return *window->signal_views(); }
  RowSignalView& row_view() { return *views().row_view(); }
  // Shows row `position` (from 1) of the group and waits for its picture or its message.
  void show(const std::string& header, int position) {
    const GroupRecordPtr shown = group(header);
    window->review_screens()._fill_details(shown, shown->details.at(size_t(position - 1))->review_id());
    QVERIFY(fixture.wait_until([&] { return row_view().grid() || !row_view().message().isEmpty(); }, 30000));
  }
  QImage picture_of(QWidget& view) { return view.grab().toImage(); }
};

bool light(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200; }

}  // namespace

class SignalViewsTest : public QObject {
  Q_OBJECT

 private slots:
  void theRowViewShowsTheRowsRangeToneLimitsAndKeying() {
    Signals signals_;
    signals_.show("12/3", 1);
    RowSignalView& view = signals_.row_view();
    QVERIFY2(view.message().isEmpty(), qPrintable(view.message()));
    const RowPicture& picture = *view.picture();
    // The range "Play row" plays (default rolls of 3 s), the band around the group's tone.
    QCOMPARE(picture.range.start_sec, 0.0);
    QCOMPARE(picture.range.end_sec, 6.25);
    QCOMPARE(picture.low_hz, 450.0);
    QCOMPARE(picture.high_hz, 950.0);
    QCOMPARE(picture.text, std::string("1234 DL1ABC 056"));
    QCOMPARE(picture.neighbour_limits_sec, (std::vector<double>{4.0, 6.0}));

    const Spectrogram& grid = *view.grid();
    QVERIFY(std::abs(grid.row_hz(brightest_row(grid)) - 700.0) <= grid.bin_hz / 2);
    // Drawn: the pixel on the tone is bright (the map's yellow end) in the middle of a keyed
    // element and dark between elements; the entry's limits are light lines at their times.
    const QImage image = signals_.picture_of(view);
    const int tone_y = int(std::lround(view.y_of(700.0)));
    const synth::SentWord& dash = signals_.sent.words.at(0);
    const QRgb keyed = image.pixel(int(std::lround(view.x_of((dash.start_sec + dash.end_sec) / 2))), tone_y);
    const double gap_sec = (dash.end_sec + signals_.sent.words.at(1).start_sec) / 2;
    const QRgb unkeyed = image.pixel(int(std::lround(view.x_of(gap_sec))), tone_y);
    QVERIFY2(qGreen(keyed) > 180 && qBlue(keyed) < 120, qPrintable(QString::number(keyed, 16)));
    QVERIFY2(qGreen(unkeyed) < 110, qPrintable(QString::number(unkeyed, 16)));
    const int middle_y = view.plot_rect().center().y();
    for (double limit_sec : {1.5, 3.25}) {
      const int x = int(std::floor(view.x_of(limit_sec)));
      QVERIFY2(light(image.pixel(x, middle_y)) || light(image.pixel(x - 1, middle_y)),
               qPrintable(QString("no line at %1 s").arg(limit_sec)));
    }
  }

  void aClickPlaysFromItsTimeToTheEndOfTheRangeAndTheLineFollows() {
    Signals signals_;
    signals_.show("12/3", 1);
    RowSignalView& view = signals_.row_view();
    const int x = int(std::lround(view.x_of(2.0)));
    const double clicked_sec = view.time_at(x);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(x, view.plot_rect().center().y()));

    signals_.output->wait_for_play();
    brimvale::testing::write_bytes(signals_.fixture.folder("played") / "clip.wav",
                                   signals_.output->plays().back().bytes);
    const std::vector<int32_t> played =
        brimvale::testing::read_wav(signals_.fixture.folder("played") / "clip.wav").samples;
    const std::vector<int32_t> source =
        brimvale::testing::read_wav(signals_.folder / "240810_142000.wav").samples;
    const auto first = long(std::nearbyint(clicked_sec * kRate));
    QCOMPARE(played, std::vector<int32_t>(source.begin() + first, source.begin() + long(6.25 * kRate)));
    QVERIFY(signals_.fixture.widget<QPushButton>("stop_button")->isEnabled());

    // The play line comes from the player's position, inside what is played.
    QVERIFY(signals_.fixture.wait_until([&] { return view.play_position().has_value(); }, 10000));
    QVERIFY(*view.play_position() >= clicked_sec - 1e-9 && *view.play_position() <= 6.25);
    signals_.fixture.widget<QPushButton>("stop_button")->click();
    QVERIFY(signals_.fixture.wait_until([&] { return !view.play_position().has_value(); }, 10000));
  }

  void aPlaybackOfAnotherRecordingDrawsNoLine() {
    Signals signals_;
    signals_.show("12/3", 1);
    RowSignalView& view = signals_.row_view();
    const fs::path other = signals_.fixture.folder("other") / "240810_150000.wav";
    synth::write_wav(other, signals_.sent);
    WavSegmentPlayer& player = signals_.window->playback_controls().player();

    player.play_full(signals_.folder / "240810_142000.wav");
    signals_.output->wait_for_play();
    signals_.views()._poll_play_position();
    QVERIFY(view.play_position().has_value());

    // The selection stays while another file plays: its position belongs to no time here.
    player.play_full(other);
    QVERIFY(signals_.fixture.wait_until([&] { return player.playing_source() == other; }, 10000));
    signals_.views()._poll_play_position();
    QVERIFY(!view.play_position().has_value());
    player.stop();
  }

  void aRowWithoutAudioShowsWhereItShouldBe() {
    Signals signals_;
    // Row 3 is only in the log; row 2 (ending at 6.0 s) is the last decoded one before it.
    signals_.show("12/3", 3);
    const RowPicture& picture = *signals_.row_view().picture();
    QCOMPARE(picture.text, std::string("not decoded"));
    QCOMPARE(picture.text_start_sec, 6.0);
    QCOMPARE(picture.text_end_sec, 20.0);
    QCOMPARE(picture.range.start_sec, 3.0);
    QCOMPARE(picture.range.end_sec, 20.0);
    QVERIFY(!picture.entry_start_sec && !picture.entry_end_sec);
    QVERIFY(signals_.row_view().grid());

    // Nothing of the group decoded: the whole recording.
    for (const DetailRowPtr& row : signals_.group("12/3")->details) row->audio = "\u2014";
    signals_.views().show_row(signals_.window->review_screens().selected_detail());
    QCOMPARE(signals_.row_view().picture()->range.start_sec, 0.0);
    QCOMPARE(signals_.row_view().picture()->range.end_sec, 20.0);
  }

  void withoutAToneTheFullBandIsShown() {
    Signals signals_;
    signals_.group("12/3")->tone_hz = 0.0;
    signals_.show("12/3", 1);
    QCOMPARE(signals_.row_view().picture()->low_hz, 0.0);
    QCOMPARE(signals_.row_view().picture()->high_hz, kRate / 2.0);
    QCOMPARE(signals_.row_view().grid()->row_hz(signals_.row_view().grid()->rows - 1), kRate / 2.0);
  }

  void anUnreadableRecordingShowsThePlayersMessage() {
    Signals signals_;
    brimvale::testing::write_bytes(signals_.folder / "240810_142000.wav", "RIFF\x04\0\0\0WAVE");
    signals_.show("12/3", 1);
    const QString shown = signals_.row_view().message();
    QVERIFY(!signals_.row_view().grid());
    signals_.fixture.widget<QPushButton>("play_button")->click();
    QCOMPARE(shown, qs(signals_.fixture.messages().last().text));
    QCOMPARE(shown, QStringLiteral("The WAV file could not be opened: 240810_142000.wav"));
  }

  void quickRowChangesLeaveOnlyTheLastPicture() {
    Signals signals_;
    const GroupRecordPtr group = signals_.group("12/3");
    // As a held-down arrow key: each change replaces the request before it.
    for (int i = 0; i < 30; ++i) {
      signals_.window->review_screens()._fill_details(group, group->details.at(size_t(i % 3))->review_id());
    }
    RowSignalView& view = signals_.row_view();
    QVERIFY(signals_.fixture.wait_until([&] { return view.grid() != nullptr; }, 30000));
    // The last selection was row 3 (the row only in the log): its range, not an earlier one.
    QCOMPARE(view.picture()->text, std::string("not decoded"));
    QCOMPARE(view.grid()->start_sec, view.picture()->range.start_sec);
    QCOMPARE(view.grid()->end_sec, view.picture()->range.end_sec);
  }

  // A picture asked for and at once replaced by a message: the first grid, still on its way,
  // must not take the message's place when it arrives.
  void aMessageStaysWhenTheRequestBeforeItsGridArrives() {
    Signals signals_;
    signals_.show("12/3", 1);
    const GroupRecordPtr group = signals_.group("12/3");
    const struct {
      const char* name;
      std::function<void()> ask_then_drop;
      SpectrogramPicture* view;
    } cases[] = {
        {"row, then no row",
         [&] {
           signals_.window->review_screens()._fill_details(group, group->details.at(1)->review_id());
           signals_.views().show_row(nullptr);
         },
         signals_.views().row_view()},
        {"recording, then one without a file",
         [&] {
           signals_.window->_fill_diagnostics(*group);
           signals_.window->_fill_diagnostics(*signals_.group("13/2"));
         },
         signals_.views().recording_view()},
    };
    for (const auto& c : cases) {
      QVERIFY(signals_.fixture.wait_until([&] { return signals_.window->events().empty(); }, 10000));
      c.ask_then_drop();
      const QString message = c.view->message();
      QVERIFY2(!message.isEmpty(), c.name);
      // Without letting the window run, wait for the worker's report, then hand it over.
      for (int waited_ms = 0; signals_.window->events().empty() && waited_ms < 30000; waited_ms += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QVERIFY2(!signals_.window->events().empty(), c.name);
      signals_.window->_poll_events();
      QVERIFY2(c.view->message() == message, qPrintable(QString("%1: %2").arg(c.name, c.view->message())));
      QVERIFY2(!c.view->grid(), c.name);
    }
  }

  void theRecordingViewShowsTonesAndDecodedSpans() {
    Signals signals_;
    signals_.window->show_tab(Tab::Diagnostics);
    signals_.window->_fill_diagnostics(*signals_.group("12/3"));
    RecordingSignalView& view = *signals_.views().recording_view();
    QVERIFY(signals_.fixture.wait_until([&] { return view.grid() || !view.message().isEmpty(); }, 30000));
    QVERIFY2(view.message().isEmpty(), qPrintable(view.message()));
    QCOMPARE(view.tones().size(), size_t(2));
    QCOMPARE(view.tones()[0].tone_hz, 812.5);
    QVERIFY(!view.tones()[0].selected);
    QCOMPARE(view.tones()[1].tone_hz, 700.0);
    QVERIFY(view.tones()[1].selected);
    // The block 0.5..12.0 s and its two located entries, all of the selected group.
    QCOMPARE(view.spans().size(), size_t(3));
    QVERIFY(view.spans()[0].block && view.spans()[0].selected_group);
    QCOMPARE(view.spans()[0].start_sec, 0.5);
    QCOMPARE(view.spans()[0].end_sec, 12.0);
    QCOMPARE(view.spans()[2].start_sec, 4.0);

    const Spectrogram& grid = *view.grid();
    QCOMPARE(grid.end_sec, 20.0);
    QVERIFY(grid.columns <= RECORDING_VIEW_COLUMNS);
    QVERIFY(std::abs(grid.low_hz - RECORDING_VIEW_LOW_HZ) <= grid.bin_hz);
    QVERIFY(std::abs(grid.row_hz(brightest_row(grid)) - 700.0) <= grid.bin_hz / 2);

    // A group without recording: the resolver's message in place of the picture.
    signals_.window->_fill_diagnostics(*signals_.group("13/2"));
    QCOMPARE(view.message(), QStringLiteral("No WAV file is assigned to this group."));
  }
};

QTEST_MAIN(SignalViewsTest)
#include "signal_views_test.moc"
