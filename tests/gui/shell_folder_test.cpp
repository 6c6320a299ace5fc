// The working folder shown is the folder written: one writer per folder across processes, a
// review file changed by another program is merged instead of overwritten, and no table, save
// or export ever belongs to another folder than the one in the field.
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "brimvale/gui/constants.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/util/atomic_file.h"
#include "tests/gui/support/scripted_run.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/support/child_process.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::ScriptedRun;
using brimvale::gui::testing::WindowFixture;
using brimvale::gui::testing::write_recordings;
using brimvale::testing::PipedChildProcess;
namespace fs = std::filesystem;

namespace {

// The recordings every folder in these tests holds, and the names of the buttons that write into a
// folder; all of them must follow the folder's write access.
const std::vector<std::string> kTwoRecordings = {"240810_142000.wav", "240810_150000.wav"};
const char* const kReviewButtons[] = {"edit_button", "open_button",         "confirmed_button",
                                      "note_button", "final_export_button", "export_csv_button"};

// Writes a complete result fixture plus the two recordings, and returns the canonical path so that
// comparisons with the folder field and the bundle match.
fs::path analysed_folder(const WindowFixture& fixture, const std::string& name) {
  const fs::path folder = fixture.folder(name);
  brimvale::testing::write_bundle_fixture(folder);
  write_recordings(folder, kTwoRecordings);
  return fs::canonical(folder);
}

// Another Veltrane program that holds `folder` until it is killed.
std::unique_ptr<PipedChildProcess> hold(const fs::path& folder, std::string& answer) {
  // Starts the folder helper with "hold". Its first output line tells whether it got the folder
  // ("held") or found it taken ("busy"); "(no answer)" stands in when it printed none. The process
  // keeps holding the folder until it is killed or destroyed.
  auto holder = std::make_unique<PipedChildProcess>(
      std::vector<std::string>{BRIMVALE_FOLDER_HELPER, "hold", folder.string(), "veltrane"});
  answer = holder->line().value_or("(no answer)");
  return holder;
}

// True only if every button in kReviewButtons has the given enabled state.
bool buttons_enabled(WindowFixture& fixture, bool enabled) {
  for (const char* name : kReviewButtons)
    if (fixture.widget<QPushButton>(name)->isEnabled() != enabled) return false;
  return true;
}

}  // namespace

class ShellFolderTest : public QObject {
  Q_OBJECT

 private slots:
  void aFolderHeldByAnotherWindowIsReadOnlyUntilItIsFree() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path folder = analysed_folder(fixture, "contest");
    std::string answer;
    // The helper must get the folder first, so this window's later selection finds it taken.
    auto other = hold(folder, answer);
    QCOMPARE(answer, std::string("held"));

    window.select_folder(folder);
    const std::string read_only(READ_ONLY_FOLDER_TEXT);
    // The results still load for viewing; only writing is refused.
    QVERIFY(window.bundle() != nullptr);
    QCOMPARE(window.status_text(), read_only);
    QCOMPARE(fixture.messages().texts("information"), std::vector<std::string>{read_only});
    QVERIFY(buttons_enabled(fixture, false));
    // Not even the automatic confirmations of the load are written.
    QVERIFY(!fs::exists(folder / "qtc_review.json"));

    // Every way to write is refused with the same words: a review action, an export, a run.
    fixture.messages().clear();
    // Selects the second row of the first group directly, then tries a status change and a final
    // export. Together with the start of a run, that makes three refusals with the same text.
    ReviewScreens& screens = window.review_screens();
    const GroupRecordPtr group = window.bundle()->groups.front();
    screens._select_review_target(group, group->details.at(1));
    screens.set_review_status(REVIEW_STATUS_CONFIRMED);
    screens.export_final_qtc();
    window.start_analysis();
    QCOMPARE(fixture.messages().texts("information"), std::vector<std::string>(3, read_only));
    QVERIFY(!window.analysis_running());
    QVERIFY(!fs::exists(folder / "qtc_review.json"));
    QVERIFY(!fs::exists(folder / "Veltrane_Final.QTC"));

