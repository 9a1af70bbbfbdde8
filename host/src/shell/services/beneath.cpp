#include "shell/services/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace talvora::shell::services {
namespace {

using platform::UniqueFd;

int openat2_call(int folder, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode it would not use; O_TMPFILE's bits include O_DIRECTORY's.
  how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
}

Opened openat2_open(int folder, std::string_view relative, int flags, mode_t mode) {
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  // The kernel answers EAGAIN when a rename elsewhere raced a ".."; a few tries settle it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = openat2_call(folder, path.c_str(), flags, mode);
    if (fd >= 0) return {UniqueFd(fd), 0};
    if (errno != EAGAIN && errno != EINTR) return {UniqueFd(-1), errno};
  }
  return {UniqueFd(-1), EAGAIN};
}

// What RESOLVE_BENEATH does, by hand: every part is opened below the folder reached so far and
// never followed by the kernel; a link is read and its target's parts take its place, ".." goes
// back to a folder already open, and nothing climbs above the first.
Opened walk_open(int folder, std::string_view relative, int flags, mode_t mode) {
  std::deque<std::string> rest;
  for (std::string& part : path_parts(relative)) rest.push_back(std::move(part));
  std::vector<UniqueFd> below;  // the folders entered, innermost last
  const auto current = [&] { return below.empty() ? folder : below.back().get(); };
  // A final "/" asks for a folder, through a link if need be, as the kernel reads it.
  const bool folder_last = !relative.empty() && relative.back() == '/';
  const bool follow_last = !(flags & O_NOFOLLOW) || folder_last;
  if (folder_last) {
    if (flags & O_CREAT) return {UniqueFd(-1), EISDIR};
    flags = (flags & ~O_NOFOLLOW) | O_DIRECTORY;
  }
  int links = 0;
  // Puts the target of the link `name` (in the folder `at`) before the parts still to walk.
  const auto follow = [&](int at, const char* name) -> int {
    if (++links > 40) return ELOOP;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(at, name, target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return ENOENT;
    if (target[0] == '/') return EXDEV;
    const auto parts = path_parts(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    return 0;
  };

  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      if (below.empty()) return {UniqueFd(-1), EXDEV};
      below.pop_back();
      continue;
    }
    if (rest.empty()) {
      UniqueFd fd(::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      int error = fd.get() < 0 ? errno : 0;
      struct stat info;
      // O_PATH opens a link itself rather than failing on it.
      if (fd.get() >= 0 && follow_last && (flags & O_PATH) && ::fstat(fd.get(), &info) == 0 &&
          S_ISLNK(info.st_mode)) {
        fd = UniqueFd(-1);
        error = ELOOP;
      }
      if (fd.get() >= 0 || !follow_last) return {std::move(fd), error};
      // A link fails with ELOOP, or ENOTDIR where a folder was asked for; O_EXCL never follows.
      if (error != ELOOP && error != ENOTDIR) return {UniqueFd(-1), error};
      if (::fstatat(current(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(info.st_mode))
        return {UniqueFd(-1), error};
      if (int failed = follow(current(), part.c_str())) return {UniqueFd(-1), failed};
      continue;
    }
    UniqueFd next(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return {UniqueFd(-1), errno};
    struct stat info;
    if (::fstat(next.get(), &info) != 0) return {UniqueFd(-1), errno};
    if (S_ISLNK(info.st_mode)) {
      if (int failed = follow(next.get(), "")) return {UniqueFd(-1), failed};
    } else if (S_ISDIR(info.st_mode)) {
      below.push_back(std::move(next));
    } else {
      return {UniqueFd(-1), ENOTDIR};
    }
  }
  // Nothing after the last folder: "" or a path that ends in "..".
  UniqueFd fd(::openat(current(), ".", flags | O_CLOEXEC, mode));
  const int error = fd.get() < 0 ? errno : 0;
  return {std::move(fd), error};
}

}  // namespace

std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return parts;
}

Resolver resolver_after_probe(int probe_error) {
  // A seccomp filter (as container runtimes install) answers EPERM for a call it does not know.
  return probe_error == ENOSYS || probe_error == EPERM ? Resolver::kWalk : Resolver::kOpenat2;
}

Resolver system_resolver() {
  static const Resolver resolver = [] {
    UniqueFd probe(openat2_call(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0));
    return resolver_after_probe(probe.get() < 0 ? errno : 0);
  }();
  return resolver;
}

Opened open_beneath(int folder, std::string_view relative, int flags, mode_t mode,
                    Resolver resolver) {
  if (resolver == Resolver::kOpenat2) return openat2_open(folder, relative, flags, mode);
  return walk_open(folder, relative, flags, mode);
}

}  // namespace talvora::shell::services
