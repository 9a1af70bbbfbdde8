// A writer killed at any moment leaves the old content or the new one, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "config_test_home.h"
#include "main/user_config_file.h"

namespace talvora::app {
namespace {

using nlohmann::json;
using test::TempHome;

class KilledWriter : public TempHome {};

json filler(const std::string& mark) {
  // Large enough that a write takes several system calls' worth of time.
  json object{{"serverurl", "https://" + mark + ".test"}};
  for (int i = 0; i < 400; ++i) object["k" + std::to_string(i)] = std::string(200, mark[0]);
  return object;
}

TEST_F(KilledWriter, AlwaysLeavesOneWholeVersion) {
  auto path = user_config_path();
  ASSERT_TRUE(path.ok());
  const json a = filler("a");
  const json b = filler("b");
  // Kills spread over a few whole writes, however fast this machine's disk is.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_config_object(*path, i % 2 ? b : a).ok());
  const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count() /
                        3;

  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, std::min<long>(3 * write_us + 1000, 200000));
  ASSERT_TRUE(write_config_object(*path, a).ok());
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // never outlives a parent that failed to kill it
      for (int i = 0;; ++i) {
        if (!write_config_object(*path, i % 2 ? a : b).ok()) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    auto read = read_config_object(*path);
    ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.error();
    ASSERT_TRUE(*read == a || *read == b) << "round " << round;
    (*read == a ? saw_a : saw_b)++;
    EXPECT_EQ(mode_of(*path), 0600u);
  }
  // Both versions turning up shows that the kills did land in the middle of the writing.
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
}

}  // namespace
}  // namespace talvora::app
