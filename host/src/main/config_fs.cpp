#include "main/config_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvora::config {
namespace {

Error os_error(int code) {
  return make_error(os_error_text(code));
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_folder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close of a written file can report a failed write-back; so it is checked there.
  int close() {
    int status = 0;
    if (fd_ >= 0) status = ::close(fd_);
    fd_ = -1;
    return status;
  }

 private:
  int fd_;
};

}  // namespace

std::string os_error_text(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Result<void> create_folders(const std::string& folder) {
  if (folder.empty()) return os_error(ENOENT);
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int code = errno;
  if (code == ENOENT) {
    const std::string parent = parent_of(folder);
    if (parent != folder) {
      if (auto made = create_folders(parent); !made) return made;
      if (::mkdir(folder.c_str(), 0700) == 0) return {};
      code = errno;
    }
  }
  if (code == EEXIST && is_folder(folder)) return {};
  return os_error(code);
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Result<void> replace_file(const std::string& path, std::string_view content) {
  const std::string folder = parent_of(path);
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leading dot keeps the unfinished file out of sight in a listing.
  std::string temp = folder + "/." + name + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);

  auto give_up = [&](int code) {
    fd.close();
    ::unlink(temp.c_str());
    return os_error(code);
  };
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (fd.close() != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return os_error(code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return os_error(code);
  }
  // Without this the rename itself may be lost in a power failure. The new content is in place
  // by now, so a folder that cannot be flushed (one the user may not read) is no failure.
  Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() >= 0) ::fsync(folder_fd.get());
  return {};
}

}  // namespace talvora::config
