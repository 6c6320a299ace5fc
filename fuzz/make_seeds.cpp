// Writes the seed corpora of the fuzz targets: files made by the program's own writers from a
// short generated analysis (recordings of every sample width, result files, review file,
// settings, review export), a small valid practice package and texts of every form the
// readers know. scripts/fuzz adds the sample data beside the checkout at run time.
//
// Usage: brimvale_fuzz_seeds OUTPUT_FOLDER
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/gui_services/settings.h"
#include "brimvale/updates/updates.h"
#include "brimvale/util/atomic_file.h"
#include "fuzz/fuzz_support.h"
#include "tests/example_data/test_zip.h"
#include "tools/synth/synth.h"

namespace {

namespace fs = std::filesystem;
using namespace brimvale;

// Output root, set from the command line before any seed is written; each seed goes into a
// subfolder named after its fuzz target.
fs::path g_out;

// Creates the target's folder if needed; a failed write aborts through write_file.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path folder = g_out / target;
  fs::create_directories(folder);
  fuzz::write_file(folder / name, bytes);
}

void seed_file(std::string_view target, std::string_view name, const fs::path& source) {
  seed(target, name, read_file_bytes(source));
}

// A float or compressed recording, which the reader must refuse by its encoding.
std::string encoded_wav(int format) {
  // All calls share one scratch path, and each call overwrites the previous encoding before it
  // reads the file back.
  const fs::path path = fuzz::scratch_folder() / "encoded.wav";
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // If libsndfile cannot open a file for this format, the seed becomes an empty file instead of
  // stopping the run.
  if (file == nullptr) return {};
  std::vector<short> samples(2048);
  // A ramp within -10000..9999: i = 21 gives 20517 % 20000 = 517, and 517 - 10000 = -9483.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 977) % 20000 - 10000);
  sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return read_file_bytes(path);
}

