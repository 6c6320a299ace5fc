// The Diagnostics tab's text, the result-file and folder commands, and the help entries.
#include <QAction>
#include <QMenuBar>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>
#include <fstream>

#include "brimvale/gui/constants.h"
#include "brimvale/gui/qt_text.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/gui_services/bundle_fixture.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::HandOver;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Chooses the menu entry with this text, wherever it sits in the menu bar.
void choose(BrimvaleApp& window, const QString& text) {
  // Returns at the first action whose text matches exactly. Actions that open a submenu are
  // skipped, so a submenu title that shares the text is never triggered in place of the command.
  for (QAction* action : window.menuBar()->findChildren<QAction*>()) {
    if (action->text() == text && !action->menu()) {
      action->trigger();
      return;
    }
  }
  // Reached only when no leaf action carries the text. It fails the running test with the missing
  // entry's name.
  QFAIL(qPrintable("no menu entry " + text));
}

// Builds one shared diagnostic row for the data table. A confidence of std::nullopt stands for an
// unknown audio confidence, and an empty rescue string for no rescue.
DetailRowPtr row(int index, std::optional<double> confidence, double score, std::string rescue) {
  auto detail = std::make_shared<DetailRow>();
  detail->index = index;
  detail->audio_confidence = confidence;
  detail->score = score;
  detail->rescue_reason = std::move(rescue);
  return detail;
}

}  // namespace

// Registers GroupRecord with Qt's meta-type system, which QTest::addColumn<GroupRecord> needs
// before a whole record can be a column of the data table.
Q_DECLARE_METATYPE(GroupRecord)

class ShellDiagnosticsTest : public QObject {
  Q_OBJECT

 private slots:
  void theDiagnosticsTextDescribesTheGroup_data() {
    QTest::addColumn<GroupRecord>("group");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("rows");

    GroupRecord full;
    full.header = "12/3";
    full.status = "QTC_AUDIO_ERKANNT";
    full.filename = "240810_142000.wav";
    full.recorded_at = "2024-08-10 14:20:00";
    full.recognized = 3;
    full.expected = 3;
    full.completeness = 0.8;
    // Completeness 0.8 appears as 80.00%. Tone 650.25 is an exact binary tie like 0.8125, so it
    // prints 650.2.
    full.block_confidence = 0.8125;  // a tie: to the even digit
    full.tone_hz = 650.25;
    full.wpm = 24.45;  // stored just below the tie
    full.technical_status = "OK_AUDIO";
    full.block_rescue_reason = "DAMAGED_QTC_MARKER";
    full.rescued_entry_count = 1;
    // 61.25 seconds is 1 minute 1.25 seconds, and the exact tie at 1.25 rounds to even, so the
    // range starts at 01:01.2. The end, 75.3, becomes 01:15.3.
    full.audio_start_sec = 61.25;
    full.audio_end_sec = 75.3;
    // Row 2 has no confidence and shows a dash. Row 3 shows its rescue reason, and rows 1 and 2
    // show a dash for theirs.
    full.details = {row(1, 0.9, 1.0, ""), row(2, std::nullopt, 0.0, ""),
                    row(3, 0.8125, 0.95, "LOCAL_AUDIO_CONSENSUS")};
    QTest::newRow("everything known")
        << full
        << "QTC group: 12/3\n"
           "Group status: Complete\n"
           "WAV file: 240810_142000.wav\n"
           "WAV time: 2024-08-10 14:20:00\n"
           "Decoded/expected: 3/3\n"
           "Completeness: 80.00%\n"
           "Block-Confidence: 0.812\n"
           "CW tone: 650.2 Hz\n"
           "Speed: 24.4 WPM\n"
           "Technical audio status: OK_AUDIO\n"
           "Block rescue: DAMAGED_QTC_MARKER\n"
           "Rescued rows: 1\n"
           "Group audio range: 01:01.2 – 01:15.3\n"
        << "Row 1: Audio confidence 0.900, score 1.000, Rescue —\n"
           "Row 2: Audio confidence —, score 0.000, Rescue —\n"
           "Row 3: Audio confidence 0.812, score 0.950, Rescue LOCAL_AUDIO_CONSENSUS";

    // Every field left at its default checks the fallback texts. Recognized is set while expected
    // is not, so the count reads 3/? rather than hiding both numbers.
    GroupRecord sparse;
    sparse.header = "?/?";
    sparse.status = "WAV_OHNE_QTC";
    sparse.recognized = 3;
    sparse.audio_start_sec = 2.0;  // without an end the range is unknown
    QTest::newRow("nothing known") << sparse
                                   << "QTC group: ?/?\n"
                                      "Group status: WAV_OHNE_QTC\n"
                                      "WAV file: —\n"
                                      "WAV time: —\n"
                                      "Decoded/expected: 3/?\n"
                                      "Completeness: 0.00%\n"
                                      "Block-Confidence: 0.000\n"
                                      "CW tone: —\n"
                                      "Speed: —\n"
                                      "Technical audio status: —\n"
                                      "Block rescue: none\n"
                                      "Rescued rows: 0\n"
                                      "Group audio range: unknown\n"
                                   << "";
  }
  void theDiagnosticsTextDescribesTheGroup() {
    QFETCH(GroupRecord, group);
    QFETCH(QString, head);
    QFETCH(QString, rows);
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // The record is fed straight into the tab's filler, without a folder or a selection, so only
    // the text formatting is under test.
    window._fill_diagnostics(group);
    // The fixed notes follow the group fields after a blank line. The row block is appended only
    // when rows exist, so an empty row list ends the text at the heading with no trailing newline.
    const QString expected = head +
                             "\n"
                             "AUDIO and original QTC are always shown as separate sources.\n"
                             "The manual transcript never changes decoded audio output.\n"
                             "CORRECTED, REVIEW STATUS and NOTE are separate review metadata.\n"
                             "\n"
                             "Technical row data (diagnostics only):" +
                             (rows.isEmpty() ? QString() : "\n" + rows);
    QCOMPARE(fixture.widget<QTextEdit>("diagnostics_text")->toPlainText(), expected);
  }

