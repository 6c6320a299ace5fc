// The "Review and playback" box through the real window, with the segment player over a sound
// output that records what it is asked to play: the box's values and buttons for each kind of
// row, row / group / full-WAV playback, stop and Space, the reports through the event queue,
// failures in the error box, and no playback during an analysis.
#include "brimvale/gui/playback_controls.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/playback/playback.h"
#include "tests/gui/support/scripted_run.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/playback/fake_backend.h"
#include "tests/playback/wav_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::ScriptedRun;
using brimvale::gui::testing::WindowFixture;
using brimvale::testing::FakeBackend;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 8000;

// Changes a recording the window may still be reading for its signal pictures: Windows refuses
// to remove or rewrite a file while it is open, and the picture's worker lets go of it within
// moments, later on a busy machine.
template <typename Change>
void once_released(Change change) {
  for (int turn = 0;; ++turn) {
    try {
      change();
      return;
    } catch (const std::exception&) {
      if (turn == 100) throw;
      QTest::qWait(50);
    }
  }
}
const char* const kButtons[] = {"play_button",        "stop_button",       "group_play_button",
                                "wav_play_button",    "copy_audio_button", "copy_original_qtc_button",
                                "clear_review_button"};

// The window on the bundle fixture's folder, whose two recordings are 20 s of 8 kHz samples:
// 12/3 (rows at 1.5..3.25 s and 4.0..6.0 s, a third row only in the log, group at 0.5..12.0 s),
// 13/2 (logged, not recorded) and 99/2 (a row at 2.0..2.5 s and a decoded row without position).
struct Playback {
  WindowFixture fixture;
  fs::path folder;
  std::vector<int32_t> frames;  // of 240810_142000.wav
  std::shared_ptr<FakeBackend> output = std::make_shared<FakeBackend>();
  BrimvaleApp* window = nullptr;

  explicit Playback(ScriptedRun* run = nullptr) {
    folder = fixture.folder("contest");
    brimvale::testing::write_bundle_fixture(folder);
    frames = brimvale::testing::write_pcm_wav(folder / "240810_142000.wav", {kRate, 1, SF_FORMAT_PCM_16},
                                              20 * kRate);
    brimvale::testing::write_pcm_wav(folder / "240810_150000.wav", {kRate, 1, SF_FORMAT_PCM_16}, 20 * kRate,
                                     8);
    window = &fixture.open([run](BrimvaleApp::Options& options) {
      if (run) options.service = std::make_shared<AnalysisService>(run->runner());
    });
    controls().set_player(std::make_unique<WavSegmentPlayer>(output));
    window->select_folder(folder);
  }

  PlaybackControls& controls() { return window->playback_controls(); }
  ReviewScreens& screens() { return window->review_screens(); }
  brimvale::gui::testing::ScriptedMessages& messages() { return fixture.messages(); }

  GroupRecordPtr group(const std::string& header) {
    for (const GroupRecordPtr& group : window->bundle()->groups)
      if (group->header == header) return group;
    return nullptr;
  }
  // Shows the group in "QTC rows" with its row at `position` (from 1) selected.
  DetailRowPtr show(const GroupRecordPtr& group, int position) {
    const DetailRowPtr row = group->details.at(size_t(position - 1));
    screens()._fill_details(group, row->review_id());
    return screens().selected_detail();
  }
  DetailRowPtr show(const std::string& header, int position) { return show(group(header), position); }

  std::string text(const char* object_name) { return fixture.text_of(object_name); }
  // The names of the enabled buttons among the seven.
  std::vector<std::string> enabled() {
    std::vector<std::string> names;
    for (const char* name : kButtons)
      if (fixture.widget<QPushButton>(name)->isEnabled()) names.push_back(name);
    return names;
  }
  void click(const char* object_name) { fixture.widget<QPushButton>(object_name)->click(); }
  QDoubleSpinBox* roll(const char* object_name) { return fixture.widget<QDoubleSpinBox>(object_name); }
  // The samples of the last file the output was asked to play.
  std::vector<int32_t> played_samples() {
    const FakeBackend::Play play = output->plays().back();
    brimvale::testing::write_bytes(fixture.folder("played") / "clip.wav", play.bytes);
    return brimvale::testing::read_wav(fixture.folder("played") / "clip.wav").samples;
  }
  std::vector<int32_t> source_frames(double start_sec, double end_sec) {
    return {frames.begin() + long(start_sec * kRate), frames.begin() + long(end_sec * kRate)};
  }
};

}  // namespace

class PlaybackControlsTest : public QObject {
  Q_OBJECT

