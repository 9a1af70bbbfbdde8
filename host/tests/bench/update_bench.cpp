// Verifying a 100 MiB package against a minisign signature made by the tool (prehashed, its
// default), beside b2sum reading the same file: both compute BLAKE2b-512 over it, from the page
// cache. And a stream_fetch body from a server on 127.0.0.1 while the updater downloads a 200 MiB
// package onto a slow disk, beside the same body alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "counting_window.h"
#include "platform/base64.h"
#include "stream/fetch.h"
#include "support/test_http_server.h"
#include "support/update_recorder.h"
#include "update/minisign.h"
#include "update/updater.h"

extern char** environ;

namespace {

using talvora::update::PublicKey;
using talvora::update::Signature;

constexpr size_t kSize = size_t{100} << 20;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void run(const std::string& command) {
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

// The package, its key and both signatures, made once in a temporary folder.
struct Fixture {
  Fixture() {
    std::string pattern = std::filesystem::temp_directory_path() / "talvora-verify-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    package = dir + "/package";
    std::string bytes(kSize, '\0');
    uint64_t x = 0x9e3779b97f4a7c15;
    for (size_t i = 0; i < kSize; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&bytes[i], &x, 8);
    }
    std::ofstream(package, std::ios::binary) << bytes;
    run("minisign -G -W -p " + dir + "/key.pub -s " + dir + "/key.sec");
    run("minisign -S -s " + dir + "/key.sec -x " + dir + "/prehashed -m " + package);
    key = *talvora::update::parse_public_key(read_bytes(dir + "/key.pub"));
    prehashed = *talvora::update::parse_signature(read_bytes(dir + "/prehashed"));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  std::string dir, package;
  PublicKey key;
  Signature prehashed;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void verify(benchmark::State& state, const Signature& sig) {
  const int fd = ::open(fixture().package.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto verified = talvora::update::verify_file(fixture().key, sig, fd);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_VerifyPrehashed(benchmark::State& state) {
  verify(state, fixture().prehashed);
}

void BM_B2sumBaseline(benchmark::State& state) {
  const std::string& path = fixture().package;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("b2sum"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "b2sum", &actions, nullptr, argv, environ) != 0)
      state.SkipWithError("b2sum did not start");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("b2sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

constexpr uint64_t kBodySize = uint64_t{16} << 20;
constexpr uint64_t kPackageSize = uint64_t{200} << 20;
// The slow disk: what a write of this many bytes costs, at 10 MB/s.
void slow_write(size_t bytes) {
  std::this_thread::sleep_for(std::chrono::microseconds(bytes / 10));
}

// A 200 MiB package downloading into a folder of its own, written at 10 MB/s, until destroyed.
struct SlowDownload {
  explicit SlowDownload(talvora::test::TestHttpServer& server) {
    const Fixture& f = fixture();
    talvora::test::Script package = talvora::test::Script::text(200, "");
    package.generated_size = kPackageSize;
    server.route("/package", package);
    const std::string manifest =
        R"({"version": "9.0.0", "platforms": {"linux-x86_64": {"url": ")" + server.url("/package") +
        R"(", "signature": ")" +
        talvora::platform::base64_encode(read_bytes(f.dir + "/prehashed")) + R"("}}})";
    server.route("/latest.json", talvora::test::Script::text(200, manifest));
    talvora::update::Settings s;
    s.endpoint = *talvora::net::parse_url(server.url("/latest.json"));
    s.key = f.key;
    s.running_text = "2.16.1";
    s.running = *talvora::update::parse_semantic_version("2.16.1");
    s.platform = "linux-x86_64";
    s.program_path = f.dir + "/talvora";
    std::ofstream(s.program_path) << "#!/bin/sh\n";
    s.allow_loopback_http = true;
    s.before_write = slow_write;
    updater = talvora::update::Updater::create(std::move(s), events,
                                               [](std::function<void()> f) { f(); });
    updater->check();
    ok = events->wait_for("offer");
    if (ok) updater->install();
    ok = ok && events->wait_for("progress");
  }
  ~SlowDownload() { updater->cancel(); }

  std::shared_ptr<talvora::test::Recorder> events = std::make_shared<talvora::test::Recorder>();
  std::shared_ptr<talvora::update::Updater> updater;
  bool ok = false;
};

void body_rate(benchmark::State& state, bool beside_download) {
  talvora::test::TestHttpServer server;
  talvora::test::Script body = talvora::test::Script::text(200, "");
  body.generated_size = kBodySize;
  server.route("/body", body);
  std::optional<SlowDownload> download;
  if (beside_download && !(download.emplace(server).ok))
    return state.SkipWithError("the package download did not start");
  auto window = std::make_shared<talvora::stream::CountingWindow>();
  for (auto _ : state) {
    talvora::stream::stream_fetch(window, "GET", server.url("/body"), {}, {},
                                  [](talvora::Result<talvora::stream::StreamFetchReply>) {});
    if (!window->wait_end()) state.SkipWithError("the body did not end");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_BodyAlone(benchmark::State& state) {
  body_rate(state, false);
}

void BM_BodyBesideSlowPackageDownload(benchmark::State& state) {
  body_rate(state, true);
}

BENCHMARK(BM_B2sumBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BodyAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BodyBesideSlowPackageDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
