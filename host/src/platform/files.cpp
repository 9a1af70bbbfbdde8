/*
 * Wraps the POSIX file calls the host uses: error texts with their errno numbers, descriptor
 * ownership, private folder creation, checked opening and whole reads, full writes, and
 * replacement of a file in one step. open_for_reading opens without blocking, so a pipe or device
 * cannot hold up the open, and settle_opened can then check the kind and clear O_NONBLOCK.
 * replace_file and replace_file_at write a hidden temporary file in the target folder, sync it and
 * rename it over the name, so a reader sees either the old content or the new.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace talvora::platform {
namespace {

Error os_error(int code) {
  return make_error(os_error_text(code));
}

bool is_folder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string os_error_text(int code) {
  char buffer[256];
  // With this form of strerror_r the text may be a static string rather than `buffer`, so the
  // returned pointer is used; ENOENT gives "No such file or directory (os error 2)".
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

int UniqueFd::close() {
  int status = 0;
  if (fd_ >= 0) status = ::close(fd_);
  fd_ = -1;
  return status;
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A bare name lives in the current folder: "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> make_private_folders(const std::string& folder) {
  // An empty path fails as a missing one would.
  if (folder.empty()) return os_error(ENOENT);
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int code = errno;
  // A missing parent is made first, recursively, and mkdir is then retried once; the recursion
  // stops at "/" or ".", where folder_of returns the folder itself.
  if (code == ENOENT) {
    const std::string parent = folder_of(folder);
    if (parent != folder) {
      if (auto made = make_private_folders(parent); !made) return made;
      if (::mkdir(folder.c_str(), 0700) == 0) return {};
      code = errno;
    }
  }
  // An existing folder counts as success and keeps its own mode; stat follows links, so a link to
  // a folder counts too, while EEXIST from any other kind of file stays an error.
  if (code == EEXIST && is_folder(folder)) return {};
  return os_error(code);
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

int open_for_reading(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
}

std::string_view file_kind_name(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISLNK(mode)) return "symbolic link";
  return "file of an unknown kind";
}

Result<void> settle_opened(int fd, FileKind expected) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return os_error(errno);
  const bool fits = expected == FileKind::kFolder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!fits) {
    // A folder and a file in each other's place keep the system's own words.
    if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
    if (S_ISREG(info.st_mode)) return os_error(ENOTDIR);
    std::string text = "it is a ";
    text.append(file_kind_name(info.st_mode));
    text.append(expected == FileKind::kFolder ? ", not a folder" : ", not a file");
    return make_error(std::move(text));
  }
  // Clears the O_NONBLOCK that open_for_reading set, so later reads wait normally; the second
  // fcntl runs only when the flag is set.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
    return os_error(errno);
  return {};
}

std::optional<std::string> not_regular_file_text(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
  return "Not a regular file (" + std::string(file_kind_name(info.st_mode)) + ")";
}

Result<std::optional<std::string>> read_file_if_present(const std::string& path) {
  UniqueFd fd(open_for_reading(path));
  if (fd.get() < 0) {
    // A missing file, a path through something that is not a folder, and too many links all count
    // as absent: an empty optional, not an error.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<std::string>();
    return os_error(errno);
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (auto refused = not_regular_file_text(info)) return make_error(*refused);
  auto content = read_whole_fd(fd.get());
  if (!content) return content.error_passed();
  return std::optional<std::string>(std::move(content).value());
}

Result<std::string> read_whole_fd(int fd) {
  std::string content;
  // Reads to end of file in 64 KiB steps and retries on EINTR; the size is never taken from fstat.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that is closed (EBADF) is replaced; an open one is left as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself when those below it are open, as they are by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Should some lower descriptor be open after all, the new one is moved into place with dup2.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of zero bytes is reported as EIO, so the loop cannot spin forever.
    if (n == 0) return EIO;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

void sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failures are ignored: this flush adds durability and nothing more.
  if (fd.get() >= 0) ::fsync(fd.get());
}

Result<void> replace_file(const std::string& path, std::string_view content) {
  const auto slash = path.find_last_of('/');
  // `name` is the last component: "/a/b.txt" gives "b.txt" in the folder "/a".
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder_path = folder_of(path);
  UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the user may write but not read still takes the file; it just stays unflushed.
  if (folder.get() < 0 && errno == EACCES)
    folder = UniqueFd(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return os_error(errno);
  return replace_file_at(folder.get(), name,
                         [&](int fd) { return write_all(fd, content.data(), content.size()); });
}

int create_unique_at(int folder_fd, const char* prefix, int flags, mode_t mode, std::string& name,
                     UniqueFd& fd) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // sizeof counts the terminating null, hence - 2: indices 0 to 61 over the 62 letters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  // Up to 100 names are tried; only EEXIST leads to another try, any other error returns at once,
  // and 100 collisions in a row return EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int i = 0; i < 12; ++i) name += kLetters[pick(random)];
    fd = UniqueFd(
        ::openat(folder_fd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

Result<void> replace_file_at(int folder_fd, const std::string& name, const FileFiller& fill,
                             mode_t create_mode, std::optional<mode_t> final_mode) {
  // A leading dot keeps the unfinished file out of sight in a listing; a name of its own length
  // leaves every name that the folder takes free for the file itself.
  std::string temp;
  UniqueFd fd(-1);
  if (int code = create_unique_at(folder_fd, ".tmp-", O_WRONLY, create_mode, temp, fd))
    return os_error(code);

  // `fill` returns 0 or an errno value; each later step runs only while `code` is still 0, but the
  // descriptor is closed in any case.
  int code = fill(fd.get());
  if (code == 0 && final_mode && ::fchmod(fd.get(), *final_mode) != 0) code = errno;
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  // A failure to close is reported as well when nothing failed before it.
  if (fd.close() != 0 && code == 0) code = errno;
  // renameat puts the new file over `name` in one step, so no reader sees a half-written file
  // under that name.
  if (code == 0 && ::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return os_error(code);
  }
  // The new content is in place by now; the flush only makes the rename durable, and a folder
  // open only as a path cannot be flushed.
  ::fsync(folder_fd);
  return {};
}

}  // namespace talvora::platform
