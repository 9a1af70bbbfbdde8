#include "shell/services/fs_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/folders.h"
#include "platform/platform_table.h"
#include "platform/utf8.h"
#include "shell/services/quoted.h"

namespace talvora::shell::services {
namespace {

using platform::UniqueFd;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto seq = platform::utf8_sequence(text);
    if (!seq.valid) return false;
    text.remove_prefix(seq.length);
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string path;
  for (size_t i = from; i < to; ++i) {
    if (!path.empty()) path += '/';
    path += parts[i];
  }
  return path;
}

// An absolute path written without "." or repeated separators.
std::string normal(std::string_view path) {
  const auto parts = path_parts(path);
  return "/" + joined(parts, 0, parts.size());
}

bool starts_with(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// Whether the path's last part is a folder by its text alone: "a/", "a/." or ".".
bool names_a_folder(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || (last.empty() && slash != std::string_view::npos);
}

// Whether `parts`, read as text, never climb above where they start.
bool stays_below(const std::vector<std::string>& parts) {
  size_t depth = 0;
  for (const std::string& part : parts) {
    if (part != "..")
      ++depth;
    else if (depth-- == 0)
      return false;
  }
  return true;
}

Error refused(std::string_view path, std::string_view cause = {}) {
  std::string text = "path " + quoted(path) + " is not allowed by the file system scope";
  if (!cause.empty()) text.append(": ").append(cause);
  return make_error(std::move(text));
}

Error failed(const char* verb, std::string_view path, std::string_view why) {
  return make_error(std::string("failed to ") + verb + " " + quoted(path) + ": " +
                    std::string(why));
}

Error failed(const char* verb, std::string_view path, int code) {
  return failed(verb, path, platform::os_error_text(code));
}

// Lists the folder open as `folder` (through a descriptor of its own, so that the listing starts
// at its beginning): the entries that are folders, and the others, links included.
int list_folder(int folder, std::vector<std::string>& folders, std::vector<std::string>& others) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return errno;
  DirHandle dir(::fdopendir(listing));
  if (!dir) {
    const int code = errno;
    ::close(listing);
    return code;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    (S_ISDIR(info.st_mode) ? folders : others).emplace_back(name);
    errno = 0;
  }
  return errno;
}

// Empties the folder open as `top`, links removed and never followed; 0 or the errno. A tree may
// be deeper than the descriptors a process may hold, so only the innermost levels keep theirs;
// one above them is opened again, by name from the nearest level that kept its own, when the walk
// climbs back to it.
int remove_contents(int top) {
  constexpr size_t kHeld = 64;
  struct Level {
    std::string name;  // in the folder above
    UniqueFd fd{-1};
    std::vector<std::string> folders;  // still to empty and remove
  };
  std::vector<Level> levels;  // below `top`, innermost last
  std::vector<std::string> top_folders, others;
  const auto fd_at = [&](size_t depth) { return depth == 0 ? top : levels[depth - 1].fd.get(); };
  // Opens again the levels down to `depth` that let go of their descriptor, keeping the
  // innermost kHeld of them.
  const auto reopen = [&](size_t depth) -> int {
    size_t from = depth;
    while (from > 0 && levels[from - 1].fd.get() < 0) --from;
    UniqueFd step(-1);
    int parent = fd_at(from);
    for (size_t i = from; i < depth; ++i) {
      UniqueFd fd(::openat(parent, levels[i].name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) return errno;
      parent = fd.get();
      (i + kHeld >= depth ? levels[i].fd : step) = std::move(fd);
    }
    return 0;
  };
  const auto enter = [&](size_t depth, std::vector<std::string>& folders) -> int {
    others.clear();
    if (int code = list_folder(fd_at(depth), folders, others)) return code;
    for (const std::string& name : others)
      if (::unlinkat(fd_at(depth), name.c_str(), 0) != 0) return errno;
    return 0;
  };
  if (int code = enter(0, top_folders)) return code;
  for (;;) {
    const size_t depth = levels.size();
    std::vector<std::string>& pending = depth == 0 ? top_folders : levels.back().folders;
    if (!pending.empty()) {
      Level next;
      next.name = std::move(pending.back());
      pending.pop_back();
      next.fd = UniqueFd(::openat(fd_at(depth), next.name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd.get() < 0) return errno;
      levels.push_back(std::move(next));
      if (levels.size() > kHeld) levels[levels.size() - 1 - kHeld].fd = UniqueFd(-1);
      if (int code = enter(levels.size(), levels.back().folders)) return code;
      continue;
    }
    if (depth == 0) return 0;
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    if (depth > 1 && levels.back().fd.get() < 0) {
      if (int code = reopen(depth - 1)) return code;
    }
    if (::unlinkat(fd_at(depth - 1), name.c_str(), AT_REMOVEDIR) != 0) return errno;
  }
}

int copy_content(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int code = platform::write_all(to, buffer, static_cast<size_t>(n))) return code;
  }
}

}  // namespace

