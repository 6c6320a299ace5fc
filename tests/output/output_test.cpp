/*
 * Runs the result writers on a fixed set of recordings and log groups and compares every produced
 * file byte for byte with text built by text_file and csv_file. The whole-run test feeds the same
 * Fixture through write_decode_outputs and write_audio_diagnostics, then match_qtc_groups, whose
 * matches are reused both by comparison_rows_from_matches plus write_compare_outputs and by
 * write_group_outputs. The remaining tests cover empty inputs, fields wider than their columns,
 * how natural_form renders JSON values as CSV cells, and IoError when a target folder cannot be
 * created.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brimvale/compare/compare.h"
#include "brimvale/output/output.h"
#include "brimvale/util/errors.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

// Text files use the platform's line break; CSV rows always end with CR LF.
std::string text_file(const std::vector<std::string>& lines) {
  // Every line gets its own terminator, so the result always ends with a line break. An empty list
  // gives "", and text_file({""}) gives a lone line break.
  std::string out;
  for (const auto& line : lines) {
#ifdef _WIN32
    out += line + "\r\n";
#else
    out += line + "\n";
#endif
  }
  return out;
}

// The expected CSV starts with the UTF-8 byte order mark and ends every row, header included, with
// CR LF on every platform.
std::string csv_file(const std::vector<std::string>& rows) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : rows) out += row + "\r\n";
  return out;
}

// Four recordings and three log groups that cover every status kind but one:
//   A 14:20 one partial block 12/3 (2 entries)   <- log group 12/3 received 14:21
//   B 14:30 decoding failed                      <- log group 14/5 received 14:30 (no block)
//   C 15:00 one uncertain block 7/? nobody takes
//   D 15:30 readable Morse, no QTC
//   log group 13/10 received 16:00 has no recording.
struct Fixture {
  // The order a, b, c, d set below is the order in which recordings appear in each per-recording
  // report.
  std::vector<RecordingPtr> results;
  std::vector<ManualGroupPtr> groups;

  Fixture() {
    // Recording A carries one block 12/3 holding only 2 of 3 entries, one entry without an audio
    // span, and two audio candidates in its diagnostics.
    auto a = std::make_shared<RecordingResult>();
    a->path = "/data/240810_142000.wav";
    a->recorded_at = LocalDateTime::checked(2024, 8, 10, 14, 20, 0);
    a->duration_seconds = 120.5;
    a->tone_hz = 700.0;
    a->wpm = 24.0;
    a->decoded_text = "QTC 12/3 1234 DL1ABC 056 1236 DK2X? 123";
    auto block = std::make_shared<QTCBlock>();
    block->group = "12";
    block->count = 3;
    auto e1 = make_entry("1234", "DL1ABC", "056", 0.85, 1);
    e1->audio_start_sec = 12.5;
    e1->audio_end_sec = 15.25;
    // No audio span is set here. The text report then prints "Audioposition unbekannt", the CSV
    // leaves both cells empty and the JSON writes null.
    auto e2 = make_entry("1236", "DK2X?", "123", 0.6, 2);
    e2->rescue_reason = "CUT_NUMBER_CALL_SHAPE";
    block->entries = {e1, e2};
    block->block_index = 1;
    block->header_confidence = 0.9;
    block->content_confidence = 0.725;
    block->block_confidence = 0.8;
    block->completeness = 0.667;
    block->audio_start_sec = 10.0;
    block->audio_end_sec = 20.0;
    block->header_audio_start_sec = 10.0;
    block->header_audio_end_sec = 11.5;
    a->blocks = {block};
    // The second candidate is copied from this one and only some keys are overridden, so
    // sample_rate, channels, dominant tones and qtc_candidate_score (0.755) stay equal in both
    // rows.
    Json first = Json::object();
    first["sample_rate"] = 8000.0;
    first["channels"] = 1;
    first["tone_rank"] = 1;
    first["tested_tone_hz"] = 700.0;
    first["dominant_tones_hz"] = Json::array({700.0, 812.5});
    first["filter_bandwidth_hz"] = 48.0;
    first["threshold_mode"] = "global";
    first["estimated_snr_db"] = 23.45;
    first["estimated_wpm"] = 24.0;
    first["unknown_character_fraction"] = 0.0512;
    first["timing_confidence"] = 0.8925;
    first["morse_quality"] = 0.81;
    first["qtc_candidate_score"] = 0.755;
    first["qtc_entry_count"] = 2;
    first["selected"] = true;
    Json second = first;
    second["tone_rank"] = 2;
    second["tested_tone_hz"] = 812.5;
    second["filter_bandwidth_hz"] = 72.0;
    second["threshold_mode"] = "adaptive";
    second["estimated_snr_db"] = 3.25;
    second["estimated_wpm"] = 18.5;
    second["unknown_character_fraction"] = 1e-05;
    second["timing_confidence"] = 0.5;
    second["morse_quality"] = 0.9;
    second["qtc_entry_count"] = 0;
    second["selected"] = false;
    // Keys are added in this order, and the JSON output keeps it (threshold_mode first,
    // audio_candidates last) instead of sorting them.
    a->diagnostics["threshold_mode"] = "global";
    a->diagnostics["local_rescue_entries_accepted"] = 1;
    a->diagnostics["tone_candidates_hz"] = Json::array({700.0, 812.5});
    a->diagnostics["audio_status"] = "QTC_PARTIAL";
    a->diagnostics["rejected_qtc_candidates"] = 0;
    a->diagnostics["audio_candidates"] = Json::array({first, second});

    // Recording B has only an error, so its reports show 0.0 Hz and 0.0 WPM, no blocks, the
    // empty-text placeholder and a trailing "Fehler:" line.
    auto b = std::make_shared<RecordingResult>();
    b->path = "/data/240810_143000.wav";
    b->recorded_at = LocalDateTime::checked(2024, 8, 10, 14, 30, 0);
    // The quotes and non-ASCII letters test escaping: the JSON escapes the quotes but writes
    // "Größe" as it is.
    b->diagnostics["error"] = "Datei \"x\" unlesbar: Größe 0";

    auto c = std::make_shared<RecordingResult>();
    c->path = "/data/240810_150000.wav";
    c->recorded_at = LocalDateTime::checked(2024, 8, 10, 15, 0, 0);
    c->duration_seconds = 60.0;
    c->tone_hz = 812.5;
    c->wpm = 28.0;
    c->decoded_text = "7 1450 OH2XX 12";
    // This block leaves count and the header audio span unset. The header therefore reads "7/?",
    // the CSV count cell stays empty and header_audio_start_sec and header_audio_end_sec are null
    // in the JSON.
    auto weak = std::make_shared<QTCBlock>();
    weak->group = "7";
    weak->entries = {make_entry("1450", "OH2XX", "12", 0.5, 1)};
    weak->block_index = 1;
    weak->header_confidence = 0.6;
    weak->content_confidence = 0.5;
    weak->block_confidence = 0.4;
    weak->completeness = 0.2;
    weak->status = "UNSICHERER_QTC_BLOCK";
    weak->explicit_header = false;
    weak->rescue_reason = "DAMAGED_QTC_MARKER";
    weak->audio_start_sec = 30.25;
    weak->audio_end_sec = 33.0;
    c->blocks = {weak};
    c->diagnostics["audio_status"] = "QTC_PARTIAL";
    c->diagnostics["tone_candidates_hz"] = Json::array({812.5});
    c->diagnostics["rejected_qtc_candidates"] = 2;

    // Recording D has readable text but no blocks and no diagnostics, giving "diagnostics": {} and
    // the status UNBEKANNT in its diagnostics file.
    auto d = std::make_shared<RecordingResult>();
    d->path = "/data/240810_153000.wav";
    d->recorded_at = LocalDateTime::checked(2024, 8, 10, 15, 30, 0);
    d->duration_seconds = 30.0;
    d->tone_hz = 650.0;
    d->wpm = 20.0;
    d->decoded_text = "CQ TEST DL1ABC";

    results = {a, b, c, d};

    // g1 has the same header 12/3 as A's block and was received a minute after A starts. Its third
    // entry has no audio counterpart and a call longer than the compare column.
    auto g1 = std::make_shared<ManualGroup>();
    g1->received_at = LocalDateTime::checked(2024, 8, 10, 14, 21, 0);
    g1->group = "12";
    g1->count = 3;
    g1->entries = {make_entry("1234", "DL1ABC", "056", 1.0, 1), make_entry("1236", "DK2XY", "123", 1.0, 2),
                   make_entry("1240", "OK1ABC/PORTABLE/MM", "045", 1.0, 3)};
    // g2 at 16:00 lies near no recording and ends up as QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN and
    // in manual_qtc_without_wav.txt.
    auto g2 = std::make_shared<ManualGroup>();
    g2->received_at = LocalDateTime::checked(2024, 8, 10, 16, 0, 0);
    g2->group = "13";
    g2->count = 10;
    g2->entries = {make_entry("1500", "SP9ZZZ", "7", 1.0, 1)};
    // g3 has the same time as B, whose decoding failed, so it becomes
    // WAV_VORHANDEN_QTC_NICHT_ERKANNT.
    auto g3 = std::make_shared<ManualGroup>();
    g3->received_at = LocalDateTime::checked(2024, 8, 10, 14, 30, 0);
    g3->group = "14";
    g3->count = 5;
    g3->entries = {make_entry("1430", "DL9XX", "9", 1.0, 1)};
    // The list is not in time order (16:00 comes before 14:30). Manual positions 1 to 3 follow
    // this list order, and the previous and next matched groups of 13/10 are taken by position.
    groups = {g1, g2, g3};
  }
};

// Separator widths: 88 for the decode report, 112 for the compare report.
const std::string kRule88(88, '=');
const std::string kRule112(112, '=');

TEST(ResultFiles, WholeRunByteForByte) {
  Fixture fx;
  TempDir dir;
  // Neither "nested" nor "out" exists yet, so the first writer must create the missing folders.
  const fs::path out = dir / "nested" / "out";
  write_decode_outputs(fx.results, out);
  write_audio_diagnostics(fx.results, out);
  // The matches are computed once and passed to both the compare writer and the group writer, so
  // both files describe the same assignment.
  const auto matches = match_qtc_groups(fx.results, fx.groups);
  const auto rows = comparison_rows_from_matches(matches);
  write_compare_outputs(rows, fx.results, out);
  write_group_outputs(matches, out);

  // Dates here use day.month.year, unlike the ISO form in CSV and JSON. A blank line follows each
  // recording's decoded text except the last one, and B's error line comes after that blank line.
  EXPECT_EQ(read_bytes(out / "qtc_decode.txt"),
            text_file({
                kRule88,
                "Aufnahme: 10.08.2024 14:20:00",
                "Datei: 240810_142000.wav",
                "CW-Ton: 700.0 Hz | Geschwindigkeit: 24.0 WPM",
                "",
                "QTC-Block 1: QTC 12/3",
                "Blockstatus: QTC_BLOCK | Block-Confidence: 0.800 (Kopf 0.900, Qualität 0.725, Vollständigkeit 0.667)",
                "Lokale Rescue-Regel: keine",
                "Nr.  Zeit  Call           Seriennummer  Confidence",
                "1    1234  DL1ABC         056           0.850 | Audio 12.500-15.250 s",
                "2    1236  DK2X?          123           0.600 | Audioposition unbekannt",
                "",
                "Dekodierter CW-Text:",
                "QTC 12/3 1234 DL1ABC 056 1236 DK2X? 123",
                "",
                kRule88,
                "Aufnahme: 10.08.2024 14:30:00",
                "Datei: 240810_143000.wav",
                "CW-Ton: 0.0 Hz | Geschwindigkeit: 0.0 WPM",
                "",
                "Keine QTCs erkannt.",
                "",
                "Dekodierter CW-Text:",
                "(kein Text dekodiert)",
                "",
                "Fehler: Datei \"x\" unlesbar: Größe 0",
                kRule88,
                "Aufnahme: 10.08.2024 15:00:00",
                "Datei: 240810_150000.wav",
                "CW-Ton: 812.5 Hz | Geschwindigkeit: 28.0 WPM",
                "",
                "QTC-Block 1: QTC 7/?",
                "Blockstatus: UNSICHERER_QTC_BLOCK | Block-Confidence: 0.400 (Kopf 0.600, Qualität 0.500, Vollständigkeit 0.200)",
                "Lokale Rescue-Regel: DAMAGED_QTC_MARKER",
                "Nr.  Zeit  Call           Seriennummer  Confidence",
                "1    1450  OH2XX          12            0.500 | Audioposition unbekannt",
                "",
                "Dekodierter CW-Text:",
                "7 1450 OH2XX 12",
                "",
                kRule88,
                "Aufnahme: 10.08.2024 15:30:00",
                "Datei: 240810_153000.wav",
                "CW-Ton: 650.0 Hz | Geschwindigkeit: 20.0 WPM",
                "",
                "Keine QTCs erkannt.",
                "",
                "Dekodierter CW-Text:",
                "CQ TEST DL1ABC",
            }));

  // One row per decoded entry: B and D, which have no blocks, give no rows, and A's block columns
  // repeat on each entry row. Scores print with three decimals, while audio seconds keep their
  // shortest form (12.5, 15.25, 10.0).
  EXPECT_EQ(read_bytes(out / "qtc_decode.csv"),
            csv_file({
                "recording_datetime,filename,qtc_block_index,qtc_group,qtc_count,block_confidence,"
                "block_status,block_quality,block_completeness,block_rescue_reason,qtc_index,qtc_time,"
                "call,serial,confidence,entry_rescue_reason,audio_start_sec,audio_end_sec,"
                "group_audio_start_sec,group_audio_end_sec",
                "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.800,QTC_BLOCK,0.725,0.667,,1,1234,"
                "DL1ABC,056,0.850,,12.5,15.25,10.0,20.0",
                "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.800,QTC_BLOCK,0.725,0.667,,2,1236,"
                "DK2X?,123,0.600,CUT_NUMBER_CALL_SHAPE,,,10.0,20.0",
                "2024-08-10 15:00:00,240810_150000.wav,1,7,,0.400,UNSICHERER_QTC_BLOCK,0.500,0.200,"
                "DAMAGED_QTC_MARKER,1,1450,OH2XX,12,0.500,,,,30.25,33.0",
            }));

  // A JSON array of each recording's as_json output, indented by two spaces, with the platform
  // line break and no break after the closing bracket.
  EXPECT_EQ(read_bytes(out / "qtc_decode.json"),
            text_file({
                "[",
                "  {",
                "    \"path\": \"/data/240810_142000.wav\",",
                "    \"recorded_at\": \"2024-08-10 14:20:00\",",
                "    \"duration_seconds\": 120.5,",
                "    \"tone_hz\": 700.0,",
                "    \"wpm\": 24.0,",
                "    \"decoded_text\": \"QTC 12/3 1234 DL1ABC 056 1236 DK2X? 123\",",
                "    \"blocks\": [",
                "      {",
                "        \"group\": \"12\",",
                "        \"count\": 3,",
                "        \"entries\": [",
                "          {",
                "            \"time\": \"1234\",",
                "            \"call\": \"DL1ABC\",",
                "            \"serial\": \"056\",",
                "            \"confidence\": 0.85,",
                "            \"index\": 1,",
                "            \"rescue_reason\": \"\",",
                "            \"audio_start_sec\": 12.5,",
                "            \"audio_end_sec\": 15.25",
                "          },",
                "          {",
                "            \"time\": \"1236\",",
                "            \"call\": \"DK2X?\",",
                "            \"serial\": \"123\",",
                "            \"confidence\": 0.6,",
                "            \"index\": 2,",
                "            \"rescue_reason\": \"CUT_NUMBER_CALL_SHAPE\",",
                "            \"audio_start_sec\": null,",
                "            \"audio_end_sec\": null",
                "          }",
                "        ],",
                "        \"block_index\": 1,",
                "        \"header_confidence\": 0.9,",
                "        \"content_confidence\": 0.725,",
                "        \"block_confidence\": 0.8,",
                "        \"completeness\": 0.667,",
                "        \"status\": \"QTC_BLOCK\",",
                "        \"explicit_header\": true,",
                "        \"rescue_reason\": \"\",",
                "        \"audio_start_sec\": 10.0,",
                "        \"audio_end_sec\": 20.0,",
                "        \"header_audio_start_sec\": 10.0,",
                "        \"header_audio_end_sec\": 11.5",
                "      }",
                "    ],",
                "    \"diagnostics\": {",
                "      \"threshold_mode\": \"global\",",
                "      \"local_rescue_entries_accepted\": 1,",
                "      \"tone_candidates_hz\": [",
                "        700.0,",
                "        812.5",
                "      ],",
                "      \"audio_status\": \"QTC_PARTIAL\",",
                "      \"rejected_qtc_candidates\": 0,",
                "      \"audio_candidates\": [",
                "        {",
                "          \"sample_rate\": 8000.0,",
                "          \"channels\": 1,",
                "          \"tone_rank\": 1,",
                "          \"tested_tone_hz\": 700.0,",
                "          \"dominant_tones_hz\": [",
                "            700.0,",
                "            812.5",
                "          ],",
                "          \"filter_bandwidth_hz\": 48.0,",
                "          \"threshold_mode\": \"global\",",
                "          \"estimated_snr_db\": 23.45,",
                "          \"estimated_wpm\": 24.0,",
                "          \"unknown_character_fraction\": 0.0512,",
                "          \"timing_confidence\": 0.8925,",
                "          \"morse_quality\": 0.81,",
                "          \"qtc_candidate_score\": 0.755,",
                "          \"qtc_entry_count\": 2,",
                "          \"selected\": true",
                "        },",
                "        {",
                "          \"sample_rate\": 8000.0,",
                "          \"channels\": 1,",
                "          \"tone_rank\": 2,",
                "          \"tested_tone_hz\": 812.5,",
                "          \"dominant_tones_hz\": [",
                "            700.0,",
                "            812.5",
                "          ],",
                "          \"filter_bandwidth_hz\": 72.0,",
                "          \"threshold_mode\": \"adaptive\",",
                "          \"estimated_snr_db\": 3.25,",
                "          \"estimated_wpm\": 18.5,",
                "          \"unknown_character_fraction\": 1e-05,",
                "          \"timing_confidence\": 0.5,",
                "          \"morse_quality\": 0.9,",
                "          \"qtc_candidate_score\": 0.755,",
                "          \"qtc_entry_count\": 0,",
                "          \"selected\": false",
                "        }",
                "      ]",
                "    },",
                "    \"filename\": \"240810_142000.wav\"",
                "  },",
                "  {",
                "    \"path\": \"/data/240810_143000.wav\",",
                "    \"recorded_at\": \"2024-08-10 14:30:00\",",
                "    \"duration_seconds\": 0.0,",
                "    \"tone_hz\": 0.0,",
                "    \"wpm\": 0.0,",
                "    \"decoded_text\": \"\",",
                "    \"blocks\": [],",
                "    \"diagnostics\": {",
                "      \"error\": \"Datei \\\"x\\\" unlesbar: Größe 0\"",
                "    },",
                "    \"filename\": \"240810_143000.wav\"",
                "  },",
                "  {",
                "    \"path\": \"/data/240810_150000.wav\",",
                "    \"recorded_at\": \"2024-08-10 15:00:00\",",
                "    \"duration_seconds\": 60.0,",
                "    \"tone_hz\": 812.5,",
                "    \"wpm\": 28.0,",
                "    \"decoded_text\": \"7 1450 OH2XX 12\",",
                "    \"blocks\": [",
                "      {",
                "        \"group\": \"7\",",
                "        \"count\": null,",
                "        \"entries\": [",
                "          {",
                "            \"time\": \"1450\",",
                "            \"call\": \"OH2XX\",",
                "            \"serial\": \"12\",",
                "            \"confidence\": 0.5,",
                "            \"index\": 1,",
                "            \"rescue_reason\": \"\",",
                "            \"audio_start_sec\": null,",
                "            \"audio_end_sec\": null",
                "          }",
                "        ],",
                "        \"block_index\": 1,",
                "        \"header_confidence\": 0.6,",
                "        \"content_confidence\": 0.5,",
                "        \"block_confidence\": 0.4,",
                "        \"completeness\": 0.2,",
                "        \"status\": \"UNSICHERER_QTC_BLOCK\",",
                "        \"explicit_header\": false,",
                "        \"rescue_reason\": \"DAMAGED_QTC_MARKER\",",
                "        \"audio_start_sec\": 30.25,",
                "        \"audio_end_sec\": 33.0,",
                "        \"header_audio_start_sec\": null,",
                "        \"header_audio_end_sec\": null",
                "      }",
                "    ],",
                "    \"diagnostics\": {",
                "      \"audio_status\": \"QTC_PARTIAL\",",
                "      \"tone_candidates_hz\": [",
                "        812.5",
                "      ],",
                "      \"rejected_qtc_candidates\": 2",
                "    },",
                "    \"filename\": \"240810_150000.wav\"",
                "  },",
                "  {",
                "    \"path\": \"/data/240810_153000.wav\",",
                "    \"recorded_at\": \"2024-08-10 15:30:00\",",
                "    \"duration_seconds\": 30.0,",
                "    \"tone_hz\": 650.0,",
                "    \"wpm\": 20.0,",
                "    \"decoded_text\": \"CQ TEST DL1ABC\",",
                "    \"blocks\": [],",
                "    \"diagnostics\": {},",
                "    \"filename\": \"240810_153000.wav\"",
                "  }",
            }) + "]");  // no line break after the closing bracket

  // One row per entry of audio_candidates, so only A gives rows. Keys a candidate lacks stay
  // empty, and duration_seconds stays empty even though A has a duration. Tones join as
  // "700.00;812.50". Booleans print True or False, and 1e-05 keeps its form. A's recording-level
  // values (1, QTC_PARTIAL) repeat on both rows, and the two rescue counters A never sets print 0.
  EXPECT_EQ(read_bytes(out / "audio_diagnostics.csv"),
            csv_file({
                "recording_datetime,filename,sample_rate,channels,duration_seconds,dominant_tones_hz,"
                "tested_tone_hz,tone_rank,filter_bandwidth_hz,threshold_mode,tone_energy_db,"
                "estimated_snr_db,key_down_impulses,raw_run_count,run_count,dot_length_ms,"
                "dash_length_ms,dot_dash_ratio,estimated_unit_ms,estimated_wpm,intra_pause_ms,"
                "character_pause_ms,word_pause_ms,decoded_character_count,unknown_character_fraction,"
                "timing_confidence,morse_quality,qtc_candidate_score,qtc_block_count,qtc_entry_count,"
                "max_block_confidence,selected,local_rescue_hypothesis,local_rescue_entries_accepted,"
                "local_rescue_hypotheses_rejected,local_rescue_field_upgrades,audio_status",
                "2024-08-10 14:20:00,240810_142000.wav,8000.0,1,,700.00;812.50,700.0,1,48.0,global,,"
                "23.45,,,,,,,,24.0,,,,,0.0512,0.8925,0.81,0.755,,2,,True,,1,0,0,QTC_PARTIAL",
                "2024-08-10 14:20:00,240810_142000.wav,8000.0,1,,700.00;812.50,812.5,2,72.0,adaptive,,"
                "3.25,,,,,,,,18.5,,,,,1e-05,0.5,0.9,0.755,,0,,False,,1,0,0,QTC_PARTIAL",
            }));

  // The file name comes from the recording's stem. The second stored candidate is listed first.
  // Worked roundings: SNR 3.25 prints 3.2 and 23.45 prints 23.4, timing 0.8925 prints 0.892,
  // unknown fraction 0.0512 prints 5.1% and 1e-05 prints 0.0%, the QTC score 0.755 prints 0.76,
  // and the bandwidth prints as a whole number.
  EXPECT_EQ(read_bytes(out / "diagnostics" / "240810_142000.txt"),
            text_file({
                "Datei: 240810_142000.wav",
                "Aufnahme: 2024-08-10 14:20:00",
                "Technischer Status: QTC_PARTIAL",
                "Getestete Träger: 700.0, 812.5 Hz",
                "Verworfene QTC-Hypothesen: 0",
                "",
                "Beste Audiohypothesen:",
                "- 812.50 Hz, BW 72 Hz, Schwelle adaptive: SNR 3.2 dB, WPM 18.5, Timing 0.500, "
                "unbekannt 0.0%, QTC-Score 0.76, Zeilen 0",
                "- 700.00 Hz, BW 48 Hz, Schwelle global: SNR 23.4 dB, WPM 24.0, Timing 0.892, "
                "unbekannt 5.1%, QTC-Score 0.76, Zeilen 2",
            }));
  // Without audio_status the status reads UNBEKANNT. Without tone candidates the carrier list is
  // empty ("Träger:  Hz"), and the rejected count defaults to 0.
  EXPECT_EQ(read_bytes(out / "diagnostics" / "240810_143000.txt"),
            text_file({"Datei: 240810_143000.wav", "Aufnahme: 2024-08-10 14:30:00",
                       "Technischer Status: UNBEKANNT", "Getestete Träger:  Hz",
                       "Verworfene QTC-Hypothesen: 0", "", "Beste Audiohypothesen:"}));
  EXPECT_EQ(read_bytes(out / "diagnostics" / "240810_150000.txt"),
            text_file({"Datei: 240810_150000.wav", "Aufnahme: 2024-08-10 15:00:00",
                       "Technischer Status: QTC_PARTIAL", "Getestete Träger: 812.5 Hz",
                       "Verworfene QTC-Hypothesen: 2", "", "Beste Audiohypothesen:"}));
  EXPECT_EQ(read_bytes(out / "diagnostics" / "240810_153000.txt"),
            text_file({"Datei: 240810_153000.wav", "Aufnahme: 2024-08-10 15:30:00",
                       "Technischer Status: UNBEKANNT", "Getestete Träger:  Hz",
                       "Verworfene QTC-Hypothesen: 0", "", "Beste Audiohypothesen:"}));

  // One row per manual entry of each group matched to a WAV. C, which has only audio, and 13/10,
  // which has no WAV, give no rows. DK2X? against DK2XY still scores 1.000 but is marked
  // AUDIO_UNSICHER. With no audio block, B's row shows block index 3, which is g3's log position.
  EXPECT_EQ(read_bytes(out / "qtc_compare.csv"),
            csv_file({
                "recording_datetime,filename,qtc_block_index,qtc_group,qtc_count,block_confidence,"
                "block_status,group_status,block_completeness,qtc_index,audio_time,audio_call,"
                "audio_serial,audio_confidence,manual_time,manual_call,manual_serial,match_score,"
                "comparison_status",
                "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.800,QTC_BLOCK,QTC_AUDIO_PARTIAL,0.667,1,"
                "1234,DL1ABC,056,0.850,1234,DL1ABC,056,1.000,OK",
                "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.800,QTC_BLOCK,QTC_AUDIO_PARTIAL,0.667,2,"
                "1236,DK2X?,123,0.600,1236,DK2XY,123,1.000,AUDIO_UNSICHER",
                "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.800,QTC_BLOCK,QTC_AUDIO_PARTIAL,0.667,3,"
                ",,,,1240,OK1ABC/PORTABLE/MM,045,0.000,FEHLT_AUDIO",
                "2024-08-10 14:30:00,240810_143000.wav,3,14,5,0.000,FEHLT_AUDIO,"
                "WAV_VORHANDEN_QTC_NICHT_ERKANNT,0.000,1,,,,,1430,DL9XX,9,0.000,FEHLT_AUDIO",
            }));

  // Recordings without compare rows get only the "Keine Audio- oder manuellen QTCs" line. In row 3
  // the 27-character manual text "1240 OK1ABC/PORTABLE/MM 045" is cut to its first 25 characters
  // ("... 0") before the score, unlike the decode report.
  EXPECT_EQ(read_bytes(out / "qtc_compare.txt"),
            text_file({
                kRule112,
                "Aufnahme: 10.08.2024 14:20:00",
                "Datei: 240810_142000.wav",
                "",
                "QTC-Block 1: QTC 12/3",
                "",
                "Gruppenstatus: QTC_AUDIO_PARTIAL | Audio-Blockstatus: QTC_BLOCK | Block-Confidence: "
                "0.800 | Vollständigkeit: 0.667",
                "Nr.  AUDIO                     MANUELL                   Score   VERGLEICH",
                "1    1234 DL1ABC 056           1234 DL1ABC 056           1.000   OK",
                "2    1236 DK2X? 123            1236 DK2XY 123            1.000   AUDIO_UNSICHER",
                "3    —                         1240 OK1ABC/PORTABLE/MM 0 0.000   FEHLT_AUDIO",
                kRule112,
                "Aufnahme: 10.08.2024 14:30:00",
                "Datei: 240810_143000.wav",
                "",
                "QTC-Block 3: QTC 14/5",
                "",
                "Gruppenstatus: WAV_VORHANDEN_QTC_NICHT_ERKANNT | Audio-Blockstatus: FEHLT_AUDIO | "
                "Block-Confidence: 0.000 | Vollständigkeit: 0.000",
                "Nr.  AUDIO                     MANUELL                   Score   VERGLEICH",
                "1    —                         1430 DL9XX 9              0.000   FEHLT_AUDIO",
                kRule112,
                "Aufnahme: 10.08.2024 15:00:00",
                "Datei: 240810_150000.wav",
                "Keine Audio- oder manuellen QTCs für diese Aufnahme erkannt.",
                kRule112,
                "Aufnahme: 10.08.2024 15:30:00",
                "Datei: 240810_153000.wav",
                "Keine Audio- oder manuellen QTCs für diese Aufnahme erkannt.",
            }));

  // Manual groups come first in position order, then one row for each recording left without a
  // header (C, D) with the manual columns empty. The reason containing a comma is quoted, as CSV
  // requires.
  EXPECT_EQ(read_bytes(out / "qtc_groups.csv"),
            csv_file({
                "manual_position,manual_received_at,manual_header,expected_count,stored_manual_rows,"
                "filename,recording_datetime,audio_header,recognized_count,group_status,"
                "group_match_score,header_score,time_score,order_score,entry_score,audio_completeness,"
                "reason,block_rescue_reason,rescued_entry_count",
                "1,2024-08-10 14:21:00,12/3,3,3,240810_142000.wav,2024-08-10 14:20:00,12/3,2,"
                "QTC_AUDIO_PARTIAL,1.000,1.000,1.000,1.000,1.000,0.667,"
                "Audio- und manueller Header gruppenbasiert zugeordnet.,,1",
                "2,2024-08-10 16:00:00,13/10,10,1,,,,0,QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN,"
                "0.000,0.000,0.000,0.000,0.000,0.000,"
                "Keine zeitlich oder per Audio-Header plausible WAV gefunden.,,0",
                "3,2024-08-10 14:30:00,14/5,5,1,240810_143000.wav,2024-08-10 14:30:00,,0,"
                "WAV_VORHANDEN_QTC_NICHT_ERKANNT,0.000,0.000,1.000,0.333,0.000,0.000,"
                "\"Plausible WAV vorhanden, aber kein ausreichend passender Audio-QTC-Block.\",,0",
                ",,,,,240810_150000.wav,2024-08-10 15:00:00,7/?,1,"
                "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER,0.000,0.000,0.000,0.000,0.000,0.200,"
                "Audio-QTC ohne ausreichend passenden manuellen Header.,DAMAGED_QTC_MARKER,0",
                ",,,,,240810_153000.wav,2024-08-10 15:30:00,,0,WAV_OHNE_QTC,"
                "0.000,0.000,0.000,0.000,0.000,0.000,"
                "Kein manueller Header und kein belastbarer Audio-QTC zugeordnet.,,0",
            }));

  // The same records as the CSV in the same order. Missing values show as an em dash. "Zeilen"
  // gives recognized/expected for manual groups and only the recognized count for audio-only
  // recordings. Receipt times are shown to the minute.
  EXPECT_EQ(read_bytes(out / "qtc_groups.txt"),
            text_file({
                "QTC-Gruppenzuordnung",
                "=====================",
                "Manuelle Header belegen den Empfang; manuelle Datenzeilen bleiben Vergleichsdaten.",
                "",
                "Status: QTC_AUDIO_PARTIAL",
                "Manuell: 12/3 (Position 1, 2024-08-10 14:21)",
                "WAV: 240810_142000.wav",
                "Audio: 12/3 | Zeilen: 2/3",
                "Matching: 1.000 | Header 1.000 | Zeit 1.000 | Reihenfolge 1.000 | Zeilenevidenz 1.000",
                "Completeness gegen manuellen Header: 0.667",
                "Rescue: keine | Rescue-Zeilen: 1",
                "Grund: Audio- und manueller Header gruppenbasiert zugeordnet.",
                "",
                "Status: QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN",
                "Manuell: 13/10 (Position 2, 2024-08-10 16:00)",
                "WAV: —",
                "Audio: — | Zeilen: 0/10",
                "Matching: 0.000 | Header 0.000 | Zeit 0.000 | Reihenfolge 0.000 | Zeilenevidenz 0.000",
                "Completeness gegen manuellen Header: 0.000",
                "Rescue: keine | Rescue-Zeilen: 0",
                "Grund: Keine zeitlich oder per Audio-Header plausible WAV gefunden.",
                "",
                "Status: WAV_VORHANDEN_QTC_NICHT_ERKANNT",
                "Manuell: 14/5 (Position 3, 2024-08-10 14:30)",
                "WAV: 240810_143000.wav",
                "Audio: — | Zeilen: 0/5",
                "Matching: 0.000 | Header 0.000 | Zeit 1.000 | Reihenfolge 0.333 | Zeilenevidenz 0.000",
                "Completeness gegen manuellen Header: 0.000",
                "Rescue: keine | Rescue-Zeilen: 0",
                "Grund: Plausible WAV vorhanden, aber kein ausreichend passender Audio-QTC-Block.",
                "",
                "Status: UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER",
                "Manuell: —",
                "WAV: 240810_150000.wav",
                "Audio: 7/? | Zeilen: 1",
                "Matching: 0.000 | Header 0.000 | Zeit 0.000 | Reihenfolge 0.000 | Zeilenevidenz 0.000",
                "Completeness gegen manuellen Header: 0.200",
                "Rescue: DAMAGED_QTC_MARKER | Rescue-Zeilen: 0",
                "Grund: Audio-QTC ohne ausreichend passenden manuellen Header.",
                "",
                "Status: WAV_OHNE_QTC",
                "Manuell: —",
                "WAV: 240810_153000.wav",
                "Audio: — | Zeilen: 0",
                "Matching: 0.000 | Header 0.000 | Zeit 0.000 | Reihenfolge 0.000 | Zeilenevidenz 0.000",
                "Completeness gegen manuellen Header: 0.000",
                "Rescue: keine | Rescue-Zeilen: 0",
                "Grund: Kein manueller Header und kein belastbarer Audio-QTC zugeordnet.",
            }));

  // Distances are measured to the end of each recording: 16:00 minus D's end at 15:30:30 is 1770
  // s, minus C's end at 15:01:00 is 3540 s, and minus B's end at 14:30:00 (length 0) is 5400 s.
  // The list is sorted nearest first.
  EXPECT_EQ(read_bytes(out / "manual_qtc_without_wav.txt"),
            text_file({
                "Manuelle QTC-Header ohne zugeordnete WAV",
                "========================================",
                "",
                "QTC-Header: 13/10",
                "Position: 2",
                "Vorherige gematchte Gruppe: 12/3 / 240810_142000.wav",
                "Nächste gematchte Gruppe: 14/5 / 240810_143000.wav",
                "Möglicherweise nächstgelegene WAVs:",
                "  - 240810_153000.wav Abstand=1770s (nicht plausibel)",
                "  - 240810_150000.wav Abstand=3540s (nicht plausibel)",
                "  - 240810_143000.wav Abstand=5400s (nicht plausibel)",
                "Grund: Keine zeitlich oder per Audio-Header plausible WAV gefunden.",
            }));

  // Unlike the previous/next lines above, the headers before and after C are chosen by time: 14/5
  // at 14:30 and 13/10 at 16:00. Candidates are listed by descending score.
  EXPECT_EQ(read_bytes(out / "unmatched_audio_qtc.txt"),
            text_file({
                "Audio-QTCs ohne manuellen Header",
                "================================",
                "",
                "Status: UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER",
                "Datei: 240810_150000.wav",
                "Aufnahmezeit: 2024-08-10 15:00:00",
                "Audio-Header: 7/?",
                "Block-Confidence: 0.400",
                "Vollständigkeit: 0.200",
                "Erkannte QTC-Zeilen: 1",
                "  1: 1450 OH2XX 12 (0.500)",
                "Nächster manueller Header davor: 14/5",
                "Nächster manueller Header danach: 13/10",
                "Mögliche Matching-Kandidaten:",
                "  - 14/5 Position 3 score=0.096",
                "  - 12/3 Position 1 score=0.086",
                "  - 13/10 Position 2 score=0.080",
            }));

  // Nothing else was written.
  size_t files = 0;
  // 3 decode files, 1 audio CSV, 4 per-recording diagnostics files, 2 compare files, 2 group files
  // and 2 unmatched lists make 14.
  for (const auto& entry : fs::recursive_directory_iterator(out)) files += entry.is_regular_file();
  EXPECT_EQ(files, 14u);
}

TEST(ResultFiles, EmptyRunAndEmptyLists) {
  TempDir dir;
  auto fine = std::make_shared<RecordingResult>();
  fine->path = "/data/240810_142000.wav";
  fine->recorded_at = LocalDateTime::checked(2024, 8, 10, 14, 20, 0);
  auto block = std::make_shared<QTCBlock>();
  block->group = "1";
  // With neither block_index nor entries set, the decode report below shows block 0 and its
  // placeholder line.
  block->count = 0;  // complete: zero entries are not fewer than 0
  fine->blocks = {block};
  // With one recording and empty diagnostics, the diagnostics folder is still created but receives
  // no file.
  write_audio_diagnostics({fine}, dir.path());
  EXPECT_TRUE(fs::is_directory(dir / "diagnostics"));
  EXPECT_TRUE(fs::is_empty(dir / "diagnostics"));

  write_decode_outputs({fine}, dir.path());
  const std::string text = read_bytes(dir / "qtc_decode.txt");
  EXPECT_NE(text.find(text_file({"QTC-Block 0: QTC 1/0"})), std::string::npos);
  // An empty block still prints the column header, followed by the placeholder line instead of
  // rows.
  EXPECT_NE(text.find(text_file({"Nr.  Zeit  Call           Seriennummer  Confidence",
                                 "(QTC-Kopf erkannt, aber keine vollständige QTC-Zeile dekodiert)", ""})),
            std::string::npos);

  // No matches: the groups text holds only its three header lines, without a trailing blank line.
  write_group_outputs({}, dir.path());
  EXPECT_EQ(read_bytes(dir / "qtc_groups.txt"),
            text_file({"QTC-Gruppenzuordnung", "=====================",
                       "Manuelle Header belegen den Empfang; manuelle Datenzeilen bleiben Vergleichsdaten."}));
  EXPECT_EQ(read_bytes(dir / "manual_qtc_without_wav.txt"),
            text_file({"Manuelle QTC-Header ohne zugeordnete WAV", std::string(40, '='), "",
                       "Keine manuellen QTC-Header ohne WAV gefunden."}));
  EXPECT_EQ(read_bytes(dir / "unmatched_audio_qtc.txt"),
            text_file({"Audio-QTCs ohne manuellen Header", std::string(32, '='), "",
                       "Keine Audio-QTCs ohne manuellen Header gefunden."}));
  EXPECT_EQ(read_bytes(dir / "qtc_groups.csv").substr(0, 3), "\xEF\xBB\xBF");
  // The only CR LF is the last two bytes, so the file holds the byte order mark and the header row
  // and nothing else.
  EXPECT_EQ(read_bytes(dir / "qtc_groups.csv").find("\r\n") + 2, read_bytes(dir / "qtc_groups.csv").size());

  // With no compare rows, each recording still gets its rule, date, file name and "Keine ..."
  // line.
  write_compare_outputs({}, {fine}, dir.path());
  EXPECT_EQ(read_bytes(dir / "qtc_compare.txt"),
            text_file({kRule112, "Aufnahme: 10.08.2024 14:20:00", "Datei: 240810_142000.wav",
                       "Keine Audio- oder manuellen QTCs für diese Aufnahme erkannt."}));

  // With no recordings, the decode text is a single line break and the JSON is "[]" with no line
  // break.
  write_decode_outputs({}, dir.path());
  EXPECT_EQ(read_bytes(dir / "qtc_decode.txt"), text_file({""}));
  EXPECT_EQ(read_bytes(dir / "qtc_decode.json"), "[]");
}

// The call (18 characters) and the serial (14 characters) are wider than their columns, yet both
// are written in full, each followed by one space.
TEST(ResultFiles, LongFieldsAreNeverCutInTheDecodeReport) {
  TempDir dir;
  auto recording = std::make_shared<RecordingResult>();
  recording->path = "/data/240810_142000.wav";
  auto block = std::make_shared<QTCBlock>();
  block->group = "1";
  block->count = 1;
  block->entries = {make_entry("1234", "OK1ABC/PORTABLE/MM", "12345678901234", 0.9, 1)};
  recording->blocks = {block};
  write_decode_outputs({recording}, dir.path());
  EXPECT_NE(read_bytes(dir / "qtc_decode.txt").find("1    1234  OK1ABC/PORTABLE/MM 12345678901234 0.900 |"),
            std::string::npos);
}

// natural_form turns a JSON value into CSV cell text. Floats keep ".0" or their exponent form,
// integers print plain, booleans print True or False, strings print raw with no quoting, null
// prints empty, and arrays print as "[1.5, 2]". A null pointer also gives "".
TEST(ResultFiles, NaturalForms) {
  const Json values = Json::array({12.0, 1e-05, 3, true, false, "x,y", nullptr, Json::array({1.5, 2})});
  const char* expected[] = {"12.0", "1e-05", "3", "True", "False", "x,y", "", "[1.5, 2]"};
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(detail::natural_form(&values[i]), expected[i]);
  EXPECT_EQ(detail::natural_form(nullptr), "");
}

TEST(ResultFiles, UnwritableFolderIsAnIoError) {
  TempDir dir;
  // A regular file named "file" is placed where the writers expect folders, so no folder can be
  // created at or below that path.
  testing::write_bytes(dir / "file", "x");
  // Both the path below the file and the file itself used as a target folder must raise IoError,
  // even with empty input.
  EXPECT_THROW(write_decode_outputs({}, dir / "file" / "sub"), IoError);
  EXPECT_THROW(write_group_outputs({}, dir / "file"), IoError);
}

}  // namespace
}  // namespace brimvale
