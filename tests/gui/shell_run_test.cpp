// The analysis run from the window: folder selection, the checks before a start, progress,
// the three endings, cancellation at the edges, closing during a run, loading results.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <filesystem>
#include <fstream>
#include <regex>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_logic.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/folder_lock.h"
#include "tests/gui/support/scripted_run.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/gui_services/bundle_fixture.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::Gate;
using brimvale::gui::testing::ScriptedRun;
using brimvale::gui::testing::WindowFixture;
using brimvale::gui::testing::write_recordings;
namespace fs = std::filesystem;

namespace {

// Both recording names are used to write the WAV files and to build each ScriptedRun, and the run
// tests expect the first name, 240810_142000.wav, in the first progress report ("WAV 1/2").
const std::vector<std::string> kTwoRecordings = {"240810_142000.wav", "240810_150000.wav"};

// A working folder with two recordings, the contest log and the fixture's result files.
fs::path analysed_folder(const WindowFixture& fixture, const std::string& name = "contest") {
  const fs::path folder = fixture.folder(name);
  // The bundle fixture supplies the contest log and the result files; the first test expects it to
  // yield "contest.log found, 2 manual QTC headers, 3 result files found" once the two recordings
  // below are added.
  brimvale::testing::write_bundle_fixture(folder);
  write_recordings(folder, kTwoRecordings);
  return folder;
}

// A folder with two recordings and nothing else, selected in the window.
fs::path select_fresh_folder(WindowFixture& fixture) {
  const fs::path folder = fixture.folder("fresh");
  write_recordings(folder, kTwoRecordings);
  // With no contest log in the folder, a later start_analysis first shows the audio-only
  // information message and then starts the run.
  fixture.window().select_folder(folder);
  return folder;
}

// The window's analysis service runs on the scripted run's runner, so each test decides through
// run.gate how far a run may get before the window has to react.
BrimvaleApp& open_with(WindowFixture& fixture, ScriptedRun& run) {
  // The callback adjusts the options before the window is built; only the service is replaced, and
  // everything else keeps the fixture's defaults.
  return fixture.open([&](BrimvaleApp::Options& options) {
    options.service = std::make_shared<AnalysisService>(run.runner());
  });
}

std::string read(const fs::path& path) { return read_file_bytes(path); }

// set_move_hook takes a plain function, which cannot capture, so the gate that hold_installation
// reports to is reached through this global; it stays null outside the one test that sets it, and
// the hook then does nothing.
Gate* g_install_gate = nullptr;
// Installed as the move hook while results are installed; the test waits for this arrival, clicks
// Cancel, and only then releases the gate.
void hold_installation(const fs::path&, const fs::path&) {
  if (g_install_gate) g_install_gate->arrive();
}

}  // namespace

// Each private slot is run by QTest as its own test and builds its own WindowFixture, so no
// window, folder or message record carries over between slots.
class ShellRunTest : public QObject {
  Q_OBJECT

 private slots:
  void selectingAFolderDescribesItAndLoadsItsResults() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path full = analysed_folder(fixture);
    window.select_folder(full);
    // The field shows the canonical form of the chosen path, not the path as it was passed in.
    QCOMPARE(fixture.text_of("folder_field"), path_text(fs::canonical(full)));
    QCOMPARE(fixture.text_of("folder_info_label"),
             std::string("2 WAV files; contest.log found, 2 manual QTC headers, 3 result files found"));
    QCOMPARE(window.status_text(), std::string("Existing results and review data loaded."));
    // A folder holding result files is loaded as soon as it is selected, without a separate load
    // step.
    QVERIFY(window.bundle() != nullptr);
    // Loading confirmed the exact match and saved that at once.
    QVERIFY(read(full / "qtc_review.json").find("auto_exact_match") != std::string::npos);

