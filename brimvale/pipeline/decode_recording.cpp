// decode_recording: one recording from WAV file to RecordingResult.
#include "brimvale/pipeline/decode_recording.h"

#include "brimvale/discovery/discovery.h"
#include "brimvale/pipeline/selection.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/unicode.h"

namespace brimvale {

RecordingResult decode_recording(const std::filesystem::path& path, int max_tones, bool extended_decoding) {
  return detail::decode_recording(path, max_tones, extended_decoding, nullptr);
}

RecordingResult detail::decode_recording(const std::filesystem::path& path, int max_tones,
                                         bool extended_decoding, const std::atomic<bool>* cancel) {
  RecordingResult result;
  result.path = path;
  // A name that is no recording name is the caller's mistake, not a decoding failure.
  result.recorded_at = recording_datetime(path);
  try {
    auto [candidates, duration_seconds] =
        detail::decode_audio_candidates(path, max_tones, 0, extended_decoding, cancel);
    if (candidates.empty()) throw ValueError("No CW tone frequency found");
    auto [selected, blocks] = detail::_select_candidate(candidates);
    result.diagnostics = detail::_recording_diagnostics(candidates, *selected, blocks);
    result.duration_seconds = duration_seconds;
    result.tone_hz = selected->tone_hz;
    result.wpm = selected->decoded.wpm;
    result.decoded_text = selected->decoded.text;
    result.blocks = std::move(blocks);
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
  }
  return result;
}

}  // namespace brimvale