std::optional<BaseDir> base_dir_named(std::string_view name) {
  if (name == "appData") return BaseDir::kAppData;
  return std::nullopt;
}

// A path placed below one scope folder, the folder open.
struct FsScope::Located {
  UniqueFd root{-1};
  int root_error = 0;
  std::string folder;        // the scope folder's path
  bool creatable = false;    // the scope folder may be made when a write needs it
  std::string relative;      // below the folder; "" for the folder itself
  bool only_file = false;    // the one file allowed there: its name is not followed
  bool folder_only = false;  // the path ends in "/" (or "/."): only a folder answers to it

  // `relative` as the kernel must see it, a final "/" kept.
  std::string target() const {
    return folder_only && !relative.empty() ? relative + "/" : relative;
  }
  Opened open(std::string_view path, int flags, mode_t mode, Resolver resolver) const {
    return open_beneath(root.get(), path, flags | (only_file ? O_NOFOLLOW : 0), mode, resolver);
  }
};

// The folder that holds a path's last part, open, and that part.
struct FsScope::Parent {
  UniqueFd folder{-1};
  std::string name;
  bool folder_only = false;  // the path ended in "/"
};

FsScope::FsScope(std::string app_data, std::string fixed, Resolver resolver)
    : resolver_(resolver), app_data_(std::move(app_data)) {
  // Nothing relative could name a folder that a page may rely on.
  if (!app_data_.empty() && app_data_[0] == '/') roots_.push_back({normal(app_data_), {}, true});
  if (!fixed.empty() && fixed[0] == '/') roots_.push_back({normal(fixed), {}, false});
}

FsScope FsScope::for_user() {
  return FsScope(platform::app_data_folder().value_or(""), platform::kFallbackProgramFolder);
}

Result<void> FsScope::allow(std::string_view path, bool folder) {
  const auto parts = path_parts(path);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos ||
      std::find(parts.begin(), parts.end(), "..") != parts.end() || (!folder && parts.empty()))
    return make_error("cannot allow " + quoted(path) + ": not an absolute path");
  Root root;
  if (folder) {
    root.folder = "/" + joined(parts, 0, parts.size());
  } else {
    root.folder = "/" + joined(parts, 0, parts.size() - 1);
    root.file = parts.back();
  }
  std::lock_guard lock(mutex_);
  roots_.push_back(std::move(root));
  return {};
}

Result<void> FsScope::allow_folder(std::string_view path) {
  return allow(path, true);
}
Result<void> FsScope::allow_file(std::string_view path) {
  return allow(path, false);
}

Result<FsScope::Located> FsScope::place(PagePath path) const {
  if (path.path.find('\0') != std::string_view::npos || !is_utf8(path.path))
    return refused(path.path);
  std::string absolute;
  if (!path.path.empty() && path.path[0] == '/') {
    absolute = path.path;
  } else if (path.base == BaseDir::kAppData) {
    if (app_data_.empty()) return refused(path.path, "there is no application data folder");
    absolute = platform::join_path(app_data_, std::string(path.path));
  } else {
    return refused(path.path, "a relative path needs baseDir appData");
  }
  const auto parts = path_parts(absolute);

  // The widest folder that holds the path decides; a single allowed file only when no folder
  // holds it.
  std::optional<Root> chosen;
  size_t prefix = 0;
  {
    std::lock_guard lock(mutex_);
    for (const Root& root : roots_) {
      std::vector<std::string> folder = path_parts(root.folder);
      bool holds = false;
      // The folder by the name it was given, or by its real path.
      for (int name = 0; name < 2 && !holds; ++name) {
        if (name == 1) {
          std::unique_ptr<char, decltype(&::free)> real(::realpath(root.folder.c_str(), nullptr),
                                                        ::free);
          if (!real) break;
          folder = path_parts(real.get());
        }
        holds = root.file ? parts.size() == folder.size() + 1 && starts_with(parts, folder) &&
                                parts.back() == *root.file
                          : starts_with(parts, folder);
      }
      if (!holds) continue;
      const bool better = !chosen || (chosen->file && !root.file) ||
                          (!chosen->file && !root.file && folder.size() < prefix);
      if (better) {
        chosen = root;
        prefix = folder.size();
      }
    }
  }
  if (!chosen) return refused(path.path);

  Located located;
  located.folder = chosen->folder;
  located.creatable = chosen->create;
  located.relative = joined(parts, prefix, parts.size());
  located.only_file = chosen->file.has_value();
  located.folder_only = names_a_folder(path.path);
  // One allowed file is no folder, whatever a link in its place may lead to.
  if (located.only_file && located.folder_only) return refused(path.path);
  return located;
}

