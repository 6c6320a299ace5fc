// The two review tabs driven through their widgets and keys, with the scripted message
// interface: tables, sorting, filters, every review action, the exports, and a review that
// goes on while an analysis runs.
#include "brimvale/gui/review_screens.h"

#include <QBrush>
#include <QComboBox>
#include <QFont>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <functional>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_models.h"
#include "brimvale/util/json.h"
#include "tests/gui/review_fixture.h"
#include "tests/gui/support/window_fixture.h"
#include "tests/support/temp_dir.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::GroupSpec;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Four groups: 12/3 logged and recorded (an exact match, a call mismatch, a logged row
// without audio), 13/2 logged but not recorded, 14/2 partly decoded with two exact matches
// (so fully confirmed), and 99/2 decoded without log header (one row with no side at all).
std::vector<GroupSpec> review_groups() {
  return {
      {"12",
       3,
       1,
       "240810_142000.wav",
       "QTC_AUDIO_ERKANNT",
       1.0,
       {{"1234 DL1ABC 056", "1234 DL1ABC 056", "OK"},
        {"1236 DK2XY 123", "1236 DK2XX 123", "ABWEICHUNG_CALL"},
        {"", "1240 OK1AB 045", "FEHLT_AUDIO"}}},
      {"13",
       2,
       2,
       "",
       "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN",
       0.0,
       {{"", "1300 DK2XY 011", "FEHLT_AUDIO"}, {"", "1301 DL9ZZ 012", "FEHLT_AUDIO"}}},
      {"14",
       2,
       3,
       "240810_150000.wav",
       "QTC_AUDIO_PARTIAL",
       0.375,
       {{"1400 SP9ZZZ 7", "1400 SP9ZZZ 7", "OK"}, {"1402 OK2AA 8", "1402 OK2AA 8", "OK"}}},
      {"99",
       2,
       std::nullopt,
       "240810_160000.wav",
       "AUDIO_QTC_OHNE_MANUELLEN_HEADER",
       1.0,
       {{"0930 SP9ZZZ 7", "", "FEHLT_MANUELL"}, {"", "", "FEHLT_MANUELL"}}},
  };
}

// A window with the review folder loaded.
struct Review {
  WindowFixture fixture;
  fs::path folder;
  BrimvaleApp* window = nullptr;
  ReviewScreens* screens = nullptr;

  explicit Review(const std::function<void(BrimvaleApp::Options&)>& adjust = {}) {
    folder = fixture.folder("review");
    brimvale::gui::testing::write_review_folder(folder, review_groups());
    window = &fixture.open(adjust);
    window->select_folder(folder);
    screens = &window->review_screens();
  }

  QTreeView* group_tree() { return screens->group_tree(); }
  QTreeView* detail_tree() { return screens->detail_tree(); }
  GroupTableModel& groups() { return screens->group_model(); }
  DetailTableModel& rows() { return screens->detail_model(); }

  // Clicks the group-table row whose header is `header`.
  void click_group(const QString& header) {
    for (int row = 0; row < groups().rowCount(); ++row) {
      if (groups().index(row, 1).data().toString() != header) continue;
      const QRect rect = group_tree()->visualRect(groups().index(row, 1));
      QTest::mouseClick(group_tree()->viewport(), Qt::LeftButton, {}, rect.center());
      return;
    }
    QFAIL(qPrintable("no group " + header));
  }
  // Clicks the shown QTC row `row` (0-based) in column `column`.
  void click_row(int row, int column = 1) {
    QTest::mouseClick(detail_tree()->viewport(), Qt::LeftButton, {}, cell_centre(row, column));
  }
  QPoint cell_centre(int row, int column) {
    return detail_tree()->visualRect(rows().index(row, column)).center();
  }
  void key(char c, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(detail_tree(), c, modifiers); }

