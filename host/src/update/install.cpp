#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <sodium.h>

#include "platform/files.h"

extern char** environ;

namespace talvora::update {
namespace {

Error os_failure(const std::string& what, int code) {
  return make_error(what + ": " + platform::os_error_text(code));
}

// A leading dot keeps a named file out of sight in a listing.
std::string hidden_name(const std::string& program_path) {
  const std::string folder = platform::folder_of(program_path);
  const auto slash = program_path.find_last_of('/');
  const std::string name =
      slash == std::string::npos ? program_path : program_path.substr(slash + 1);
  return folder + "/." + name + ".update-XXXXXX";
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::string& program_path) {
  const std::string folder = platform::folder_of(program_path);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return StagedFile(program_path, "", fd);
  // File systems without unnamed files answer with one of these; anything else is the folder's.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return os_failure("the program's folder " + folder + " cannot take the update", errno);
  std::string path = hidden_name(program_path);
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0)
    return os_failure("the program's folder " + folder + " cannot take the update", errno);
  return StagedFile(program_path, std::move(path), fd);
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
  if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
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