    // The other window ends (here by a crash): this one takes the folder over by itself.
    other->kill_and_wait();
    // Polls for up to 20 s until the window notices that the holder has gone and takes the folder
    // over.
    QVERIFY(fixture.wait_until([&] { return window.folder_writable(); }, 20000));
    QCOMPARE(window.status_text(),
             std::string("The other Veltrane window has closed; reviews here can be changed again."));
    QVERIFY(buttons_enabled(fixture, true));
    QVERIFY(fs::exists(folder / "qtc_review.json"));  // the load's confirmations, saved now
    std::string second;
    // Now this window holds the folder, so a new holder is turned away.
    auto third = hold(folder, second);
    QCOMPARE(second, std::string("busy"));
  }

  void aSaveKeepsWhatAnotherProgramSavedSinceTheLoad() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path folder = analysed_folder(fixture, "contest");
    window.select_folder(folder);
    QVERIFY(window.folder_writable());

    // Another program writes a note on row 1 and exits cleanly after this window has loaded the
    // folder.
    PipedChildProcess other({BRIMVALE_FOLDER_HELPER, "note", folder.string(), "1", "call checked on air"});
    QCOMPARE(other.line().value_or("(no answer)"), std::string("saved"));
    QCOMPARE(other.wait_for_exit(), 0);

    ReviewScreens& screens = window.review_screens();
    const auto rows = window.bundle()->review_rows();
    const GroupRecordPtr group = window.bundle()->groups.front();
    // The note for row 2 comes from the queued text answer "mine" and is saved right away.
    screens._select_review_target(group, rows.at(2));
    fixture.messages().text.push_back("mine");
    screens.edit_selected_note();
    QCOMPARE(window.status_text(), std::string("Note saved automatically."));

    // Reading the folder back shows both notes, so the save merged in the other program's change.
    // The window's own bundle also carries it afterwards.
    const ResultBundle reread = load_result_bundle(folder);
    QCOMPARE(reread.review_rows().at(1)->note, std::string("call checked on air"));
    QCOMPARE(reread.review_rows().at(2)->note, std::string("mine"));
    QCOMPARE(window.bundle()->review_rows().at(1)->note, std::string("call checked on air"));
  }

  void anActionAfterTheTakeOverSeesWhatTheOtherWindowDecidedLast() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path folder = analysed_folder(fixture, "contest");
    std::string answer;
    auto other = hold(folder, answer);
    QCOMPARE(answer, std::string("held"));
    window.select_folder(folder);
    QVERIFY(!window.folder_writable());

    // The other window decides a row shown here, then closes before the timed take-over.
    PipedChildProcess note({BRIMVALE_FOLDER_HELPER, "note", folder.string(), "1", "call checked on air"});
    QCOMPARE(note.line().value_or("(no answer)"), std::string("saved"));
    QCOMPARE(note.wait_for_exit(), 0);
    // The holder is killed right after the note, before the window's timed take-over has noticed.
    other->kill_and_wait();

    // This window's first action is on that very row: it acts on what the other decided.
    ReviewScreens& screens = window.review_screens();
    const auto rows = window.bundle()->review_rows();
    screens._select_review_target(window.bundle()->groups.front(), rows.at(1));
    // This first write takes the folder over at once, so it is writable right after the call.
    screens.set_review_status(REVIEW_STATUS_OPEN);
    QVERIFY(window.folder_writable());

    // The row object taken before the action now holds the other program's note, so the in-memory
    // rows were brought up to date before the status was written.
    QCOMPARE(rows.at(1)->note, std::string("call checked on air"));
    const ResultBundle reread = load_result_bundle(folder);
    QCOMPARE(reread.review_rows().at(1)->note, std::string("call checked on air"));
    QCOMPARE(reread.review_rows().at(1)->review_status, std::string(REVIEW_STATUS_OPEN));
  }

  void theExampleCommandNeverAnalysesAnotherFolder() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = fixture.open([&](BrimvaleApp::Options& options) {
      options.service = std::make_shared<AnalysisService>(run.runner());
    });
    const fs::path mine = fixture.folder("mine");
    write_recordings(mine, kTwoRecordings);
    window.select_folder(mine);
    // An example folder whose scan fails: its contest log cannot be read.
    const fs::path example = fixture.home() / "Documents" / "Veltrane" / "Example Data";
    fs::create_directories(example);
    write_recordings(example, kTwoRecordings);
    // A contest log the scan cannot read, so starting the example fails at the scan.
    write_file_atomically(example / "contest.log",
                          "QTC: 14000 CW 2024-08-10 1421 DL1XYZ 1/1 OK1ABC 1234 DL1ABC 05 6 9\n");
    // The failure is reported as an error, no run starts, and the working folder stays "mine"
    // rather than switching to the example folder.
    window.start_example_analysis();
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    QVERIFY(!window.analysis_running());
    QCOMPARE(fixture.text_of("folder_field"), path_text(fs::canonical(mine)));
  }

  void unreadableResultsOfANewFolderLeaveNothingLoaded() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    window.select_folder(analysed_folder(fixture, "first"));
    QVERIFY(window.bundle() != nullptr);
    const fs::path second = analysed_folder(fixture, "second");
    // Broken JSON in the second folder's results.
    write_file_atomically(second / "qtc_decode.json", "{ not json");
    window.select_folder(second);
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    // The field shows the new folder even though its load failed, and no bundle remains, not even
    // the first folder's.
    QCOMPARE(fixture.text_of("folder_field"), path_text(second));
    QVERIFY(window.bundle() == nullptr);
    // So nothing can be saved into the first folder from here.
    fixture.messages().clear();
    // Export finds no rows and so cannot write into the first folder.
    window.review_screens().export_final_qtc();
    QCOMPARE(fixture.messages().last().text, std::string("No QTC rows are loaded for export yet."));
  }

  void aRunForAFolderLeftDuringItDoesNotReplaceTheShownResults() {
    WindowFixture fixture;
    ScriptedRun run(kTwoRecordings);
    BrimvaleApp& window = fixture.open([&](BrimvaleApp::Options& options) {
      options.service = std::make_shared<AnalysisService>(run.runner());
    });
    const fs::path first = fs::canonical(fixture.folder("first"));
    write_recordings(first, kTwoRecordings);
    window.select_folder(first);
    window.start_analysis();
    QVERIFY(window.analysis_running());
    // Waits until the scripted run has reached its gate, so the run is in progress when the folder
    // changes.
    run.gate.wait_arrivals(1);

    const fs::path second = analysed_folder(fixture, "second");
    window.select_folder(second);
    // The shown results switch to the second folder while the run goes on in the first.
    QCOMPARE(window.bundle()->folder, second);
    // The run still writes into the first folder, so nobody else may.
    std::string answer;
    auto during = hold(first, answer);
    QCOMPARE(answer, std::string("busy"));
    // Ends the helper so it does not hold anything once the run has finished.
    during.reset();

    // Letting the run finish must neither replace the shown results nor change the field. Its
    // results land in the first folder, which the status line names.
    run.gate.release_all();
    QVERIFY(fixture.wait_for_event("complete"));
    QCOMPARE(window.bundle()->folder, second);
    QCOMPARE(fixture.text_of("folder_field"), path_text(second));
    QCOMPARE(window.status_text(), "The analysis of " + path_text(first) +
                                       " is complete; its results were installed in that folder.");
    QVERIFY(fs::exists(first / "qtc_groups.csv"));
    // The run may still count as running just after its "complete" event. Only once it has ended
    // is the first folder free, and the helper then gets it ("held").
    QVERIFY(fixture.wait_until([&] { return !window.analysis_running(); }));
    auto after = hold(first, answer);
    QCOMPARE(answer, std::string("held"));
  }
};

QTEST_MAIN(ShellFolderTest)
#include "shell_folder_test.moc"
