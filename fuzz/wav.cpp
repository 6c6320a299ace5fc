// WAV reading and, on short recordings, the tone search that follows it in every analysis.
#include "brimvale/audio/wav.h"

#include "brimvale/audio/tone.h"
#include "brimvale/util/errors.h"
#include "fuzz/fuzz_support.h"

namespace {
// Long enough for both transforms of the tone search, short enough to keep the runs fast.
constexpr size_t kMaxToneSamples = 16384;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const auto path = fuzz::scratch_folder() / "240810_142000.wav";
  fuzz::write_file(path, fuzz::as_text(data, size));
  try {
    const auto recording = detail::read_pcm_recording(path);
    BRIMVALE_FUZZ_CHECK(recording.rate_hz > 0 && recording.channels > 0);
    if (recording.samples.size() <= kMaxToneSamples) {
      const auto tones = estimate_tone_candidates(recording.samples, recording.rate_hz, 8);
      BRIMVALE_FUZZ_CHECK(!tones.empty());
    }
  } catch (const Error&) {
  }
  return 0;
}
