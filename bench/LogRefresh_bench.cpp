// One batch of the main window's log refresh timer with a million lines kept: the lines appended
// since the last tick become rows, the newest is selected and shown, and the view repaints. The
// window stays responsive while one batch takes well under 50 ms.
//
//   build-bench/bench/bench_LogRefresh [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "app/ActivityLog.h"
#include "app/window/Main.h"
#include "app/MainController.h"

namespace {

using httpserver::TfmHTTPServerMain;

/// A shown window whose log is full: 1,000,000 lines, already on screen.
struct FullWindow {
  QTemporaryDir home;
  std::unique_ptr<TfmHTTPServerMain> window;
  std::uint64_t next = 0;

  FullWindow() : window(std::make_unique<TfmHTTPServerMain>(home.path().toStdString())) {
    window->show();
    window->Controller().Log().SetLogEnabled(true);
    Append(httpserver::TActivityLog::kDefaultMaxLines);
    window->RefreshLists();
    QApplication::processEvents();
  }
  void Append(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i, ++next) {
      window->Controller().AppendLog("Command GET /index.html at 16/12/25 11:02:03 received from 127.0.0.1:" +
                                     std::to_string(next));
    }
  }
};

FullWindow& Window() {
  static FullWindow window;
  return window;
}

/// One timer tick after `range(0)` new lines: rows move (old lines leave at the cap), the newest is
/// selected and scrolled to, and the view lays out and paints.
void BM_RefreshBatch(benchmark::State& state) {
  FullWindow& full = Window();
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    full.Append(lines);
    state.ResumeTiming();
    full.window->RefreshLists();
    full.window->repaint();
    QApplication::processEvents();
  }
  state.counters["lines/batch"] = static_cast<double>(lines);
}
BENCHMARK(BM_RefreshBatch)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

/// The first tick of a window whose million lines all arrived before it (the worst single batch).
void BM_FirstBatchOfAMillion(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir home;
    auto window = std::make_unique<TfmHTTPServerMain>(home.path().toStdString());
    window->show();
    QApplication::processEvents();
    window->Controller().Log().SetLogEnabled(true);
    for (std::size_t i = 0; i < httpserver::TActivityLog::kDefaultMaxLines; ++i) {
      window->Controller().AppendLog("line " + std::to_string(i));
    }
    state.ResumeTiming();
    window->RefreshLists();
    window->repaint();
    QApplication::processEvents();
    state.PauseTiming();
    window.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstBatchOfAMillion)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
