/*
 * Writes a small working folder by hand: a decode JSON with three recordings, a groups CSV with
 * four rows, a comparison CSV for the matched group's three rows, and a contest log. Each file is
 * in the byte form the result readers expect. The other helpers rewrite a single file of that
 * folder, so a test calls write_bundle_fixture first and then changes one file. The log text is
 * also returned on its own for tests that need it without the results.
 */
#include "tests/gui_services/bundle_fixture.h"

#include "tests/support/temp_dir.h"

namespace brimvale::testing {

// Every row ends in CR LF, the last and the header included. An empty row list gives the header
// line alone.
std::string csv_text(std::string_view header, std::initializer_list<std::string_view> rows) {
  std::string text = "\xEF\xBB\xBF";
  text += header;
  text += "\r\n";
  for (auto row : rows) {
    text += row;
    text += "\r\n";
  }
  return text;
}

namespace {

// The first recording has one complete block: two entries with audio times and one without. The
// second has a rescued, uncertain block whose first entry has an empty call. The third has no
// blocks and an error in its diagnostics. Only the first recording's diagnostics start with the OK
// audio status, the text write_tone_attempts searches for.
constexpr std::string_view DECODE_JSON = R"([
  {
    "path": "/work/240810_142000.wav",
    "recorded_at": "2024-08-10 14:20:00",
    "duration_seconds": 120.0,
    "tone_hz": 650.0,
    "wpm": 24.5,
    "decoded_text": "QTC 12/3 ...",
    "blocks": [
      {
        "group": "12",
        "count": 3,
        "entries": [
          {"time": "1234", "call": "DL1ABC", "serial": "056", "confidence": 0.9, "index": 1,
           "rescue_reason": "", "audio_start_sec": 1.5, "audio_end_sec": 3.25},
          {"time": "1236", "call": "DK2XY", "serial": "123", "confidence": 0.85, "index": 2,
           "rescue_reason": "LOCAL_AUDIO_CONSENSUS", "audio_start_sec": 4.0, "audio_end_sec": 6.0},
          {"time": "1240", "call": "OK1AB", "serial": "045", "confidence": 0.3, "index": 3,
           "rescue_reason": "", "audio_start_sec": null, "audio_end_sec": null}
        ],
        "block_index": 1,
        "header_confidence": 0.9,
        "content_confidence": 0.8,
        "block_confidence": 0.812,
        "completeness": 1.0,
        "status": "QTC_BLOCK",
        "explicit_header": true,
        "rescue_reason": "",
        "audio_start_sec": 0.5,
        "audio_end_sec": 12.0,
        "header_audio_start_sec": 0.5,
        "header_audio_end_sec": 1.2
      }
    ],
    "diagnostics": {"audio_status": "OK_AUDIO"},
    "filename": "240810_142000.wav"
  },
  {
    "path": "/work/240810_150000.wav",
    "recorded_at": "2024-08-10 15:00:00",
    "duration_seconds": 60.0,
    "tone_hz": 700.0,
    "wpm": 20.0,
    "decoded_text": "QTC 99/2",
    "blocks": [
      {
        "group": "99",
        "count": 2,
        "entries": [
          {"time": "0930", "call": "", "serial": "7", "confidence": 0.5, "index": 1,
           "rescue_reason": "", "audio_start_sec": 2.0, "audio_end_sec": 2.5},
          {"time": "0931", "call": "SP9ZZZ", "serial": "8", "confidence": 0.6, "index": 2,
           "rescue_reason": "", "audio_start_sec": null, "audio_end_sec": null}
        ],
        "block_index": 1,
        "header_confidence": 0.5,
        "content_confidence": 0.5,
        "block_confidence": 0.4,
        "completeness": 1.0,
        "status": "UNSICHERER_QTC_BLOCK",
        "explicit_header": true,
        "rescue_reason": "DAMAGED_QTC_MARKER",
        "audio_start_sec": 1.0,
        "audio_end_sec": 9.0,
        "header_audio_start_sec": null,
        "header_audio_end_sec": null
      }
    ],
    "diagnostics": {"audio_status": "SCHWACHES_SIGNAL"},
    "filename": "240810_150000.wav"
  },
  {
    "path": "/work/240810_160000.wav",
    "recorded_at": "2024-08-10 16:00:00",
    "duration_seconds": 30.0,
    "tone_hz": 0.0,
    "wpm": 0.0,
    "decoded_text": "",
    "blocks": [],
    "diagnostics": {"error": "broken"},
    "filename": "240810_160000.wav"
  }
]
)";

