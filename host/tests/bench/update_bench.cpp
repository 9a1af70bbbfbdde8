// Verifying a 100 MiB package against a minisign signature made by the tool (prehashed, its
// default), beside b2sum reading the same file: both compute BLAKE2b-512 over it, from the page
// cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base64.h"
#include "update/minisign.h"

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

BENCHMARK(BM_B2sumBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
