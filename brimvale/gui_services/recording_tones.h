#pragma once
// The tone candidates an analysis tried on each recording, read back from the audio
// diagnostics file, for the window's picture of a whole recording.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brimvale {

struct TriedTone {
  double tone_hz = 0.0;
  bool selected = false;  // the attempt chosen for the recording used this tone
};

// Tones by recording file name, each tone once in the order of the attempts. A folder
// without a readable "audio_diagnostics.csv" (an older analysis, a failed read) gives an
// empty map: the tones are an aid to the picture, never a reason to refuse it.
std::map<std::string, std::vector<TriedTone>> read_tried_tones(const std::filesystem::path& folder);

}  // namespace brimvale
