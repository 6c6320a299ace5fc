/*
 * Tests json_dump, json_dump_compact and json_parse against fixed texts. They cover the pretty
 * form's two-space layout and number spellings, and the compact form without blanks. They also
 * cover parsing of the bare NaN and Infinity words, and the FormatError, naming a line, raised for
 * malformed input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"

namespace brimvale {
namespace {

TEST(Json, PrettyLayoutMatchesTheResultFiles) {
  Json value = Json::object();
  value["name"] = "Ä \"x\"\n\x01";
  value["count"] = 3;
  // 12.0 keeps its ".0" so that reals stay distinct from integers like count.
  value["real"] = 12.0;
  value["small"] = 1e-05;
  // Exponent forms carry a sign and at least two digits: 1e-05 and 1e+16.
  value["big"] = 1e16;
  value["none"] = nullptr;
  value["flag"] = false;
  // Non-finite numbers are written as the bare words NaN and -Infinity, which the reader test
  // below accepts back.
  value["nan"] = std::nan("");
  value["inf"] = -INFINITY;
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  // Empty containers stay on one line as [] and {}. Other containers put each element on its own
  // line, indented two more spaces per level.
  value["list"] = Json::array({1, Json::object({{"k", 0.5}})});
  const std::string expected =
      "{\n"
      "  \"name\": \"Ä \\\"x\\\"\\n\\u0001\",\n"
      "  \"count\": 3,\n"
      "  \"real\": 12.0,\n"
      "  \"small\": 1e-05,\n"
      "  \"big\": 1e+16,\n"
      "  \"none\": null,\n"
      "  \"flag\": false,\n"
      "  \"nan\": NaN,\n"
      "  \"inf\": -Infinity,\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    {\n"
      "      \"k\": 0.5\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(json_dump(value), expected);
}

TEST(Json, CompactFormHasNoBlanks) {
  const Json list = Json::array({"240315_140233.wav", 2, "12", 3, "1402 N0CALL 123", nullptr});
  EXPECT_EQ(json_dump_compact(list), R"(["240315_140233.wav",2,"12",3,"1402 N0CALL 123",null])");
}

TEST(Json, ReaderRoundTripsAndAcceptsBareNonFiniteWords) {
  const Json value = json_parse(R"({"b": [NaN, Infinity, -Infinity, 1, -2, 2.5e3, "\u00c4\ud83d\ude00"], "a": {}})");
  // The first member is "b", as written in the text, so members keep document order rather than
  // being sorted.
  EXPECT_EQ(value.begin().key(), "b");  // member order kept
  EXPECT_TRUE(std::isnan(value["b"][0].get<double>()));
  EXPECT_EQ(value["b"][1].get<double>(), INFINITY);
  EXPECT_EQ(value["b"][2].get<double>(), -INFINITY);
  // 1 is read as an integer and 2.5e3 as a float, so the kind of number follows how it is spelled.
  EXPECT_TRUE(value["b"][3].is_number_integer());
  EXPECT_EQ(value["b"][4].get<int>(), -2);
  EXPECT_TRUE(value["b"][5].is_number_float());
  EXPECT_EQ(value["b"][6].get<std::string>(), "Ä😀");
  const Json again = json_parse(json_dump(value));
  // Dumping, parsing and dumping again must give identical text.
  EXPECT_EQ(json_dump(again), json_dump(value));
}

TEST(Json, ReaderRejectsBrokenDocumentsWithAPosition) {
  // Each text breaks a different rule: empty input, unclosed object, trailing comma, missing
  // colon, truncated word, unclosed string, two values, single quotes, leading zero.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"open", "1 2", "{'a': 1}", "01"}) {
    EXPECT_THROW(json_parse(text), FormatError) << text;
  }
  try {
    json_parse("{\n  \"a\": x\n}");
    FAIL();
  } catch (const FormatError& error) {
    EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace brimvale
