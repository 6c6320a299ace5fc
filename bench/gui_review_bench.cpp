// The review screens on a long contest: a generated folder of 600 QTC groups with 6,000 rows,
// loaded into the real window (offscreen, shown, so layout and painting count). Targets:
// filling the group table, re-sorting by a heading and one search keystroke under 50 ms each;
// confirming a row (the whole review file saved, then the refreshes) under 100 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "bench/offscreen_main.h"
#include "brimvale/gui/app.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_models.h"
#include "brimvale/gui/review_screens.h"
#include "tests/gui/review_fixture.h"

using namespace brimvale;
using namespace brimvale::gui;
namespace fs = std::filesystem;

namespace {

constexpr int kGroups = 600;
constexpr int kRowsPerGroup = 10;

// Answers nothing and remembers the last error box, so a failing save shows up as an error
// of the benchmark instead of a fast run.
class QuietMessages : public MessageInterface {
 public:
  std::string last_error;
  void information(const std::string&, const std::string&) override {}
  void warning(const std::string&, const std::string&) override {}
  void error(const std::string& text, const std::string&) override { last_error = text; }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  std::optional<bool> ask_yes_no_cancel(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void close_question() override {}
  std::optional<TypedText> ask_corrected_qtc(const TypedText&) override { return std::nullopt; }
  bool ask_incomplete_final_export(int) override { return false; }
  bool ask_overwrite_final_export() override { return false; }
  std::optional<std::string> ask_confirm_with_note() override { return std::nullopt; }
  std::optional<std::string> ask_text(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<fs::path> choose_folder(const std::string&, const fs::path&) override { return std::nullopt; }
  void open_with_default_application(const fs::path&) override {}
  void show_in_explorer(const fs::path&) override {}
  void show_folder_in_explorer(const fs::path&) override {}
  void open_url(const std::string&) override {}
};

// One window over the generated folder for all benchmarks.
struct Setup {
  QTemporaryDir dir;
  QuietMessages* messages = nullptr;
  std::unique_ptr<BrimvaleApp> window;

  Setup() {
    const fs::path root = path_of(dir.path());
    fs::create_directories(root / "local");
    fs::create_directories(root / "work");
    ::setenv("LOCALAPPDATA", path_text(root / "local").c_str(), 1);
    ::setenv("HOME", path_text(root).c_str(), 1);
    brimvale::gui::testing::write_review_folder(
        root / "work", brimvale::gui::testing::generated_groups(kGroups, kRowsPerGroup));
    BrimvaleApp::Options options;
    auto quiet = std::make_unique<QuietMessages>();
    messages = quiet.get();
    options.messages = std::move(quiet);
    window = std::make_unique<BrimvaleApp>(std::move(options));
    window->show();
    window->select_folder(root / "work");
    if (!window->bundle() || window->bundle()->groups.size() != kGroups)
      throw std::runtime_error("the generated folder did not load");
    QApplication::processEvents();
  }
  ReviewScreens& screens() { return window->review_screens(); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Lets the window lay out and paint what the operation changed.
void settle() { QApplication::processEvents(); }

void BM_FillGroupTable(benchmark::State& state) {
  ReviewScreens& screens = setup().screens();
  for (auto _ : state) {
    screens.refresh_group_table();
    settle();
  }
  state.SetLabel(std::to_string(screens.group_model().rowCount()) + " groups");
}
BENCHMARK(BM_FillGroupTable)->Unit(benchmark::kMillisecond);

void BM_SortByHeading(benchmark::State& state) {
  ReviewScreens& screens = setup().screens();
  for (auto _ : state) {
    screens.sort_groups("header");  // each call flips the direction
    settle();
  }
}
BENCHMARK(BM_SortByHeading)->Unit(benchmark::kMillisecond);

void BM_SearchKeystroke(benchmark::State& state) {
  auto* search = setup().window->findChild<QLineEdit*>("search_var");
  search->setText("dl3");
  settle();
  bool typed = true;
  for (auto _ : state) {
    // One keystroke per iteration: alternately a letter typed and taken back.
    if (typed)
      QTest::keyClick(search, Qt::Key_Backspace);
    else
      QTest::keyClick(search, 'x');
    typed = !typed;
    settle();
  }
  search->clear();
  settle();
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_ConfirmRow(benchmark::State& state) {
  Setup& s = setup();
  ReviewScreens& screens = s.screens();
  screens.group_tree()->setCurrentIndex(screens.group_model().index(kGroups / 2, 1));
  screens.detail_tree()->setCurrentIndex(screens.detail_model().index(1, 1));  // a call mismatch, open
  bool open = screens.selected_detail()->review_status == REVIEW_STATUS_OPEN;
  for (auto _ : state) {
    // Alternately confirmed (the key c) and opened again: each a full save and refresh.
    if (open)
      QTest::keyClick(screens.detail_tree(), 'c');
    else
      screens.set_review_status(REVIEW_STATUS_OPEN);
    open = !open;
    settle();
    if (!s.messages->last_error.empty()) {
      state.SkipWithError(s.messages->last_error.c_str());
      break;
    }
  }
}
BENCHMARK(BM_ConfirmRow)->Unit(benchmark::kMillisecond);

// The part of a confirmation that is the save alone: every decision of the bundle written.
void BM_SaveReviewFile(benchmark::State& state) {
  ResultBundle& bundle = *setup().window->bundle();
  for (auto _ : state) save_bundle_reviews(bundle);
  state.SetLabel(std::to_string(bundle.review_rows().size()) + " rows");
}
BENCHMARK(BM_SaveReviewFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return run_offscreen_benchmarks(argc, argv, [] { setup().window.reset(); });
}