    // Only the group file: described, nothing loaded, the earlier results dropped.
    const fs::path partial = fixture.folder("partial");
    write_recordings(partial, {"240810_142000.wav"});
    fs::copy_file(full / "qtc_groups.csv", partial / "qtc_groups.csv");
    // Selecting another folder replaces the loaded bundle even when the new folder has results
    // that cannot be loaded.
    window.select_folder(partial);
    QCOMPARE(fixture.text_of("folder_info_label"),
             std::string("1 WAV files; no QTC text file found – audio-only analysis is available, "
                         "1 result files found"));
    QCOMPARE(window.status_text(), std::string("Working folder checked."));
    QVERIFY(window.bundle() == nullptr);
    QCOMPARE(window.findChild<QTextEdit*>("overview_text")->toPlainText(),
             QStringLiteral("No results loaded yet."));

    // A folder that is gone: its message, the status, and the field keeps the previous folder.
    window.select_folder(fixture.root() / "missing");
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    QCOMPARE(fixture.messages().last().text,
             "Working folder not found: " + path_text(fixture.root() / "missing"));
    QCOMPARE(fixture.messages().last().title, std::string("Veltrane"));
    QCOMPARE(window.status_text(), std::string("The working folder could not be read."));
    // A failed selection leaves the field on the last folder that was read, here the partial one.
    QCOMPARE(fixture.text_of("folder_field"), path_text(fs::canonical(partial)));
    // Cleared so the next check sees only what the quiet selection shows.
    fixture.messages().clear();
    // The second argument set to false makes the same failure pass without a message box.
    window.select_folder(fixture.root() / "missing", false);
    QVERIFY(fixture.messages().shown.empty());
  }

  void theFolderChooserStartsInDocumentsThenInTheWorkingFolder() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // Once Documents exists in the fixture's home, the first chooser starts there.
    fs::create_directories(fixture.home() / "Documents");
    const fs::path chosen = fixture.folder("chosen");
    // The queued folder is the chooser's answer; the fixture records the dialog's title and
    // starting folder as the message's title and text.
    fixture.messages().folders.push_back(chosen);
    window.choose_folder();
    QCOMPARE(fixture.messages().last().title, std::string("Select contest/working folder"));
    QCOMPARE(fixture.messages().last().text, path_text(fixture.home() / "Documents"));
    QCOMPARE(fixture.text_of("folder_field"), path_text(fs::canonical(chosen)));
    // No answer is queued any more, so this chooser returns nothing. The recorded text shows that
    // it opened in the working folder that was chosen before.
    window.choose_folder();  // cancelled: nothing changes
    QCOMPARE(fixture.messages().last().text, path_text(fs::canonical(chosen)));
    QCOMPARE(fixture.text_of("folder_field"), path_text(fs::canonical(chosen)));
  }

  void resultsWithoutAudioPositionsAskForARerun() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path folder = analysed_folder(fixture);
    // Matches the numeric values of audio_start_sec and audio_end_sec, capturing start or end so
    // that the replacement keeps the key and sets only the value to null.
    const std::regex positioned(R"#("audio_(start|end)_sec": [0-9.]+)#");
    write_file_atomically(
        folder / "qtc_decode.json",
        std::regex_replace(read(folder / "qtc_decode.json"), positioned, R"("audio_$1_sec": null)"));
    window.select_folder(folder);
    // Results without positions still load; only the status asks for a rerun.
    QVERIFY(window.bundle() != nullptr);
    QCOMPARE(
        window.status_text(),
        std::string("These results do not contain audio time positions yet. Please rerun the analysis with "
                    "version 1.5.0."));
  }

  void unreadableResultsKeepTheLoadedBundle() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path folder = analysed_folder(fixture);
    window.select_folder(folder);
    ResultBundle* loaded = window.bundle();
    QVERIFY(loaded != nullptr);
    // Replaced atomically so the file is whole but not JSON, and loading fails while parsing
    // rather than while reading.
    write_file_atomically(folder / "qtc_decode.json", "{ not json");
    window.load_results();
    // The bundle pointer is unchanged, so a failed load keeps the object that was loaded before
    // rather than replacing it.
    QCOMPARE(window.bundle(), loaded);
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    QVERIFY(fixture.messages().last().text.starts_with("The result files could not be read:\n"));
    QVERIFY(read(fixture.log_path()).find("ERROR brimvale.gui: Result files are unreadable") !=
            std::string::npos);
  }

  void startRefusesWhatCannotBeAnalysed() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    // With no folder selected, the start stops with a warning before any run begins.
    window.start_analysis();
    QCOMPARE(fixture.messages().last().kind, std::string("warning"));
    QCOMPARE(fixture.messages().last().text, std::string("Please select a working folder first."));

    const fs::path empty = fixture.folder("empty");
    // An empty folder can be selected, but a start finds no usable recordings.
    window.select_folder(empty);
    window.start_analysis();
    QCOMPARE(fixture.messages().last().text, std::string("No WAV files with supported names were found."));

    const fs::path vanishing = fixture.folder("vanishing");
    write_recordings(vanishing, {"240810_142000.wav"});
