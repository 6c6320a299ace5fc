// Exact QTC lines per grade of the practice corpus, read by the regular analysis, with
// extended decoding whose keying is the threshold decision alone, and with the whole extended
// decoding (threshold and segmentation decisions), and the time each takes.
//
//   brimvale_accuracy_bench [--per-grade N] [--seed S] [--deep-fading] [--keep DIR]
//       generates the corpus (N recordings per grade, default 12; --deep-fading adds a grade
//       of 15-20 dB fades), analyses every recording the three ways and prints a table: per
//       grade the share of QTC lines read exactly (time, call and serial all right), and the
//       total analysis times with their ratios.
//   brimvale_accuracy_bench --make-corpus DIR [--per-grade N] [--seed S] [--deep-fading]
//       only writes the recordings (and truth.txt) into DIR.
//   brimvale_accuracy_bench --analyse DIR standard|threshold|extended
//       analyses every recording of DIR once and prints nothing: for timing the two modes
//       as whole processes against each other.
//
// The analysis is the one `veltrane-cli analyze` runs per recording (decode_recording), on
// all cores, followed with extended decoding by its step over the whole folder (groups that
// go on in the next recording); the corpus's file names are in time order. Run it niced on a shared machine;
// times in the table are wall times of this process and only indicative, paired whole-process runs of
// --analyse are the figure to quote.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brimvale/audio/extended.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/pipeline/decode_recording.h"
#include "tools/synth/corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace brimvale;

struct Options {
  int per_grade = 12;
  std::uint64_t seed = 1;
  bool deep_fading = false;
  std::string keep;
};

// Lines of the truth found among the decoded entries, each decoded entry used once.
int exact_lines(const RecordingResult& result, const std::vector<synth::QtcLine>& truth) {
  std::multiset<std::string> decoded;
  for (const BlockPtr& block : result.blocks)
    for (const EntryPtr& entry : block->entries) decoded.insert(entry->display());
  int found = 0;
  for (const synth::QtcLine& line : truth) {
    const auto it = decoded.find(line.text());
    if (it == decoded.end()) continue;
    decoded.erase(it);
    ++found;
  }
  return found;
}

std::vector<synth::CorpusRecording> write_corpus(const fs::path& folder, const Options& options) {
  fs::create_directories(folder);
  std::vector<synth::CorpusRecording> corpus =
      synth::graded_corpus(options.per_grade, options.seed, options.deep_fading);
  std::ofstream truth(folder / "truth.txt");
  for (const synth::CorpusRecording& r : corpus) {
    synth::write_wav(folder / r.file_name, synth::synthesize(r.options));
    truth << r.file_name << '\t' << r.grade << '\t' << r.options.text << '\n';
  }
  return corpus;
}

// The three ways of analysing a recording, in table order.
enum class Mode { kStandard, kThreshold, kExtended };
constexpr Mode kModes[] = {Mode::kStandard, Mode::kThreshold, Mode::kExtended};

