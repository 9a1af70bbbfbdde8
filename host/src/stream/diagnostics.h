// The bridge's diagnostic lines on standard output (texts in them quoted by shell::quoted_text).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::stream {

// Queues prefix + description + "\n" for standard output and returns at once: a thread of its own
// writes the lines in the order queued, each in one piece, so lines from different threads never
// mix and a standard output that is full or closed never holds up the caller (the HTTP loop among
// them). While more than kMaxQueuedLineBytes wait, further lines are dropped, and the next line
// written says how many were.
void print_line(std::string_view prefix, std::string_view description);

inline constexpr size_t kMaxQueuedLineBytes = size_t{1} << 20;

// Waits, at most `timeout`, until every line queued so far has been written (or given up on);
// false when the time ran out.
bool flush_lines(std::chrono::milliseconds timeout);

}  // namespace talvora::stream
