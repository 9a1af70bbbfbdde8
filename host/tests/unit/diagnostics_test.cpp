#include "platform/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace talvora::platform {
namespace {

using namespace std::chrono_literals;

// A pipe whose reading end the test holds; closed first, so that a writer thread still blocked
// on it ends with EPIPE.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  // Fills the pipe until a write would block.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(fds_[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  // Everything readable now, or, when nothing is, what arrives within `wait`.
  std::string read(std::chrono::milliseconds wait = 0ms) {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (!out.empty() || wait <= 0ms) return out;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
      wait = 0ms;
    }
  }
  // Reads until `done` holds for what was read, for at most `limit`.
  template <class Done>
  std::string read_until(Done done, std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(out) && std::chrono::steady_clock::now() < deadline) out += read(50ms);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DiagnosticWriterTest, AnUnreadStreamNeitherBlocksNorStoresWithoutBoundAndSaysWhatItDropped) {
  std::optional<DiagnosticWriter> writer;
  Pipe out, err;
  out.fill();
  writer.emplace(out.writer(), err.writer(), DiagnosticLimits{.max_queued_bytes = 64 << 10});
  constexpr int kLines = 50000;
  const std::string piece(90, 'p');
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) writer->write(Stream::out, std::to_string(i) + piece);
  });
  ASSERT_EQ(flood.wait_for(10s), std::future_status::ready) << "a write waited for the reader";
  EXPECT_GT(writer->dropped(Stream::out), 0u);
  EXPECT_EQ(writer->dropped(Stream::err), 0u);

  // The other stream has a writer of its own: a blocked standard output holds up none of its lines.
  writer->write(Stream::err, "Error response: \"refused\"");
  EXPECT_EQ(err.read_until([](const std::string& s) { return s.ends_with('\n'); }),
            "Error response: \"refused\"\n");

  std::string text;
  auto drained = std::async(std::launch::async, [&] {
    text = out.read_until([&](const std::string&) { return writer->flush(0ms); }, 10s);
  });
  ASSERT_EQ(drained.wait_for(15s), std::future_status::ready);
  writer->write(Stream::out, "after");
  ASSERT_TRUE(writer->flush(5s));
  text += out.read();
  text.erase(0, text.find_first_not_of('x'));

  // Lines 0 to k-1 in order, then the count of the k to kLines-1 that had no room, then the next.
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  const size_t kept = lines.size() - 2;
  size_t kept_bytes = 0;
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(lines[i], std::to_string(i) + piece) << i;
    kept_bytes += lines[i].size() + 1;
  }
  EXPECT_LE(kept_bytes, size_t{64} << 10);
  EXPECT_EQ(lines[kept], "(" + std::to_string(kLines - kept) +
                             " diagnostic lines dropped: standard output was not read)");
  EXPECT_EQ(writer->dropped(Stream::out), kLines - kept);
  EXPECT_EQ(lines[kept + 1], "after");
}

TEST(DiagnosticWriterTest, RepeatsOfACauseAreCountedNotWritten) {
  std::optional<DiagnosticWriter> writer;
  Pipe out, err;
  writer.emplace(out.writer(), err.writer(),
                 DiagnosticLimits{.repeat_window = std::chrono::hours(1), .max_causes = 3});
  // The page channel reports through a text stream: each distinct line is a cause of its own.
  auto refusals = diagnostic_ostream(*writer, Stream::err, true);
  const std::string sender = "a frame";
  for (int i = 0; i < 1000; ++i) {
    *refusals << "talvora: refused a command from " << sender << "\n";
    if (i % 400 == 0) *refusals << "talvora: refused a command from another\n";
  }
  // A line is written only once it is complete.
  auto plain = diagnostic_ostream(*writer, Stream::out, false);
  *plain << "half";
  // Beyond its first 512 bytes, a text makes no cause of its own.
  const std::string long_line = "talvora: refused a command from " + std::string(600, 'u');
  for (const char end : {'a', 'b'}) writer->write_limited(Stream::err, long_line + end, "long");
  // Past the bound on causes, the rest share one count, whatever their text.
  for (int i = 0; i < 50; ++i)
    writer->write_limited(Stream::err, "varied " + std::to_string(i), "v");
  // Plain lines are never limited.
  for (int i = 0; i < 3; ++i) writer->write(Stream::err, "asset not found: /chat");
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(lines_of(err.read()), (std::vector<std::string>{
                                      "talvora: refused a command from a frame",
                                      "talvora: refused a command from another",
                                      "long",
                                      "v",
                                      "asset not found: /chat",
                                      "asset not found: /chat",
                                      "asset not found: /chat",
                                      "talvora: 999 more like: refused a command from a frame",
                                      "talvora: 2 more like: refused a command from another",
                                      "talvora: 1 more like: long",
                                      "talvora: 49 more diagnostic lines of other causes",
                                  }));
  EXPECT_EQ(out.read(), "");
  // Counted once: a flush reports only what came since.
  *refusals << "talvora: refused a command from a frame\n";
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(err.read(), "talvora: 1 more like: refused a command from a frame\n");
}

TEST(DiagnosticWriterTest, TheCountFollowsWhenTheWindowEndsAndTheCauseIsWrittenAgainAfter) {
  std::optional<DiagnosticWriter> writer;
  Pipe out, err;
  writer.emplace(out.writer(), err.writer(), DiagnosticLimits{.repeat_window = 200ms});
  constexpr int kLines = 1000;
  for (int i = 0; i < kLines; ++i) writer->write_limited(Stream::err, "frame", "talvora: refused");
  // No flush: the writer reports the count by itself once the window is over.
  size_t written = 0, counted = 0;
  auto tally = [&](const std::string& text) {
    for (const std::string& line : lines_of(text)) {
      if (line == "talvora: refused") {
        ++written;
      } else {
        ASSERT_TRUE(line.ends_with(" more like: refused")) << line;
        counted += std::stoul(line.substr(9));
      }
    }
  };
  tally(err.read_until(
      [](const std::string& s) { return s.find(" more like: refused\n") != std::string::npos; }));
  EXPECT_GT(counted, 0u);
  EXPECT_LT(written, size_t{kLines} / 2);
  ASSERT_TRUE(writer->flush(5s));
  tally(err.read());
  EXPECT_EQ(written + counted, size_t{kLines});
  // Every window begun so far is over: the cause's next line is written again.
  std::this_thread::sleep_for(250ms);
  writer->write_limited(Stream::err, "frame", "talvora: refused");
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(err.read(), "talvora: refused\n");
}

}  // namespace
}  // namespace talvora::platform
