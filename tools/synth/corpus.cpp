#include "tools/synth/corpus.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace brimvale::synth {
namespace {

// What a grade draws from; every range is uniform.
struct Grade {
  const char* name;
  double snr_db[2];
  double jitter[2];
  double dash_factor[2];
  double character_gap_factor[2];
  double word_gap_factor[2];
  double weight_units[2];
  double fading_db[2];  // 0: no fading
  double fading_period_sec[2];
  double crashes_per_sec[2];  // 0: no crashes
  double crash_level_db[2];
  int neighbours;
  double neighbour_level_db[2];
  double neighbour_offset_hz[2];  // from the main tone, either side
};

// "traffic" has the signals of the clean and moderate grades, sent as traffic really goes (see
// TrafficShape).
// One row a grade (the formatter would put every field of a row on a line of its own).
// clang-format off
constexpr Grade kGrades[] = {
    {"clean", {20, 28}, {0.02, 0.05}, {0.95, 1.05}, {0.95, 1.1}, {0.85, 1.1}, {0, 0.05}, {0, 0}, {0, 0}, {0, 0},
     {0, 0}, 0, {0, 0}, {0, 0}},
    {"moderate", {14, 20}, {0.04, 0.08}, {0.9, 1.2}, {1.0, 1.4}, {0.6, 1.1}, {0, 0.12}, {3, 6}, {5, 10}, {0, 0},
     {0, 0}, 1, {-12, -4}, {150, 400}},
    {"hard", {9, 14}, {0.05, 0.09}, {0.9, 1.2}, {1.0, 1.4}, {0.6, 1.1}, {0, 0.12}, {5, 8}, {4, 9}, {0.3, 1.0},
     {10, 16}, 1, {-8, -2}, {120, 350}},
    {"very hard", {5, 9}, {0.07, 0.11}, {0.85, 1.25}, {1.0, 1.45}, {0.6, 1.1}, {0, 0.15}, {6, 10}, {4, 9},
     {0.5, 1.5}, {12, 18}, 2, {-6, 0}, {80, 250}},
    {"deep fading", {18, 24}, {0.04, 0.08}, {0.9, 1.2}, {1.0, 1.4}, {0.6, 1.1}, {0, 0.12}, {15, 20}, {3, 8}, {0, 0},
     {0, 0}, 1, {-12, -4}, {150, 400}},
    {"traffic", {14, 26}, {0.02, 0.07}, {0.9, 1.15}, {0.95, 1.3}, {0.85, 1.1}, {0, 0.1}, {0, 5}, {5, 10}, {0, 0},
     {0, 0}, 1, {-12, -4}, {150, 400}},
};
// clang-format on
constexpr size_t kBaseGrades = 4;
constexpr size_t kDeepFading = 4;
constexpr size_t kTraffic = 5;

// How a group of the traffic grade is sent: a line again after the receiver's "AGN?", every
// line twice, a sender whose word gaps are short (0.7-0.85 of the standard), a recording that
// starts after the header, and a group split over two recordings (the second starts 61 s after
// the first and carries no header).
enum class TrafficShape { kAgain, kDoubled, kShortWordGap, kLateStart, kSplit };

// Fixed conversions of the engine's bits (the distributions of <random> differ between
// standard libraries).
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  double uniform(const double (&range)[2]) {
    return range[0] + (range[1] - range[0]) * double(engine_() >> 11) * 0x1.0p-53;
  }
  int integer(int lo, int hi) { return lo + int(engine_() % std::uint64_t(hi - lo + 1)); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[engine_() % N];
  }

 private:
  std::mt19937_64 engine_;
};

const char* const kPrefixes[] = {"DL", "DK", "OK", "OM", "G",   "M",  "F",  "I",  "SP", "HA",
                                 "S5", "EA", "PA", "OE", "9A",  "ES", "LY", "YU", "ON", "OH",
                                 "SM", "LA", "OZ", "EI", "HB9", "CT", "YO", "LZ", "UA", "UR",
                                 "K",  "W",  "N",  "VE", "JA",  "VK", "PY", "LU", "ZS", "4X"};
const char* const kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string call(Draw& draw) {
  std::string c = draw.pick(kPrefixes);
  c += char('0' + draw.integer(0, 9));
  const int suffix = draw.integer(1, 3);
  for (int i = 0; i < suffix; ++i) c += kLetters[draw.integer(0, 25)];
  return c;
}

