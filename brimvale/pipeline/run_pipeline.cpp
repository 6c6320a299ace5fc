#include "brimvale/pipeline/run_pipeline.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <system_error>

#include "brimvale/audio/parallel.h"
#include "brimvale/compare/compare.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/manual/manual.h"
#include "brimvale/output/output.h"
#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"

namespace brimvale {
namespace fs = std::filesystem;

namespace {

// Sets the flag when the run leaves, however it leaves.
struct RaiseOnExit {
  std::atomic<bool>& flag;
  ~RaiseOnExit() { flag = true; }
};

std::pair<size_t, size_t> block_and_entry_counts(const RecordingResult& result) {
  size_t entries = 0;
  for (const auto& block : result.blocks) entries += block->entries.size();
  return {result.blocks.size(), entries};
}

std::vector<std::pair<size_t, size_t>> block_and_entry_counts(const std::vector<RecordingPtr>& results) {
  std::vector<std::pair<size_t, size_t>> counts;
  for (const RecordingPtr& result : results) counts.push_back(block_and_entry_counts(*result));
  return counts;
}

}  // namespace

PipelineResult run_pipeline(const fs::path& input_dir, const fs::path& output_dir,
                            const std::optional<fs::path>& manual_path, int max_tones,
                            const PipelineProgress& progress, bool extended_decoding) {
  const std::vector<fs::path> wavs = discover_wavs(input_dir);
  if (wavs.empty()) throw NotFoundError("No WAV files with supported names found in " + input_dir.string());

  // With a second core the next recording is decoded while the current one is: a recording's
  // reading, tone search and selection run on one core and its filter groups rarely divide
  // evenly, so alone it leaves a core idle. Results are taken in discovery order, so they and
  // the messages are those of a run that decodes one recording after the other. At most two
  // recordings are in flight, which bounds the samples held in memory.
  const bool decode_ahead = available_cores() > 1;
  tune_allocator_for_recordings();
  std::atomic<bool> stop{false};
  std::future<detail::DecodedRecording> current, next;
  // Declared after the futures so that it is destroyed first: when the run ends early, a
  // recording still being decoded gives up at its next step, and its future's destructor
  // waits for that.
  const RaiseOnExit stop_on_exit{stop};
  auto start = [&](size_t i) {
    return std::async(std::launch::async, [&wavs, &stop, i, max_tones, extended_decoding] {
      return detail::decode_recording(wavs[i], max_tones, extended_decoding, &stop, extended_decoding);
    });
  };

  PipelineResult run;
  // Extended decoding looks at every recording's candidates once more after the last one.
  std::vector<std::vector<AudioDecodeCandidate>> candidates;
  const size_t total = wavs.size();
  for (size_t i = 0; i < total; ++i) {
    // The callback is called outside any error capture: what it throws ends the run.
    if (progress) {
      progress(fmt::format("[{}/{}] Analyzing {} \xE2\x80\xA6", i + 1, total, wavs[i].filename().string()));
    }
    if (!current.valid()) current = start(i);
    if (decode_ahead && i + 1 < total) next = start(i + 1);
    detail::DecodedRecording decoded = current.get();
    current = std::move(next);
    auto result = std::make_shared<RecordingResult>(std::move(decoded.result));
    if (extended_decoding) candidates.push_back(std::move(decoded.candidates));
    const auto [blocks, entries] = block_and_entry_counts(*result);
    run.results.push_back(std::move(result));
    if (progress) {
      progress(fmt::format("    {} QTC block(s), {} QTCs", blocks, entries));
    }
  }

  if (extended_decoding) {
    const std::vector<std::pair<size_t, size_t>> before = block_and_entry_counts(run.results);
    detail::continue_open_groups(run.results, candidates);
    const std::vector<std::pair<size_t, size_t>> after = block_and_entry_counts(run.results);
    // The counts reported for a recording that goes on with the group of the one before.
    for (size_t i = 0; progress && i < total; ++i) {
      if (before[i] == after[i]) continue;
      progress(fmt::format("    {}: {} QTC block(s), {} QTCs, continuing the group of the recording before",
                           run.results[i]->path.filename().string(), after[i].first, after[i].second));
    }
  }
  candidates.clear();

  // The two writers only read the results and write files of their own: with a second core
  // the diagnostics are written meanwhile (tens of milliseconds that would leave it idle). A
  // failure of the first still comes first, as when they run one after the other.
  if (decode_ahead) {
    std::future<void> diagnostics = std::async(
        std::launch::async, [&run, &output_dir] { write_audio_diagnostics(run.results, output_dir); });
    write_decode_outputs(run.results, output_dir);
    diagnostics.get();
  } else {
    write_decode_outputs(run.results, output_dir);
    write_audio_diagnostics(run.results, output_dir);
  }

  // The log always comes from the working folder, never from the output folder.
  const std::optional<fs::path> log_path = manual_path ? manual_path : find_manual_file(input_dir);
  std::error_code error;
  if (log_path && fs::exists(*log_path, error)) run.manual_groups = parse_manual_file(*log_path);

  run.group_matches = match_qtc_groups(run.results, run.manual_groups);
  run.rows = comparison_rows_from_matches(run.group_matches);
  write_compare_outputs(run.rows, run.results, output_dir);
  write_group_outputs(run.group_matches, output_dir);
  return run;
}

}  // namespace brimvale