void FsScope::open_root(Located& located, bool creates) const {
  const char* folder = located.folder.c_str();
  located.root = UniqueFd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Below a folder that is not there yet no link can lead anywhere, so whether the path stays in
  // it is told by its text alone, and decided before the folder is made.
  if (located.root.get() < 0 && errno == ENOENT && creates && located.creatable &&
      stays_below(path_parts(located.relative)) &&
      platform::make_private_folders(located.folder).ok())
    located.root = UniqueFd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  located.root_error = located.root.get() < 0 ? errno : 0;
}

Result<FsScope::Located> FsScope::locate(PagePath path, bool creates) const {
  auto located = place(path);
  if (located) open_root(*located, creates);
  return located;
}

Result<FsScope::Parent> FsScope::parent_of(PagePath path, const char* verb, bool creates) const {
  auto located = place(path);
  if (!located) return Error{std::move(located).take_error()};
  // The scope folder itself is not below itself: it cannot be replaced, removed or renamed.
  if (located->relative.empty()) return refused(path.path);
  const size_t slash = located->relative.find_last_of('/');
  Parent parent;
  parent.name =
      slash == std::string::npos ? located->relative : located->relative.substr(slash + 1);
  parent.folder_only = located->folder_only;
  if (parent.name == "..") return failed(verb, path.path, EINVAL);
  open_root(*located, creates);
  if (located->root_error) return failed(verb, path.path, located->root_error);
  const std::string folder =
      slash == std::string::npos ? std::string() : located->relative.substr(0, slash);
  Opened opened = open_beneath(located->root.get(), folder, O_RDONLY | O_DIRECTORY, 0, resolver_);
  if (opened.error == EXDEV) return refused(path.path);
  if (opened.error) return failed(verb, path.path, opened.error);
  parent.folder = std::move(opened.fd);
  // A name written with a final "/" must be a folder, and is never followed: the kernel would
  // follow a link there, even out of the scope.
  if (parent.folder_only) {
    struct stat info;
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(info.st_mode)) return failed(verb, path.path, ENOTDIR);
    } else if (errno != ENOENT) {
      return failed(verb, path.path, errno);
    }
  }
  return parent;
}

Result<UniqueFd> FsScope::open(PagePath path, const char* verb, int flags, mode_t mode,
                               bool creates, platform::FileKind kind) const {
  auto located = locate(path, creates);
  if (!located) return Error{std::move(located).take_error()};
  if (located->root_error) return failed(verb, path.path, located->root_error);
  const std::string target = located->target();
  // Without O_NONBLOCK the open of a named pipe waits for its other end, for ever.
  Opened opened = located->open(target, flags | O_NONBLOCK | O_NOCTTY, mode, resolver_);
  if (opened.error == EXDEV) return refused(path.path);
  // A pipe with no reader (ENXIO) or a non-folder where a folder is asked for is not opened at
  // all; what it is still makes the clearer text.
  if (opened.error == ENXIO || (opened.error == ENOTDIR && kind == platform::FileKind::kFolder)) {
    Opened seen = located->open(target, O_PATH, 0, resolver_);
    if (seen.error == 0) {
      if (auto wrong = platform::settle_opened(seen.fd.get(), kind); !wrong)
        return failed(verb, path.path, wrong.error());
    }
  }
  if (opened.error) return failed(verb, path.path, opened.error);
  if (auto settled = platform::settle_opened(opened.fd.get(), kind); !settled)
    return failed(verb, path.path, settled.error());
  return std::move(opened.fd);
}

