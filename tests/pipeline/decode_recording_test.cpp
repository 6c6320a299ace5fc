/*
 * Runs decode_recording end to end on WAV files written into a temporary directory. A synthesized
 * clean QTC message must come back as one complete block whose entry and header times lie within
 * the sent words. The recording time must come from the file name, and the diagnostics keys must
 * end in a fixed order. Silence and pure noise must yield no block. A float WAV the reader refuses
 * and a missing file must leave only an error key, while a file name that is no recording name
 * throws ValueError.
 */
#include "brimvale/pipeline/decode_recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "brimvale/audio/wav.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/sound_file_path.h"
#include "tests/pipeline/candidate_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

using testing::keys_of;
using testing::TempDir;

TEST(DecodeRecording, CleanQtcGroupIsFoundWhole) {
  TempDir dir;
  synth::SynthOptions options;
  // Word indexes used below: 0 is VVV, 1 and 2 are the header QTC 12/3, and each entry fills three
  // words from index 3.
  options.text = "VVV QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045 K";
  options.wpm = 25.0;
  options.tone_hz = 700.0;
  options.snr_db = 40.0;
  const auto sent = synth::synthesize(options);
  // The name 240810_140322 is read as 2024-08-10 14:03:22, as checked below.
  const auto path = dir / "240810_140322.wav";
  synth::write_wav(path, sent);

  const RecordingResult result = decode_recording(path);
  ASSERT_FALSE(result.diagnostics.contains("error")) << result.diagnostics["error"];
  EXPECT_EQ(result.recorded_at.iso_text(), "2024-08-10 14:03:22");
  EXPECT_NEAR(result.duration_seconds, sent.duration_sec(), 1e-9);
  EXPECT_NEAR(result.tone_hz, 700.0, 15.0);
  EXPECT_NEAR(result.wpm, 25.0, 2.0);
  // At 40 dB SNR the full sent text, including the VVV preamble and closing K, is expected back
  // unchanged.
  EXPECT_EQ(result.decoded_text, options.text);

  ASSERT_EQ(result.blocks.size(), 1u);
  const QTCBlock& block = *result.blocks[0];
  EXPECT_EQ(block.header(), "12/3");
  EXPECT_EQ(block.status, "QTC_BLOCK");
  EXPECT_EQ(block.block_index, 1);
  EXPECT_EQ(block.completeness, 1.0);
  const char* lines[] = {"1234 DL1ABC 056", "1236 DK2XY 123", "1240 OK1AB 045"};
  ASSERT_EQ(block.entries.size(), 3u);

  // Positions lie inside the sent words: from the time word to the serial word of each line
  // (the keying filter delays edges by a few milliseconds; one Morse unit of slack).
  const double slack = sent.unit_sec;
  auto word = [&](size_t i) { return sent.words.at(i); };
  for (size_t i = 0; i < 3; ++i) {
    const QTCEntry& entry = *block.entries[i];
    EXPECT_EQ(entry.display(), lines[i]);
    EXPECT_EQ(entry.index, static_cast<int>(i) + 1);
    ASSERT_TRUE(entry.audio_start_sec && entry.audio_end_sec);
    // Entry i spans words 3+3i to 5+3i; for i = 1 that is 1236 (word 6) to 123 (word 8).
    const auto time_word = word(3 + 3 * i), serial_word = word(5 + 3 * i);
    EXPECT_GE(*entry.audio_start_sec, time_word.start_sec - slack) << i;
    EXPECT_LE(*entry.audio_start_sec, time_word.end_sec) << i;
    EXPECT_GE(*entry.audio_end_sec, serial_word.start_sec) << i;
    EXPECT_LE(*entry.audio_end_sec, serial_word.end_sec + slack) << i;
  }
  ASSERT_TRUE(block.header_audio_start_sec && block.audio_start_sec);
  // The header spans QTC (word 1) to 12/3 (word 2).
  EXPECT_NEAR(*block.header_audio_start_sec, word(1).start_sec, slack);
  EXPECT_NEAR(*block.header_audio_end_sec, word(2).end_sec, slack);
  // The block starts where its header starts and ends where its last entry ends.
  EXPECT_EQ(block.audio_start_sec, block.header_audio_start_sec);
  EXPECT_EQ(block.audio_end_sec, block.entries[2]->audio_end_sec);

  const Json& d = result.diagnostics;
  EXPECT_EQ(d["audio_status"], "QTC_FOUND");
  EXPECT_EQ(d["rejected_qtc_candidates"], 0);
  EXPECT_EQ(d["selected"], true);
  const auto keys = keys_of(d);
  // The test requires at least 46 keys, 42 plus 4. The last eight are fixed in order and end with
  // the tone list, status, rejected count and candidate copies.
  ASSERT_GE(keys.size(), 42u + 4u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
            (std::vector<std::string>{"local_rescue_entries_accepted", "local_rescue_hypotheses_tested",
                                      "local_rescue_hypotheses_rejected", "local_rescue_field_upgrades",
                                      "tone_candidates_hz", "audio_status", "rejected_qtc_candidates",
                                      "audio_candidates"}));
  ASSERT_TRUE(d["audio_candidates"].is_array());
  ASSERT_FALSE(d["audio_candidates"].empty());
  // Every candidate copy carries its selection keys; only the selected one is marked.
  int selected = 0;
  for (const auto& candidate : d["audio_candidates"]) {
    EXPECT_TRUE(candidate.contains("qtc_candidate_score"));
    if (candidate["selected"] == true) ++selected;
  }
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(d["tone_candidates_hz"].is_array());
}

