// The window from the keyboard alone: the keys that act wherever the focus is, and a whole
// review of a folder with two typing errors in its log, from the first key to the exported
// file, without a single mouse event.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>
#include <filesystem>

#include "brimvale/gui/review_logic.h"
#include "brimvale/gui/review_screens.h"
#include "tests/gui/review_fixture.h"
#include "tests/gui/support/scripted_run.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/support/temp_dir.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::GroupSpec;
using brimvale::gui::testing::ScriptedRun;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Counts the mouse button events of the whole application.
class MouseCounter : public QObject {
 public:
  int count = 0;
  MouseCounter() { qApp->installEventFilter(this); }
  ~MouseCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    const auto type = event->type();
    count += type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
             type == QEvent::MouseButtonDblClick;
    return false;
  }
};

// A key goes where the focus is, as it would from the keyboard.
void press(int key, Qt::KeyboardModifiers modifiers = {}) {
  QWidget* target = QApplication::focusWidget();
  QVERIFY(target);
  QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
}
void type(char key) {
  QWidget* target = QApplication::focusWidget();
  QVERIFY(target);
  QTest::keyClick(target, key);
}

BrimvaleApp& open_shown(WindowFixture& fixture,
                        const std::function<void(BrimvaleApp::Options&)>& adjust = {}) {
  fixture.write_settings(R"({"show_data_safety_notice": "false"})");
  BrimvaleApp& window = fixture.open(adjust);
  window.show();
  window.activateWindow();
  if (!QTest::qWaitForWindowActive(&window)) qFatal("the window did not become active");
  return window;
}

// Two typing errors in the log (a call and a serial), an uncertain decoding that the log has
// right, and a logged group that was not recorded.
std::vector<GroupSpec> two_log_errors() {
  return {
      {"21",
       3,
       1,
       "240810_142000.wav",
       "QTC_AUDIO_ERKANNT",
       1.0,
       {{"1402 DL1ABC 056", "1402 DL1ABC 056", "OK"},
        {"1405 DK2XY 123", "1405 DK2XX 123", "ABWEICHUNG_CALL"},
        {"1407 ON4?? 77", "1407 ON4AA 077", "AUDIO_UNSICHER"}}},
      {"22",
       2,
       2,
       "240810_150000.wav",
       "QTC_AUDIO_ERKANNT",
       1.0,
       {{"1501 SP9ZZZ 7", "1501 SP9ZZZ 7", "OK"}, {"1503 OK2AA 18", "1503 OK2AA 81", "ABWEICHUNG_SERIAL"}}},
      {"23",
       2,
       3,
       "",
       "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN",
       0.0,
       {{"", "1600 DL9ZZ 011", "FEHLT_AUDIO"}, {"", "1601 DL8AA 012", "FEHLT_AUDIO"}}},
  };
}

}  // namespace

class KeyboardTest : public QObject {
  Q_OBJECT

