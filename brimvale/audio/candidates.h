#pragma once
// Per-tone decoding candidates of one recording.
#include <filesystem>
#include <utility>
#include <vector>

#include "brimvale/morse/morse.h"
#include "brimvale/util/json.h"

namespace brimvale {

// One decoding attempt: a tone decoded with one receiver variant.
struct AudioDecodeCandidate {
  MorseDecode decoded;
  double tone_hz = 0.0;
  Json diagnostics = Json::object();
};

// Every candidate of a recording in tone-rank, then variant order, and the recording's
// duration in seconds. Reading and tone-search failures pass through unchanged.
std::pair<std::vector<AudioDecodeCandidate>, double> decode_audio_candidates(
    const std::filesystem::path& path, int limit = 8);

}  // namespace brimvale
