// %xx decoding of request paths: a plain path (the common case, nothing to decode), a path with a
// few escapes, and a path that is escapes only.
//
//   build-bench/bench/bench_UrlDecode
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "Protocols/IdURI.h"

namespace {

constexpr std::string_view kPaths[] = {
    "/docs/guide/chapter-12/index.html",
    "/docs/My%20Documents/annual%20report%202025%20%28final%29.pdf",
    "/%E6%96%87%E6%A1%A3/%E6%8A%A5%E5%91%8A/%E5%B9%B4%E5%BA%A6%E6%8A%A5%E5%91%8A.html",
};
constexpr const char* kLabels[] = {"plain path", "a few escapes", "escapes only"};

void BM_DecodeUrlEscapes(benchmark::State& state) {
  const std::string_view path = kPaths[state.range(0)];
  for (auto _ : state) {
    std::string decoded = httpserver::DecodeUrlEscapes(path);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(path.size()));
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_DecodeUrlEscapes)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
