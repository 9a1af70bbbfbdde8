// The file-system service's scope and every operation it offers, each resolved below an opened
// scope folder (see beneath.h): a path is decided by what it really reaches, not by its text.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/result.h"
#include "shell/services/beneath.h"

namespace talvora::shell::services {

// The largest file that a read takes whole; a larger one is refused before any of it is read.
inline constexpr uint64_t kMaxReadBytes = uint64_t{256} << 20;

// What a relative path is relative to; the page names it as the option baseDir.
enum class BaseDir { kNone, kAppData };

// baseDir "appData"; nothing for any other name.
std::optional<BaseDir> base_dir_named(std::string_view name);

// A path as the page gives it: absolute, or relative to `base`. An absolute path stands for
// itself whatever `base` says.
struct PagePath {
  std::string_view path;
  BaseDir base = BaseDir::kNone;
};

struct DirEntry {
  std::string name;  // made valid UTF-8 (U+FFFD) for the page
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;  // a link is neither a file nor a folder: it is not followed here
};

// The scope is the application data folder and the fixed folder, each at any depth, and what the
// user has picked during this run. Paths that are not UTF-8 or hold a NUL are refused, as is
// anything that leaves those folders through "..", a symbolic link or an absolute link.
// Refusals read `path "P" is not allowed by the file system scope`; failures of the system
// `failed to read "P": No such file or directory (os error 2)`. Neither changes anything. What is
// opened must be a file (a folder for read_dir), and anything else in its place is refused without
// being waited on: `failed to read "P": it is a named pipe, not a file`. A path that ends in "/"
// names only a folder.
// All members may be called from any thread.
class FsScope {
 public:
  // `app_data` is the folder behind "$APPDATA/**" and baseDir appData, created (0700) when a
  // write needs it; `fixed` the fixed folder. An empty one is left out.
  FsScope(std::string app_data, std::string fixed, Resolver resolver = system_resolver());
  // This user's application data folder and the platform's fixed folder.
  static FsScope for_user();

  FsScope(const FsScope&) = delete;
  FsScope& operator=(const FsScope&) = delete;

  // Widens the scope by one absolute path that the user picked in a dialog: a folder with
  // everything below it, or a file alone (a link in its place is not followed).
  Result<void> allow_folder(std::string_view path);
  Result<void> allow_file(std::string_view path);

  // A regular file open to be read whole, with its size: the open never waits (a named pipe), and
  // anything but a regular file, or one larger than kMaxReadBytes, is refused.
  struct FileToRead {
    platform::UniqueFd fd;
    uint64_t size = 0;
  };
  Result<FileToRead> open_file_to_read(PagePath path) const;
  // open_file_to_read of a file whose content is all UTF-8, checked through to its end without
  // holding it; the file is handed back open at its start.
  Result<FileToRead> open_text_file_to_read(PagePath path) const;
  Result<std::string> read_file(PagePath path) const;
  // Replaces the file whole (sibling file, flush, rename); an existing file keeps its mode, a
  // link in its place is replaced rather than followed.
  Result<void> write_file(PagePath path, std::string_view bytes) const;
  Result<void> append_file(PagePath path, std::string_view bytes) const;
  // A write that arrives in pieces: they gather in a nameless file in the folder that is to hold
  // `path` (the scope decided as for write_file, before anything is made), and write_staged then
  // writes or appends that file's whole content as write_file and append_file do.
  Result<platform::UniqueFd> open_staging(PagePath path) const;
  Result<void> write_staged(PagePath path, int staged, bool append) const;
  // Sorted by name, without "." and "..".
  Result<std::vector<DirEntry>> read_dir(PagePath path) const;
  // Replaces `to` whole with the content and mode of the file `from`.
  Result<void> copy_file(PagePath from, PagePath to) const;
  Result<void> mkdir(PagePath path, bool recursive) const;
  // Recursive removal never follows a link: it removes the link.
  Result<void> remove_dir(PagePath path, bool recursive) const;
  Result<void> remove_file(PagePath path) const;
  Result<void> rename(PagePath from, PagePath to) const;
  // false for a path that leads nowhere; a path outside the scope is still refused.
  Result<bool> exists(PagePath path) const;

 private:
  struct Root {
    std::string folder;               // absolute, without "." or repeated separators
    std::optional<std::string> file;  // a single file of `folder`, when only that is allowed
    bool create = false;              // made when missing and a write needs it
  };
  struct Located;
  struct Parent;

  // Which scope folder holds `path`, without touching the disk; open_root then opens that folder,
  // made first when `creates` allows it and the path cannot leave it.
  Result<Located> place(PagePath path) const;
  void open_root(Located& located, bool creates) const;
  Result<Located> locate(PagePath path, bool creates) const;
  Result<Parent> parent_of(PagePath path, const char* verb, bool creates) const;
  // Opens without waiting and refuses anything but `kind` in the path's place.
  Result<platform::UniqueFd> open(PagePath path, const char* verb, int flags, mode_t mode,
                                  bool creates, platform::FileKind kind) const;
  Result<void> allow(std::string_view path, bool folder);
  Result<void> replace_with(PagePath path, const platform::FileFiller& fill) const;
  Result<void> append_with(PagePath path, const platform::FileFiller& fill) const;

  Resolver resolver_;
  std::string app_data_;
  mutable std::mutex mutex_;
  std::vector<Root> roots_;
};

}  // namespace talvora::shell::services