 private slots:
  // Ctrl+Tab and Ctrl+Shift+Tab from a text field, a table and the overview text; the search
  // field still takes letters; F5, Esc and Ctrl+E reach their commands from anywhere.
  void windowKeysActWhereverTheFocusIs() {
    WindowFixture fixture;
    ScriptedRun run({"240810_142000.wav"});
    BrimvaleApp& window = open_shown(fixture, [&](BrimvaleApp::Options& options) {
      options.service = std::make_shared<AnalysisService>(run.runner());
    });
    QTabWidget* notebook = window.notebook();
    const auto tab = [notebook] { return notebook->currentIndex(); };

    fixture.widget<QLineEdit>("folder_field")->setFocus();
    press(Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(tab(), int(Tab::Groups));
    QCOMPARE(QApplication::focusWidget(), window.review_screens().group_tree());
    auto* search = fixture.widget<QLineEdit>("search_var");
    search->setFocus();
    type('d');
    type('k');
    QCOMPARE(search->text(), QStringLiteral("dk"));
    press(Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(tab(), int(Tab::Rows));
    press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(tab(), int(Tab::Groups));
    window.show_tab(Tab::Overview);
    fixture.widget<QTextEdit>("overview_text")->setFocus();
    press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);  // wraps around
    QCOMPARE(tab(), int(Tab::Diagnostics));
    // Nothing selected yet: the tab says what it needs.
    auto* diagnostics = fixture.widget<QTextEdit>("diagnostics_text");
    QVERIFY(diagnostics->toPlainText().isEmpty());
    QCOMPARE(diagnostics->placeholderText(),
             QStringLiteral("Select a QTC group to see how its recording was decoded."));

    search->setFocus();
    press(Qt::Key_E, Qt::ControlModifier);
    QCOMPARE(fixture.messages().last().text, std::string("No QTC rows are loaded for export yet."));
    press(Qt::Key_F5);
    QCOMPARE(fixture.messages().last().text, std::string("Please select a working folder first."));

    const fs::path folder = fixture.folder("fresh");
    brimvale::gui::testing::write_recordings(folder, {"240810_142000.wav"});
    window.select_folder(folder);
    press(Qt::Key_F5);
    QVERIFY(window.analysis_running());
    run.gate.wait_arrivals(1);
    press(Qt::Key_Escape);
    QCOMPARE(window.status_text(),
             std::string("Cancellation requested – finishing the current WAV safely …"));
    run.gate.release_all();
    QVERIFY(fixture.wait_for_event("cancelled"));
  }

  // The whole review by keyboard: F8 finds each row that needs a look, a and o take a side,
  // Return corrects, n notes, c confirms, Ctrl+E exports.
  void aFolderReviewedWithoutTheMouse() {
    WindowFixture fixture;
    const fs::path folder = fixture.folder("contest");
    brimvale::gui::testing::write_review_folder(folder, two_log_errors());
    MouseCounter mouse;
    BrimvaleApp& window = open_shown(fixture);
    ReviewScreens& screens = window.review_screens();
    auto& messages = fixture.messages();

    // "Select folder" by keyboard; the chooser answers from the script.
    messages.folders = {folder};
    fixture.widget<QPushButton>("select_folder_button")->setFocus();
    press(Qt::Key_Space);
    QVERIFY(window.bundle());

    std::vector<std::string> reviewed;
    for (int step = 0; step < 20; ++step) {
      DetailRowPtr row = screens.selected_detail();
      if (!row || !needs_a_look(*row)) {
        press(Qt::Key_F8);
        row = screens.selected_detail();
        if (!row || !needs_a_look(*row)) break;
      }
      QCOMPARE(window.notebook()->currentIndex(), int(Tab::Rows));
      QCOMPARE(QApplication::focusWidget(), screens.detail_tree());
      reviewed.push_back(row->status + " " + row->manual);
      if (step == 0) QCOMPARE(window.status_text(), std::string("QTC 21/3, row 2: Call mismatch – open."));
      if (row->status == "ABWEICHUNG_CALL") {
        type('a');
      } else if (row->status == "AUDIO_UNSICHER") {
        type('o');
      } else if (row->status == "ABWEICHUNG_SERIAL") {
        messages.corrected_qtc = {"1503 ok2aa 18"};
        press(Qt::Key_Return);
      } else if (row->manual == "1600 DL9ZZ 011") {
        messages.text = {"not recorded; checked against the paper log"};
        type('n');
        messages.confirm_with_note = {"keep"};
      }
      type('c');
      QCOMPARE(row->review_status, std::string(REVIEW_STATUS_CONFIRMED));
    }
    QCOMPARE(reviewed,
             (std::vector<std::string>{"ABWEICHUNG_CALL 1405 DK2XX 123", "AUDIO_UNSICHER 1407 ON4AA 077",
                                       "ABWEICHUNG_SERIAL 1503 OK2AA 81", "FEHLT_AUDIO 1600 DL9ZZ 011",
                                       "FEHLT_AUDIO 1601 DL8AA 012"}));
    QCOMPARE(window.status_text(), std::string("No shown QTC row needs a look (open and not OK)."));
    QCOMPARE(window.review_progress(), std::string("Open: 0 · Confirmed: 7 · Total: 7"));

    press(Qt::Key_E, Qt::ControlModifier);
    QVERIFY(messages.texts("incomplete_final_export").empty());
    QVERIFY(messages.texts("error").empty());
    QVERIFY(messages.last().text.starts_with("Veltrane_Final.QTC created successfully."));
    const std::string exported = brimvale::testing::read_bytes(folder / "Veltrane_Final.QTC");
    for (const char* corrected : {"1405 DK2XY 123", "1407 ON4AA 077", "1503 OK2AA 18"})
      QVERIFY2(exported.find(corrected) != std::string::npos, corrected);
    QVERIFY(exported.find("DK2XX") == std::string::npos);
    QCOMPARE(mouse.count, 0);
  }
};

QTEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
