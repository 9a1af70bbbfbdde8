#include "platform/diagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"

namespace talvora::platform {

using Clock = std::chrono::steady_clock;

class DiagnosticWriter::Sink {
 public:
  Sink(int fd, const char* name, DiagnosticLimits limits) : fd_(fd), name_(name), limits_(limits) {}

  ~Sink() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void queue(std::string line) {
    {
      std::lock_guard lock(mutex_);
      push_locked(std::move(line));
    }
    ready_.notify_one();
  }

  void queue_limited(std::string_view key, std::string line) {
    // Texts that differ only after this many bytes are one cause; the table holds no more of them.
    key = key.substr(0, kMaxCauseBytes);
    {
      std::lock_guard lock(mutex_);
      Cause* cause = nullptr;
      if (auto it = causes_.find(key); it != causes_.end()) {
        cause = &it->second;
      } else if (causes_.size() < limits_.max_causes) {
        cause = &causes_.try_emplace(std::string(key)).first->second;
      } else {
        // Beyond the bound, every new cause shares the one count: a page that varies its text
        // still cannot grow the table or the log.
        cause = &other_;
      }
      if (cause->open) {
        ++cause->more;
        return;
      }
      *cause = Cause{line.substr(0, kMaxCauseBytes), Clock::now() + limits_.repeat_window, 0, true};
      push_locked(std::move(line));
    }
    ready_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    for (auto& [key, cause] : causes_) report_locked(cause, false);
    report_locked(other_, true);
    note_dropped_locked();
    const uint64_t target = queued_;
    ready_.notify_one();
    return idle_.wait_for(lock, timeout, [&] { return written_ >= target; });
  }

  uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
  }

 private:
  static constexpr size_t kMaxCauseBytes = 512;

  struct Cause {
    std::string line;  // the first line of the window, cut to kMaxCauseBytes
    Clock::time_point until;
    uint64_t more = 0;
    bool open = false;
  };

  void push_locked(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (queued_bytes_ + line.size() > limits_.max_queued_bytes) {
      ++dropped_;
      ++dropped_total_;
      return;
    }
    note_dropped_locked();
    enqueue_locked(std::move(line));
  }

  void enqueue_locked(std::string line) {
    queued_bytes_ += line.size();
    ++queued_;
    lines_.push_back(std::move(line));
    start_locked();
  }

  // The count goes where the lines went missing, beyond the bound: it is short, and one at most
  // follows each line that was let in.
  void note_dropped_locked() {
    if (dropped_ == 0) return;
    enqueue_locked("(" + std::to_string(std::exchange(dropped_, 0)) +
                   " diagnostic lines dropped: " + name_ + " was not read)\n");
  }

  void report_locked(Cause& cause, bool other) {
    if (cause.more == 0) return;
    std::string text = "talvora: " + std::to_string(std::exchange(cause.more, 0));
    if (other) {
      text += " more diagnostic lines of other causes";
    } else {
      std::string_view first(cause.line);
      if (first.starts_with("talvora: ")) first.remove_prefix(9);
      if (first.ends_with('\n')) first.remove_suffix(1);
      text.append(" more like: ").append(first);
    }
    push_locked(std::move(text));
  }

  // Reports the counts of the windows that have ended, and forgets their causes; returns when the
  // next window ends.
  std::optional<Clock::time_point> report_due_locked() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto due = [&](Cause& cause, bool other) {
      if (cause.until <= now) {
        report_locked(cause, other);
        cause.open = false;
        return true;
      }
      if (!next || cause.until < *next) next = cause.until;
      return false;
    };
    for (auto it = causes_.begin(); it != causes_.end();) {
      it = due(it->second, false) ? causes_.erase(it) : std::next(it);
    }
    if (other_.open) due(other_, true);
    return next;
  }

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
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      started_ = false;  // the lines wait, within their bound, for the next try
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto next = report_due_locked();
      if (lines_.empty()) note_dropped_locked();
      if (lines_.empty()) {
        if (stopping_) return;
        if (next) {
          ready_.wait_until(lock, *next);
        } else {
          ready_.wait(lock);
        }
        continue;
      }
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      // Nowhere to report a failure: the stream is the report channel.
      write_all(fd_, line.data(), line.size());
      lock.lock();
      queued_bytes_ -= line.size();
      ++written_;
      idle_.notify_all();
    }
  }

  const int fd_;
  const std::string name_;
  const DiagnosticLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable ready_, idle_;
  std::deque<std::string> lines_;
  std::map<std::string, Cause, std::less<>> causes_;
  Cause other_;
  size_t queued_bytes_ = 0;
  uint64_t queued_ = 0, written_ = 0, dropped_ = 0, dropped_total_ = 0;
  bool started_ = false, stopping_ = false;
  std::thread thread_;
};

DiagnosticWriter::DiagnosticWriter(int out_fd, int err_fd, DiagnosticLimits limits)
    : out_(std::make_unique<Sink>(out_fd, "standard output", limits)),
      err_(std::make_unique<Sink>(err_fd, "standard error", limits)) {}

DiagnosticWriter::~DiagnosticWriter() = default;

DiagnosticWriter::Sink& DiagnosticWriter::sink(Stream stream) const {
  return stream == Stream::out ? *out_ : *err_;
}

void DiagnosticWriter::write(Stream stream, std::string line) {
  sink(stream).queue(std::move(line));
}

void DiagnosticWriter::write_limited(Stream stream, std::string_view cause, std::string line) {
  sink(stream).queue_limited(cause, std::move(line));
}

bool DiagnosticWriter::flush(std::chrono::milliseconds timeout) {
  // Both streams wait at once, so the whole wait stays within `timeout`.
  const auto deadline = Clock::now() + timeout;
  const bool out = out_->flush(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return err_->flush(std::max(left, std::chrono::milliseconds(0))) && out;
}

uint64_t DiagnosticWriter::dropped(Stream stream) const {
  return sink(stream).dropped();
}

DiagnosticWriter& diagnostics() {
  static DiagnosticWriter* writer = new DiagnosticWriter(STDOUT_FILENO, STDERR_FILENO);
  return *writer;
}

namespace {

class LineBuffer final : public std::streambuf {
 public:
  LineBuffer(DiagnosticWriter& writer, Stream stream, bool limited)
      : writer_(writer), stream_(stream), limited_(limited) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    put(traits_type::to_char_type(c));
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    line_.push_back(c);
    if (c != '\n') return;
    std::string line = std::exchange(line_, {});
    if (limited_) {
      const std::string cause = line;
      writer_.write_limited(stream_, cause, std::move(line));
    } else {
      writer_.write(stream_, std::move(line));
    }
  }

  DiagnosticWriter& writer_;
  Stream stream_;
  bool limited_;
  std::string line_;
};

class LineStream final : public std::ostream {
 public:
  LineStream(DiagnosticWriter& writer, Stream stream, bool limited)
      : std::ostream(nullptr), buffer_(writer, stream, limited) {
    rdbuf(&buffer_);
  }

 private:
  LineBuffer buffer_;
};

}  // namespace

std::unique_ptr<std::ostream> diagnostic_ostream(DiagnosticWriter& writer, Stream stream,
                                                 bool limited) {
  return std::make_unique<LineStream>(writer, stream, limited);
}

}  // namespace talvora::platform
