// The bridge's diagnostic lines on standard output (texts in them quoted by shell::quoted_text).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/diagnostics.h"

namespace talvora::stream {

// Queues prefix + description + "\n" for standard output through the process's diagnostic writer
// (platform/diagnostics.h) and returns at once: a standard output that is full or closed never
// holds up the caller (the HTTP loop among them). While more than kMaxQueuedLineBytes wait,
// further lines are dropped, and the next line written says how many were.
void print_line(std::string_view prefix, std::string_view description);

inline constexpr size_t kMaxQueuedLineBytes = platform::kMaxQueuedDiagnosticBytes;

// Waits, at most `timeout`, until every diagnostic line queued so far, on either stream, has been
// written (or given up on); false when the time ran out.
bool flush_lines(std::chrono::milliseconds timeout);

}  // namespace talvora::stream
