// The main window as built: title, size, tabs, menus, and the settings it reads and writes.
#include <QCheckBox>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <regex>

#include "brimvale/gui/dialogs.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/util/atomic_file.h"
#include "tests/gui/support/window_fixture.h"

using namespace brimvale::gui;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;
// Lets the map alias be used as a QTest data column; the alias is needed because a template type
// whose arguments contain a comma cannot be passed to the macro directly.
Q_DECLARE_METATYPE(Values)

namespace {

// Each entry's text, and its key as the menu shows it in brackets.
QStringList entries(const QMenu* menu) {
  // Separators show as "---", and an entry with a shortcut gets it appended, e.g. "Start analysis
  // [F5]".
  QStringList texts;
  for (const QAction* action : menu->actions()) {
    QString text = action->isSeparator() ? QStringLiteral("---") : action->text();
    if (!action->shortcut().isEmpty()) text += " [" + action->shortcut().toString() + "]";
    texts << text;
  }
  return texts;
}

// Titles are compared with their & mnemonic, e.g. "&File"; a title not on the bar gives nullptr.
const QMenu* menu_named(const QMenuBar* bar, const QString& title) {
  for (const QAction* action : bar->actions())
    if (action->text() == title) return action->menu();
  return nullptr;
}

}  // namespace

class ShellWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void buildsTheWindowWithItsTabsAndMenus() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    QCOMPARE(window.windowTitle(), QStringLiteral("Veltrane 1.5.0"));
    // The minimum size is also the floor for stored geometry, as the "too small" settings row
    // shows.
    QCOMPARE(window.minimumSize(), QSize(1050, 650));
    QCOMPARE(window.size(), QSize(1200, 750));

    QTabWidget* notebook = window.notebook();
    QStringList tabs;
    for (int i = 0; i < notebook->count(); ++i) tabs << notebook->tabText(i);
    QCOMPARE(tabs, (QStringList{"Overview", "QTC groups", "QTC rows", "Diagnostics"}));

    const QMenuBar* bar = window.menuBar();
    QStringList menus;
    for (const QAction* action : bar->actions()) menus << action->text();
    QCOMPARE(menus, (QStringList{"&File", "&View", "&Help"}));  // Alt+F, Alt+V, Alt+H
    QCOMPARE(entries(menu_named(bar, "&File")),
             (QStringList{"Select folder…", "Example data", "Start analysis [F5]", "Cancel analysis [Esc]",
                          "Export CSV", "Export final QTC [Ctrl+E]", "---", "Open results folder",
                          "Open individual result file", "---", "Exit"}));
    // Submenus are found by object name, since their titles are not on the menu bar.
    QCOMPARE(entries(window.findChild<QMenu*>("example_data_menu")),
             (QStringList{"Download and install example data…", "Start example analysis",
                          "Open example data folder", "Remove example data…"}));
    QCOMPARE(entries(window.findChild<QMenu*>("result_file_menu")),
             (QStringList{"qtc_compare.txt", "qtc_compare.csv", "qtc_decode.txt", "qtc_decode.csv",
                          "qtc_groups.csv", "audio_diagnostics.csv", "Veltrane_Final.QTC", "---",
                          "Diagnostics folder", "Log file"}));
    QCOMPARE(
        entries(menu_named(bar, "&View")),
        (QStringList{"Overview", "QTC groups", "QTC rows", "Diagnostics", "---", "Next row to check [F8]"}));
    QCOMPARE(entries(menu_named(bar, "&Help")),
             (QStringList{"Quick guide", "Check for updates…", "About", "---", "☕ Support this project…"}));

    QCOMPARE(fixture.text_of("folder_field"), std::string());
    QCOMPARE(fixture.text_of("folder_info_label"), std::string("No working folder selected."));
    QCOMPARE(fixture.text_of("status_label"), std::string("Ready"));
    QVERIFY(!fixture.widget<QWidget>("cancel_button")->isEnabled());
    // The initial state has no folder, a "Ready" status and Cancel disabled, because no run exists
    // yet.
    QVERIFY(!window.windowIcon().isNull());

    // The log's start line, in its layout.
    const std::string log = brimvale::read_file_bytes(fixture.log_path());
    // Without the multiline flag, ^ in std::regex matches only at the start of the text, so the
    // start line must be the log's first line: a timestamp with milliseconds after a comma, then
    // the logger name.
    QVERIFY2(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO brimvale: )"
                                               R"(Application start Veltrane version 1\.5\.0\n)")),
             log.c_str());
  }

  // Settings as stored before a start, the window's size after it, and what a close writes.
  void settingsAreReadAndWrittenBack_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QSize>("size");
    // The keys and values expected in the file after close; keys not listed are not checked.
    QTest::addColumn<Values>("saved");
    QTest::newRow("defaults") << "{}" << QSize(1200, 750)
                              << Values{{"pre_roll_sec", "3.0"},
                                        {"post_roll_sec", "3.0"},
                                        {"playback_loop", "false"}};
    // 2.5 is kept, while 12 is saved as 10.0, so the post-roll is capped at 10; values are written
    // with one decimal.
    QTest::newRow("rolls and loop")
        << R"({"pre_roll_sec": "2.5", "post_roll_sec": "12", "playback_loop": "true"})" << QSize(1200, 750)
        << Values{{"pre_roll_sec", "2.5"}, {"post_roll_sec", "10.0"}, {"playback_loop", "true"}};
    // "abc" falls back to the default 3.0, -1 is raised to 0.0, and only lower-case "true" turns
    // the loop on, so "True" gives false.
    QTest::newRow("not numbers, True")
        << R"({"pre_roll_sec": "abc", "post_roll_sec": "-1", "playback_loop": "True"})" << QSize(1200, 750)
        << Values{{"pre_roll_sec", "3.0"}, {"post_roll_sec", "0.0"}, {"playback_loop", "false"}};
    QTest::newRow("unknown keys kept")
        << R"({"colour": "blue", "show_data_safety_notice": "false"})" << QSize(1200, 750)
        << Values{{"colour", "blue"}, {"show_data_safety_notice", "false"}};
    QTest::newRow("stored geometry") << R"({"geometry": "1300x800+20+30"})" << QSize(1300, 800)
                                     << Values{{"geometry", "1300x800+20+30"}};
    // An unreadable geometry gives the default size; nothing else is checked, but the geometry
    // written at close must still match the pattern below.
    QTest::newRow("invalid geometry") << R"({"geometry": "huge"})" << QSize(1200, 750) << Values{};
    // A stored size below the minimum is raised to 1050x650, and the raised value is what gets
    // saved.
    QTest::newRow("too small") << R"({"geometry": "900x500+0+0"})" << QSize(1050, 650)
                               << Values{{"geometry", "1050x650+0+0"}};
    // A file that is not JSON is read as if it were empty, so defaults are used and written.
    QTest::newRow("not JSON") << "{oops" << QSize(1200, 750) << Values{{"playback_loop", "false"}};
  }
  void settingsAreReadAndWrittenBack() {
    QFETCH(QString, stored);
    QFETCH(QSize, size);
    QFETCH(Values, saved);
    WindowFixture fixture;
    fixture.write_settings(stored.toStdString());
    BrimvaleApp& window = fixture.open();
    QCOMPARE(window.size(), size);
    // Nothing is written at start.
    QCOMPARE(brimvale::read_file_bytes(fixture.settings_path()), stored.toStdString());
    QSignalSpy closed(&window, &BrimvaleApp::window_closed);
    // Closing writes the settings and emits window_closed once.
    window.on_close();
    QCOMPARE(closed.count(), 1);
    QVERIFY(window.closed());
    const Values written = fixture.saved_settings();
    for (const auto& [key, value] : saved) QCOMPARE(written.at(key), value);
    // The geometry is always written as WxH+X+Y, and the offsets may be negative.
    QVERIFY(std::regex_match(written.at("geometry"), std::regex(R"(\d+x\d+\+-?\d+\+-?\d+)")));
  }

  // The "Extended decoding" box beside "Start analysis" shows the stored choice, and a
  // change is saved at once, so the next start shows it again.
  void theExtendedDecodingBoxKeepsItsChoice_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("checked");
    QTest::newRow("absent") << "{}" << false;
    QTest::newRow("true") << R"({"extended_decoding": "true"})" << true;
    // Only lower-case "true" ticks the box.
    QTest::newRow("True") << R"({"extended_decoding": "True"})" << false;
    QTest::newRow("false") << R"({"extended_decoding": "false", "colour": "blue"})" << false;
  }
  void theExtendedDecodingBoxKeepsItsChoice() {
    QFETCH(QString, stored);
    QFETCH(bool, checked);
    WindowFixture fixture;
    fixture.write_settings(stored.toStdString());
    fixture.open();
    auto* box = fixture.widget<QCheckBox>("extended_decoding_check");
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("Extended decoding"));
    QVERIFY(box->isEnabled());
    QCOMPARE(box->isChecked(), checked);
    // Opening the window does not write the file, whatever it holds.
    QCOMPARE(brimvale::read_file_bytes(fixture.settings_path()), stored.toStdString());

    // A click writes the file at once and keeps the other keys.
    box->click();
    Values written = fixture.saved_settings();
    QCOMPARE(written.at("extended_decoding"), std::string(checked ? "false" : "true"));
    if (stored.contains("colour")) QCOMPARE(written.at("colour"), std::string("blue"));
    // The window is discarded without a close, so only the save made by the click counts.
    fixture.discard();
    fixture.open();  // a new start, without a close that would save again
    QCOMPARE(fixture.widget<QCheckBox>("extended_decoding_check")->isChecked(), !checked);
    // Clicking again in the new window flips the value back and saves it at once as well.
    fixture.widget<QCheckBox>("extended_decoding_check")->click();
    QCOMPARE(fixture.saved_settings().at("extended_decoding"), std::string(checked ? "true" : "false"));
  }

  void aRememberedFolderIsDroppedOnceAtStart() {
    WindowFixture fixture;
    fixture.write_settings(R"({"last_folder": "/somewhere", "colour": "blue"})");
    fixture.open();
    // This is read right after opening: the remembered folder is removed and the file is rewritten
    // at start, while other keys are kept.
    const Values written = fixture.saved_settings();
    QCOMPARE(written.count("last_folder"), size_t(0));
    QCOMPARE(written.at("colour"), std::string("blue"));
    QCOMPARE(fixture.text_of("folder_field"), std::string());
  }

  void settingsThatCannotBeSavedAreLoggedAndTheWindowCloses() {
    WindowFixture fixture;
    // A regular file stands where the settings folder would have to be, so the folder cannot be
    // created.
    const fs::path blocker = fixture.root() / "not-a-folder";
    std::ofstream(blocker) << "x";
    BrimvaleApp& window = fixture.open([&](BrimvaleApp::Options& options) {
      options.settings = brimvale::SettingsStore(blocker / "settings.json");
    });
    window.on_close();
    QVERIFY(window.closed());
    QVERIFY(brimvale::read_file_bytes(fixture.log_path())
                .find("ERROR brimvale.gui: Settings could not be saved") != std::string::npos);
    // The save failure leaves the blocking file untouched, and the close still goes through.
    QCOMPARE(brimvale::read_file_bytes(blocker), std::string("x"));
  }

  void aLogFolderThatCannotBeCreatedIsReportedOnce() {
    WindowFixture fixture;
    const fs::path blocker = fixture.root() / "not-a-folder";
    std::ofstream(blocker) << "x";
    BrimvaleApp& window =
        fixture.open([&](BrimvaleApp::Options& options) { options.log_path = blocker / "brimvale.log"; });
    // The warning about the log appears only after opening, so it is waited for.
    QVERIFY(fixture.wait_until([&] { return !fixture.messages().shown.empty(); }));
    QCOMPARE(fixture.messages().last().kind, std::string("warning"));
    QVERIFY(fixture.messages().last().text.starts_with("The log file could not be opened:\n"));
    // The warning is shown once, and later work that would log, such as the selection below, goes
    // on without another box.
    QCOMPARE(fixture.messages().shown.size(), size_t(1));
    window.select_folder(fixture.folder("work"));
    QCOMPARE(window.status_text(), std::string("Working folder checked."));
  }

  void theDataSafetyNoticeRemembersDoNotShowAgain_data() {
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("close_control");
    QTest::newRow("OK, not ticked") << false << false;
    QTest::newRow("close control, ticked") << true << true;
    QTest::newRow("OK, ticked") << true << false;
  }
  void theDataSafetyNoticeRemembersDoNotShowAgain() {
    QFETCH(bool, tick);
    QFETCH(bool, close_control);
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    window.show();
    // The notice appears after the window is shown, not during open.
    QVERIFY(fixture.wait_until([&] { return window.data_safety_dialog() != nullptr; }));
    DataSafetyDialog* notice = window.data_safety_dialog();
    QCOMPARE(notice->windowTitle(), QStringLiteral("Data safety"));
    QVERIFY(!notice->isModal());
    QVERIFY(window.isEnabled());
    // A second call while the notice is open keeps the same dialog.
    window._show_initial_data_safety_notice();  // one notice at a time
    QCOMPARE(window.data_safety_dialog(), notice);
    notice->do_not_show_again()->setChecked(tick);
    // The QPointer becomes null when the dialog is deleted, which shows that OK and the close
    // control both remove it.
    QPointer<DataSafetyDialog> watched(notice);
    if (close_control)
      notice->close();
    else
      notice->ok_button()->click();
    QVERIFY(fixture.wait_until([&] { return watched.isNull(); }));
    QVERIFY(window.data_safety_dialog() == nullptr);
    // Ticked: saved at once. Not ticked: nothing written.
    QCOMPARE(fs::exists(fixture.settings_path()), tick);
    // Closed and discarded so that the next window starts again from the saved settings alone.
    window.on_close();
    fixture.discard();

    BrimvaleApp& again = fixture.open();
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    // Called directly, since the notice is shown only for a shown window; it appears only when the
    // box was not ticked.
    again._show_initial_data_safety_notice();
    QCOMPARE(again.data_safety_dialog() != nullptr, !tick);
  }

  void closingTheWindowIsNoAnswerToTheNotice() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    window.show();
    QVERIFY(fixture.wait_until([&] { return window.data_safety_dialog() != nullptr; }));
    // The tick is set, but the notice gets no answer before the window closes.
    window.data_safety_dialog()->do_not_show_again()->setChecked(true);
    window.on_close();
    QVERIFY(window.closed());
    QVERIFY(window.data_safety_dialog() == nullptr);
    // Closing the window removes the notice without saving its tick.
    QCOMPARE(fixture.saved_settings().count("show_data_safety_notice"), size_t(0));
  }

  void aHiddenWindowGetsNoNotice() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // A window that was never shown gets no notice, even when one is asked for directly.
    window._show_initial_data_safety_notice();
    QVERIFY(window.data_safety_dialog() == nullptr);
  }
};

// Builds the application object and runs each private slot, including every data row of the _data
// slots.
QTEST_MAIN(ShellWindowTest)
#include "shell_window_test.moc"
