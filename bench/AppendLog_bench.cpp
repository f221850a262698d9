// The activity log from 1 and 4 threads at once, as connection threads log their requests: the
// window's log (lines kept, up to its cap) and the headless log (each line escaped and written to a
// stream under the log lock, as standard output gets it; here the stream is /dev/null, so the write
// is a real system call that costs no disk).
//
//   build-bench/bench/bench_AppendLog
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "app/ActivityLog.h"

namespace {

using httpserver::TActivityLog;

/// A typical line: the request line the application logs for every request.
const std::string kLine =
    "Command GET /docs/guide/index.html at 16/12/25 11:02:03 received from 127.0.0.1:54321";

/// The window's log: lines are kept, the oldest leave at the cap.
TActivityLog& WindowLog() {
  static TActivityLog log(true);
  static const bool enabled = (log.SetLogEnabled(true), true);
  (void)enabled;
  return log;
}

/// The headless log: nothing kept, every line escaped, written and flushed.
TActivityLog& HeadlessLog() {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  static TActivityLog log(false);
  static const bool wired = [] {
    log.OnLine = [](std::string_view line) {
      const std::string text = httpserver::EscapeControlCharacters(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), sink);
      std::fflush(sink);
    };
    log.SetLogEnabled(true);
    return true;
  }();
  (void)wired;
  return log;
}

void BM_AppendLogWindow(benchmark::State& state) {
  TActivityLog& log = WindowLog();
  for (auto _ : state) log.AppendLog(kLine);
}
BENCHMARK(BM_AppendLogWindow)->Threads(1)->Threads(4)->UseRealTime();

void BM_AppendLogHeadless(benchmark::State& state) {
  TActivityLog& log = HeadlessLog();
  for (auto _ : state) log.AppendLog(kLine);
}
BENCHMARK(BM_AppendLogHeadless)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
