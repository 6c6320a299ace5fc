// Regular expressions, digests, letter case, dates and text helpers.
#include <gtest/gtest.h>

#include "brimvale/util/datetime.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

TEST(Regex, NamedGroupsSearchAndBacktracking) {
  // count takes at most two characters, so in "1/51234" it stops at "51".
  const Regex header(R"((?P<marker>QTC|[A-Z]TC)\s*(?P<group>[0-9?]+)\s*/\s*(?P<count>[0-9?]{1,2}))");
  const auto m = header.search("XX QTC 1/51234");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("marker"), "QTC");
  EXPECT_EQ(m->group("count"), "51");
  // start gives the byte offset of the group in the subject: "XX QTC " is 7 bytes long.
  EXPECT_EQ(m->start("group"), 7u);
  // match anchors at the start, where "XX" cannot begin the pattern. fullmatch must consume the
  // whole text, and here "UTC" is taken by [A-Z]TC.
  EXPECT_FALSE(header.match("XX QTC 1/5"));
  EXPECT_TRUE(header.fullmatch("UTC 12/3"));
  EXPECT_FALSE(m->matched("nonexistent"));
  // Groups are numbered from 1 in order of their opening parentheses, so count is 3.
  EXPECT_EQ(header.group_number("count"), 3);
  // "=" lies outside the character class, so the three words are "QTC", "12/3" and "DL1ABC".
  const auto all = Regex("[A-Z0-9?/]+").find_all("QTC 12/3 = DL1ABC");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].group(), "DL1ABC");
  EXPECT_THROW(Regex("(unclosed"), ValueError);
}

TEST(Regex, IgnoreCaseAndOptionalGroups) {
  const Regex pattern(R"(^(?P<a>x)?(?P<b>\d+)$)", Regex::kIgnoreCase);
  const auto m = pattern.match("42");
  ASSERT_TRUE(m);
  // An optional group that took no part in the match reports matched false, and its text is empty.
  EXPECT_FALSE(m->matched("a"));
  EXPECT_EQ(m->group("a"), "");
  EXPECT_TRUE(Regex("abc", Regex::kIgnoreCase).fullmatch("AbC"));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  // Feeding the bytes in two pieces must give the same digest as hashing them all at once.
  EXPECT_EQ(streamed.hex(), sha256_hex("abc"));
}

TEST(Unicode, FullCaseMappingAndFolding) {
  EXPECT_EQ(unicode_upper("dl1abc/p"), "DL1ABC/P");
  // Full mapping may change the length: ß uppercases to SS.
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");  // length changes
  EXPECT_EQ(unicode_casefold("Straße"), "strasse");
  EXPECT_EQ(unicode_lower("ÄBC.WAV"), "äbc.wav");
  // The invalid byte 0xFF is replaced by U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(utf8_sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // utf8_length counts code points, not bytes: three here.
  EXPECT_EQ(utf8_length("Ä—x"), 3u);
}

TEST(DateTime, ValidationFormsAndArithmetic) {
  const auto t = LocalDateTime::checked(2024, 8, 10, 14, 23, 5);
  EXPECT_EQ(t.iso_text(), "2024-08-10 14:23:05");
  EXPECT_EQ(t.german_text(), "10.08.2024 14:23:05");
  // Ten days back crosses the month boundary, from August 10 to July 31.
  EXPECT_EQ(t.plus_seconds(-86400 * 10).iso_text(), "2024-07-31 14:23:05");
  EXPECT_EQ(LocalDateTime::checked(2024, 2, 29, 0, 0, 0).day, 29);
  // Each set breaks one field: month 13, April 31, February 29 in a non-leap year, hour 24, minute
  // 60, second 60.
  for (auto fields : {std::array{2024, 13, 1, 0, 0, 0}, std::array{2024, 4, 31, 0, 0, 0},
                      std::array{2023, 2, 29, 0, 0, 0}, std::array{2024, 1, 1, 24, 0, 0},
                      std::array{2024, 1, 1, 0, 60, 0}, std::array{2024, 1, 1, 0, 0, 60}}) {
    EXPECT_THROW(LocalDateTime::checked(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]),
                 DateParseError);
  }
  EXPECT_EQ(parse_iso_datetime("2024-08-10 14:23:05"), t);
  // Only the space separator is accepted, and the parse also rejects dates that do not exist.
  EXPECT_FALSE(parse_iso_datetime("2024-08-10T14:23:05"));
  EXPECT_FALSE(parse_iso_datetime("2024-02-30 00:00:00"));
  const std::string stamp = utc_timestamp();
  // A length of 20, with T at index 10 and Z last, fits the YYYY-MM-DDTHH:MM:SSZ form.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.back(), 'Z');
}

TEST(Text, ReportEndsWithExactlyOneLineBreak) {
  // Text reports are written in the platform's text mode: CR LF on Windows.
#ifdef _WIN32
  EXPECT_EQ(finish_report({"a", "", "b  ", "", ""}), "a\r\n\r\nb\r\n");
#else
  // Trailing blanks are stripped from each line and trailing empty lines are dropped, while empty
  // lines inside the report are kept.
  EXPECT_EQ(finish_report({"a", "", "b  ", "", ""}), "a\n\nb\n");
#endif
  EXPECT_EQ(ljust("DL1ABC", 8), "DL1ABC  ");
  EXPECT_EQ(ljust("TOO-LONG-CALL", 4), "TOO-LONG-CALL");
  // ljust pads by characters, not bytes: the dash counts as one character, so one space is added.
  EXPECT_EQ(ljust("—", 2), "— ");
  EXPECT_EQ(split_whitespace(" a\tb  c\r\n").size(), 3u);
  EXPECT_EQ(strip("  x y \t"), "x y");
}

}  // namespace
}  // namespace brimvale
