/*
 * Tests the CSV writer and reader against fixed text. csv_row quotes a field only when it holds a
 * comma, quote, CR or LF, doubles the quotes inside it and ends each row with CR LF. csv_document
 * prefixes a byte order mark and a header row. read_csv_table parses that text back into a header
 * and rows.
 */
#include <gtest/gtest.h>

#include "brimvale/util/csv.h"

namespace brimvale {
namespace {

TEST(Csv, QuotesOnlyWhereNeededAndEndsRowsWithCrLf) {
  // Only the fields holding a comma, quote, LF or CR get quoted. The plain field and the empty
  // last field stay bare, so the row ends with a comma before CR LF.
  EXPECT_EQ(csv_row({"a", "b,c", "say \"hi\"", "two\nlines", "cr\r", ""}),
            "a,\"b,c\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",\r\n");
  // The three bytes before the header are the UTF-8 byte order mark. The header row and each data
  // row end with CR LF.
  EXPECT_EQ(csv_document({"x", "y"}, {{"1", "2"}}), "\xEF\xBB\xBFx,y\r\n1,2\r\n");
}

TEST(Csv, RoundTripsEveryQuotingCase) {
  const std::vector<std::vector<std::string>> rows = {
      {"plain", "with,comma", "with \"quote\"", "multi\r\nline", ""},
      {"", "", "", "", "last"},
      {"\"", ",", "\n", "\r", "ÄÖÜ—"},
  };
  const std::string text = csv_document({"a", "b", "c", "d", "e"}, rows);
  const CsvTable table = read_csv_table(text);
  ASSERT_EQ(table.header, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The rows include a CR LF inside a field and fields that are a lone quote, comma, LF or CR, so
  // equality shows that writing and reading undo each other.
  EXPECT_EQ(table.rows, rows);
}

TEST(Csv, ReaderPadsShortRowsSkipsEmptyLinesAndAcceptsAnyLineEnd) {
  // Trace: "1" is padded to three fields; the line "\r\n" is empty and skipped; "2,3" ends at a
  // lone CR and is padded; "4,5,6,7" has one field too many and is cut to three.
  const CsvTable table = read_csv_table("a,b,c\n1\r\n\r\n2,3\r4,5,6,7\n");
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"1", "", ""}));
  EXPECT_EQ(table.rows[1], (std::vector<std::string>{"2", "3", ""}));
  EXPECT_EQ(table.rows[2], (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(table.field(1, "b"), "3");
  // An unknown column name gives an empty string rather than an error.
  EXPECT_EQ(table.field(1, "missing"), "");
  EXPECT_EQ(table.column("c"), 2);
}

TEST(Csv, ByteOrderMarkIsOptional) {
  EXPECT_EQ(read_csv_table("\xEF\xBB\xBFname\r\nx\r\n").header, std::vector<std::string>{"name"});
  EXPECT_EQ(read_csv_table("name\r\nx\r\n").header, std::vector<std::string>{"name"});
  EXPECT_TRUE(read_csv_table("").header.empty());
}

}  // namespace
}  // namespace brimvale
