// A whole review of the example folder as an operator does it with the keyboard: every open
// row confirmed with c, one typing error corrected through the dialog, the final QTC exported.
// The window's file must equal the command-line tool's for the same decisions, and the
// decisions must all be there when the folder is opened again.
#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <filesystem>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_models.h"
#include "brimvale/gui/review_screens.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/support/example_folder.h"
#include "tests/support/temp_dir.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Runs a program to its end; its exit code, or -1 when it could not run. Its output goes to
// `out` when given.
int run(const QString& program, const QStringList& arguments, std::string* out = nullptr) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (!out) process.setStandardOutputFile(QProcess::nullDevice());
  // Text mode: Windows' console line ends become plain ones.
  process.start(program, arguments, QIODevice::ReadOnly | QIODevice::Text);
  if (!process.waitForFinished(-1)) return -1;
  if (out) *out = process.readAllStandardOutput().toStdString();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The counts of an export report, from "Groups:" to the "original QTC:" line.
std::string export_counts(const std::string& report) {
  const size_t from = report.find("Groups: ");
  const size_t line = report.find("original QTC: ", from);
  if (from == std::string::npos || line == std::string::npos) return "(no counts in: " + report + ")";
  return report.substr(from, report.find('\n', line) - from);
}

int review_count(ReviewScreens& screens, std::string_view status) {
  int count = 0;
  for (const auto& row : screens.detail_model().rows())
    count += row->reviewable() && row->review_status == status;
  return count;
}

}  // namespace

class ReviewFlowTest : public QObject {
  Q_OBJECT

 private slots:
  void exampleFolderReviewedWithTheKeyboard() {
    WindowFixture fixture;
    const fs::path folder = fixture.folder("example");
    QVERIFY(brimvale::testing::make_example_folder(VELTRANE_SYNTH, folder));
    QCOMPARE(run(QStringLiteral(VELTRANE_CLI), {"analyze", qs_path(folder)}), 0);
    // Copies never over an existing file or folder: the C++ library of the Windows build
    // refuses to (overwrite_existing or not).
    const fs::path twin = fixture.root() / "work" / "twin";
    fs::copy(folder, twin, fs::copy_options::recursive);

    fixture.write_settings(R"({"show_data_safety_notice": "false"})");
    BrimvaleApp& window = fixture.open();
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.select_folder(folder);
    ReviewScreens& screens = window.review_screens();
    QTreeView* groups = screens.group_tree();
    QTreeView* rows = screens.detail_tree();
    const int group_count = screens.group_model().rowCount();
    QVERIFY(group_count > 0);
    // Keys go where the focus is, as they would from the keyboard.
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = {}) {
      QWidget* target = QApplication::focusWidget();
      QVERIFY(target);
      QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    };
    const auto type = [](char key) {
      QWidget* target = QApplication::focusWidget();
      QVERIFY(target);
      QTest::keyClick(target, key);
    };
    const auto open_group = [&](const std::string& header) {
      press(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);  // back to "QTC groups"
      QCOMPARE(QApplication::focusWidget(), groups);
      press(Qt::Key_Home);
      while (screens.group_model().group_at(groups->currentIndex().row())->header != header)
        press(Qt::Key_Down);
      press(Qt::Key_Return);
      QCOMPARE(QApplication::focusWidget(), rows);
      QCOMPARE(screens.detail_group()->header, header);
    };

    window.show_tab(Tab::Rows);  // from the rows tab, Ctrl+Shift+Tab leads to the groups
    QCOMPARE(QApplication::focusWidget(), rows);

    // The typing error: the call of 2/7 row 2 was logged with two letters swapped.
    open_group("2/7");
    press(Qt::Key_Down);
    QCOMPARE(utf8(screens.detail_model().index(1, 2).data().toString()), std::string("1451 OH6YX 0102"));
    fixture.messages().corrected_qtc = {"1451 oh6xy 0102"};
    press(Qt::Key_Return);
    QCOMPARE(utf8(screens.detail_model().index(1, 3).data().toString()), std::string("1451 OH6XY 0102"));

    // Every group in table order: down the rows, c on every open one.
    int confirmed = 0;
    for (int g = 0; g < group_count; ++g) {
      open_group(screens.group_model().group_at(g)->header);
      for (int r = 0; r < screens.detail_model().rowCount(); ++r) {
        if (r > 0) press(Qt::Key_Down);
        const DetailRowPtr row = screens.selected_detail();
        QVERIFY(row);
        if (!row->reviewable() || row->review_status != REVIEW_STATUS_OPEN || row->is_edited()) continue;
        type('c');
        QCOMPARE(row->review_status, std::string(REVIEW_STATUS_CONFIRMED));
        ++confirmed;
      }
      QCOMPARE(review_count(screens, REVIEW_STATUS_OPEN), screens.detail_group()->header == "2/7" ? 1 : 0);
    }
    QVERIFY(confirmed > 0);
    // Last the corrected row: nothing visible is open any more.
    open_group("2/7");
    press(Qt::Key_Down);
    type('c');
    QCOMPARE(fixture.text_of("status_label"), std::string("All visible QTC rows are confirmed."));

    fixture.widget<QPushButton>("final_export_button")->click();
    QVERIFY(fixture.messages().texts("incomplete_final_export").empty());
    QVERIFY(fixture.messages().texts("error").empty());
    const std::string exported = brimvale::testing::read_bytes(folder / "Veltrane_Final.QTC");
    QVERIFY(exported.find("1451 OH6XY") != std::string::npos);

    // The command-line tool, given the same decisions, writes the same file and shows the same
    // counts.
    brimvale::testing::write_bytes(twin / "qtc_review.json",
                                   brimvale::testing::read_bytes(folder / "qtc_review.json"));
    std::string report;
    QCOMPARE(run(QStringLiteral(VELTRANE_CLI), {"export-final", qs_path(twin)}, &report), 0);
    QCOMPARE(brimvale::testing::read_bytes(twin / "Veltrane_Final.QTC"), exported);
    QVERIFY(!fixture.messages().texts("information").empty());
    QCOMPARE(export_counts(fixture.messages().texts("information").back()), export_counts(report));
    QVERIFY(export_counts(report).find("CORRECTED: 1\n") != std::string::npos);

    // Opened again, every decision is still there.
    fixture.discard();
    BrimvaleApp& again = fixture.open();
    again.select_folder(folder);
    const auto counts = again.bundle()->review_counts();
    QCOMPARE(counts.count(std::string(REVIEW_STATUS_OPEN)), size_t(0));
    int corrected = 0;
    for (const auto& row : again.bundle()->review_rows()) corrected += row->corrected == "1451 OH6XY 0102";
    QCOMPARE(corrected, 1);
  }
};

QTEST_MAIN(ReviewFlowTest)
#include "review_flow_test.moc"