  // Minutes with at least two digits, seconds to one decimal in four characters; a value
  // that rounds up to the next minute carries into it.
  void audioTimeText_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    QTest::newRow("75.3") << 75.3 << "01:15.3";
    QTest::newRow("4.0") << 4.0 << "00:04.0";
    // Minutes do not wrap into hours: 3725 seconds is 62 minutes and 5 seconds.
    QTest::newRow("3725.0") << 3725.0 << "62:05.0";
    // Negative times are clamped to zero rather than printed with a sign.
    QTest::newRow("negative") << -2.5 << "00:00.0";
    // 59.96 rounds to 60.0 seconds, which carries into one full minute instead of printing
    // 00:60.0.
    QTest::newRow("59.96 carries") << 59.96 << "01:00.0";
    QTest::newRow("119.96 carries") << 119.96 << "02:00.0";
    // 119.94 stays below the rounding point, so no carry happens.
    QTest::newRow("119.94") << 119.94 << "01:59.9";
  }
  void audioTimeText() {
    QFETCH(double, seconds);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(brimvale::gui::_format_audio_time(seconds)), expected);
  }

  void resultFilesOpenFromTheWorkingFolder() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // Without a working folder, both the result file and the folder command only ask for a folder
    // and hand nothing to the system.
    for (const char* entry : {"qtc_compare.csv", "Open results folder"}) {
      choose(window, entry);
      QCOMPARE(fixture.messages().last().kind, std::string("information"));
      QCOMPARE(fixture.messages().last().text, std::string("Please select a working folder first."));
    }
    QVERIFY(fixture.messages().hand_overs.empty());

    // The canonical, absolute folder path is used to build every expected path text compared
    // below.
    const fs::path folder = fs::canonical(fixture.folder("contest"));
    window.select_folder(folder);
    // Clearing the recorded messages makes last() refer only to the next command.
    fixture.messages().clear();
    choose(window, "qtc_compare.csv");
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    // With a folder chosen, a missing result file is an error that names its full path.
    QCOMPARE(fixture.messages().last().text, "File not found: " + path_text(folder / "qtc_compare.csv"));

    // The file only has to exist; its content is never checked here.
    std::ofstream(folder / "qtc_compare.csv") << "x";
    fs::create_directory(folder / "diagnostics");
    fixture.messages().clear();
    choose(window, "qtc_compare.csv");
    choose(window, "Diagnostics folder");
    choose(window, "Open results folder");
    choose(window, "Log file");
    // With the file and the diagnostics folder present, no message box appears. Each command
    // becomes one hand-over, in the order chosen.
    QVERIFY(fixture.messages().shown.empty());
    const std::vector<HandOver> expected = {{"open", path_text(folder / "qtc_compare.csv")},
                                            {"open", path_text(folder / "diagnostics")},
                                            {"show_folder", path_text(folder)},
                                            {"open", path_text(fixture.log_path())}};
    QVERIFY(fixture.messages().hand_overs == expected);
  }

  void showingARecordingNeedsASelectedGroupWithItsFile() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // With no folder and no selection, the command only asks for a group and hands nothing over.
    window.reveal_selected_wav();
    QCOMPARE(fixture.messages().last().text, std::string("Please select a group with a WAV file first."));
    QVERIFY(fixture.messages().hand_overs.empty());

    const fs::path folder = fs::canonical(fixture.folder("contest"));
    // Writes the result bundle, so the folder yields the two groups used below.
    brimvale::testing::write_bundle_fixture(folder);
    window.select_folder(folder);
    auto* groups = fixture.widget<QTreeView>("group_tree");
    auto select_row = [&](int row) {
      groups->selectionModel()->select(groups->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    // In log order: 12/3 with its recording, then 13/2 that was never recorded.
    select_row(0);
    // Selecting a row fills the Diagnostics tab for that group.
    QVERIFY(fixture.widget<QTextEdit>("diagnostics_text")->toPlainText().startsWith("QTC group: 12/3\n"));
    window.reveal_selected_wav();
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    // The error names only the file name, not its folder.
    QCOMPARE(fixture.messages().last().text, std::string("WAV file not found: 240810_142000.wav"));
    // Once the recording exists under the working folder, revealing it becomes a show_file
    // hand-over with its full path.
    std::ofstream(folder / "240810_142000.wav") << "RIFF";
    fixture.messages().clear();
    window.reveal_selected_wav();
    QVERIFY(fixture.messages().shown.empty());
    QVERIFY((fixture.messages().hand_overs ==
             std::vector<HandOver>{{"show_file", path_text(folder / "240810_142000.wav")}}));
    select_row(1);
    window.reveal_selected_wav();
    // A group without a recording gets a different message from a group whose recording is
    // missing.
    QCOMPARE(fixture.messages().last().text, std::string("No WAV file is assigned to this group."));

    // A folder without results takes the group away: the tab names what it needs again.
    window.select_folder(fixture.folder("empty"));
    auto* diagnostics = fixture.widget<QTextEdit>("diagnostics_text");
    // After the group goes away, the tab is emptied so that the placeholder shows.
    QVERIFY(diagnostics->toPlainText().isEmpty());
    QCOMPARE(diagnostics->placeholderText(),
             QStringLiteral("Select a QTC group to see how its recording was decoded."));
  }

  void helpEntries() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    choose(window, "Quick guide");
    QCOMPARE(fixture.messages().last().title, std::string("Quick guide"));
    const std::string guide = fixture.messages().last().text;
    QVERIFY(guide.starts_with("1. Select the contest/working folder.\n2. Place the WAV files"));
    const std::string part_end =
        "\n\nThe QTC time HHMM is not the position within the WAV.\n"
        "AUDIO and original QTC remain unchanged, separate data sources.\n\nKeys:\n";
    const size_t keys_at = guide.find(part_end);
    QVERIFY(keys_at != std::string::npos);
    // Twelve newlines before the fixed closing part mean the numbered guide has exactly thirteen
    // lines.
    QCOMPARE(std::count(guide.begin(), guide.begin() + keys_at, '\n'), 12L);  // lines 1 to 13 of the guide
    // Every key of the menus is in the list, as the menus show it.
    const std::string keys = guide.substr(keys_at + part_end.size());
    int menu_keys = 0;
    for (const QAction* action : window.menuBar()->findChildren<QAction*>()) {
      if (action->shortcut().isEmpty()) continue;
      ++menu_keys;
      // A trailing space is required after each key, so the key must open a list entry followed by
      // its description.
      QVERIFY2(keys.find(utf8(action->shortcut().toString()) + " ") != std::string::npos,
               qPrintable(action->shortcut().toString()));
    }
    // Exactly four menu actions carry a shortcut. A new shortcut must also be added to the guide,
    // and this count updated.
    QCOMPARE(menu_keys, 4);
    // These keys belong to the row editor rather than to a menu, so the loop above cannot find
    // them.
    for (const char* row_key : {"Space play/stop", "Return edit CORRECTED", "c Confirmed", "a Use AUDIO",
                                "o Use original QTC", "n Note", "Ctrl+Tab"})
      QVERIFY2(keys.find(row_key) != std::string::npos, row_key);

    choose(window, "About");
    QCOMPARE(fixture.messages().last().title, std::string("Veltrane"));
    QVERIFY(fixture.messages().last().text.starts_with("Veltrane 1.5.0\n"));
    // The About text must end with the shared footer text.
    QVERIFY(fixture.messages().last().text.ends_with(footer_text()));

    choose(window, "☕ Support this project…");
    // The fixture is fresh, so the support entry must produce the only hand-over, of kind url.
    QCOMPARE(fixture.messages().hand_overs.size(), size_t(1));
    QCOMPARE(fixture.messages().hand_overs[0].kind, std::string("url"));
    QCOMPARE(fixture.messages().hand_overs[0].target, std::string(support_url()));
    QVERIFY(support_url().starts_with("https://"));
  }
};

// Creates the Qt application and runs each private slot as a test. The moc include is needed
// because this Q_OBJECT class lives in a .cpp file.
QTEST_MAIN(ShellDiagnosticsTest)
#include "shell_diagnostics_test.moc"
