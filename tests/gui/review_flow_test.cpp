// A whole review of the example folder as an operator does it with the keyboard: every open
// row confirmed with c, one typing error corrected through the dialog, the final QTC exported.
// The window's file must equal the command-line tool's for the same decisions, and the
// decisions must all be there when the folder is opened again.
#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <filesystem>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_models.h"
#include "brimvale/gui/review_screens.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/support/temp_dir.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Runs a program to its end; its exit code, or -1 when it could not run.
int run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, arguments);
  if (!process.waitForFinished(-1)) return -1;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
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
    QCOMPARE(run(QStringLiteral(BRIMVALE_SOURCE_DIR "/scripts/make-example-folder"),
                 {QStringLiteral(VELTRANE_SYNTH), QString::fromStdString(folder.string())}),
             0);
    QCOMPARE(run(QStringLiteral(VELTRANE_CLI), {"analyze", QString::fromStdString(folder.string())}), 0);
    const fs::path twin = fixture.folder("twin");
    fs::copy(folder, twin, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    BrimvaleApp& window = fixture.open();
    window.select_folder(folder);
    ReviewScreens& screens = window.review_screens();
    QTreeView* groups = screens.group_tree();
    QTreeView* rows = screens.detail_tree();
    QVERIFY(screens.group_model().rowCount() > 0);

    // The typing error: the call of 2/7 row 2 was logged with two letters swapped.
    for (int g = 0; g < screens.group_model().rowCount(); ++g)
      if (screens.group_model().group_at(g)->header == "2/7")
        groups->setCurrentIndex(screens.group_model().index(g, 1));
    QCOMPARE(screens.detail_group()->header, std::string("2/7"));
    rows->setFocus();
    QTest::keyClick(rows, Qt::Key_Down);
    QCOMPARE(utf8(screens.detail_model().index(1, 2).data().toString()), std::string("1451 OH6YX 0102"));
    fixture.messages().corrected_qtc = {"1451 oh6xy 0102"};
    QTest::keyClick(rows, Qt::Key_Return);
    QCOMPARE(utf8(screens.detail_model().index(1, 3).data().toString()), std::string("1451 OH6XY 0102"));

    // Every group in table order: down the rows, c on every open one.
    int confirmed = 0;
    for (int g = 0; g < screens.group_model().rowCount(); ++g) {
      groups->setFocus();
      groups->setCurrentIndex(screens.group_model().index(g, 1));
      rows->setFocus();
      for (int r = 0; r < screens.detail_model().rowCount(); ++r) {
        if (r > 0) QTest::keyClick(rows, Qt::Key_Down);
        const DetailRowPtr row = screens.selected_detail();
        QVERIFY(row);
        if (!row->reviewable() || row->review_status != REVIEW_STATUS_OPEN || row->is_edited()) continue;
        QTest::keyClick(rows, 'c');
        QCOMPARE(row->review_status, std::string(REVIEW_STATUS_CONFIRMED));
        ++confirmed;
      }
      QCOMPARE(review_count(screens, REVIEW_STATUS_OPEN), screens.detail_group()->header == "2/7" ? 1 : 0);
    }
    QVERIFY(confirmed > 0);
    // Last the corrected row: nothing visible is open any more.
    for (int g = 0; g < screens.group_model().rowCount(); ++g)
      if (screens.group_model().group_at(g)->header == "2/7")
        groups->setCurrentIndex(screens.group_model().index(g, 1));
    rows->setFocus();
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, 'c');
    QCOMPARE(fixture.text_of("status_label"), std::string("All visible QTC rows are confirmed."));

    fixture.widget<QPushButton>("final_export_button")->click();
    QVERIFY(fixture.messages().texts("incomplete_final_export").empty());
    QVERIFY(fixture.messages().texts("error").empty());
    const std::string exported = brimvale::testing::read_bytes(folder / "Veltrane_Final.QTC");
    QVERIFY(exported.find("1451 OH6XY") != std::string::npos);

    // The command-line tool, given the same decisions, writes the same file.
    fs::copy_file(folder / "qtc_review.json", twin / "qtc_review.json", fs::copy_options::overwrite_existing);
    QCOMPARE(run(QStringLiteral(VELTRANE_CLI), {"export-final", QString::fromStdString(twin.string())}), 0);
    QCOMPARE(brimvale::testing::read_bytes(twin / "Veltrane_Final.QTC"), exported);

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
