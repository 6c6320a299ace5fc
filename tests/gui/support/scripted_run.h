#pragma once
// A stand-in for the program's analysis, handed to the real AnalysisService: it reports
// "[i/n] Analyzing {file} …" for each recording, waits at each one until the test lets it go
// on, and leaves the result files of the bundle fixture in the staging folder. Tests see
// where it stands without sleeping.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "brimvale/gui_services/analysis_service.h"

namespace brimvale::gui::testing {

// A point a worker thread waits at until the test releases it.
class Gate {
 public:
  // Called by the worker: counts the arrival and waits for a release.
  void arrive();
  // Called by the test: waits until `count` arrivals happened.
  void wait_arrivals(int count);
  void release(int count = 1);
  void release_all();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int released_ = 0;
  bool open_ = false;
};

class ScriptedRun {
 public:
  explicit ScriptedRun(std::vector<std::string> recordings) : recordings_(std::move(recordings)) {}
  // Lets a waiting run finish, so that no test leaves a worker blocked.
  ~ScriptedRun() { gate.release_all(); }

  PipelineRunner runner();
  // The run fails after its last recording with this message (IoError).
  std::string failure;
  // Each recording's start waits here.
  Gate gate;

 private:
  std::vector<std::string> recordings_;
};

// Writes empty files with supported recording names into `folder`.
void write_recordings(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace brimvale::gui::testing