// The first comparison row without its last column, ending in the comma before it, so
// rewrite_first_comparison_status can append any status.
constexpr std::string_view COMPARE_ROW_1 =
    "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.812,QTC_BLOCK,QTC_AUDIO_ERKANNT,1.000,1,1234,DL1ABC,056,"
    "0.900,1234,DL1ABC,056,1.000,";

}  // namespace

// Group 12/3 has three rows, and its second call differs from the decoded DK2XY. Group 13/2 has
// two rows that the groups file gives no recording.
std::string fixture_log_text() {
  return "START-OF-LOG: 3.0\r\n"
         "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\r\n"
         "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XX 123\r\n"
         "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045\r\n"
         "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/2 1300 DK2XY 011\r\n"
         "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/2 1301 DL9ZZ 012\r\n"
         "END-OF-LOG:\r\n";
}

// Rewrites the whole comparison file. The first row gets the given status, the second stays a call
// mismatch, and the third has empty audio columns and is marked as missing audio.
void rewrite_first_comparison_status(const std::filesystem::path& folder, std::string_view status) {
  write_bytes(folder / "qtc_compare.csv",
              csv_text(COMPARE_HEADER,
                       {std::string(COMPARE_ROW_1) + std::string(status),
                        "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.812,QTC_BLOCK,QTC_AUDIO_ERKANNT,1.000,2,"
                        "1236,DK2XY,123,0.850,1236,DK2XX,123,0.950,ABWEICHUNG_CALL",
                        "2024-08-10 14:20:00,240810_142000.wav,1,12,3,0.812,QTC_BLOCK,QTC_AUDIO_ERKANNT,1.000,3,"
                        ",,,,1240,OK1AB,045,0.000,FEHLT_AUDIO"}));
}

// find returns the first match, which lies in the first recording. The attempts are inserted right
// after its audio status inside the diagnostics object, leaving the rest of the file as it was.
void write_tone_attempts(const std::filesystem::path& folder, std::string_view attempts_json) {
  std::string text(DECODE_JSON);
  const std::string diagnostics = R"("diagnostics": {"audio_status": "OK_AUDIO")";
  text.insert(text.find(diagnostics) + diagnostics.size(),
              ", \"audio_candidates\": " + std::string(attempts_json));
  write_bytes(folder / "qtc_decode.json", text);
}

void write_bundle_fixture(const std::filesystem::path& folder) {
  write_bytes(folder / "qtc_decode.json", DECODE_JSON);
  // Four rows: a log group matched to the first recording, a log group without recording (empty
  // file columns, count 0), the second recording without a log header carrying its block's rescue
  // reason, and the third recording without any QTC.
  write_bytes(folder / "qtc_groups.csv",
              csv_text(GROUPS_HEADER,
                       {"1,2024-08-10 14:21:00,12/3,3,3,240810_142000.wav,2024-08-10 14:20:00,12/3,3,"
                        "QTC_AUDIO_ERKANNT,1.000,1.000,1.000,1.000,1.000,1.000,"
                        "Audio- und manueller Header gruppenbasiert zugeordnet.,,1",
                        "2,2024-08-10 14:30:00,13/2,2,2,,,,0,QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN,0.000,0.000,"
                        "0.000,0.000,0.000,0.000,Keine zeitlich oder per Audio-Header plausible WAV gefunden.,,0",
                        ",,,,,240810_150000.wav,2024-08-10 15:00:00,99/2,2,"
                        "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER,0.000,0.000,0.000,0.000,0.000,1.000,"
                        "Audio-QTC ohne ausreichend passenden manuellen Header.,DAMAGED_QTC_MARKER,0",
                        ",,,,,240810_160000.wav,2024-08-10 16:00:00,,0,WAV_OHNE_QTC,0.000,0.000,0.000,0.000,"
                        "0.000,0.000,Kein manueller Header und kein belastbarer Audio-QTC zugeordnet.,,0"}));
  // The standard comparison file is written through the rewrite helper with status OK, so a
  // rewritten fixture differs from it only in that status.
  rewrite_first_comparison_status(folder, "OK");
  write_bytes(folder / "contest.log", fixture_log_text());
}

}  // namespace brimvale::testing
