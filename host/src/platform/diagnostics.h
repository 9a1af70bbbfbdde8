// Diagnostic lines on standard output and standard error. No caller ever waits on the reader of a
// stream: a thread of its own writes each stream's lines, in the order queued, each in one piece,
// so lines from different threads never mix, and a stream that is full, unread or closed holds up
// neither the main thread nor the HTTP loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace talvora::platform {

enum class Stream { out, err };

inline constexpr size_t kMaxQueuedDiagnosticBytes = size_t{1} << 20;

struct DiagnosticLimits {
  // While more than this waits for one stream, its further lines are dropped, and the next line
  // written there says how many were.
  size_t max_queued_bytes = kMaxQueuedDiagnosticBytes;
  // A limited line of a cause already written within this time is counted instead of written;
  // one line at the end of the time says how many there were.
  std::chrono::steady_clock::duration repeat_window = std::chrono::seconds(10);
  // Causes tracked at once; the lines of further causes share one count.
  size_t max_causes = 64;
};

// The writer of one pair of descriptors. The process has one, on 1 and 2 (diagnostics()); tests
// make their own on pipes. Destroying it waits for its threads: a write still blocked on a pipe
// that nobody reads ends only once that pipe's reader is closed.
class DiagnosticWriter {
 public:
  DiagnosticWriter(int out_fd, int err_fd, DiagnosticLimits limits = {});
  ~DiagnosticWriter();
  DiagnosticWriter(const DiagnosticWriter&) = delete;
  DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

  // Queues `line` (a line feed is added when it has none) and returns at once.
  void write(Stream stream, std::string line);
  // As write, for lines that someone else can cause at will (refusals of what a page sends):
  // lines of the same cause (causes are told apart by their first 512 bytes) are limited to one
  // per repeat window, and the count of the others follows at its end as
  // "talvora: N more like: <line>".
  void write_limited(Stream stream, std::string_view cause, std::string line);
  // Waits, at most `timeout`, until every line queued so far, and the counts of limited lines
  // not yet reported, have been written (or given up on, on a closed stream); false when the time
  // ran out.
  bool flush(std::chrono::milliseconds timeout);
  // Lines dropped so far because a stream was not read.
  uint64_t dropped(Stream stream) const;

 private:
  class Sink;
  std::unique_ptr<Sink> out_, err_;
  Sink& sink(Stream stream) const;
};

// The process's writer, on standard output and standard error. It is never destroyed: its threads
// may still write while static destructors run.
DiagnosticWriter& diagnostics();

// A text stream whose every completed line goes to `stream` of `writer`; with `limited`, each
// distinct line is its own cause for write_limited. For code that reports through std::ostream.
// Lines from several threads must go through streams of their own.
std::unique_ptr<std::ostream> diagnostic_ostream(DiagnosticWriter& writer, Stream stream,
                                                 bool limited);

}  // namespace talvora::platform
