#include "brimvale/pipeline/run_pipeline.h"

#include <fmt/format.h>

#include <system_error>

#include "brimvale/compare/compare.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/manual/manual.h"
#include "brimvale/output/output.h"
#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/util/errors.h"

namespace brimvale {
namespace fs = std::filesystem;

PipelineResult run_pipeline(const fs::path& input_dir, const fs::path& output_dir,
                            const std::optional<fs::path>& manual_path, int max_tones,
                            const PipelineProgress& progress, bool extended_decoding) {
  const std::vector<fs::path> wavs = discover_wavs(input_dir);
  if (wavs.empty())
    throw NotFoundError("No WAV files with supported names found in " + input_dir.string());

  PipelineResult run;
  const size_t total = wavs.size();
  for (size_t i = 0; i < total; ++i) {
    // The callback is called outside any error capture: what it throws ends the run.
    if (progress) {
      progress(fmt::format("[{}/{}] Analyzing {} \xE2\x80\xA6", i + 1, total,
                           wavs[i].filename().string()));
    }
    auto result = std::make_shared<RecordingResult>(decode_recording(wavs[i], max_tones, extended_decoding));
    size_t entries = 0;
    for (const auto& block : result->blocks) entries += block->entries.size();
    const size_t blocks = result->blocks.size();
    run.results.push_back(std::move(result));
    if (progress) {
      progress(fmt::format("    {} QTC block(s), {} QTCs", blocks, entries));
    }
  }

  write_decode_outputs(run.results, output_dir);
  write_audio_diagnostics(run.results, output_dir);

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
