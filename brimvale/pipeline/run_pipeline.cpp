#include "brimvale/pipeline/run_pipeline.h"

#include <fmt/format.h>

#include <atomic>
#include <future>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "brimvale/audio/parallel.h"
#include "brimvale/compare/compare.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/manual/manual.h"
#include "brimvale/output/output.h"
#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/util/errors.h"

namespace brimvale {
namespace fs = std::filesystem;

namespace {

// glibc raises its mmap threshold to the size of each large block freed, and its trim
// threshold with it, and gives every thread an arena of its own; a freed recording (tens of
// MB) then stays in the allocator, once per worker thread. One arena for all threads lets the
// next recording reuse the memory the last one freed, whichever thread frees or takes it; a
// fixed mmap threshold of 32 MiB keeps the blocks of an ordinary recording there (a block
// mapped afresh for every recording costs a page fault per 4 KiB when it is first written,
// which took a seventh of the analysis time), while longer recordings are mapped and given
// back when freed. The trim threshold is as high for the same reason: with a few MB, the top
// of the heap went back to the system whenever a recording's envelopes and curves were freed,
// and the next recording faulted it all in again (a tenth of the time at 8 kHz). What a run
// keeps that way is the memory of the two recordings in flight, which its peak holds anyway;
// it is given back by release_spare_memory, which a process that goes on after the run
// calls (a command-line run ends its process instead, which is quicker).
//
// The next megabytes of the heap are then advised for huge pages (2 MiB on x86-64) before
// anything touches them: the recordings' samples and curves are passed over again and again,
// and with 4 KiB pages their address translations alone took about a twentieth of the time.
// The heap grows into them as the recordings come; untouched, they cost no memory.
void tune_allocator_for_recordings() {
#ifdef __GLIBC__
  static const bool once = mallopt(M_ARENA_MAX, 1) != 0 && mallopt(M_MMAP_THRESHOLD, 32 << 20) != 0 &&
                           mallopt(M_TRIM_THRESHOLD, 64 << 20) != 0;
  (void)once;
#ifdef __linux__
  // Two blocks just below the mmap threshold come from the heap, one after the other; freed,
  // they stay there as its free top.
  constexpr size_t kBlock = (30u << 20);
  void* blocks[2] = {std::malloc(kBlock), std::malloc(kBlock)};
  for (void* block : blocks) {
    if (!block) continue;
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + kBlock) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  for (void* block : blocks) std::free(block);
#endif
#endif
}

// Sets the flag when the run leaves, however it leaves.
struct RaiseOnExit {
  std::atomic<bool>& flag;
  ~RaiseOnExit() { flag = true; }
};

}  // namespace

void release_spare_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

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
  const bool decode_ahead = detail::available_cores() > 1;
  tune_allocator_for_recordings();
  std::atomic<bool> stop{false};
  std::future<RecordingResult> current, next;
  // Declared after the futures so that it is destroyed first: when the run ends early, a
  // recording still being decoded gives up at its next step, and its future's destructor
  // waits for that.
  const RaiseOnExit stop_on_exit{stop};
  auto start = [&](size_t i) {
    return std::async(std::launch::async, [&wavs, &stop, i, max_tones, extended_decoding] {
      return detail::decode_recording(wavs[i], max_tones, extended_decoding, &stop);
    });
  };

  PipelineResult run;
  const size_t total = wavs.size();
  for (size_t i = 0; i < total; ++i) {
    // The callback is called outside any error capture: what it throws ends the run.
    if (progress) {
      progress(fmt::format("[{}/{}] Analyzing {} \xE2\x80\xA6", i + 1, total, wavs[i].filename().string()));
    }
    if (!current.valid()) current = start(i);
    if (decode_ahead && i + 1 < total) next = start(i + 1);
    auto result = std::make_shared<RecordingResult>(current.get());
    current = std::move(next);
    size_t entries = 0;
    for (const auto& block : result->blocks) entries += block->entries.size();
    const size_t blocks = result->blocks.size();
    run.results.push_back(std::move(result));
    if (progress) {
      progress(fmt::format("    {} QTC block(s), {} QTCs", blocks, entries));
    }
  }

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
