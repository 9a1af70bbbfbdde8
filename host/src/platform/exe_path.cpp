/*
 * Finds the running program's path through the /proc/self/exe link, and derives a folder from a
 * path by string handling alone.
 */
#include "platform/exe_path.h"

#include "platform/utf8.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace talvora::platform {

std::optional<std::string> executable_path() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    // readlink writes no terminator and cuts the result silently, so a result that fills the
    // buffer may be cut: the buffer is doubled and the read repeated.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> parent_folder(const std::string& path) {
  // Trailing separators belong to no component.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;  // "", "/", "//"
  std::string_view last(path.data(), end + 1);
  size_t slash = last.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;  // a bare name has no folder
  std::string_view name = last.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  size_t parent_end = last.find_last_not_of('/', slash);
  // Only slashes come before the name, so the parent is the root: "/app" gives "/", while
  // "/usr/bin/" gives "/usr".
  if (parent_end == std::string::npos) return std::string("/");
  return lossy_utf8(std::string(path, 0, parent_end + 1));
}

}  // namespace talvora::platform