// Writes 16-bit mono PCM at 8000 Hz, the format the reader accepts in the tests below.
void write_pcm16(const std::filesystem::path& path, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = brimvale::open_sound_file(path, SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

TEST(DecodeRecording, SilenceHasNoCwSignal) {
  TempDir dir;
  const auto path = dir / "240810_150000.wav";
  // 8000 * 6 zero samples are six seconds of silence, expected to give NO_CW_SIGNAL with no
  // rejected candidate.
  write_pcm16(path, std::vector<short>(8000 * 6, 0));
  const RecordingResult result = decode_recording(path);
  ASSERT_FALSE(result.diagnostics.contains("error")) << result.diagnostics["error"];
  EXPECT_TRUE(result.blocks.empty());
  EXPECT_EQ(result.diagnostics["audio_status"], "NO_CW_SIGNAL");
  EXPECT_EQ(result.diagnostics["rejected_qtc_candidates"], 0);
}

TEST(DecodeRecording, NoiseAloneYieldsNoBlock) {
  // The keying thresholds are relative to the recording's own level, so a bare noise floor
  // is keyed into random characters: no block, and no QTC status.
  TempDir dir;
  // Seed 7 makes the noise the same on every run; a standard deviation of 30 is a small fraction
  // of the 16-bit range.
  std::mt19937_64 generator(7);
  std::normal_distribution<double> noise(0.0, 30.0);
  std::vector<short> samples(8000 * 6);
  for (auto& s : samples) s = static_cast<short>(std::lround(noise(generator)));
  const auto path = dir / "240810_150500.wav";
  write_pcm16(path, samples);
  const RecordingResult result = decode_recording(path);
  ASSERT_FALSE(result.diagnostics.contains("error")) << result.diagnostics["error"];
  EXPECT_TRUE(result.blocks.empty());
  const std::string status = result.diagnostics["audio_status"];
  // Any status other than the two QTC ones is accepted, since what the random characters decode to
  // depends on the noise.
  EXPECT_TRUE(status != "QTC_FOUND" && status != "QTC_PARTIAL") << status;
}

TEST(DecodeRecording, UnreadableRecordingBecomesAnErrorResult) {
  TempDir dir;
  const auto path = dir / "240810_160000.wav";
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  // Float samples are the format the test expects _read_pcm to refuse, though libsndfile writes
  // them without complaint.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = brimvale::open_sound_file(path, SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  // 16000 samples are two seconds of a 700 Hz tone, so the failure comes from the format and not
  // from an empty signal.
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 700.0f * i / 8000.0f);
  sf_write_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
  sf_close(file);

  std::string reader_message;
  try {
    // The reader's own exception text is kept so the error result can be compared with it word for
    // word.
    _read_pcm(path);
  } catch (const std::exception& failure) {
    reader_message = failure.what();
  }
  ASSERT_FALSE(reader_message.empty());

  const RecordingResult result = decode_recording(path);
  // Even on a read failure the time comes from the file name, and every measured field stays zero
  // or empty.
  EXPECT_EQ(result.recorded_at.iso_text(), "2024-08-10 16:00:00");
  EXPECT_EQ(result.duration_seconds, 0.0);
  EXPECT_EQ(result.tone_hz, 0.0);
  EXPECT_EQ(result.wpm, 0.0);
  EXPECT_EQ(result.decoded_text, "");
  EXPECT_TRUE(result.blocks.empty());
  EXPECT_EQ(keys_of(result.diagnostics), std::vector<std::string>{"error"});
  EXPECT_EQ(result.diagnostics["error"], reader_message);

  // A missing file is an error result too; a name that is no recording name is not.
  const RecordingResult missing = decode_recording(dir / "240810_170000.wav");
  EXPECT_EQ(keys_of(missing.diagnostics), std::vector<std::string>{"error"});
  EXPECT_THROW(decode_recording(dir / "recording.wav"), ValueError);
}

}  // namespace
}  // namespace brimvale