 private slots:
  void theBoxFollowsTheRow_data() {
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("wav");
    QTest::addColumn<QString>("qtc");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("enabled");
    QTest::newRow("positioned row") << "12/3" << 1 << "240810_142000.wav"
                                    << "1234 DL1ABC 056"
                                    << "00:01.5 \u2013 00:03.2"
                                    << QStringList{"play_button", "group_play_button", "wav_play_button",
                                                   "copy_audio_button", "copy_original_qtc_button"};
    QTest::newRow("row only in the log")
        << "12/3" << 3 << "240810_142000.wav"
        << "1240 OK1AB 045"
        << "\u2014" << QStringList{"group_play_button", "wav_play_button", "copy_original_qtc_button"};
    QTest::newRow("decoded row without position")
        << "99/2" << 2 << "240810_150000.wav"
        << "0931 SP9ZZZ 8"
        << "unknown \u2013 rerun the analysis for precise playback"
        << QStringList{"group_play_button", "wav_play_button", "copy_audio_button"};
    QTest::newRow("group without recording") << "13/2" << 1 << "\u2014"
                                             << "1300 DK2XY 011"
                                             << "not available" << QStringList{"copy_original_qtc_button"};
  }
  void theBoxFollowsTheRow() {
    QFETCH(QString, header);
    QFETCH(int, position);
    QFETCH(QString, wav);
    QFETCH(QString, qtc);
    QFETCH(QString, where);
    QFETCH(QStringList, enabled);
    Playback playback;
    playback.show(utf8(header), position);
    QCOMPARE(qs(playback.text("playback_wav_var")), wav);
    QCOMPARE(qs(playback.text("playback_qtc_var")), qtc);
    QCOMPARE(qs(playback.text("playback_position_var")), where);
    std::vector<std::string> expected;
    for (const QString& name : enabled) expected.push_back(utf8(name));
    QCOMPARE(playback.enabled(), expected);
  }

  void otherRowAndGroupCases() {
    Playback playback;
    // A corrected row can have its correction cleared.
    const DetailRowPtr row = playback.group("12/3")->details[1];
    row->corrected = "1236 DK2XX 123";
    playback.show("12/3", 2);
    QVERIFY(playback.fixture.widget<QPushButton>("clear_review_button")->isEnabled());
    // No row: the box says so, and only the group's own buttons can be on.
    playback.controls()._show_detail_playback(nullptr);
    QCOMPARE(playback.text("playback_qtc_var"), std::string("No QTC row selected"));
    QCOMPARE(playback.enabled(), (std::vector<std::string>{"group_play_button", "wav_play_button"}));
    // A group with positions but without a recording: of the play buttons only "Play group".
    auto unrecorded = std::make_shared<GroupRecord>(*playback.group("13/2"));
    unrecorded->audio_start_sec = 1.0;
    unrecorded->audio_end_sec = 5.0;
    playback.show(unrecorded, 1);
    QCOMPARE(playback.enabled(), (std::vector<std::string>{"group_play_button", "copy_original_qtc_button"}));
  }

  void aRowPlaysItsStretchWithTheRolls() {
    Playback playback;
    playback.show("12/3", 1);
    playback.roll("pre_roll_var")->setValue(1.0);
    playback.roll("post_roll_var")->setValue(0.5);
    playback.click("play_button");

    playback.output->wait_for_play();
    QCOMPARE(playback.played_samples(), playback.source_frames(0.5, 3.75));
    QVERIFY(!playback.output->plays().back().loop);
    QCOMPARE(playback.window->status_text(),
             std::string("Playing 240810_142000.wav \u2013 QTC 12/3, row 1 \u2013 00:00.5 to 00:03.8"));
    QCOMPARE(playback.enabled(),
             (std::vector<std::string>{"stop_button", "copy_audio_button", "copy_original_qtc_button"}));
    // It runs out: the report comes through the window's queue.
    QVERIFY(playback.fixture.wait_for_event("playback_finished"));
    QCOMPARE(playback.window->status_text(), std::string("Playback stopped"));
    QVERIFY(!playback.fixture.widget<QPushButton>("stop_button")->isEnabled());
    QVERIFY(playback.fixture.widget<QPushButton>("play_button")->isEnabled());
    QVERIFY(playback.messages().shown.empty());
  }

