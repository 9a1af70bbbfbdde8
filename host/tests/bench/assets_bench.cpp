// Serving the largest kind of front-end file, a script chunk, from the embedded table: decompressed
// on every request. The baseline copies the same uncompressed bytes from memory into a new buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <vector>

#include "shell/assets.h"
#include "shell/serve.h"

namespace talvora::shell {
const AssetTable& bench_assets();
}  // namespace talvora::shell

namespace {

constexpr char kScript[] = "/_next/static/chunks/big.js";

// Decompressed once, on first use, and kept. A missing path aborts so that no benchmark measures
// an empty body.
const std::vector<uint8_t>& script_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    auto found = talvora::shell::bench_assets().lookup(kScript);
    if (!found) {
      std::fprintf(stderr, "%s is not in the table\n", kScript);
      std::abort();
    }
    return std::move(*found);
  }();
  return bytes;
}

void report(benchmark::State& state) {
  const auto* entry = talvora::shell::bench_assets().find(kScript);
  // Both benchmarks count the uncompressed size per iteration, so their throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script_bytes().size()));
  state.counters["file_MB"] = static_cast<double>(script_bytes().size()) / 1e6;
  // The stored, compressed size of the same entry, next to file_MB.
  state.counters["stored_MB"] = static_cast<double>(entry->compressed.size()) / 1e6;
}

void BM_ServeScriptFromTable(benchmark::State& state) {
  const auto& table = talvora::shell::bench_assets();
  std::ostringstream diagnostics;
  // serve_page_request decompresses the entry again on every iteration.
  for (auto _ : state) {
    auto served = talvora::shell::serve_page_request(table, kScript, diagnostics);
    // DoNotOptimize and ClobberMemory keep the work from being optimized away.
    benchmark::DoNotOptimize(served->body.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_CopyUncompressedBaseline(benchmark::State& state) {
  const std::vector<uint8_t>& source = script_bytes();
  for (auto _ : state) {
    std::vector<uint8_t> copy(source.begin(), source.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

// Both run in milliseconds; the baseline is registered first.
BENCHMARK(BM_CopyUncompressedBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeScriptFromTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
