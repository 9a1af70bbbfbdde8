#include "stream/diagnostics.h"

#include <unistd.h>

#include "platform/files.h"

namespace talvora::stream {

void print_line(std::string_view prefix, std::string_view description) {
  std::string line;
  line.reserve(prefix.size() + description.size() + 1);
  line.append(prefix).append(description).push_back('\n');
  // Nowhere to report a failure: standard output is the report channel.
  platform::write_all(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace talvora::stream
