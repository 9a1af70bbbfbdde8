// File-system steps shared by everything the program keeps on disk, with the system's own error
// texts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::platform {

// The system's description of an error number with the number itself:
// "Not a directory (os error 20)".
std::string os_error_text(int code);

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // The close of a written file can report a failed write-back, so callers that wrote check it.
  int close();
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The folder part of a path: "." when it has none, "/" for a file at the root.
std::string folder_of(const std::string& path);

// Creates `folder` and every missing folder above it, each readable by this user alone (0700); an
// existing folder is left as it is. The error is os_error_text of the failure.
Result<void> make_private_folders(const std::string& folder);

// Whether the path's attributes can be read, following links.
bool path_exists(const std::string& path);

// Opens `path` for reading without waiting on it: a named pipe with no writer would otherwise hold
// the open for ever. `extra_flags` are added to the open flags (O_NOFOLLOW, say). The descriptor,
// or -1 with errno set.
int open_for_reading(const std::string& path, int extra_flags = 0);

// What a descriptor must be for the call that opened it.
enum class FileKind { kFile, kFolder };

// What `mode` says a directory entry is, for a text: "named pipe", "socket", "character device",
// "block device", "folder", "symbolic link", "file".
std::string_view file_kind_name(mode_t mode);

// Checks with fstat that `fd`, opened with O_NONBLOCK so that the open itself never waits (a named
// pipe with no writer), is of the `expected` kind, then clears O_NONBLOCK so that reads and writes
// wait as they do on any file. The error is os_error_text of a failure of the system (EISDIR for a
// folder in a file's place, ENOTDIR the other way round), or for anything else in its place a text
// that says what it is: "it is a named pipe, not a file".
Result<void> settle_opened(int fd, FileKind expected = FileKind::kFile);

// Why what `info` describes is not a file to read, in the form of os_error_text: "Is a directory
// (os error 21)" for a folder, "Not a regular file (named pipe)" for a pipe, a device or a socket;
// nothing for a regular file.
std::optional<std::string> not_regular_file_text(const struct stat& info);

// The whole content of a regular file; nothing when no file is there (a dangling link, a loop of
// links or a file in place of a folder on the way included).
// Anything else in its place is refused without being read. The error is os_error_text of the
// failure, or not_regular_file_text.
Result<std::optional<std::string>> read_file_if_present(const std::string& path);
// The rest of an open file's content, read to its end.
Result<std::string> read_whole_fd(int fd);

// Writes all of `data`; 0, or the errno of the failure.
int write_all(int fd, const void* data, size_t size);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the first file or
// connection the program opens cannot become its standard output. Safe before main.
void open_closed_standard_streams();

// Flushes a folder's entries to disk, so that a rename or link in it survives a power failure.
// Best effort: a folder the user may not read stays unflushed.
void sync_folder(const std::string& folder);

// Puts `content` in the place of `path` so that the path always names either its old content or
// the new one, whole: a hidden sibling file (mode 0600) is written and flushed, renamed over the
// path, and the folder is flushed. Nothing stays behind on failure. The error is os_error_text of
// the failure.
Result<void> replace_file(const std::string& path, std::string_view content);

// Writes a new file's content into the open `fd`; 0, or the errno of the failure.
using FileFiller = std::function<int(int fd)>;

// Creates a new file in the folder open as `folder_fd` under a name that no entry had: `prefix`
// and twelve random letters, whatever the length of the names beside it. `flags` are added to
// O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC. 0 and the name in `name`, or the errno of the failure.
int create_unique_at(int folder_fd, const char* prefix, int flags, mode_t mode, std::string& name,
                     UniqueFd& fd);

// replace_file for the entry `name` of the folder open as `folder_fd`: the hidden sibling is
// created with `create_mode` (less the umask), filled by `fill`, given `final_mode` when one is
// named, flushed and renamed over the entry.
Result<void> replace_file_at(int folder_fd, const std::string& name, const FileFiller& fill,
                             mode_t create_mode = 0600, std::optional<mode_t> final_mode = {});

}  // namespace talvora::platform
