// The payload writer against building the same payload as a JSON value; and a whole body from a
// server on 127.0.0.1 through stream_fetch into a window that takes each event at once, against
// copying the same bytes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "counting_window.h"
#include "stream/fetch.h"
#include "stream/records.h"
#include "support/test_http_server.h"

namespace talvora::stream {
namespace {

std::vector<uint8_t> chunk_of(size_t size) {
  const std::string bytes = test::random_bytes(0, size);
  return {bytes.begin(), bytes.end()};
}

void BM_ChunkPayloadWriter(benchmark::State& state) {
  const std::vector<uint8_t> chunk = chunk_of(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    chunk_payload_to_json({4294967295u, chunk}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ChunkPayloadWriter)->Arg(16384)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_ChunkPayloadAsJsonValue(benchmark::State& state) {
  const std::vector<uint8_t> chunk = chunk_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json payload = {{"request_id", 4294967295u}, {"chunk", chunk}};
    std::string out = payload.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ChunkPayloadAsJsonValue)->Arg(16384)->Repetitions(7)->ReportAggregatesOnly(true);

constexpr uint64_t kBodySize = 64u << 20;

void BM_BodyFromServerToWindow(benchmark::State& state) {
  test::TestHttpServer server;
  test::Script script = test::Script::text(200, "");
  script.generated_size = kBodySize;
  server.route("/body", script);
  auto window = std::make_shared<CountingWindow>();
  for (auto _ : state) {
    stream_fetch(window, "GET", server.url("/body"), {}, {}, [](Result<StreamFetchReply>) {});
    if (!window->wait_end()) state.SkipWithError("the body did not end");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_BodyFromServerToWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_BodyMemcpy(benchmark::State& state) {
  const std::string from = test::random_bytes(0, kBodySize);
  std::string to(kBodySize, '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBodySize);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_BodyMemcpy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvora::stream