std::vector<QtcLine> qtc_lines(Draw& draw, int count) {
  std::vector<QtcLine> lines;
  int minute = draw.integer(0, 23 * 60);
  for (int i = 0; i < count; ++i) {
    minute = (minute + draw.integer(1, 7)) % (24 * 60);
    const int serial = draw.integer(1, 1500);
    // Some loggers send serials padded to three digits.
    const std::string serial_text =
        draw.integer(0, 3) == 0 ? fmt::format("{:03d}", serial) : std::to_string(serial);
    lines.push_back({fmt::format("{:02d}{:02d}", minute / 60, minute % 60), call(draw), serial_text});
  }
  return lines;
}

std::string neighbour_text(Draw& draw) {
  const std::string c = call(draw);
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += draw.integer(0, 1) == 0 ? fmt::format("CQ TEST {} {} TEST ", c, c)
                                    : fmt::format("TU 5NN {} {} ", draw.integer(1, 999), c);
  }
  return text;
}

std::string file_name(int index) {
  const int seconds = index * 61;
  return fmt::format("240810_{:02d}{:02d}{:02d}.wav", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}

// The signal conditions of a grade; the text is left to the caller.
CorpusRecording make_recording(const Grade& grade, Draw& draw, int index, std::string text,
                               std::vector<QtcLine> lines) {
  CorpusRecording r;
  r.grade = grade.name;
  r.file_name = file_name(index);
  r.lines = std::move(lines);

  SynthOptions& o = r.options;
  o.text = std::move(text);
  o.wpm = draw.uniform({20.0, 32.0});
  o.tone_hz = draw.uniform({450.0, 1300.0});
  const int rates[] = {8000, 8000, 11025, 12000, 44100};
  o.sample_rate = draw.pick(rates);
  o.amplitude = 0.04;
  o.rise_ms = draw.uniform({3.0, 7.0});
  o.jitter = draw.uniform(grade.jitter);
  o.snr_db = draw.uniform(grade.snr_db);
  o.fist.dash_factor = draw.uniform(grade.dash_factor);
  o.fist.character_gap_factor = draw.uniform(grade.character_gap_factor);
  o.fist.word_gap_factor = draw.uniform(grade.word_gap_factor);
  o.fist.weight_units = draw.uniform(grade.weight_units);
  if (grade.fading_db[1] > 0.0)
    o.fading = Fading{draw.uniform(grade.fading_db), draw.uniform(grade.fading_period_sec)};
  if (grade.crashes_per_sec[1] > 0.0)
    o.static_crashes =
        StaticCrashes{draw.uniform(grade.crashes_per_sec), draw.uniform(grade.crash_level_db), 8.0};
  for (int i = 0; i < grade.neighbours; ++i) {
    InterferingStation s;
    s.text = neighbour_text(draw);
    const double side = draw.integer(0, 1) == 0 ? -1.0 : 1.0;
    s.tone_hz = std::clamp(o.tone_hz + side * draw.uniform(grade.neighbour_offset_hz), 300.0, 1700.0);
    s.wpm = draw.uniform({18.0, 34.0});
    s.level_db = draw.uniform(grade.neighbour_level_db);
    s.start_sec = draw.uniform({0.0, 2.0});
    o.neighbours.push_back(std::move(s));
  }
  o.lead_sec = draw.uniform({1.0, 3.0});
  o.tail_sec = draw.uniform({1.0, 3.0});
  o.seed = std::uint64_t(index) + 1;
  return r;
}

std::string group_text(const std::string& header, const std::vector<QtcLine>& lines, const std::string& end) {
  std::string text = header;
  for (const QtcLine& line : lines) {
    if (!text.empty()) text += ' ';
    text += line.text();
  }
  if (!end.empty()) text += " " + end;
  return text;
}

CorpusRecording standard_recording(const Grade& grade, Draw& draw, int index) {
  std::vector<QtcLine> lines = qtc_lines(draw, draw.integer(3, 5));
  const std::string header = fmt::format("QTC {}/{}", draw.integer(1, 30), lines.size());
  std::string text = group_text(header, lines, "TU");
  return make_recording(grade, draw, index, std::move(text), std::move(lines));
}

// One shape of the traffic grade: one recording, or two for a split group.
std::vector<CorpusRecording> traffic_recordings(const Grade& grade, Draw& draw, int& index) {
  const auto shape = TrafficShape(draw.integer(0, 4));
  std::vector<QtcLine> lines = qtc_lines(draw, draw.integer(3, 6));
  const std::string header = fmt::format("QTC {}/{}", draw.integer(1, 60), lines.size());
  std::vector<CorpusRecording> out;
  switch (shape) {
    case TrafficShape::kAgain: {
      const size_t again = size_t(draw.integer(0, int(lines.size()) - 1));
      const char* const between[] = {"AGN?", "AGN", "", "R"};
      std::string text = header;
      for (size_t i = 0; i < lines.size(); ++i) {
        text += " " + lines[i].text();
        if (i != again) continue;
        const std::string word = draw.pick(between);
        text += (word.empty() ? "" : " " + word) + " " + lines[i].text();
      }
      out.push_back(make_recording(grade, draw, index++, text + " TU", lines));
      break;
    }
    case TrafficShape::kDoubled: {
      std::string text = header;
      for (const QtcLine& line : lines) text += " " + line.text() + " " + line.text();
      out.push_back(make_recording(grade, draw, index++, text + " TU", lines));
      break;
    }
    case TrafficShape::kShortWordGap: {
      CorpusRecording r = make_recording(grade, draw, index++, group_text(header, lines, "TU"), lines);
      r.options.fist.word_gap_factor = draw.uniform({0.7, 0.85});
      out.push_back(std::move(r));
      break;
    }
    case TrafficShape::kLateStart: {
      // The first line or two are cut off with the header.
      const auto cut = size_t(draw.integer(0, 2));
      std::vector<QtcLine> heard(lines.begin() + std::ptrdiff_t(cut), lines.end());
      std::string text = group_text("", heard, "TU");
      out.push_back(make_recording(grade, draw, index++, std::move(text), std::move(heard)));
      break;
    }
    case TrafficShape::kSplit: {
      const auto first = size_t(draw.integer(1, int(lines.size()) - 1));
      std::vector<QtcLine> before(lines.begin(), lines.begin() + std::ptrdiff_t(first));
      std::vector<QtcLine> after(lines.begin() + std::ptrdiff_t(first), lines.end());
      const std::string text_before = group_text(header, before, "");
      const std::string text_after = group_text("", after, "TU");
      CorpusRecording a = make_recording(grade, draw, index++, text_before, std::move(before));
      CorpusRecording b = make_recording(grade, draw, index++, text_after, std::move(after));
      // One sender, heard the same way on both sides of the split.
      const std::string name = b.file_name;
      const std::uint64_t seed = b.options.seed;
      b.options = a.options;
      b.options.text = text_after;
      b.options.seed = seed;
      b.file_name = name;
      out.push_back(std::move(a));
      out.push_back(std::move(b));
      break;
    }
  }
  return out;
}

}  // namespace