Result<FsScope::FileToRead> FsScope::open_file_to_read(PagePath path) const {
  auto fd = open(path, "read", O_RDONLY, 0, false, platform::FileKind::kFile);
  if (!fd) return Error{std::move(fd).take_error()};
  struct stat info;
  if (::fstat(fd->get(), &info) != 0) return failed("read", path.path, errno);
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxReadBytes)
    return make_error("failed to read " + quoted(path.path) + ": the file is " +
                      std::to_string(size) + " bytes, larger than the limit of " +
                      std::to_string(kMaxReadBytes) + " bytes (" +
                      std::to_string(kMaxReadBytes >> 20) + " MiB)");
  return FileToRead{std::move(fd).value(), size};
}

Result<std::string> FsScope::read_file(PagePath path) const {
  auto file = open_file_to_read(path);
  if (!file) return Error{std::move(file).take_error()};
  std::string content;
  content.reserve(file->size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path.path, errno);
    if (n == 0) break;
    // A file that grew since its size was taken is still held to the limit.
    if (content.size() + static_cast<size_t>(n) > kMaxReadBytes)
      return make_error("failed to read " + quoted(path.path) + ": the file grew past the limit");
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Result<FsScope::FileToRead> FsScope::open_text_file_to_read(PagePath path) const {
  auto file = open_file_to_read(path);
  if (!file) return file;
  const int fd = file->fd.get();
  // Checked in pieces, so that no copy of the file is held; a sequence that the end of one piece
  // cuts is carried into the next.
  char buffer[65536 + 4];
  size_t carried = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + carried, sizeof buffer - 4);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path.path, errno);
    std::string_view text(buffer, carried + static_cast<size_t>(n));
    while (!text.empty()) {
      const auto seq = platform::utf8_sequence(text);
      if (!seq.valid && (n == 0 || seq.length != text.size() || text.size() >= 4))
        return make_error("failed to read " + quoted(path.path) + ": the file is not valid UTF-8");
      if (!seq.valid) break;
      text.remove_prefix(seq.length);
    }
    if (n == 0) break;
    carried = text.size();
    std::memmove(buffer, text.data(), carried);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed("read", path.path, errno);
  return file;
}

Result<void> FsScope::write_file(PagePath path, std::string_view bytes) const {
  return replace_with(path,
                      [&](int fd) { return platform::write_all(fd, bytes.data(), bytes.size()); });
}

Result<void> FsScope::replace_with(PagePath path, const platform::FileFiller& fill) const {
  auto parent = parent_of(path, "write", true);
  if (!parent) return Error{std::move(parent).take_error()};
  if (parent->folder_only) return failed("write", path.path, EISDIR);
  std::optional<mode_t> mode;
  struct stat info;
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(info.st_mode))
    mode = info.st_mode & 07777;
  auto written = platform::replace_file_at(parent->folder.get(), parent->name, fill, 0666, mode);
  if (!written) return failed("write", path.path, written.error());
  return {};
}

Result<void> FsScope::append_file(PagePath path, std::string_view bytes) const {
  return append_with(path,
                     [&](int fd) { return platform::write_all(fd, bytes.data(), bytes.size()); });
}

Result<void> FsScope::append_with(PagePath path, const platform::FileFiller& fill) const {
  auto fd =
      open(path, "write", O_WRONLY | O_APPEND | O_CREAT, 0666, true, platform::FileKind::kFile);
  if (!fd) return Error{std::move(fd).take_error()};
  if (int code = fill(fd->get())) return failed("write", path.path, code);
  return {};
}

Result<UniqueFd> FsScope::open_staging(PagePath path) const {
  auto parent = parent_of(path, "write", true);
  if (!parent) return Error{std::move(parent).take_error()};
  std::string name;
  UniqueFd fd(-1);
  if (int code = platform::create_unique_at(parent->folder.get(), ".talvora-staged-", O_RDWR, 0600,
                                            name, fd))
    return failed("write", path.path, code);
  // Nameless from here on: it goes with its descriptor, whatever becomes of the write.
  if (::unlinkat(parent->folder.get(), name.c_str(), 0) != 0)
    return failed("write", path.path, errno);
  return fd;
}

Result<void> FsScope::write_staged(PagePath path, int staged, bool append) const {
  auto fill = [staged](int fd) {
    if (::lseek(staged, 0, SEEK_SET) != 0) return errno;
    return copy_content(staged, fd);
  };
  return append ? append_with(path, fill) : replace_with(path, fill);
}

