#pragma once
// The main function of the window benchmarks: Qt offscreen unless told otherwise, then
// Google Benchmark; `before_shutdown` drops what the benchmarks kept alive (a window).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <functional>

inline int run_offscreen_benchmarks(int argc, char** argv,
                                    const std::function<void()>& before_shutdown = {}) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (before_shutdown) before_shutdown();
  benchmark::Shutdown();
  return 0;
}
