// Putting a downloaded program in the place of the running one, and starting it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace talvora::update {

// A file beside the program that receives the download. Where the file system allows, it has no
// name until it is installed, so that not even a killed process leaves it behind; otherwise it is
// a hidden file, removed when it goes out of scope unless it was installed, and also when the
// process ends through platform::exit_now. It is locked while open, so that
// remove_leftover_staged_files() passes over it.
class StagedFile {
 public:
  // Fails when the program's folder takes no new file (the user may not write there, say).
  // `unnamed` false: a named file even where the file system would have an unnamed one.
  static Result<StagedFile> create(const std::string& program_path, bool unnamed = true);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Result<void> append(std::string_view piece);
  uint64_t size() const { return size_; }
  const std::string& program_path() const { return program_; }

  // Verifies the whole file against the key and, only when it holds and `offered` is newer than
  // `running`, makes it the program: flushed to disk, given the program's mode, renamed over it.
  // On failure the program file is untouched.
  Result<void> install(const PublicKey& key, const Signature& sig, const SemanticVersion& offered,
                       const SemanticVersion& running);

 private:
  StagedFile(std::string program, std::string path, int fd)
      : program_(std::move(program)), path_(std::move(path)), fd_(fd) {}

  // Gives an unnamed file a hidden name beside the program, for the rename.
  Result<void> name_it();

  std::string program_;
  std::string path_;  // empty while the file has no name
  int fd_ = -1;
  uint64_t size_ = 0;
  bool installed_ = false;
};

// Removes the named files that downloads of an earlier run left beside the program (a process
// killed by a signal runs no clean-up); those still open in a running process stay.
void remove_leftover_staged_files(const std::string& program_path);

// Starts the program at `path` in a session of its own, with this process's environment and
// standard streams.
Result<void> start_program(const std::string& path);

}  // namespace talvora::update
