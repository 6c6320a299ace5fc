// decode_recording: one recording from WAV file to RecordingResult.
#include "brimvale/pipeline/decode_recording.h"

#include <algorithm>
#include <cstdint>

#include "brimvale/discovery/discovery.h"
#include "brimvale/pipeline/selection.h"
#include "brimvale/pipeline/traffic_twins.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/unicode.h"

namespace brimvale {

RecordingResult decode_recording(const std::filesystem::path& path, int max_tones, bool extended_decoding) {
  return detail::decode_recording(path, max_tones, extended_decoding, nullptr);
}

namespace {

// The selection over `candidates` and what the result takes from it.
void select_into(RecordingResult& result, std::vector<AudioDecodeCandidate>& candidates,
                 double duration_seconds, bool extended_decoding) {
  if (candidates.empty()) throw ValueError("No CW tone frequency found");
  auto [selected, blocks] = detail::_select_candidate(candidates, extended_decoding);
  result.diagnostics = detail::_recording_diagnostics(candidates, *selected, blocks);
  result.duration_seconds = duration_seconds;
  result.tone_hz = selected->tone_hz;
  result.wpm = selected->decoded.wpm;
  result.decoded_text = selected->decoded.text;
  result.blocks = std::move(blocks);
}

}  // namespace

RecordingResult detail::decode_recording(const std::filesystem::path& path, int max_tones,
                                         bool extended_decoding, const std::atomic<bool>* cancel) {
  return decode_recording(path, max_tones, extended_decoding, cancel, false).result;
}

detail::DecodedRecording detail::decode_recording(const std::filesystem::path& path, int max_tones,
                                                  bool extended_decoding, const std::atomic<bool>* cancel,
                                                  bool keep_candidates) {
  DecodedRecording decoded;
  RecordingResult& result = decoded.result;
  result.path = path;
  // A name that is no recording name is the caller's mistake, not a decoding failure.
  result.recorded_at = recording_datetime(path);
  try {
    auto [candidates, duration_seconds] =
        detail::decode_audio_candidates(path, max_tones, 0, extended_decoding, cancel);
    if (extended_decoding) add_traffic_twins(candidates);
    // Only a recording without a header of its own can go on with an earlier group.
    if (keep_candidates && !has_qtc_header(candidates)) decoded.candidates = candidates;
    select_into(result, candidates, duration_seconds, extended_decoding);
  } catch (const AnalysisCancelled&) {
    throw;
  } catch (const std::exception& failure) {
    // The run goes on with the next recording; the result files show the failure.
    result.duration_seconds = 0.0;
    result.tone_hz = 0.0;
    result.wpm = 0.0;
    result.decoded_text.clear();
    result.blocks.clear();
    result.diagnostics = Json::object();
    // The message may quote a file name in the platform's bytes; the result files need UTF-8.
    result.diagnostics["error"] = utf8_sanitize(failure.what());
    decoded.candidates.clear();
  }
  return decoded;
}

void detail::continue_open_groups(const std::vector<RecordingPtr>& results,
                                  std::vector<std::vector<AudioDecodeCandidate>>& candidates) {
  constexpr std::int64_t kMaxPauseSec = 60;
  // Recordings in time order; equal times keep their listed order.
  std::vector<size_t> order(results.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return results[a]->recorded_at < results[b]->recorded_at; });
  // The open group each recording continued, if any.
  std::vector<std::optional<OpenGroup>> continued(results.size());
  for (size_t k = 1; k < order.size(); ++k) {
    const RecordingResult& previous = *results[order[k - 1]];
    RecordingResult& current = *results[order[k]];
    std::vector<AudioDecodeCandidate>& own = candidates[order[k]];
    if (previous.diagnostics.contains("error") || own.empty()) continue;
    const double pause_sec =
        double(current.recorded_at.seconds_since_epoch() - previous.recorded_at.seconds_since_epoch()) -
        previous.duration_seconds;
    if (pause_sec > double(kMaxPauseSec)) continue;
    const auto open = open_group_at_end(previous, continued[order[k - 1]]);
    if (!open) continue;
    std::vector<AudioDecodeCandidate> twins = continuation_twins(own, *open);
    if (twins.empty()) continue;
    std::vector<AudioDecodeCandidate> all = own;
    for (AudioDecodeCandidate& twin : twins) all.push_back(std::move(twin));
    RecordingResult again = current;
    try {
      select_into(again, all, current.duration_seconds, true);
    } catch (const std::exception&) {
      // The recording keeps the result it had.
      continue;
    }
    current = std::move(again);
    continued[order[k]] = open;
  }
}

}  // namespace brimvale
