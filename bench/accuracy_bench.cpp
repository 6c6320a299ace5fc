// Exact QTC lines per grade of the practice corpus, read by the regular analysis and with
// extended decoding, and the time each takes.
//
//   brimvale_accuracy_bench [--per-grade N] [--seed S] [--deep-fading] [--keep DIR]
//       generates the corpus (N recordings per grade, default 12), analyses every recording
//       both ways and prints a table: per grade the share of QTC lines read exactly (time,
//       call and serial all right), and the total analysis times with their ratio.
//   brimvale_accuracy_bench --make-corpus DIR [--per-grade N] [--seed S] [--deep-fading]
//       only writes the recordings (and truth.txt) into DIR.
//   brimvale_accuracy_bench --analyse DIR standard|extended
//       analyses every recording of DIR once and prints nothing: for timing the two modes
//       as whole processes against each other.
//
// The analysis is the one `veltrane-cli analyze` runs per recording (decode_recording), on
// all cores. Run it niced on a shared machine; times in the table are wall times of this
// process and only indicative, paired whole-process runs of --analyse are the figure to quote.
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

double analyse(const fs::path& path, bool extended, RecordingResult& result) {
  const auto start = std::chrono::steady_clock::now();
  result = decode_recording(path, 8, extended);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_table(const Options& options) {
  const fs::path folder = options.keep.empty()
                              ? fs::temp_directory_path() / ("brimvale-accuracy-" + std::to_string(getpid()))
                              : fs::path(options.keep);
  const std::vector<synth::CorpusRecording> corpus = write_corpus(folder, options);

  struct Tally {
    int recordings = 0, lines = 0, standard = 0, extended = 0;
  };
  std::map<std::string, Tally> tallies;
  double standard_sec = 0.0, extended_sec = 0.0;
  for (const synth::CorpusRecording& r : corpus) {
    RecordingResult standard_result, extended_result;
    standard_sec += analyse(folder / r.file_name, false, standard_result);
    extended_sec += analyse(folder / r.file_name, true, extended_result);
    Tally& t = tallies[r.grade];
    ++t.recordings;
    t.lines += int(r.lines.size());
    t.standard += exact_lines(standard_result, r.lines);
    t.extended += exact_lines(extended_result, r.lines);
    std::fprintf(stderr, "%s %-10s standard %d/%zu extended %d/%zu\n", r.file_name.c_str(), r.grade.c_str(),
                 exact_lines(standard_result, r.lines), r.lines.size(), exact_lines(extended_result, r.lines),
                 r.lines.size());
  }

  std::printf("Exact QTC lines per grade (%d recordings per grade, seed %llu)\n\n", options.per_grade,
              static_cast<unsigned long long>(options.seed));
  std::printf("| grade | recordings | lines | standard | extended |\n|---|---|---|---|---|\n");
  Tally all;
  const auto percent = [](int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
  for (const std::string& grade : synth::corpus_grades(options.deep_fading)) {
    const Tally& t = tallies[grade];
    std::printf("| %s | %d | %d | %.1f %% | %.1f %% |\n", grade.c_str(), t.recordings, t.lines,
                percent(t.standard, t.lines), percent(t.extended, t.lines));
    all.recordings += t.recordings;
    all.lines += t.lines;
    all.standard += t.standard;
    all.extended += t.extended;
  }
  std::printf("| all | %d | %d | %.1f %% | %.1f %% |\n\n", all.recordings, all.lines,
              percent(all.standard, all.lines), percent(all.extended, all.lines));
  std::printf("Analysis time: standard %.2f s, extended %.2f s, extended/standard %.2f\n", standard_sec,
              extended_sec, extended_sec / standard_sec);
  if (options.keep.empty()) fs::remove_all(folder);
  return 0;
}

int analyse_folder(const fs::path& folder, const std::string& mode) {
  if (mode != "standard" && mode != "extended") return 2;
  for (const fs::path& wav : discover_wavs(folder)) {
    RecordingResult result;
    analyse(wav, mode == "extended", result);
  }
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