Result<std::vector<DirEntry>> FsScope::read_dir(PagePath path) const {
  auto fd = open(path, "read", O_RDONLY | O_DIRECTORY, 0, false, platform::FileKind::kFolder);
  if (!fd) return Error{std::move(fd).take_error()};
  const int folder = fd->get();
  DirHandle dir(::fdopendir(folder));
  if (!dir) return failed("read", path.path, errno);
  fd->release();
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      return failed("read", path.path, errno);
    }
    entries.push_back({platform::lossy_utf8(name), S_ISREG(info.st_mode), S_ISDIR(info.st_mode),
                       S_ISLNK(info.st_mode)});
    errno = 0;
  }
  if (errno != 0) return failed("read", path.path, errno);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> FsScope::copy_file(PagePath from, PagePath to) const {
  auto source = open(from, "copy", O_RDONLY, 0, false, platform::FileKind::kFile);
  if (!source) return Error{std::move(source).take_error()};
  struct stat info;
  if (::fstat(source->get(), &info) != 0) return failed("copy", from.path, errno);
  auto parent = parent_of(to, "copy to", true);
  if (!parent) return Error{std::move(parent).take_error()};
  if (parent->folder_only) return failed("copy to", to.path, EISDIR);
  auto written = platform::replace_file_at(
      parent->folder.get(), parent->name, [&](int fd) { return copy_content(source->get(), fd); },
      0600, info.st_mode & 07777);
  if (!written) return failed("copy to", to.path, written.error());
  return {};
}

Result<void> FsScope::mkdir(PagePath path, bool recursive) const {
  if (!recursive) {
    auto parent = parent_of(path, "create", true);
    if (!parent) return Error{std::move(parent).take_error()};
    if (::mkdirat(parent->folder.get(), parent->name.c_str(), 0777) != 0)
      return failed("create", path.path, errno);
    return {};
  }
  auto located = locate(path, true);
  if (!located) return Error{std::move(located).take_error()};
  if (located->root_error) return failed("create", path.path, located->root_error);
  const auto parts = path_parts(located->relative);
  // Each level in turn, so that a link met on the way is judged like any other.
  for (size_t level = 1; level <= parts.size(); ++level) {
    const std::string& name = parts[level - 1];
    if (name != "..") {
      Opened above = located->open(joined(parts, 0, level - 1), O_PATH | O_DIRECTORY, 0, resolver_);
      if (above.error == EXDEV) return refused(path.path);
      if (above.error) return failed("create", path.path, above.error);
      if (::mkdirat(above.fd.get(), name.c_str(), 0777) == 0) continue;
      if (errno != EEXIST) return failed("create", path.path, errno);
    }
    Opened existing = located->open(joined(parts, 0, level), O_PATH | O_DIRECTORY, 0, resolver_);
    if (existing.error == EXDEV) return refused(path.path);
    if (existing.error)
      return failed("create", path.path, existing.error == ENOTDIR ? EEXIST : existing.error);
  }
  return {};
}

Result<void> FsScope::remove_dir(PagePath path, bool recursive) const {
  auto parent = parent_of(path, "remove", false);
  if (!parent) return Error{std::move(parent).take_error()};
  if (recursive) {
    UniqueFd folder(::openat(parent->folder.get(), parent->name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return failed("remove", path.path, errno);
    if (int code = remove_contents(folder.get())) return failed("remove", path.path, code);
  }
  if (::unlinkat(parent->folder.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
    return failed("remove", path.path, errno);
  return {};
}

Result<void> FsScope::remove_file(PagePath path) const {
  auto parent = parent_of(path, "remove", false);
  if (!parent) return Error{std::move(parent).take_error()};
  if (::unlinkat(parent->folder.get(), parent->name.c_str(), 0) != 0)
    return failed("remove", path.path, errno);
  return {};
}

Result<void> FsScope::rename(PagePath from, PagePath to) const {
  auto source = parent_of(from, "rename", false);
  if (!source) return Error{std::move(source).take_error()};
  auto target = parent_of(to, "rename to", true);
  if (!target) return Error{std::move(target).take_error()};
  if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(),
                 target->name.c_str()) != 0)
    return failed("rename", from.path, errno);
  return {};
}

Result<bool> FsScope::exists(PagePath path) const {
  auto located = locate(path, false);
  if (!located) return Error{std::move(located).take_error()};
  int code = located->root_error;
  if (code == 0) code = located->open(located->target(), O_PATH, 0, resolver_).error;
  if (code == 0) return true;
  if (code == ENOENT || code == ENOTDIR) return false;
  if (code == EXDEV) return refused(path.path);
  return failed("check", path.path, code);
}

}  // namespace talvora::shell::services