#ifdef _WIN32
    // The window's open lock file keeps a folder from being removed where deleting an open
    // file waits for its close (as under Wine): a folder whose lock file cannot be opened is
    // used without one and can go, as a folder on a drive that goes away does.
    fs::create_directory(vanishing / std::string(FOLDER_LOCK_FILENAME));
#endif
    window.select_folder(vanishing);
    // The folder is removed after it was selected, so only the check made by the start itself can
    // notice that it is gone.
    fs::remove_all(vanishing);
    window.start_analysis();
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    QCOMPARE(fixture.messages().last().text, "Working folder not found: " + path_text(vanishing));
    // A refused start leaves the controls as they were, with Start still enabled.
    QVERIFY(!window.analysis_running());
    QVERIFY(fixture.widget<QPushButton>("start_button")->isEnabled());
  }

  void aRunShowsItsProgressAndItsResults() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    const fs::path folder = select_fresh_folder(fixture);
    // Starting on the Diagnostics tab makes the switch to Overview at completion visible.
    window.show_tab(Tab::Diagnostics);

    window.start_analysis();
    // Audio only: said once, then the run starts.
    QCOMPARE(fixture.messages().texts("information"),
             std::vector<std::string>{"No QTC text file was found. Audio-only analysis will start."});
    // Before any progress event is handled, the label already shows 0 of the recording count.
    QVERIFY(window.analysis_running());
    QCOMPARE(window.status_text(), std::string("Analysis running …"));
    QCOMPARE(fixture.text_of("current_file_label"), std::string("WAV 0 of 2"));
    QVERIFY(!fixture.widget<QPushButton>("start_button")->isEnabled());
    QVERIFY(!fixture.widget<QCheckBox>("extended_decoding_check")->isEnabled());
    QVERIFY(fixture.widget<QPushButton>("cancel_button")->isEnabled());
    QVERIFY(!fixture.widget<QPushButton>("example_data_button")->isEnabled());
    // A second start while running does nothing at all.
    window.start_analysis();
    // Only the single audio-only message was shown, so the second start added no message box.
    QCOMPARE(fixture.messages().shown.size(), size_t(1));

    // Waits until the run is held at the gate at its first recording.
    run.gate.wait_arrivals(1);
    // Progress reports are queued by the run and reach the labels only when the window drains its
    // event queue.
    window._poll_events();
    QCOMPARE(window.status_text(), std::string("Analyzing WAV 1/2: 240810_142000.wav"));
    QCOMPARE(fixture.text_of("current_file_label"), std::string("WAV 1 of 2: 240810_142000.wav"));
    auto* bar = fixture.widget<QProgressBar>("progress_bar");
    // The bar's maximum is the number of recordings, here 2, and its value is the number of the
    // recording in progress.
    QCOMPARE(bar->maximum(), 2);
    QCOMPARE(bar->value(), 1);

    // Two arrivals pass, one for each recording, so the run can finish.
    run.gate.release(2);
    QVERIFY(fixture.wait_for_event("complete"));
    QVERIFY(window.bundle() != nullptr);
    const std::string status = window.status_text();
    // The duration is written in minutes with one decimal, for example "in 0.0 minutes" for a
    // quick run, so the pattern checks its form and not its value.
    QVERIFY2(std::regex_match(status, std::regex("Analysis complete – processed 1 recorded QTC groups in "
                                                 "\\d+\\.\\d minutes")),
             status.c_str());
    QCOMPARE(fixture.text_of("current_file_label"), std::string("Analysis complete"));
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(window.notebook()->currentIndex(), int(Tab::Overview));
    QVERIFY(fixture.widget<QPushButton>("start_button")->isEnabled());
    QVERIFY(fixture.widget<QCheckBox>("extended_decoding_check")->isEnabled());
    QVERIFY(!fixture.widget<QPushButton>("cancel_button")->isEnabled());
    QVERIFY(fixture.widget<QPushButton>("example_data_button")->isEnabled());
    const QString overview = fixture.widget<QTextEdit>("overview_text")->toPlainText();
    // The overview is the summary text followed by a blank line and the review progress block.
    QVERIFY(overview.startsWith(qs(overview_summary_text(*window.bundle()) + "\n\nReview progress\nOpen: ")));
    QVERIFY(fs::exists(folder / "qtc_review.json"));  // the automatic confirmations were saved
    // The ended run is waited for rather than asserted, because the complete event has already
    // been handled at this point.
    QVERIFY(fixture.wait_until([&] { return !window.analysis_running(); }));

    const std::string log = read(fixture.log_path());
    QVERIFY(log.find("INFO brimvale: Application start Veltrane version 1.5.0") != std::string::npos);
    QVERIFY(log.find("INFO brimvale.gui: Analysebeginn: folder=") != std::string::npos);
  }

  void cancellingDuringTheLastRecordingKeepsThePreviousResults() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    const fs::path folder = analysed_folder(fixture);
    window.select_folder(folder);
    ResultBundle* previous = window.bundle();
    const std::string groups_before = read(folder / "qtc_groups.csv");

    window.start_analysis();
    // Lets the first recording through, and the wait below holds the run inside the second, last
    // recording.
    run.gate.release(1);
    run.gate.wait_arrivals(2);
    fixture.widget<QPushButton>("cancel_button")->click();
    // The Cancel button is disabled once clicked, so a second request cannot be sent.
    QVERIFY(!fixture.widget<QPushButton>("cancel_button")->isEnabled());
    QCOMPARE(window.status_text(),
             std::string("Cancellation requested – finishing the current WAV safely …"));
    // The recording in progress finishes before the cancellation takes effect.
    run.gate.release(1);
    QVERIFY(fixture.wait_for_event("cancelled"));
    QCOMPARE(window.status_text(), std::string("Analysis cancelled. Previous results were preserved."));
    QCOMPARE(fixture.messages().last().text,
             std::string("Analysis cancelled.\nPrevious valid results were not changed."));
    QCOMPARE(fixture.text_of("current_file_label"), std::string());
    // After a cancel, the bar returns to 0 and the file label is emptied.
    QCOMPARE(fixture.widget<QProgressBar>("progress_bar")->value(), 0);
    QCOMPARE(window.bundle(), previous);
    // The group file is byte-for-byte the same, so a cancelled run wrote nothing over the earlier
    // results.
    QCOMPARE(read(folder / "qtc_groups.csv"), groups_before);
    QVERIFY(fixture.widget<QPushButton>("start_button")->isEnabled());
  }

  void cancellingDuringInstallationStillCompletes() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    const fs::path folder = select_fresh_folder(fixture);
    Gate installation;
    g_install_gate = &installation;
    brimvale::detail::set_move_hook(&hold_installation);
    // The recording gate is open from the start, so the installation gate is the only place where
    // the run stops.
    run.gate.release_all();
    window.start_analysis();
    installation.wait_arrivals(1);
    // The cancel arrives while results are being installed, and the run still ends as complete.
    fixture.widget<QPushButton>("cancel_button")->click();
    installation.release_all();
    const bool completed = fixture.wait_for_event("complete");
    // The hook and the gate pointer are reset before the QVERIFY below, because a failing QVERIFY
    // returns from the slot and would otherwise leave the hook set.
    brimvale::detail::set_move_hook(nullptr);
    g_install_gate = nullptr;
    QVERIFY(completed);
    QVERIFY(window.bundle() != nullptr);
    QVERIFY(window.status_text().starts_with("Analysis complete – processed "));
  }

  void aProgressReportQueuedBeforeCancelIsStillShown() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    const fs::path folder = select_fresh_folder(fixture);
    window.start_analysis();
    run.gate.wait_arrivals(1);  // "[1/2] Analyzing …" is in the queue, not yet shown
    fixture.widget<QPushButton>("cancel_button")->click();
    // A click sets the cancel status at once, before the queue is drained.
    QCOMPARE(window.status_text(),
             std::string("Cancellation requested – finishing the current WAV safely …"));
    // The progress report queued before the click is still handled, and its status replaces the
    // cancel message.
    window._poll_events();
    QCOMPARE(window.status_text(), std::string("Analyzing WAV 1/2: 240810_142000.wav"));
    run.gate.release_all();
    QVERIFY(fixture.wait_for_event("cancelled"));
  }

  void aFailedRunNamesTheLogFile() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    run.failure = "disk full";
    // Opened before the window exists, so nothing waits on the gate and the run goes straight on
    // to the scripted failure.
    run.gate.release_all();
    BrimvaleApp& window = open_with(fixture, run);
    const fs::path folder = analysed_folder(fixture);
    window.select_folder(folder);
    ResultBundle* previous = window.bundle();
    window.start_analysis();
    QVERIFY(fixture.wait_for_event("error"));
    QCOMPARE(window.status_text(), std::string("Analysis failed. Details are available in the log file."));
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    // The message carries the failure text and the path of the log file, which is where the
    // details are written.
    QCOMPARE(fixture.messages().last().text,
             "The analysis could not be completed:\n\ndisk full\n\nTechnical details: " +
                 path_text(fixture.log_path()));
    // A failure keeps the loaded bundle, as a cancel does.
    QCOMPARE(window.bundle(), previous);
    QCOMPARE(fixture.widget<QProgressBar>("progress_bar")->value(), 2);  // kept where it stood
    QVERIFY(read(fixture.log_path()).find("ERROR brimvale.gui: GUI analysis failed") != std::string::npos);
  }

  void closingDuringARun_data() {
    // The answer queued for the window's yes/no question about closing.
    QTest::addColumn<bool>("answer");
    QTest::newRow("No stays open") << false;
    QTest::newRow("Yes cancels, then closes") << true;
  }
  void closingDuringARun() {
    QFETCH(bool, answer);
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    const fs::path folder = select_fresh_folder(fixture);
    window.start_analysis();
    // The run is held at its first recording, so the close request comes during a run.
    run.gate.wait_arrivals(1);
    // Cleared so that the last message is the close question.
    fixture.messages().clear();
    fixture.messages().yes_no.push_back(answer);
    // The spy is created before on_close so that a window_closed emitted during the call is
    // counted.
    QSignalSpy closed(&window, &BrimvaleApp::window_closed);
    window.on_close();
    QCOMPARE(fixture.messages().last().text,
             std::string("Analysis is still running. Cancel it and then exit?"));
    // With No, the window stays open and the run goes on; the run is allowed to complete before
    // the fixture is torn down.
    if (!answer) {
      QVERIFY(!window.closed());
      QVERIFY(fixture.widget<QPushButton>("cancel_button")->isEnabled());
      run.gate.release_all();
      QVERIFY(fixture.wait_for_event("complete"));
      return;
    }
    QCOMPARE(window.status_text(),
             std::string("Cancellation requested – finishing the current WAV safely …"));
    // With Yes, settings are not yet written: closing waits for the cancelled run to end.
    QVERIFY(!fs::exists(fixture.settings_path()));
    run.gate.release_all();
    // wait returns false when the signal came before it began waiting, so the count check also
    // accepts a close that has already happened.
    QVERIFY(closed.wait(60000) || closed.count() == 1);
    QVERIFY(window.closed());
    QVERIFY(fixture.messages().texts("information").empty());  // no "Analysis cancelled." box
    // The saved geometry begins with the window's default size, because the window was never
    // resized.
    QCOMPARE(fixture.saved_settings().at("geometry").substr(0, 8), std::string("1200x750"));
  }

  // The run ends while "Analysis is still running. Cancel it and then exit?" is still open:
  // the window closes the question itself and exits, as a close with no run does.
  void theExitQuestionGoesWhenTheRunEnds() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = open_with(fixture, run);
    select_fresh_folder(fixture);
    window.start_analysis();
    run.gate.wait_arrivals(1);
    fixture.messages().clear();
    // The callback runs while the question is open; it lets the run finish, and the window then
    // has to close the question itself.
    fixture.messages().while_asking = [&] {
      run.gate.release_all();
      QVERIFY(fixture.wait_for_event("complete"));
    };
    window.on_close();
    QCOMPARE(fixture.messages().questions_closed, 1);
    QCOMPARE(fixture.messages().texts("yes_no"),
             std::vector<std::string>{"Analysis is still running. Cancel it and then exit?"});
    QVERIFY(window.closed());
    // The exit goes on after the run ends, and settings are written as on a normal close.
    QVERIFY(fs::exists(fixture.settings_path()));
  }

  void theSummaryCopiesWithoutTheReviewLines() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // With no bundle loaded, copying shows a message, and the review counts are all zero.
    window.copy_summary();
    QCOMPARE(fixture.messages().last().text, std::string("No summary is available yet."));
    QCOMPARE(window.review_progress(), std::string("Open: 0 · Confirmed: 0 · Total: 0"));

    window.select_folder(analysed_folder(fixture));
    window.copy_summary();
    // The clipboard gets only the summary text, without the review progress lines that the
    // overview adds.
    QCOMPARE(QGuiApplication::clipboard()->text(), qs(window.bundle()->summary.as_text()));
    QCOMPARE(window.status_text(), std::string("Summary copied to the clipboard."));
    const QString overview = fixture.widget<QTextEdit>("overview_text")->toPlainText();
    // The fixture's rows: one exact match (confirmed at load), six more reviewable rows.
    QVERIFY2(overview.endsWith("\n\nReview progress\nOpen: 6\nConfirmed: 1\nTotal: 7"), qPrintable(overview));
    QCOMPARE(window.review_progress(), std::string("Open: 6 · Confirmed: 1 · Total: 7"));
  }

  void eventsOfUnknownTagsAreDropped() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    QSignalSpy handled(&window, &BrimvaleApp::event_handled);
    // The unknown tag is put first, so the check below shows that it does not block the progress
    // event that follows.
    window.events().put("no-such-tag", true);
    window.events().put("progress", ProgressUpdate{"Safely installing results …", 3, 3, ""});
    window._poll_events();
    // Both events are taken off the queue, and the unknown one is dropped rather than kept.
    QVERIFY(window.events().empty());
    // event_handled fires only for the tag the window handles, so the count is 1.
    QCOMPARE(handled.count(), 1);
    QCOMPARE(handled.at(0).at(0).toString(), QStringLiteral("progress"));
    QCOMPARE(window.status_text(), std::string("Safely installing results …"));
  }
};

// Builds the application object that the widgets need and runs each private slot as a test.
QTEST_MAIN(ShellRunTest)
#include "shell_run_test.moc"
