#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "platform/files.h"
#include "platform/process_exit.h"

extern char** environ;

namespace talvora::update {
namespace {

Error os_failure(const std::string& what, int code) {
  return make_error(what + ": " + platform::os_error_text(code));
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A leading dot keeps a named file out of sight in a listing.
std::string hidden_name(const std::string& program_path) {
  return platform::folder_of(program_path) + "/." + base_name(program_path) + ".update-XXXXXX";
}

// The named staged files of this process, for removal on the way out. Slots rather than a
// container, as the removal runs wherever the process ends and may take no lock.
std::atomic<char*> named_files[8];

void remove_named_files() {
  for (auto& slot : named_files) {
    if (char* path = slot.exchange(nullptr)) {
      ::unlink(path);
      std::free(path);
    }
  }
}

void remember_named(const std::string& path) {
  platform::before_exit(remove_named_files);
  char* copy = ::strdup(path.c_str());
  for (auto& slot : named_files) {
    char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, copy)) return;
  }
  std::free(copy);  // more downloads at once than slots: only the destructor removes this one
}

void forget_named(const std::string& path) {
  for (auto& slot : named_files) {
    char* held = slot.load();
    if (held && path == held && slot.compare_exchange_strong(held, nullptr)) std::free(held);
  }
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::string& program_path, bool unnamed) {
  const std::string folder = platform::folder_of(program_path);
  int fd = -1;
  std::string path;
  if (unnamed) fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // File systems without unnamed files answer with one of these; anything else is the folder's.
  if (fd < 0 && unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return os_failure("the program's folder " + folder + " cannot take the update", errno);
  if (fd < 0) {
    path = hidden_name(program_path);
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
      return os_failure("the program's folder " + folder + " cannot take the update", errno);
    remember_named(path);
  }
  // Never contended: the file is new. The lock tells a later run's clean-up that it is in use.
  ::flock(fd, LOCK_EX | LOCK_NB);
  return StagedFile(program_path, std::move(path), fd);
}

void remove_leftover_staged_files(const std::string& program_path) {
  const std::string prefix = "." + base_name(program_path) + ".update-";
  platform::UniqueFd folder(
      ::open(platform::folder_of(program_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return;
  const int copy = ::dup(folder.get());
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!listing) {
    if (copy >= 0) ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // Only a regular file nobody holds: not a link, and no pipe or device is ever opened.
    struct stat info;
    if (::fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    platform::UniqueFd file(
        ::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(folder.get(), entry->d_name, 0);
  }
  ::closedir(listing);
}

Result<void> StagedFile::name_it() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 8; ++attempt) {
    // mkstemp's kind of name, but made by linkat, which fails when the name is taken.
    std::string path = hidden_name(program_);
    unsigned char random[6];
    randombytes_buf(random, sizeof random);
    for (size_t i = 0; i < sizeof random; ++i)
      path[path.size() - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      remember_named(path);
      path_ = std::move(path);
      return {};
    }
    if (errno != EEXIST) return os_failure("the update could not be written", errno);
  }
  return os_failure("the update could not be written", EEXIST);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : program_(std::move(other.program_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      size_(other.size_),
      installed_(other.installed_) {
  other.fd_ = -1;
  other.installed_ = true;  // nothing left for it to remove
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_ && !path_.empty()) {
    ::unlink(path_.c_str());
    forget_named(path_);
  }
}

Result<void> StagedFile::append(std::string_view piece) {
  if (int code = platform::write_all(fd_, piece.data(), piece.size()); code != 0)
    return os_failure("the update could not be written", code);
  size_ += piece.size();
  return {};
}

Result<void> StagedFile::install(const PublicKey& key, const Signature& sig,
                                 const SemanticVersion& offered, const SemanticVersion& running) {
  if (compare_precedence(offered, running) <= 0)
    return make_error("the offered version is not newer than the running one");
  if (auto verified = verify_file(key, sig, fd_); !verified) return verified;
  struct stat program;
  if (::stat(program_.c_str(), &program) != 0)
    return os_failure("the program file cannot be found", errno);
  if (::fsync(fd_) != 0) return os_failure("the update could not be written", errno);
  if (::fchmod(fd_, program.st_mode & 0777) != 0)
    return os_failure("the update could not be made executable", errno);
  if (path_.empty()) {
    if (auto named = name_it(); !named) return named;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return os_failure("the update could not be written", errno);
  if (::rename(path_.c_str(), program_.c_str()) != 0)
    return os_failure("the program file could not be replaced", errno);
  forget_named(path_);
  installed_ = true;
  platform::sync_folder(platform::folder_of(program_));
  return {};
}

Result<void> start_program(const std::string& path) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The new program starts as from a launcher: signals at their defaults, none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int code = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return os_failure("the new program could not be started", code);
  return {};
}

}  // namespace talvora::update
