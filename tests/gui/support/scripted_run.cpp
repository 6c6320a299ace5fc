#include "tests/gui/support/scripted_run.h"

#include <fmt/format.h>

#include <fstream>

#include "brimvale/gui_services/bundle.h"
#include "brimvale/util/errors.h"
#include "tests/gui_services/bundle_fixture.h"

namespace brimvale::gui::testing {

namespace fs = std::filesystem;

void Gate::arrive() {
  std::unique_lock lock(mutex_);
  const int number = ++arrived_;
  // Wakes `wait_arrivals`, which waits on the same condition for the count to rise.
  changed_.notify_all();
  // Arrival n goes on once at least n releases were given or the gate is opened; releases given
  // earlier count, so after `release(2)` the next two arrivals pass at once.
  changed_.wait(lock, [&] { return open_ || released_ >= number; });
}

void Gate::wait_arrivals(int count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return arrived_ >= count; });
}

void Gate::release(int count) {
  std::lock_guard lock(mutex_);
  released_ += count;
  changed_.notify_all();
}

void Gate::release_all() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

PipelineRunner ScriptedRun::runner() {
  return [this](const fs::path&, const fs::path& output, const std::optional<fs::path>&,
                const std::function<void(const std::string&)>& progress) {
    const size_t total = recordings_.size();
    for (size_t i = 0; i < total; ++i) {
      progress(fmt::format("[{}/{}] Analyzing {} …", i + 1, total, recordings_[i]));
      gate.arrive();
      progress(fmt::format("{}: 1 QTC group", recordings_[i]));
    }
    // The failure is thrown only after every recording has passed the gate, so a failing run still
    // stops at each one.
    if (!failure.empty()) throw IoError(failure);
    brimvale::testing::write_bundle_fixture(output);
    // The fixture is written first and its contest.log then removed, so the staging folder holds
    // every fixture file except that log.
    fs::remove(output / "contest.log");
  };
}

void write_recordings(const fs::path& folder, const std::vector<std::string>& names) {
  for (const auto& name : names) std::ofstream(folder / name, std::ios::binary) << "RIFF";
}

}  // namespace brimvale::gui::testing
