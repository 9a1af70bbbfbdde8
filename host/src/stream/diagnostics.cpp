#include "stream/diagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"

namespace talvora::stream {

namespace {

class LineWriter {
 public:
  static LineWriter& instance() {
    // Leaked on purpose: its thread may still write while static destructors run.
    static LineWriter* writer = new LineWriter();
    return *writer;
  }

  void queue(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (queued_bytes_ + line.size() > kMaxQueuedLineBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += line.size();
      ++queued_;
      lines_.push_back(std::move(line));
      start_locked();
    }
    ready_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const uint64_t target = queued_;
    return idle_.wait_for(lock, timeout, [&] { return written_ >= target; });
  }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    // A write to a closed pipe must come back as EPIPE here, whatever the process does with
    // SIGPIPE; a signal blocked in the thread that raised it is never delivered.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      started_ = false;  // the lines wait, within their bound, for the next try
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      const uint64_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      if (dropped > 0) {
        const std::string note = "(" + std::to_string(dropped) +
                                 " diagnostic lines dropped: standard output was not read)\n";
        platform::write_all(STDOUT_FILENO, note.data(), note.size());
      }
      // Nowhere to report a failure: standard output is the report channel.
      platform::write_all(STDOUT_FILENO, line.data(), line.size());
      lock.lock();
      queued_bytes_ -= line.size();
      ++written_;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  std::deque<std::string> lines_;
  size_t queued_bytes_ = 0;
  uint64_t queued_ = 0, written_ = 0, dropped_ = 0;
  bool started_ = false;
};

}  // namespace

void print_line(std::string_view prefix, std::string_view description) {
  std::string line;
  line.reserve(prefix.size() + description.size() + 1);
  line.append(prefix).append(description).push_back('\n');
  LineWriter::instance().queue(std::move(line));
}

bool flush_lines(std::chrono::milliseconds timeout) {
  return LineWriter::instance().flush(timeout);
}

}  // namespace talvora::stream
