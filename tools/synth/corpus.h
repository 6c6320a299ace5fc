#pragma once
// A graded practice corpus of QTC recordings with their truth: from clean signals sent by the
// book to weak, fading, crash-ridden ones from senders with their own timing and stations
// next to them. The same seed gives the same corpus.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/synth/synth.h"

namespace brimvale::synth {

struct QtcLine {
  std::string time;
  std::string call;
  std::string serial;

  // "time call serial", as a decoded entry shows it.
  std::string text() const { return time + " " + call + " " + serial; }
};

struct CorpusRecording {
  std::string grade;
  std::string file_name;  // YYMMDD_HHMMSS.wav, unique within the corpus
  SynthOptions options;   // options.text holds the whole transmission
  std::vector<QtcLine> lines;
};

// Grades from easy to hard: "clean", "moderate", "hard", "very hard", and with
// `with_deep_fading` also "deep fading" (15-20 dB fades every 3-8 s); then "traffic": clean to
// moderate signals with lines sent again after "AGN?", groups with every line doubled, short
// word gaps, recordings that start after the header, and groups split over two recordings
// (the second starting 61 s after the first, without a header).
std::vector<std::string> corpus_grades(bool with_deep_fading = false);

// `per_grade` recordings of every grade, in grade order (in the traffic grade, `per_grade`
// shapes: a split group is two recordings, one after the other).
std::vector<CorpusRecording> graded_corpus(int per_grade, std::uint64_t seed = 1,
                                           bool with_deep_fading = false);

}  // namespace brimvale::synth