  QStringList group_headers() {
    QStringList headers;
    for (int row = 0; row < groups().rowCount(); ++row) headers << groups().index(row, 1).data().toString();
    return headers;
  }
  QString cell(int row, const char* column) {
    const auto at = std::find(DETAIL_COLUMNS.begin(), DETAIL_COLUMNS.end(), std::string_view(column));
    return rows().index(row, static_cast<int>(at - DETAIL_COLUMNS.begin())).data().toString();
  }
  QString selected_group_header() {
    const GroupRecordPtr group = screens->selected_group();
    return group ? qs(group->header) : QString();
  }
  int selected_row() {
    const QModelIndexList selected = detail_tree()->selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.front().row();
  }
  std::string status() { return fixture.text_of("status_label"); }
  brimvale::gui::testing::ScriptedMessages& messages() { return fixture.messages(); }

  // A field of the stored decision of the row with this decoded or logged text, from the
  // review file; "(none)" when the file holds no decision for it.
  std::string stored(const std::string& text, const char* field) {
    const Json document = json_parse(brimvale::testing::read_bytes(folder / "qtc_review.json"));
    for (const auto& record : document["reviews"])
      if (record["audio"] == text || (record["audio"] == "" && record["manual"] == text))
        return record[field].get<std::string>();
    return "(none)";
  }
};

// Scripted answers, with something happening while the correction dialog is open.
struct BusyDialogMessages : brimvale::gui::testing::ScriptedMessages {
  std::function<void()> while_open;
  std::optional<TypedText> ask_corrected_qtc(const TypedText& initial) override {
    if (while_open) while_open();
    return ScriptedMessages::ask_corrected_qtc(initial);
  }
};

}  // namespace

class ReviewScreensTest : public QObject {
  Q_OBJECT

