/*
 * print_line builds one newline-terminated line and hands it to the writer's standard output
 * stream; flush_lines passes its timeout to that writer's flush.
 */
#include "stream/diagnostics.h"

#include "platform/diagnostics.h"

namespace talvora::stream {

void print_line(std::string_view prefix, std::string_view description) {
  std::string line;
  line.reserve(prefix.size() + description.size() + 1);
  line.append(prefix).append(description).push_back('\n');
  platform::diagnostics().write(platform::Stream::out, std::move(line));
}

bool flush_lines(std::chrono::milliseconds timeout) {
  return platform::diagnostics().flush(timeout);
}

}  // namespace talvora::stream
