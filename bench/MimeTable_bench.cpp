// Content type lookup by file name, over the built-in list merged with the system's types file (as
// the server fills its table): known extensions in either case, a double extension, no extension and
// an unknown one.
//
//   build-bench/bench/bench_MimeTable
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "Protocols/IdMimeTable.h"

namespace {

constexpr std::string_view kFileNames[] = {
    "/srv/www/index.html", "/srv/www/images/Photo.JPG", "/srv/www/downloads/archive.tar.gz",
    "/srv/www/README",     "/srv/www/data/export.zz9",
};
constexpr const char* kLabels[] = {"known", "known, upper case", "double extension", "no extension",
                                   "unknown extension"};

httpserver::TIdMimeTable& Table() {
  static httpserver::TIdMimeTable table(true);
  return table;
}

void BM_TypeOfFile(benchmark::State& state) {
  httpserver::TIdMimeTable& table = Table();
  const std::string_view fileName = kFileNames[state.range(0)];
  for (auto _ : state) {
    std::string type = table.TypeOfFile(fileName);
    benchmark::DoNotOptimize(type);
  }
  state.SetLabel(kLabels[state.range(0)]);
  state.counters["extensions"] = table.Count();
}
BENCHMARK(BM_TypeOfFile)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
