// A PROPFIND answer of depth 1 over a folder of 100,000 files, six properties each, written by the
// multistatus writer: into a stream that only counts, and into a file as the handler does. The
// properties are filled in place for every entry, as a handler that keeps its vector would.
//
//   build-bench/bench/bench_Multistatus
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/sharing/DavXmlWriter.h"
#include "platform/Classes.h"

namespace {

using namespace httpserver;

constexpr int kEntries = 100'000;

/// Takes the bytes and keeps only their number.
class TCountingSink : public TStream {
 public:
  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* /*buffer*/, std::int64_t count) override {
    written_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override { return written_; }
  void SetSize(std::int64_t /*size*/) override {}

 private:
  std::int64_t written_ = 0;
};

std::int64_t WriteFolder(TStream& out) {
  std::vector<TMultistatusWriter::TProp> props{
      {{"DAV:", "displayname"}, "", false},
      {{"DAV:", "getcontentlength"}, "", false},
      {{"DAV:", "getlastmodified"}, "", false},
      {{"DAV:", "getetag"}, "", false},
      {{"DAV:", "getcontenttype"}, "text/plain", false},
      {{"DAV:", "resourcetype"}, "", false},
  };
  std::string href;
  TMultistatusWriter writer(out);
  for (int i = 0; i < kEntries; ++i) {
    const std::string number = std::to_string(i);
    href.assign("/dav/photos/2026/holiday%20pictures/IMG_").append(number).append(".txt");
    props[0].ValueXml.assign("IMG_").append(number).append(".txt");
    props[1].ValueXml.assign(number);
    props[2].ValueXml.assign("Thu, 17 Dec 2026 10:00:00 GMT");
    props[3].ValueXml.assign("&quot;6a1f-").append(number).append("&quot;");
    writer.BeginResponse(href);
    writer.PropStat(200, props);
    writer.EndResponse();
  }
  writer.Finish();
  return out.Position();
}

void BM_MultistatusToCounter(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    TCountingSink sink;
    bytes = WriteFolder(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_MultistatusToCounter)->Unit(benchmark::kMillisecond);

void BM_MultistatusToFile(benchmark::State& state) {
  const std::string name = "/tmp/bench_Multistatus." + std::to_string(getpid()) + ".xml";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    TFileStream file(name, TFileStream::Mode::Create);
    bytes = WriteFolder(file);
  }
  std::remove(name.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_MultistatusToFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
