// Session lookup by the id of the session cookie among 10,000 live sessions: the oldest session, a
// session in the middle, the newest, an id that names no session (an expired or forged cookie), and
// several connection threads looking up at once. Also the start and end of one session while
// 10,000 are live, since a start makes sure that its new id is unique.
//
//   build-bench/bench/bench_SessionLookup
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdHTTPSession.h"

namespace {

using namespace httpserver;

constexpr int kLiveSessions = 10000;
constexpr const char* kClientAddress = "127.0.0.1";

/// A session list holding kLiveSessions sessions, all from one client address, made once.
struct LiveSessions {
  TIdHTTPDefaultSessionList list;
  std::vector<std::string> ids;  // in list order, oldest first

  LiveSessions() {
    list.SetSessionTimeout(3600 * 1000);
    ids.reserve(kLiveSessions);
    for (int i = 0; i < kLiveSessions; ++i) ids.push_back(list.StartNewSession(kClientAddress)->SessionID());
  }
};

LiveSessions& Sessions() {
  static LiveSessions sessions;
  return sessions;
}

/// Arg: 0 the oldest, 1 the middle, 2 the newest session, 3 an id that names none.
void BM_LookUpSession(benchmark::State& state) {
  LiveSessions& live = Sessions();
  static const char* const kLabels[] = {"oldest", "middle", "newest", "unknown id"};
  const std::string id = state.range(0) == 0   ? live.ids.front()
                         : state.range(0) == 1 ? live.ids[live.ids.size() / 2]
                         : state.range(0) == 2 ? live.ids.back()
                                               : std::string("zzzzzzzzzzzzzzz");
  if ((live.list.LookUpSession(id, kClientAddress) != nullptr) != (state.range(0) != 3)) {
    state.SkipWithError("the lookup did not find what it should");
    return;
  }
  for (auto _ : state) {
    TIdHTTPSessionPtr session = live.list.LookUpSession(id, kClientAddress);
    benchmark::DoNotOptimize(session);
  }
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_LookUpSession)->DenseRange(0, 3);

/// Every thread looks up sessions spread over the whole list, as concurrent requests of different
/// browsers do.
void BM_LookUpSessionConcurrent(benchmark::State& state) {
  LiveSessions& live = Sessions();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    TIdHTTPSessionPtr session = live.list.LookUpSession(live.ids[next % live.ids.size()], kClientAddress);
    benchmark::DoNotOptimize(session);
    next += 7919;
  }
}
BENCHMARK(BM_LookUpSessionConcurrent)->Threads(1)->Threads(4)->UseRealTime();

/// A new session (fresh id checked for uniqueness, listed) and its end, with 10,000 others live.
void BM_StartAndEndSession(benchmark::State& state) {
  LiveSessions& live = Sessions();
  for (auto _ : state) {
    TIdHTTPSessionPtr session = live.list.StartNewSession(kClientAddress);
    live.list.FinishSession(*session);
  }
  state.counters["live"] = live.list.Count();
}
BENCHMARK(BM_StartAndEndSession);

}  // namespace

BENCHMARK_MAIN();
