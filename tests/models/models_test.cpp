/*
 * Checks the plain record types on their own: how an entry and a block header show missing parts,
 * how RecordingResult::as_json lays out its keys and defaults, and that an entry shared between
 * blocks through a shared pointer stays one object. Each test builds its objects fresh, with no
 * shared setup.
 */
#include <gtest/gtest.h>

#include "brimvale/models/models.h"
#include "brimvale/util/json.h"

namespace brimvale {
namespace {

TEST(Models, DisplayReplacesEmptyFields) {
  // Each empty field becomes "?" on its own, so one missing call gives "1234 ? 56" while the other
  // fields pass through unpadded.
  EXPECT_EQ(make_entry("1234", "", "56")->display(), "1234 ? 56");
  EXPECT_EQ(make_entry("", "", "")->display(), "? ? ?");
  EXPECT_EQ(make_entry("1234", "DL1ABC", "056")->display(), "1234 DL1ABC 056");
}

TEST(Models, HeaderShowsQuestionMarksOnlyForMissingParts) {
  struct Case {
    std::string group;
    std::optional<int> count;
    const char* header;
  };
  // Only a missing part turns into "?". A '?' already inside the group is kept ("1?/10"), and a
  // count of 0 prints "0" because only std::nullopt counts as missing.
  const Case cases[] = {{"12", 10, "12/10"}, {"", std::nullopt, "?/?"}, {"1?", 10, "1?/10"}, {"7", 0, "7/0"}};
  for (const auto& c : cases) {
    QTCBlock block;
    block.group = c.group;
    block.count = c.count;
    EXPECT_EQ(block.header(), c.header);
  }
}

TEST(Models, AsJsonOfAnErrorResult) {
  RecordingResult result;
  result.path = "/work/240810_140322.wav";
  result.recorded_at = LocalDateTime::checked(2024, 8, 10, 14, 3, 22);
  result.diagnostics["error"] = "Unsupported sample width: 12 bit";
  // Only path, time and an error are set. Untouched numbers serialise as 0.0, text as "" and
  // blocks as [], and filename, the last path component, comes after diagnostics.
  const Json json = result.as_json();
  EXPECT_EQ(json_dump(json),
            "{\n"
            "  \"path\": \"/work/240810_140322.wav\",\n"
            "  \"recorded_at\": \"2024-08-10 14:03:22\",\n"
            "  \"duration_seconds\": 0.0,\n"
            "  \"tone_hz\": 0.0,\n"
            "  \"wpm\": 0.0,\n"
            "  \"decoded_text\": \"\",\n"
            "  \"blocks\": [],\n"
            "  \"diagnostics\": {\n"
            "    \"error\": \"Unsupported sample width: 12 bit\"\n"
            "  },\n"
            "  \"filename\": \"240810_140322.wav\"\n"
            "}");
}

TEST(Models, AsJsonListsEveryFieldInOrderAndIsACopy) {
  auto block = std::make_shared<QTCBlock>();
  block->group = "12";
  block->count = std::nullopt;
  auto entry = make_entry("1234", "DL1ABC", "056", 0.85, 1);
  entry->audio_start_sec = 12.5;
  entry->audio_end_sec = 15.25;
  block->entries.push_back(entry);
  RecordingResult result;
  result.path = "240810_140322.wav";
  result.blocks.push_back(block);
  result.diagnostics["audio_status"] = "QTC_FOUND";
  Json json = result.as_json();

  std::vector<std::string> block_keys, entry_keys;
  for (const auto& [key, value] : json["blocks"][0].items()) block_keys.push_back(key);
  for (const auto& [key, value] : json["blocks"][0]["entries"][0].items()) entry_keys.push_back(key);
  EXPECT_EQ(block_keys, (std::vector<std::string>{
                            "group", "count", "entries", "block_index", "header_confidence",
                            "content_confidence", "block_confidence", "completeness", "status",
                            "explicit_header", "rescue_reason", "audio_start_sec", "audio_end_sec",
                            "header_audio_start_sec", "header_audio_end_sec"}));
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"time", "call", "serial", "confidence", "index",
                                                  "rescue_reason", "audio_start_sec", "audio_end_sec"}));
  // An unset count becomes JSON null, not 0.
  EXPECT_TRUE(json["blocks"][0]["count"].is_null());
  EXPECT_EQ(json["blocks"][0]["entries"][0]["audio_end_sec"].get<double>(), 15.25);

  // as_json returns an independent tree: editing it leaves result.diagnostics unchanged.
  json["diagnostics"]["audio_status"] = "changed";
  EXPECT_EQ(result.diagnostics["audio_status"], "QTC_FOUND");
}

TEST(Models, SharedEntriesShowChangesEverywhere) {
  auto source = std::make_shared<QTCBlock>();
  auto target = std::make_shared<QTCBlock>();
  auto entry = make_entry("1234", "DL1ABC", "056", 0.9, 3);
  source->entries.push_back(entry);
  target->entries.push_back(entry);
  // Both blocks hold the same entry pointer, so renumbering it through target also renumbers it in
  // source and in source's JSON.
  target->entries.back()->index = 1;
  EXPECT_EQ(source->entries[0]->index, 1);
  EXPECT_EQ(source->as_json()["entries"][0]["index"], 1);
}

}  // namespace
}  // namespace brimvale
