// The review tables' order, texts and next-open-row search, without a window.
#include "brimvale/gui/review_logic.h"

#include <QtTest>
#include <memory>
#include <string>
#include <vector>

using namespace brimvale;
using namespace brimvale::gui;

namespace {

// Builds a shared GroupRecord with only the fields the sort and text tests read. Expected stays
// absent and completeness 0.0 unless given, so tests that leave them out reach the "absent" paths:
// the expected column sorts absent as 999, and group_row_texts shows "?".
GroupRecordPtr group(std::string key, std::string header, std::optional<int> position,
                     std::string recorded_at = {}, double completeness = 0.0,
                     std::optional<int> expected = std::nullopt) {
  auto g = std::make_shared<GroupRecord>();
  g->key = std::move(key);
  g->header = std::move(header);
  g->manual_position = position;
  g->recorded_at = std::move(recorded_at);
  g->completeness = completeness;
  g->expected = expected;
  return g;
}

// The defaults make an open row whose comparison status is "ABWEICHUNG_CALL", not OK. A row built
// from two texts therefore counts as open for both next-row searches and stays visible under the
// "Call mismatch" filter.
DetailRowPtr row(std::string audio, std::string manual, std::string review_status = "OFFEN",
                 std::string status = "ABWEICHUNG_CALL") {
  auto r = std::make_shared<DetailRow>();
  r->audio = std::move(audio);
  r->manual = std::move(manual);
  r->review_status = std::move(review_status);
  r->status = std::move(status);
  return r;
}

// The group file of the sort tests: keys name the file order (a..g).
std::vector<GroupRecordPtr> sort_fixture() {
  // Ties are placed on purpose. a, e and g share one time stamp; a, c and e share completeness
  // 0.5; a and d share header key 12; e and g both fall to 9999. c's position 0 counts as no
  // position, like b and f.
  return {
      group("a", "12/10", 3, "2025-03-15 14:02:33", 0.5),
      group("b", "?/?", std::nullopt, "2025-03-15 13:00:00", 1.0),
      group("c", "1?/10", 0, "", 0.5),
      group("d", "12/5", 1, "2025-03-14 09:00:00", 0.25),
      group("e", "", 2, "2025-03-15 14:02:33", 0.5),
      group("f", "7/3", std::nullopt, "2025-03-16 10:00:00", 0.0),
      group("g", "x/3", 4, "2025-03-15 14:02:33", 1.0),
  };
}

// Joins the keys so that a whole sorted order compares as one string, such as "fbadceg".
QString order_of(const std::vector<GroupRecordPtr>& groups) {
  QString keys;
  for (const auto& g : groups) keys += QString::fromStdString(g->key);
  return keys;
}

}  // namespace

class ReviewLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void sort_is_stable_in_both_directions_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<QString>("order");
    // Header keys: 12, 9 (?/?), 19 (1?/10), 12, 9999 (empty), 7, 9999 (x/3).
    QTest::newRow("header ascending") << "header" << false << "fbadceg";
    // Descending is not the ascending string reversed: 9999 (e, g), 19 (c), 12 (a, d), 9 (b), 7
    // (f) gives "egcadbf", with a before d and e before g as in the file.
    QTest::newRow("header descending keeps ties in file order") << "header" << true << "egcadbf";
    // Log order first; groups without a position (absent or 0) after them in file order.
    QTest::newRow("initial order") << "manual_position" << false << "deagbcf";
    QTest::newRow("initial order descending") << "manual_position" << true << "bcfgaed";
    // c's empty time sorts first, then d and b. a, e and g share one time stamp and keep file
    // order, and f is the latest.
    QTest::newRow("time ascending, empty first") << "time" << false << "cdbaegf";
    QTest::newRow("time descending") << "time" << true << "faegbdc";
    // b and g at 1.0 in file order, then a, c and e at 0.5, d at 0.25 and f at 0.0.
    QTest::newRow("completeness descending") << "completeness" << true << "bgacedf";
    // No fixture group sets expected, so all seven tie at 999 and the stable sort returns the file
    // order unchanged.
    QTest::newRow("expected: absent is 999") << "expected" << false << "abcdefg";
  }
  void sort_is_stable_in_both_directions() {
    QFETCH(QString, column);
    QFETCH(bool, reverse);
    QFETCH(QString, order);
    // A fresh fixture for each data row, so no earlier sort can leak into the next one.
    QCOMPARE(order_of(sort_group_list(sort_fixture(), column.toStdString(), reverse)), order);
  }

  // The key is the number before the slash, with the blanks around it ignored. Each '?' digit
  // reads as 9, so "1?/10" gives 19. Without a slash, the whole text is the number. Empty or
  // non-numeric text gives 9999, which sorts last in ascending order.
  void sort_key_of_headers_data() {
    QTest::addColumn<QString>("header");
    QTest::addColumn<qlonglong>("key");
    QTest::newRow("plain") << "12/10" << 12LL;
    QTest::newRow("unknown group number") << "?/?" << 9LL;
    QTest::newRow("cut group number") << "1?/10" << 19LL;
    QTest::newRow("no slash") << "15" << 15LL;
    QTest::newRow("blanks around the number") << " 3 /5" << 3LL;
    QTest::newRow("empty") << "" << 9999LL;
    QTest::newRow("not a number") << "A/5" << 9999LL;
  }
  void sort_key_of_headers() {
    QFETCH(QString, header);
    QFETCH(qlonglong, key);
    const auto g = group("k", header.toStdString(), 1);
    // _group_sort_value returns a variant. For "header" it must hold the long long alternative, or
    // std::get throws and the test fails.
    QCOMPARE(std::get<long long>(_group_sort_value(*g, "header")), static_cast<long long>(key));
  }

  // The percentage rounds half to even: 0.125 becomes 12.5 and then 12, while 0.375 becomes 37.5
  // and then 38. NaN is shown as an em dash, not as a number.
  void completeness_rounds_half_to_even_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("0.125") << 0.125 << "12%";
    QTest::newRow("0.375") << 0.375 << "38%";
    QTest::newRow("1.0") << 1.0 << "100%";
    QTest::newRow("0.0") << 0.0 << "0%";
    QTest::newRow("not a number") << std::nan("") << "\u2014";
  }
  void completeness_rounds_half_to_even() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(completeness_text(value)), text);
  }

  // group_row_texts is indexed like the group table's columns: 1 time, 2 file name, 3 status, 5
  // expected. The time keeps only month, day, hour and minute. An unknown status code is shown as
  // it is, both in the row and in the detail title.
  void group_row_texts_follow_the_columns() {
    auto g = group("k", "12/10", 1, "2025-03-15 14:02:33", 0.375);
    g->status = "QTC_AUDIO_PARTIAL";
    g->recognized = 3;
    auto texts = group_row_texts(*g);
    QCOMPARE(QString::fromStdString(texts[1]), QString("03.15 14:02"));
    QCOMPARE(QString::fromStdString(texts[2]), QString("\u2014"));  // no file name
    QCOMPARE(QString::fromStdString(texts[3]), QString("Partially decoded"));
    QCOMPARE(QString::fromStdString(texts[5]), QString("?"));  // expected count unknown
    g->recorded_at.clear();
    g->status = "SOMETHING_NEW";
    texts = group_row_texts(*g);
    QCOMPARE(QString::fromStdString(texts[1]), QString("\u2014"));
    QCOMPARE(QString::fromStdString(texts[3]), QString("SOMETHING_NEW"));
    QCOMPARE(QString::fromStdString(detail_title_text(*g)),
             QString("QTC 12/10 \u2013 SOMETHING_NEW \u2013 no WAV"));
  }

  // The second argument is the number shown in column 0. An em-dash side counts as missing. With
  // both sides missing, the row is not reviewable, so its review column shows an em dash even
  // though its status is "BESTÄTIGT".
  void detail_row_texts_mark_what_is_missing() {
    auto r = row("1402 N0CALL 123", "\u2014", "BESTÄTIGT", "FEHLT_MANUELL");
    auto texts = detail_row_texts(*r, 4);
    QCOMPARE(QString::fromStdString(texts[0]), QString("4"));
    QCOMPARE(QString::fromStdString(texts[3]), QString("\u2014"));
    QCOMPARE(QString::fromStdString(texts[4]), QString("Missing original QTC"));
    QCOMPARE(QString::fromStdString(texts[5]), QString("Confirmed"));
    const auto nothing = row("\u2014", "\u2014", "BESTÄTIGT");
    QCOMPARE(QString::fromStdString(detail_row_texts(*nothing, 1)[5]), QString("\u2014"));  // not reviewable
  }

  // a has an open, a confirmed and an open row. b has a row with no side and an open OK row. c has
  // one open row.
  void next_open_row_follows_what_is_shown() {
    const auto a = group("a", "1/3", 1);
    const auto b = group("b", "2/3", 2);
    const auto c = group("c", "3/3", 3);
    a->details = {row("0101 AA1A 1", "0101 AA1A 1"), row("0102 AA1B 2", "0102 AA1B 2", "BESTÄTIGT"),
                  row("0103 AA1C 3", "0103 AA1C 3")};
    b->details = {row("\u2014", "\u2014"), row("0202 BB1B 2", "0202 BB1B 2", "OFFEN", "OK")};
    c->details = {row("0301 CC1A 1", "0301 CC1A 1")};
    const std::vector<GroupRecordPtr> groups = {a, b, c};

    // Within the group: after the current row, wrapping around, never the row itself.
    auto next = _next_visible_unconfirmed_target(a, a->details[2], a->details, groups, "All", "All");
    QVERIFY(next && next->group == a && next->row == a->details[0]);
    next = _next_visible_unconfirmed_target(a, a->details[0], a->details, groups, "All", "All");
    QVERIFY(next && next->row == a->details[2]);

    // Nothing open left here: the next shown group, skipping rows that are not reviewable.
    const std::vector<DetailRowPtr> only_first = {a->details[0]};
    // The visible rows are passed apart from the group's details. With only the current row shown,
    // nothing else in a is searched, so the search moves on to b.
    next = _next_visible_unconfirmed_target(a, a->details[0], only_first, groups, "All", "All");
    QVERIFY(next && next->group == b && next->row == b->details[1]);

    // The other groups are seen through the row filters: "Call mismatch" hides b's OK row.
    next = _next_visible_unconfirmed_target(a, a->details[0], only_first, groups, "Call mismatch", "All");
    // With b's OK row hidden, b has no visible open row, so the search moves on to c.
    QVERIFY(next && next->group == c);

    // Groups wrap around in table order; a group not shown is not searched.
    const std::vector<DetailRowPtr> only_c = {c->details[0]};
    // The group list is the table as shown. From c with {b, c}, the search wraps to b. With {c}
    // alone it finds nothing, and with no current group it returns nothing at all.
    next = _next_visible_unconfirmed_target(c, c->details[0], only_c, {b, c}, "All", "All");
    QVERIFY(next && next->group == b);
    next = _next_visible_unconfirmed_target(c, c->details[0], only_c, {c}, "All", "All");
    QVERIFY(!next);
    QVERIFY(!_next_visible_unconfirmed_target(nullptr, nullptr, {}, groups, "All", "All"));
  }

  // "Needs a look" is open and not OK; the search reads on through the groups in table order
  // and comes back to the rows above the current one last.
  void next_row_to_check_reads_on_through_the_groups() {
    const auto a = group("a", "1/3", 1);
    const auto b = group("b", "2/3", 2);
    const auto c = group("c", "3/3", 3);
    a->details = {row("0101 AA1A 1", "0101 AA1X 1"), row("0102 AA1B 2", "0102 AA1B 2", "OFFEN", "OK"),
                  row("0103 AA1C 3", "0103 AA1C 3")};
    b->details = {row("0201 BB1A 1", "0201 BB1X 1", "BESTÄTIGT"), row("—", "—")};
    c->details = {row("0301 CC1A 1", "0301 CC1A 1", "OFFEN", "FEHLT_AUDIO")};
    const std::vector<GroupRecordPtr> groups = {a, b, c};

    // Unlike the open-row search, an open row with status OK is skipped even under "All".
    auto next = _next_row_to_check(a, a->details[0], a->details, groups, "All", "All");
    QVERIFY(next && next->group == a && next->row == a->details[2]);  // the open OK row is skipped
    next = _next_row_to_check(a, a->details[2], a->details, groups, "All", "All");
    // b's first row is confirmed and its second has no side, so the search passes over b to c.
    QVERIFY(next && next->group == c && next->row == c->details[0]);  // b: confirmed, not reviewable
    next = _next_row_to_check(c, c->details[0], c->details, groups, "All", "All");
    QVERIFY(next && next->group == a && next->row == a->details[0]);  // wraps to the first group
    // With no current group, the search starts at the first group's first row.
    next = _next_row_to_check(nullptr, nullptr, {}, groups, "All", "All");
    QVERIFY(next && next->group == a && next->row == a->details[0]);
    // The rows above the current one come last, after every other group.
    next = _next_row_to_check(c, c->details[0], c->details, {c}, "All", "All");
    // With c the only group and its only row current, nothing remains. With a alone, the rows
    // above the current one are reached last, so a's first row is found.
    QVERIFY(!next);
    next = _next_row_to_check(a, a->details[2], a->details, {a}, "All", "All");
    QVERIFY(next && next->row == a->details[0]);
    // Other groups through the row filters.
    next = _next_row_to_check(a, a->details[2], a->details, groups, "Call mismatch", "All");
    // Under "Call mismatch", c's "FEHLT_AUDIO" row is hidden and b offers nothing, so the search
    // comes back to a's first row.
    QVERIFY(next && next->group == a && next->row == a->details[0]);
  }

  // Each side whose HHMM is outside 0000 to 2359 gets one line, labelled AUDIO, original QTC or
  // CORRECTED in that order and joined by newlines. Empty sides, em-dash sides and times with '?'
  // digits give no warning.
  void invalid_times_are_named_in_the_tooltip_data() {
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QString>("manual");
    QTest::addColumn<QString>("corrected");
    QTest::addColumn<QString>("warnings");
    QTest::newRow("valid") << "2359 DL1A 1"
                           << "0000 DL1A 1"
                           << "1402 DL1A 1"
                           << "";
    QTest::newRow("hours") << ""
                           << ""
                           << "2561 DL1A 1"
                           << "CORRECTED: 2561 is not a valid UTC time (0000 to 2359).";
    QTest::newRow("minutes, log") << ""
                                  << "1260 DL1A 1"
                                  << ""
                                  << "original QTC: 1260 is not a valid UTC time (0000 to 2359).";
    QTest::newRow("two sides") << "2400 DL1A 1"
                               << ""
                               << "9999 DL1A 1"
                               << "AUDIO: 2400 is not a valid UTC time (0000 to 2359).\n"
                                  "CORRECTED: 9999 is not a valid UTC time (0000 to 2359).";
    QTest::newRow("unknown digits") << "2?61 DL1A 1"
                                    << "—"
                                    << ""
                                    << "";
  }
  void invalid_times_are_named_in_the_tooltip() {
    QFETCH(QString, audio);
    QFETCH(QString, manual);
    QFETCH(QString, corrected);
    QFETCH(QString, warnings);
    DetailRowPtr r = row(audio.toStdString(), manual.toStdString());
    r->corrected = corrected.toStdString();
    QCOMPARE(QString::fromStdString(invalid_time_warnings(*r)), warnings);
  }

  // The comparison counts are those of the compared rows; the rows of logged groups without
  // recording, which the rows tab shows as "Missing audio", are counted apart.
  void the_overview_names_what_it_counts() {
    // The summary's comparison counts hold compared rows only. The recorded group's "FEHLT_AUDIO"
    // row is not among them, so "Missing audio" reads 0. The unrecorded group's two rows are
    // counted on the last line.
    ResultBundle bundle;
    bundle.summary.comparison_statuses = {{"OK", 2}, {"ABWEICHUNG_CALL", 1}};
    const auto recorded = group("a", "1/2", 1);
    recorded->filename = "240810_142000.wav";
    recorded->details = {row("0101 AA1A 1", "0101 AA1A 1", "OFFEN", "OK"),
                         row("", "0102 AA1B 2", "OFFEN", "FEHLT_AUDIO")};
    const auto unrecorded = group("b", "2/2", 2);
    unrecorded->details = {row("", "0201 BB1A 1", "OFFEN", "FEHLT_AUDIO"),
                           row("", "0202 BB1B 2", "OFFEN", "FEHLT_AUDIO")};
    bundle.groups = {recorded, unrecorded};
    const QString text = QString::fromStdString(overview_summary_text(bundle));
    const QString base = QString::fromStdString(bundle.summary.as_text());
    // left(indexOf + 1) keeps the summary's text through the newline before "OK: ", so the new
    // heading must stand directly before the OK count.
    QVERIFY(text.startsWith(base.left(base.indexOf("\nOK: ") + 1) +
                            "Compared QTC rows (groups with a recording):\nOK: 2\n"));
    QVERIFY(text.contains("\nMissing audio: 0\n"));
    QVERIFY2(text.endsWith(
                 "\nMissing original QTC: 0\n"
                 "Logged QTC rows of groups without a recording: 2 (shown as \"Missing audio\" in QTC rows)"),
             qPrintable(text));
  }
};

// Runs without a window, since these functions need no widgets.
QTEST_GUILESS_MAIN(ReviewLogicTest)
#include "review_logic_test.moc"