void recordings() {
  struct Variant {
    int rate, bits, channels;
    const char* text;
  };
  // Covers 8-, 16-, 24- and 32-bit samples, mono and stereo, and three rates, each with a short
  // text so that the files stay small.
  const Variant variants[] = {{8000, 8, 1, "E"},
                              {8000, 16, 1, "QTC 1/1"},
                              {11025, 24, 2, "T"},
                              {8000, 32, 1, "5NN"},
                              {48000, 16, 2, "E"}};
  int n = 0;
  for (const auto& v : variants) {
    synth::SynthOptions options;
    options.text = v.text;
    options.sample_rate = v.rate;
    options.bits = v.bits;
    options.channels = v.channels;
    options.wpm = 40.0;
    options.lead_sec = 0.05;
    options.tail_sec = 0.05;
    options.snr_db = 30.0;
    // Every variant goes to the same scratch file and is copied into its numbered seed before the
    // next one overwrites it.
    const fs::path path = fuzz::scratch_folder() / "variant.wav";
    synth::write_wav(path, synth::synthesize(options));
    seed_file("wav", "synth" + std::to_string(++n) + ".wav", path);
  }
  // Float and IMA ADPCM encodings, plus 16-bit PCM in the extensible WAV header form.
  seed("wav", "float.wav", encoded_wav(SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  seed("wav", "adpcm.wav", encoded_wav(SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM));
  seed("wav", "extensible.wav", encoded_wav(SF_FORMAT_WAVEX | SF_FORMAT_PCM_16));
}

// One analysis of a generated recording against its log, with a review decision, so that
// every file of a working folder exists in the form the program writes it.
void working_folder() {
  // A fresh folder, so the analysis sees only the recording and the log written here.
  const fs::path folder = fuzz::fresh_folder("analysis");
  synth::SynthOptions options;
  options.text = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OE1A 045";
  options.wpm = 28.0;
  options.snr_db = 30.0;
  synth::write_wav(folder / "240810_142000.wav", synth::synthesize(options));
  // The log mixes forms: a time, call and serial glued together, DK2XX where the recording sends
  // DK2XY, extra spaces with a five-digit frequency, and a group 13/? that is not in the
  // recording.
  const std::string log =
      "START-OF-LOG: 3.0\r\n"
      "QTC: 14 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1234DL1ABC056\r\n"
      "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XX 123\r\n"
      "QTC:  14024 CW 2024-08-10 1421 DL1XYZ  12/3  OK1ABC  1240 OE1A 045 \r\n"
      "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/? 1300 DK2XY 011\r\n"
      "END-OF-LOG:\r\n";
  fuzz::write_file(folder / "contest.log", log);

  // Never set here, so the run goes to its end.
  std::atomic<bool> cancel{false};
  ResultBundle bundle = AnalysisService().run(folder, cancel, {});
  const auto rows = bundle.review_rows();
  // The first row gets a correction and a note with quotes, and the last row a status with a
  // non-ASCII letter, so the saved review and the CSV export hold quoting and UTF-8.
  if (!rows.empty()) {
    rows.front()->corrected = "1234 DL1ABD 056";
    rows.front()->note = "checked, \"twice\"";
    rows.back()->review_status = "BESTÄTIGT";
    rows.back()->review_source = "manual";
  }
  // Both write into the folder, and the seeds below are read from these files, so these calls must
  // come first.
  save_bundle_reviews(bundle);
  export_review_csv(bundle);
  const SettingsStore settings(folder / "settings.json");
  settings.save({{"last_folder", folder.string()}, {"geometry", "1200x800+10+10"}, {"notice", "0"}});

  // The result_bundle seed joins the four result files and the log with PART_SEPARATOR, in the
  // same order in which fuzz/result_bundle.cpp maps its parts to file names.
  std::string bundle_seed;
  for (const char* name : {"qtc_groups.csv", "qtc_compare.csv", "qtc_decode.json", "qtc_review.json"}) {
    bundle_seed += read_file_bytes(folder / name);
    bundle_seed += fuzz::PART_SEPARATOR;
  }
  bundle_seed += log;
  seed("result_bundle", "analysis", bundle_seed);

  seed_file("wav", "analysis.wav", folder / "240810_142000.wav");
  seed("contest_log", "analysis.log", log);
  seed_file("review_file", "qtc_review.json", folder / "qtc_review.json");
  for (const char* name : {"qtc_groups.csv", "qtc_compare.csv", "qtc_decode.csv", "audio_diagnostics.csv",
                           "qtc_review_export.csv"})
    seed_file("csv", name, folder / name);
  for (const char* name : {"qtc_decode.json", "qtc_review.json", "settings.json"})
    seed_file("json", name, folder / name);
  seed_file("settings", "settings.json", folder / "settings.json");
  int n = 0;
  // Each group's file name becomes its own names seed.
  for (const auto& group : bundle.groups) seed("names", "group" + std::to_string(++n), group->filename);
  seed("qtc_text", "decoded", read_file_bytes(folder / "qtc_decode.txt"));
}

void texts() {
  // Decoded texts in the forms the block parser meets: a clean block, a short serial, a header
  // spelled GTC, entries with no header, a question mark in the header, a second header and an XTC
  // inside a block, glued and misread fields, and one call repeated.
  const char* decoded[] = {
      "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OE1A 045",
      "QTC 7/1 1234 DL1ABC 56",
      "GTC 3/2 1234 DL1ABC 056 1236 DK2XY 123",
      "1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045 1241 SP3XYZ 7",
      "QTC 1?/5 1234 DL1ABC 056 1236 DK2XY 123",
      "QTC 1/2 1234 DL1ABC 056 1236 DK2XY 123 XTC 99/12 1240 OK1AB 045 QTC 2/2 1241 SP3XYZ 7 1242 OK2AA 8",
      "QTC 4/3 1234DL1ABC 056 12T6 DK2XY1T3 ? 1240 OE1A 045",
      "QTC 5/4 1234 DL1ABC 1 1235 DL1ABC 2 1236 DL1ABC 3 1237 DL1ABC 4",
  };
  int n = 0;
  for (const char* text : decoded) seed("qtc_text", "text" + std::to_string(++n), text);

  // Lower case, glued fields, leading spaces, question marks, lines ended by LF, CR and VT, and a
  // QSO line, so the log reader meets the breaks that fuzz/contest_log.cpp allows for.
  seed("contest_log", "forms.qtc",
       "qtc: 14 cw 2024-08-10 1423 dl1xyz 12/10 ok1abc 1234dl1abc056\n"
       "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n"
       "  QTC: 7 CW 2024-08-10 1423 OK1ABC ?/? 1234 DL1ABC 5?\r"
       "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 OK1ABC 12\x0b"
       "QSO: 14000 CW 2024-08-10 1400 DL1XYZ 599 001 OK1ABC 599 001\n");

  // A version-3 review with values of unusual types: qtc_index as a string, a fractional block
  // index, a null position, a correction with extra spaces and lower case, and an unmatched entry
  // that shares the row_id.
  seed(
      "review_file", "version3.json",
      R"({"format_version": 3, "updated_at": "2024-08-10T14:00:00Z", "reviews": [{"row_id": "ab", "qtc_index": "2", )"
      R"("status": "GEPRÜFT", "corrected": " 1234  dl1abc 056 ", "qtc_block_index": 1.5, "manual_group_position": null}], )"
      R"("unmatched": [{"row_id": "ab", "qtc_index": 3, "status": "FRAGLICH", "review_source": "auto_exact_match"}]})");

  // The page comes from OFFICIAL_DOWNLOAD_PAGE, because the update target requires every parsed
  // document to carry exactly that page.
  seed("update_info", "latest.json",
       std::string(R"({"version": "1.10.0", "download_page": ")") + std::string(OFFICIAL_DOWNLOAD_PAGE) +
           R"(", "published": "2025-03-01"})");
  // A bare version number, for the version-tuple parser.
  seed("update_info", "version", "1.5.0");

  seed("names", "recording", "240810_142000.WAV");
  seed("names", "progress", "[3/12] Analyzing 240315_140233.wav \xE2\x80\xA6");
  seed("names", "progress_de", "[1/1] Analysiere 991231_235959.wav");
  seed("names", "count", "    2 QTC block(s), 20 QTCs");

  // Quoted fields with a comma, doubled quotes and a line break, an empty field, a blank CRLF
  // line, and a last line without a line end.
  seed("csv", "quoted.csv", "a,\"b,\"\"c\"\"\",\r\n\"multi\nline\",,x\r\n\r\nlast");
  // NaN and Infinity, the largest 64-bit unsigned integer, negative zero and an escaped surrogate
  // pair.
  seed("json", "numbers.json", "[NaN, -Infinity, 1e-05, 12.0, 18446744073709551615, -0, \"\\ud83d\\ude00\"]");
  // Keys with values of the wrong types, and an unknown nested key.
  seed("settings", "legacy.json", R"({"last_folder": 5, "geometry": null, "nested": {"a": [1, 2]}})");
}

void package() {
  // A 16-bit PCM recording, so that the package's audio member is a readable WAV.
  const std::string wav = encoded_wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::vector<testing::PackageFile> files = {
      {"250809_142310.wav", "audio", wav},
      {"EUDX-practice.qtc", "qtc", "QTC: 14 CW 2025-08-09 1423 DL1XYZ 1/1 OK1ABC 1234 DL1ABC 056\r\n"},
      {"README.txt", "documentation", "Practice data.\n"},
  };
  // The same file list gives the archive and, on its own, the manifest used by the manifest and
  // JSON targets.
  seed("example_archive", "package.zip", testing::make_package(files));
  seed("example_manifest", "manifest.json", testing::make_manifest(files));
  seed("json", "manifest.json", testing::make_manifest(files));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  // Each step writes into its own target folders; a target that several steps feed collects all of
  // their seeds.
  g_out = argv[1];
  recordings();
  working_folder();
  texts();
  package();
  return 0;
}