// The recordings of a folder, in the given order, analysed one way as the analysis run does
// it: one after the other, then with extended decoding the step over the whole folder.
double analyse(const std::vector<fs::path>& paths, Mode mode, std::vector<RecordingPtr>& results) {
  detail::extended::set_segmentation_decisions(mode == Mode::kExtended);
  const bool extended = mode != Mode::kStandard;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<AudioDecodeCandidate>> candidates;
  results.clear();
  for (const fs::path& path : paths) {
    detail::DecodedRecording decoded = detail::decode_recording(path, 8, extended, nullptr, extended);
    results.push_back(std::make_shared<RecordingResult>(std::move(decoded.result)));
    candidates.push_back(std::move(decoded.candidates));
  }
  if (extended) detail::continue_open_groups(results, candidates);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_table(const Options& options) {
  const fs::path folder = options.keep.empty()
                              ? fs::temp_directory_path() / ("brimvale-accuracy-" + std::to_string(getpid()))
                              : fs::path(options.keep);
  const std::vector<synth::CorpusRecording> corpus = write_corpus(folder, options);

  struct Tally {
    int recordings = 0, lines = 0;
    int exact[3] = {};
  };
  std::map<std::string, Tally> tallies;
  double seconds[3] = {};
  std::vector<fs::path> paths;
  for (const synth::CorpusRecording& r : corpus) paths.push_back(folder / r.file_name);
  std::vector<RecordingPtr> results[3];
  for (const Mode mode : kModes) {
    seconds[int(mode)] = analyse(paths, mode, results[int(mode)]);
    // Only the blocks are counted; the candidates' diagnostics would hold the machine's memory.
    for (const RecordingPtr& result : results[int(mode)]) result->diagnostics = Json::object();
  }
  for (size_t i = 0; i < corpus.size(); ++i) {
    const synth::CorpusRecording& r = corpus[i];
    Tally& t = tallies[r.grade];
    ++t.recordings;
    t.lines += int(r.lines.size());
    std::fprintf(stderr, "%s %s", r.file_name.c_str(), r.grade.c_str());
    for (const Mode mode : kModes) {
      const int exact = exact_lines(*results[int(mode)][i], r.lines);
      t.exact[int(mode)] += exact;
      std::fprintf(stderr, " %d/%zu", exact, r.lines.size());
    }
    std::fprintf(stderr, "\n");
  }

  std::printf("Exact QTC lines per grade (%d recordings per grade, seed %llu)\n\n", options.per_grade,
              static_cast<unsigned long long>(options.seed));
  std::printf(
      "| grade | recordings | lines | standard | extended, threshold only | extended |\n"
      "|---|---|---|---|---|---|\n");
  Tally all;
  const auto percent = [](int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
  for (const std::string& grade : synth::corpus_grades(options.deep_fading)) {
    const Tally& t = tallies[grade];
    std::printf("| %s | %d | %d | %.1f %% | %.1f %% | %.1f %% |\n", grade.c_str(), t.recordings, t.lines,
                percent(t.exact[0], t.lines), percent(t.exact[1], t.lines), percent(t.exact[2], t.lines));
    all.recordings += t.recordings;
    all.lines += t.lines;
    for (int m = 0; m < 3; ++m) all.exact[m] += t.exact[m];
  }
  std::printf("| all | %d | %d | %.1f %% | %.1f %% | %.1f %% |\n\n", all.recordings, all.lines,
              percent(all.exact[0], all.lines), percent(all.exact[1], all.lines),
              percent(all.exact[2], all.lines));
  std::printf(
      "Analysis time: standard %.2f s, extended with the threshold decision only %.2f s (%.2f x), "
      "extended %.2f s (%.2f x)\n",
      seconds[0], seconds[1], seconds[1] / seconds[0], seconds[2], seconds[2] / seconds[0]);
  if (options.keep.empty()) fs::remove_all(folder);
  return 0;
}

int analyse_folder(const fs::path& folder, const std::string& name) {
  const std::map<std::string, Mode> modes = {
      {"standard", Mode::kStandard}, {"threshold", Mode::kThreshold}, {"extended", Mode::kExtended}};
  const auto mode = modes.find(name);
  if (mode == modes.end()) return 2;
  std::vector<RecordingPtr> results;
  analyse(discover_wavs(folder), mode->second, results);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string make_corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--per-grade" && has_value) {
      options.per_grade = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seed" && has_value) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--deep-fading") {
      options.deep_fading = true;
    } else if (arg == "--keep" && has_value) {
      options.keep = argv[++i];
    } else if (arg == "--make-corpus" && has_value) {
      make_corpus = argv[++i];
    } else if (arg == "--analyse" && i + 2 < argc) {
      return analyse_folder(argv[i + 1], argv[i + 2]);
    } else {
      std::fprintf(stderr, "unknown argument: %s (see the comment at the top of accuracy_bench.cpp)\n",
                   arg.c_str());
      return 2;
    }
  }
  if (!make_corpus.empty()) {
    write_corpus(make_corpus, options);
    return 0;
  }
  return run_table(options);
}