 private slots:
  void groupTableShowsTheBundle() {
    Review review;
    QCOMPARE(review.groups().columnCount(), 8);
    QStringList headings;
    for (int c = 0; c < 8; ++c)
      headings << review.groups().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    QCOMPARE(headings, (QStringList{"\u2713", "QTC group", "WAV time", "WAV file", "Status", "Decoded",
                                    "Expected", "Completeness"}));
    QCOMPARE(review.group_headers(), (QStringList{"12/3", "13/2", "14/2", "99/2"}));

    // 14/2: partial, two rows confirmed automatically out of two expected.
    QStringList texts;
    for (int c = 1; c < 8; ++c) texts << review.groups().index(2, c).data().toString();
    QCOMPARE(texts,
             (QStringList{"14/2", "08.10 15:00", "240810_150000.wav", "Partially decoded", "2", "2", "38%"}));
    QCOMPARE(review.groups().index(1, 3).data().toString(), QString("\u2014"));  // not recorded
    QCOMPARE(review.groups().index(3, 6).data().toString(), QString("?"));       // no log header

    // Row colours by status, the check mark only on the fully confirmed group.
    const auto background = [&](int row) {
      return review.groups().index(row, 2).data(Qt::BackgroundRole).value<QBrush>().color().name();
    };
    QCOMPARE(background(0), QString("#e8f3ea"));
    QCOMPARE(background(1), QString("#f2f2f2"));
    QCOMPARE(background(2), QString("#fff5d9"));
    QCOMPARE(background(3), QString("#fbe7e7"));
    for (int row = 0; row < 4; ++row)
      QCOMPARE(!review.groups().index(row, 0).data(Qt::DecorationRole).isNull(), row == 2);

    // The check mark: #16883c exactly on twelve 2 x 2 squares, transparent elsewhere.
    const QImage mark = review.screens->_group_confirmed_icon().toImage();
    QCOMPARE(mark.size(), QSize(16, 16));
    const int corners[12][2] = {{2, 8}, {3, 9}, {4, 10}, {5, 11}, {6, 10}, {7, 9},
                                {8, 8}, {9, 7}, {10, 6}, {11, 5}, {12, 4}, {13, 3}};
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        bool inside = false;
        for (const auto& corner : corners)
          inside =
              inside || (x - corner[0] >= 0 && x - corner[0] < 2 && y - corner[1] >= 0 && y - corner[1] < 2);
        const QColor pixel = mark.pixelColor(x, y);
        QCOMPARE(pixel.alpha(), inside ? 255 : 0);
        if (inside) QCOMPARE(pixel.name(), QString("#16883c"));
      }
  }

  void headingsSortStablyAndKeepTheSelection() {
    Review review;
    review.click_group("13/2");
    QHeaderView* header = review.group_tree()->header();
    const auto click_heading = [&](int section) {
      const int x = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    };
    click_heading(1);
    QCOMPARE(review.group_headers(), (QStringList{"12/3", "13/2", "14/2", "99/2"}));
    click_heading(1);
    QCOMPARE(review.group_headers(), (QStringList{"99/2", "14/2", "13/2", "12/3"}));
    // Completeness 0.0, 0.375, 1.0, 1.0: the two full groups keep their file order both ways.
    click_heading(7);
    QCOMPARE(review.group_headers(), (QStringList{"13/2", "14/2", "12/3", "99/2"}));
    click_heading(7);
    QCOMPARE(review.group_headers(), (QStringList{"12/3", "99/2", "14/2", "13/2"}));
    click_heading(0);  // the check-mark column does not sort
    QCOMPARE(review.group_headers(), (QStringList{"12/3", "99/2", "14/2", "13/2"}));
    QCOMPARE(review.selected_group_header(), QString("13/2"));
  }

  void filterAndSearchKeepOrDropTheSelection() {
    Review review;
    review.click_group("12/3");
    QCOMPARE(review.window->notebook()->currentIndex(), static_cast<int>(Tab::Overview));  // no tab change
    QCOMPARE(review.fixture.text_of("detail_title"),
             std::string("QTC 12/3 \u2013 Complete \u2013 240810_142000.wav"));

    auto* search = review.fixture.widget<QLineEdit>("search_var");
    QSignalSpy refills(&review.groups(), &QAbstractItemModel::modelReset);
    QTest::keyClicks(search, "dk2");
    QCOMPARE(refills.count(), 3);  // one refill per keystroke
    QCOMPARE(review.group_headers(), (QStringList{"12/3", "13/2"}));
    QCOMPARE(review.selected_group_header(), QString("12/3"));

    search->setText("  offen ");  // review status codes are part of the searched text
    QCOMPARE(review.group_headers(), (QStringList{"12/3", "13/2", "99/2"}));

    search->setText("sp9");
    QCOMPARE(review.group_headers(), (QStringList{"14/2", "99/2"}));
    QCOMPARE(review.selected_group_header(), QString());
    QCOMPARE(review.fixture.text_of("detail_title"),
             std::string("QTC 12/3 \u2013 Complete \u2013 240810_142000.wav"));

    search->clear();
    review.click_group("14/2");
    review.fixture.widget<QComboBox>("filter_var")->setCurrentText("Partial groups only");
    QCOMPARE(review.group_headers(), (QStringList{"14/2"}));
    QCOMPARE(review.selected_group_header(), QString("14/2"));
  }

  void rowsTabShowsTheGroupsRows() {
    Review review;
    review.fixture.widget<QPushButton>("details_button")->click();
    QCOMPARE(review.messages().last().text, std::string("Please select a QTC group first."));

    review.click_group("12/3");
    review.fixture.widget<QPushButton>("details_button")->click();
    QCOMPARE(review.window->notebook()->currentIndex(), static_cast<int>(Tab::Rows));
    QCOMPARE(review.rows().rowCount(), 3);
    QCOMPARE(review.selected_row(), 0);
    QCOMPARE(review.cell(0, "review_status"), QString("Confirmed"));  // exact match, confirmed on load
    QCOMPARE(review.cell(1, "status"), QString("Call mismatch"));
    QCOMPARE(review.cell(2, "audio"), QString("\u2014"));
    QCOMPARE(review.cell(2, "corrected"), QString("\u2014"));
    QCOMPARE(review.cell(2, "note"), QString("\u2014"));
    QCOMPARE(review.rows().index(1, 0).data(Qt::BackgroundRole).value<QBrush>().color().name(),
             QString("#fbe7e7"));

    // "No." counts within the whole group, before the filter hides rows.
    review.fixture.widget<QComboBox>("detail_review_filter_var")->setCurrentText("Open");
    QCOMPARE(review.rows().rowCount(), 2);
    QCOMPARE(review.cell(0, "index"), QString("2"));
    QCOMPARE(review.cell(1, "index"), QString("3"));

    // A group whose rows are all filtered out shows an empty table.
    review.fixture.widget<QComboBox>("detail_comparison_filter_var")->setCurrentText("OK");
    QCOMPARE(review.rows().rowCount(), 0);
    QVERIFY(!review.screens->selected_detail());

    // A row with neither side is shown but cannot be reviewed.
    review.fixture.widget<QComboBox>("detail_comparison_filter_var")->setCurrentText("All");
    review.fixture.widget<QComboBox>("detail_review_filter_var")->setCurrentText("All");
    review.click_group("99/2");
    QCOMPARE(review.cell(1, "review_status"), QString("\u2014"));
    review.click_row(1);
    review.key('c');
    QCOMPARE(review.messages().last().text, std::string("Please select a reviewable QTC row."));
  }

  void keysConfirmAndEditTheSelectedRow() {
    Review review;
    review.click_group("12/3");
    review.click_row(1);
    review.key('C', Qt::ShiftModifier);  // only the lower-case key confirms
    QCOMPARE(review.cell(1, "review_status"), QString("Open"));
    review.key('c');
    QCOMPARE(review.cell(1, "review_status"), QString("Confirmed"));
    QCOMPARE(review.selected_row(), 1);
    QCOMPARE(review.status(), std::string("Review status Confirmed saved automatically."));
    QCOMPARE(review.stored("1236 DK2XY 123", "status"), std::string("BESTÄTIGT"));
    QCOMPARE(review.stored("1236 DK2XY 123", "review_source"), std::string("manual"));

    // Return edits; the text is stored upper-cased and normalised, the status stays.
    review.messages().corrected_qtc = {"  1236 dk2xx   123 "};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    QCOMPARE(review.messages().last().text, std::string("1236 DK2XY 123"));  // pre-filled with AUDIO
    QCOMPARE(review.cell(1, "corrected"), QString("1236 DK2XX 123"));
    QCOMPARE(review.cell(1, "review_status"), QString("Confirmed"));
    QCOMPARE(review.status(), std::string("Corrected QTC row saved automatically."));
    QVERIFY(review.rows().row_is_edited(1));
    const QFont font = review.rows().index(1, 1).data(Qt::FontRole).value<QFont>();
    QVERIFY(font.italic());
    QCOMPARE(font.pointSize(), 9);
    QCOMPARE(review.rows().index(1, 1).data(Qt::ForegroundRole).value<QBrush>().color().name(),
             QString("#17365d"));

    // A text that is no QTC shows its message and comes back into the editor; cancelled
    // there, nothing changes. An empty one removes the correction.
    review.messages().corrected_qtc = {"1236 DK2XX"};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    const auto opened = review.messages().texts("corrected_qtc");
    QCOMPARE(opened.at(opened.size() - 2), std::string("1236 DK2XX 123"));  // the correction
    QCOMPARE(opened.back(), std::string("1236 DK2XX"));                     // as typed
    QCOMPARE(review.messages().texts("error"),
             std::vector<std::string>{"Please use the format HHMM CALL SERIAL."});
    QCOMPARE(review.stored("1236 DK2XY 123", "corrected"), std::string("1236 DK2XX 123"));
    review.messages().corrected_qtc = {""};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    QCOMPARE(review.cell(1, "corrected"), QString("\u2014"));
    QVERIFY(!review.rows().row_is_edited(1));

    // A row known only from the log is pre-filled with its logged text; Cancel changes nothing.
    review.click_row(2);
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    QCOMPARE(review.messages().last().text, std::string("1240 OK1AB 045"));
    QCOMPARE(review.cell(2, "corrected"), QString("\u2014"));

    // A double-click edits in the CORRECTED column only.
    const int dialogs = static_cast<int>(review.messages().texts("corrected_qtc").size());
    QTest::mouseDClick(review.detail_tree()->viewport(), Qt::LeftButton, {}, review.cell_centre(2, 1));
    QCOMPARE(static_cast<int>(review.messages().texts("corrected_qtc").size()), dialogs);
    QTest::mouseDClick(review.detail_tree()->viewport(), Qt::LeftButton, {}, review.cell_centre(2, 3));
    QCOMPARE(static_cast<int>(review.messages().texts("corrected_qtc").size()), dialogs + 1);
  }

  // A refused correction comes back with the typing and the cursor where they were, until it
  // validates; a time the validation lets through but no clock shows is named in the tooltip.
  void aRefusedCorrectionComesBackAsTyped() {
    Review review;
    review.click_group("12/3");
    review.click_row(1);
    review.messages().corrected_qtc = {"1236 DK2XX 1O2", "1236 dk2xx 102"};
    review.messages().corrected_qtc_cursor = {13, -1};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    std::vector<std::string> kinds;
    for (const auto& box : review.messages().shown) kinds.push_back(box.kind);
    QCOMPARE(kinds, (std::vector<std::string>{"corrected_qtc", "error", "corrected_qtc"}));
    QCOMPARE(review.messages().texts("corrected_qtc").back(), std::string("1236 DK2XX 1O2"));
    QCOMPARE(review.messages().corrected_qtc_opened_at, (std::vector<int>{-1, 13}));
    QCOMPARE(review.cell(1, "corrected"), QString("1236 DK2XX 102"));
    QVERIFY(review.rows().index(1, 3).data(Qt::ToolTipRole).isNull());

    review.messages().corrected_qtc = {"2561 DK2XX 102"};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    QCOMPARE(review.cell(1, "corrected"), QString("2561 DK2XX 102"));
    for (int column = 0; column < 7; ++column)
      QCOMPARE(review.rows().index(1, column).data(Qt::ToolTipRole).toString(),
               QString("CORRECTED: 2561 is not a valid UTC time (0000 to 2359)."));
    QVERIFY(review.rows().index(0, 3).data(Qt::ToolTipRole).isNull());
  }

  // Letter keys of the rows table: a and o copy a side, n edits the note; upper case is no
  // key. Return edits without playing; the "Edit" button plays the row as well.
  void rowKeysCopyAndAnnotate() {
    Review review;
    review.click_group("12/3");
    review.click_row(1);
    for (char upper : {'A', 'O', 'N'}) review.key(upper, Qt::ShiftModifier);
    QCOMPARE(review.cell(1, "corrected"), QString("—"));
    QVERIFY(review.messages().shown.empty());
    review.key('o');
    QCOMPARE(review.cell(1, "corrected"), QString("1236 DK2XX 123"));
    QCOMPARE(review.status(), std::string("original QTC was copied to CORRECTED."));
    review.key('a');
    QCOMPARE(review.cell(1, "corrected"), QString("1236 DK2XY 123"));
    QCOMPARE(review.status(), std::string("AUDIO was copied to CORRECTED."));
    review.messages().text = {"call checked"};
    review.key('n');
    QCOMPARE(review.messages().last().kind, std::string("text"));
    QCOMPARE(review.cell(1, "note"), QString("call checked"));
    QCOMPARE(review.cell(1, "review_status"), QString("Open"));

    const auto skipped = [&] {
      return brimvale::testing::read_bytes(review.fixture.log_path())
                 .find("Automatic row playback skipped") != std::string::npos;
    };
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    QVERIFY(!skipped());  // Return did not try to play
    review.fixture.widget<QPushButton>("edit_button")->click();
    QVERIFY(skipped());  // the button did (the fixture's recordings are not real WAV files)
  }

  void copyClearAndNoteChangeOnlyTheirField() {
    Review review;
    review.click_group("12/3");
    review.click_row(2);                     // logged only
    review.screens->copy_audio_to_review();  // no decoded side: nothing happens
    QCOMPARE(review.cell(2, "corrected"), QString("\u2014"));
    QVERIFY(review.messages().shown.empty());
    review.screens->copy_original_qtc_to_review();
    QCOMPARE(review.cell(2, "corrected"), QString("1240 OK1AB 045"));
    QCOMPARE(review.status(), std::string("original QTC was copied to CORRECTED."));
    review.screens->clear_selected_review();
    QCOMPARE(review.cell(2, "corrected"), QString("\u2014"));
    QCOMPARE(review.status(), std::string("Only CORRECTED was cleared; the review status was preserved."));

    review.messages().text = {"ask the sender"};
    review.fixture.widget<QPushButton>("note_button")->click();
    QCOMPARE(review.messages().last().title, std::string("Note for QTC row"));
    QCOMPARE(review.messages().last().text, std::string("Optional note:\n"));
    QCOMPARE(review.cell(2, "note"), QString("ask the sender"));
    QCOMPARE(review.cell(2, "review_status"), QString("Open"));
    QCOMPARE(review.status(), std::string("Note saved automatically."));
    QCOMPARE(review.stored("1240 OK1AB 045", "note"), std::string("ask the sender"));

    review.click_group("99/2");
    review.screens->copy_audio_to_review();
    QCOMPARE(review.cell(0, "corrected"), QString("0930 SP9ZZZ 7"));
    QCOMPARE(review.status(), std::string("AUDIO was copied to CORRECTED."));
    review.fixture.widget<QPushButton>("open_button")->click();  // setting the status it has still saves
    QCOMPARE(review.status(), std::string("Review status Open saved automatically."));
  }

  void confirmingARowWithANoteAsksFirst_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("note");
    QTest::newRow("cancel") << QString() << "Open"
                            << "check serial";
    QTest::newRow("delete") << "delete"
                            << "Confirmed"
                            << "\u2014";
    QTest::newRow("keep") << "keep"
                          << "Confirmed"
                          << "check serial";
  }
  void confirmingARowWithANoteAsksFirst() {
    QFETCH(QString, answer);
    QFETCH(QString, status);
    QFETCH(QString, note);
    Review review;
    review.click_group("12/3");
    review.click_row(1);
    review.messages().text = {"check serial"};
    review.screens->edit_selected_note();
    review.messages().confirm_with_note = {answer.isNull() ? std::nullopt : std::optional(utf8(answer))};
    review.key('c');
    QCOMPARE(review.messages().last().kind, std::string("confirm_with_note"));
    QCOMPARE(review.cell(1, "review_status"), status);
    QCOMPARE(review.cell(1, "note"), note);
    // Confirming a row that is confirmed already does not ask again.
    review.messages().clear();
    review.click_row(0);
    review.key('c');
    QVERIFY(review.messages().texts("confirm_with_note").empty());
  }

  void confirmingACorrectedRowMovesToTheNextOpenRow() {
    Review review;
    review.click_group("12/3");
    review.click_row(1);
    review.messages().corrected_qtc = {"1236 DK2XX 123"};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    review.key('c');
    QCOMPARE(review.selected_row(), 2);  // the next open row of the group
    QCOMPARE(review.status(), std::string("Confirmed \u2013 selected the next visible open QTC row."));

    review.screens->copy_original_qtc_to_review();
    review.key('c');  // nothing open left in 12/3: the next group in table order
    QCOMPARE(review.selected_group_header(), QString("13/2"));
    QCOMPARE(review.screens->detail_group()->header, std::string("13/2"));
    QCOMPARE(review.selected_row(), 0);
    QCOMPARE(review.window->notebook()->currentIndex(), static_cast<int>(Tab::Rows));

    review.click_group("99/2");  // the last group: the search wraps around to 13/2
    review.screens->copy_audio_to_review();
    review.key('c');
    QCOMPARE(review.selected_group_header(), QString("13/2"));

    // With the filter "Open", an uncorrected row leaves the table; the first remaining row is selected.
    review.fixture.widget<QComboBox>("detail_review_filter_var")->setCurrentText("Open");
    QCOMPARE(review.rows().rowCount(), 2);
    review.key('c');
    QCOMPARE(review.rows().rowCount(), 1);
    QCOMPARE(review.selected_row(), 0);
    QCOMPARE(review.cell(0, "manual"), QString("1301 DL9ZZ 012"));
    review.messages().corrected_qtc = {"1301 DL9ZZ 12"};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    review.key('c');
    QCOMPARE(review.status(), std::string("All visible QTC rows are confirmed."));
    QCOMPARE(review.fixture.text_of("review_progress_var"),
             std::string("Open: 0 \u00b7 Confirmed: 8 \u00b7 Total: 8"));
  }

  void aRowWhoseSaveFailsShowsItsPreviousValues() {
    Review review;
    // The review file cannot be replaced (a folder with content stands in its place).
    fs::remove(review.folder / "qtc_review.json");
    fs::create_directories(review.folder / "qtc_review.json" / "keep");
    review.click_group("12/3");
    review.click_row(1);
    const DetailRowPtr row = review.screens->selected_detail();

    review.key('c');
    review.messages().corrected_qtc = {"1236 DK2XX 123"};
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    review.messages().text = {"note"};
    review.screens->edit_selected_note();
    review.screens->copy_original_qtc_to_review();
    const auto errors = review.messages().texts("error");
    QCOMPARE(errors.size(), size_t(4));
    for (const auto& error : errors) QVERIFY(error.starts_with("Review data could not be saved:\n"));
    QCOMPARE(review.cell(1, "review_status"), QString("Open"));
    QCOMPARE(review.cell(1, "corrected"), QString("\u2014"));
    QCOMPARE(review.cell(1, "note"), QString("\u2014"));
    QCOMPARE(row->review_source, std::string());
    QCOMPARE(row->review_updated_at, std::string());
  }

  void finalExportAsksAboutOpenRowsAndOverwriting() {
    Review review;
    const fs::path target = review.folder / "Veltrane_Final.QTC";
    auto* button = review.fixture.widget<QPushButton>("final_export_button");
    QVERIFY(button->font().bold());
    button->click();  // four open rows; the question is answered with Cancel
    QCOMPARE(review.messages().last().kind, std::string("incomplete_final_export"));
    QCOMPARE(review.messages().last().text, std::string("4"));
    QVERIFY(!fs::exists(target));

    review.messages().final_export = {true};
    button->click();
    QVERIFY(fs::exists(target));
    QCOMPARE(review.status(), std::string("Final QTC exported: Veltrane_Final.QTC"));
    QCOMPARE(review.messages().last().text,
             "Veltrane_Final.QTC created successfully.\n\nPath: " + path_text(fs::canonical(target)) +
                 "\nGroups: 3\nQTC rows: 7\nCORRECTED: 0\nAUDIO: 4\noriginal QTC: 3");

    // Every row confirmed: only the overwrite question remains.
    review.click_group("12/3");
    for (int row : {1, 2}) {
      review.click_row(row);
      review.key('c');
    }
    review.click_group("13/2");
    for (int row : {0, 1}) {
      review.click_row(row);
      review.key('c');
    }
    const std::string before = brimvale::testing::read_bytes(target);
    brimvale::testing::write_bytes(target, "old");
    review.messages().clear();
    button->click();
    QCOMPARE(review.messages().shown.size(), size_t(1));
    QCOMPARE(review.messages().last().kind, std::string("overwrite_final_export"));
    QCOMPARE(brimvale::testing::read_bytes(target), std::string("old"));
    review.messages().final_export = {true};
    button->click();
    QCOMPARE(brimvale::testing::read_bytes(target), before);

    // A log that no longer fits the results is refused with the export's reason.
    brimvale::testing::write_bytes(review.folder / "contest.log",
                                   brimvale::testing::read_bytes(review.folder / "contest.log") +
                                       "QTC: 14024 CW 2024-08-10 1500 DL9VEL 15/1 N4XYZ 1459 G4XYZ 001\r\n");
    review.messages().final_export = {true};
    button->click();
    QCOMPARE(
        review.messages().last().text,
        std::string(
            "Final QTC export failed:\nThe source file and loaded results have different group counts."));
  }

  void reviewCsvExport() {
    Review review;
    review.fixture.widget<QPushButton>("export_csv_button")->click();
    const fs::path csv = review.folder / "qtc_review_export.csv";
    QVERIFY(fs::exists(csv));
    QCOMPARE(review.status(), std::string("Review CSV exported: qtc_review_export.csv"));
    QCOMPARE(review.messages().last().text, "Export saved:\n" + path_text(fs::canonical(csv)));

    WindowFixture empty;
    empty.open();
    empty.window().review_screens().export_reviews();
    empty.window().review_screens().export_final_qtc();
    QCOMPARE(empty.messages().texts("information"),
             (std::vector<std::string>{"No QTC rows are loaded for export yet.",
                                       "No QTC rows are loaded for export yet."}));
  }

  void decisionsSavedDuringARunSurviveItsDelivery() {
    Review review;
    // The analysis reads the review file near its end ...
    auto delivered = std::make_shared<ResultBundle>(load_result_bundle(review.folder));
    // ... and the operator goes on reviewing before the results arrive.
    review.click_group("12/3");
    review.click_row(1);
    review.key('c');
    // The group is filtered out of the group table, so only the rows tab still shows it.
    review.fixture.widget<QLineEdit>("search_var")->setText("no such group");

    review.window->events().put("complete", delivered);
    QVERIFY(review.fixture.wait_for_event("complete"));
    QCOMPARE(review.window->bundle(), delivered.get());
    QCOMPARE(review.stored("1236 DK2XY 123", "status"), std::string("BESTÄTIGT"));
    QCOMPARE(review.cell(1, "review_status"), QString("Confirmed"));
    // The rows tab now shows the delivered bundle's rows: a change there is saved.
    QCOMPARE(review.screens->detail_group(), delivered->groups.front());
    review.click_row(2);
    review.key('c');
    QCOMPARE(review.stored("1240 OK1AB 045", "status"), std::string("BESTÄTIGT"));
    review.fixture.widget<QLineEdit>("search_var")->clear();
    review.click_group("12/3");
    QCOMPARE(review.cell(1, "review_status"), QString("Confirmed"));
    QCOMPARE(review.cell(2, "review_status"), QString("Confirmed"));
  }

  void aCorrectionTypedWhileResultsArriveIsKept() {
    // The dialog runs the event loop; the analysis delivers its results meanwhile.
    BusyDialogMessages* messages = nullptr;
    Review review([&messages](BrimvaleApp::Options& options) {
      auto busy = std::make_unique<BusyDialogMessages>();
      messages = busy.get();
      options.messages = std::move(busy);
    });
    auto delivered = std::make_shared<ResultBundle>(load_result_bundle(review.folder));
    messages->while_open = [&] {
      review.window->events().put("complete", delivered);
      QVERIFY(review.fixture.wait_for_event("complete"));
    };
    messages->corrected_qtc = {"1236 DK2XX 123"};
    review.click_group("12/3");
    review.click_row(1);
    QTest::keyClick(review.detail_tree(), Qt::Key_Return);
    QCOMPARE(review.window->bundle(), delivered.get());
    QCOMPARE(review.stored("1236 DK2XY 123", "corrected"), std::string("1236 DK2XX 123"));
    QCOMPARE(review.cell(1, "corrected"), QString("1236 DK2XX 123"));
  }
};

QTEST_MAIN(ReviewScreensTest)
#include "review_screens_test.moc"