  void rollsThatAreNoNumberPlayWithThreeSeconds() {
    const std::pair<QString, double> cases[] = {
        {"abc", 3.0}, {"", 3.0}, {"nan", 3.0}, {"12.5", 10.0}, {"-1", 0.0}, {"2.5", 2.5}, {" 0.5 ", 0.5},
    };
    for (const auto& [text, seconds] : cases)
      QCOMPARE(PlaybackControls::_control_seconds_text(text), seconds);

    const Settings settings = {{"pre_roll_sec", "x"}, {"post_roll_sec", "12.5"}, {"a", "-3"}, {"b", "2.5"}};
    QCOMPARE(PlaybackControls::_setting_float(settings, "pre_roll_sec", 1.5), 1.5);
    QCOMPARE(PlaybackControls::_setting_float(settings, "post_roll_sec", 3.0), 10.0);
    QCOMPARE(PlaybackControls::_setting_float(settings, "a", 3.0), 0.0);
    QCOMPARE(PlaybackControls::_setting_float(settings, "b", 3.0), 2.5);
    QCOMPARE(PlaybackControls::_setting_float(settings, "missing", 3.0), 3.0);

    // A cleared spin box plays with 3.0 s.
    Playback playback;
    playback.show("12/3", 2);  // 4.0 .. 6.0
    QDoubleSpinBox* pre = playback.roll("pre_roll_var");
    pre->setFocus();
    QTest::keyClick(pre, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(pre, Qt::Key_Backspace);
    QCOMPARE(pre->cleanText(), QString());
    playback.roll("post_roll_var")->setValue(0.0);
    playback.controls().play_selected_detail();
    playback.output->wait_for_play();
    QCOMPARE(playback.played_samples(), playback.source_frames(1.0, 6.0));
    QCOMPARE(playback.controls().pre_roll_sec(), 3.0);  // what the settings save writes
  }

  void groupAndWholeRecording() {
    Playback playback;
    playback.show("12/3", 1);
    playback.roll("pre_roll_var")->setValue(0.5);
    playback.roll("post_roll_var")->setValue(10.0);
    playback.fixture.widget<QCheckBox>("loop_var")->setChecked(true);

    playback.click("group_play_button");
    playback.output->wait_for_play(1);
    QCOMPARE(playback.played_samples(), playback.source_frames(0.0, 20.0));  // 0.5 - 0.5 .. min(20, 22)
    QVERIFY(playback.output->plays().back().loop);
    QCOMPARE(playback.window->status_text(),
             std::string("Playing 240810_142000.wav \u2013 QTC group 12/3 \u2013 00:00.0 to 00:20.0"));

    playback.controls().play_selected_wav();
    const FakeBackend::Play whole = playback.output->wait_for_play(2);
    QCOMPARE(whole.path, fs::canonical(playback.folder / "240810_142000.wav"));
    QVERIFY(whole.loop);
    QCOMPARE(playback.window->status_text(),
             std::string("Playing 240810_142000.wav \u2013 full WAV \u2013 00:00.0 to 00:20.0"));
    QVERIFY(playback.controls().player().is_playing());
    QVERIFY(playback.fixture.widget<QPushButton>("stop_button")->isEnabled());

    playback.click("stop_button");
    QVERIFY(!playback.controls().player().is_playing());
    QCOMPARE(playback.window->status_text(), std::string("Playback stopped"));
    QVERIFY(!playback.fixture.widget<QPushButton>("stop_button")->isEnabled());
    QVERIFY(playback.fixture.widget<QPushButton>("wav_play_button")->isEnabled());
  }

  void spaceTogglesRowPlayback() {
    Playback playback;
    playback.show("12/3", 1);
    QTreeView* table = playback.screens().detail_tree();
    QTest::keyClick(table, Qt::Key_Space);
    playback.output->wait_for_play(1);
    QVERIFY(playback.controls().player().is_playing());
    QTest::keyClick(table, Qt::Key_Space);
    QVERIFY(!playback.controls().player().is_playing());
    QCOMPARE(playback.window->status_text(), std::string("Playback stopped"));
    QTest::keyClick(table, Qt::Key_Space);
    playback.output->wait_for_play(2);
    QVERIFY(playback.controls().player().is_playing());
    QCOMPARE(playback.screens().selected_detail(),
             playback.group("12/3")->details[0]);  // Space moved nothing
    // After a playback has run out, the player is idle by the time the window handles the
    // report: "■ Stop" goes off and Space plays again instead of stopping nothing.
    playback.controls().stop_playback();
    playback.show("99/2", 1);  // 2.0..2.5 s with rolls of 0 s
    playback.roll("pre_roll_var")->setValue(0.0);
    playback.roll("post_roll_var")->setValue(0.0);
    QTest::keyClick(table, Qt::Key_Space);
    playback.output->wait_for_play(3);
    QVERIFY(playback.fixture.wait_for_event("playback_finished"));
    QVERIFY(!playback.fixture.widget<QPushButton>("stop_button")->isEnabled());
    QTest::keyClick(table, Qt::Key_Space);
    playback.output->wait_for_play(4);
  }

  void failuresReachTheErrorBox() {
    Playback playback;
    playback.show("12/3", 2);
    // Failures at the start: a recording that vanished since the analysis, one that is
    // shorter than the stored position, one that is not PCM.
    once_released([&] { fs::remove(playback.folder / "240810_142000.wav"); });
    playback.click("play_button");
    QCOMPARE(playback.messages().last().kind, std::string("error"));
    QCOMPARE(playback.messages().last().text, std::string("WAV file not found: 240810_142000.wav"));
    QCOMPARE(playback.window->status_text(),
             std::string("Playback failed. Details are available in the log file."));

    once_released([&] {
      brimvale::testing::write_pcm_wav(playback.folder / "240810_142000.wav", {kRate, 1, SF_FORMAT_PCM_16},
                                       3 * kRate);
    });
    playback.controls().play_selected_detail();
    QCOMPARE(playback.messages().last().text, std::string("The start position is outside the WAV file."));
    once_released([&] {
      brimvale::testing::write_pcm_wav(playback.folder / "240810_142000.wav", {kRate, 1, SF_FORMAT_FLOAT},
                                       20 * kRate);
    });
    playback.click("group_play_button");
    QCOMPARE(playback.messages().last().text, std::string("The WAV compression format is not supported."));
    QVERIFY(playback.output->plays().empty());

    // A failure on the player's thread arrives through the queue.
    once_released([&] {
      brimvale::testing::write_pcm_wav(playback.folder / "240810_142000.wav", {kRate, 1, SF_FORMAT_PCM_16},
                                       20 * kRate);
    });
    playback.output->fail_plays_with([] { throw PlaybackError(AUDIO_DEVICE_MESSAGE); });
    playback.messages().clear();
    playback.click("play_button");
    QVERIFY(playback.fixture.wait_for_event("playback_error"));
    QCOMPARE(playback.messages().texts("error"), std::vector<std::string>{AUDIO_DEVICE_MESSAGE});
    QCOMPARE(playback.window->status_text(),
             std::string("Playback failed. Details are available in the log file."));
    QVERIFY(!playback.fixture.widget<QPushButton>("stop_button")->isEnabled());
    QVERIFY(playback.fixture.widget<QPushButton>("play_button")->isEnabled());
    const std::string log = brimvale::testing::read_bytes(playback.fixture.log_path());
    QVERIFY(log.find("ERROR brimvale.gui: Playback error") != std::string::npos);
  }

  void theQuietRowPlaybackOnlyLogs() {
    Playback playback;
    const DetailRowPtr row = playback.show("12/3", 1);
    QVERIFY(playback.controls()._detail_has_positioned_audio(row));
    QVERIFY(!playback.controls()._detail_has_positioned_audio(playback.group("99/2")->details[1]));
    once_released([&] { fs::remove(playback.folder / "240810_142000.wav"); });
    playback.controls().play_selected_detail(false);
    QVERIFY(playback.messages().shown.empty());
    const std::string log = brimvale::testing::read_bytes(playback.fixture.log_path());
    QVERIFY(log.find(
                "INFO brimvale.gui: Automatic row playback skipped: WAV file not found: 240810_142000.wav") !=
            std::string::npos);
  }

  void noPlaybackDuringAnAnalysis() {
    ScriptedRun run({"240810_142000.wav", "240810_150000.wav"});
    Playback playback(&run);
    playback.show("12/3", 1);
    playback.click("play_button");
    playback.output->wait_for_play(1);

    playback.window->start_analysis();
    run.gate.wait_arrivals(1);
    QVERIFY(!playback.controls().player().is_playing());  // the run stopped it
    QCOMPARE(playback.enabled(), std::vector<std::string>{});
    // A new selection keeps them off while the run goes on.
    playback.show("12/3", 2);
    QCOMPARE(playback.enabled(), std::vector<std::string>{});
    QVERIFY(!playback.controls()._detail_has_positioned_audio(playback.screens().selected_detail()));
    // A double-click on a row, and the group buttons called anyway.
    playback.screens()._detail_double_click(1);
    playback.controls().play_selected_group();
    playback.controls().play_selected_wav();
    QCOMPARE(playback.messages().texts("information"),
             std::vector<std::string>(3, "Playback is disabled while analysis is running."));
    QCOMPARE(playback.output->plays().size(), size_t(1));

    run.gate.release_all();
    QVERIFY(playback.fixture.wait_for_event("complete"));
    QVERIFY(playback.fixture.wait_until(
        [&] { return playback.fixture.widget<QPushButton>("play_button")->isEnabled(); }));
  }
};

QTEST_MAIN(PlaybackControlsTest)
#include "playback_controls_test.moc"
