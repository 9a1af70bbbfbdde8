/*
 * Thin POSIX wrappers that check a path and read a whole file, turning failures into the system's
 * error text.
 */
#include "main/config_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace talvora::config {

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_whole_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_error(platform::os_error_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read cut short by a signal is retried; any other failure ends with errno's text, and zero
    // bytes marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(platform::os_error_text(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace talvora::config