namespace {

std::vector<size_t> grade_indexes(bool with_deep_fading) {
  std::vector<size_t> grades;
  for (size_t g = 0; g < kBaseGrades; ++g) grades.push_back(g);
  if (with_deep_fading) grades.push_back(kDeepFading);
  grades.push_back(kTraffic);
  return grades;
}

}  // namespace

std::vector<std::string> corpus_grades(bool with_deep_fading) {
  std::vector<std::string> names;
  for (const size_t g : grade_indexes(with_deep_fading)) names.push_back(kGrades[g].name);
  return names;
}

std::vector<CorpusRecording> graded_corpus(int per_grade, std::uint64_t seed, bool with_deep_fading) {
  std::vector<CorpusRecording> corpus;
  int index = 0;
  for (const size_t g : grade_indexes(with_deep_fading)) {
    // Each grade draws from its own stream, so adding a grade leaves the others unchanged.
    Draw draw(seed * 0x9E3779B97F4A7C15ULL + g);
    for (int i = 0; i < per_grade; ++i) {
      if (g != kTraffic) {
        corpus.push_back(standard_recording(kGrades[g], draw, index++));
        continue;
      }
      for (CorpusRecording& r : traffic_recordings(kGrades[g], draw, index)) corpus.push_back(std::move(r));
    }
  }
  return corpus;
}

}  // namespace brimvale::synth
