// Files that a read hands to the page as a stream rather than inside a reply: the call opens the
// file and leaves it here under a one-time token, and the page then fetches the token's address
// on the local origin, which the scheme handler answers with the file's bytes as it reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/result.h"

namespace talvora::shell::services {

// The path under the local origin whose last part is a token: kFileStreamPath + token.
inline constexpr char kFileStreamPath[] = "/.talvora-file/";

struct HandedFile {
  platform::UniqueFd fd;
  uint64_t size = 0;
};

// Every member may be called from any thread.
class FileHandoffs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A token not taken within this time is closed.
  static constexpr std::chrono::seconds kLifetime{30};
  // Open files waiting at once, so that a page cannot hold every descriptor of the process.
  static constexpr size_t kMaxWaiting = 64;

  explicit FileHandoffs(Clock clock = std::chrono::steady_clock::now);

  // Leaves `file` for the document `document` of the window `window`: an unguessable token.
  Result<std::string> add(HandedFile file, uint64_t window, std::string document);
  // The file of `token`, once: the token is spent whether or not `window` is its window, and
  // nothing comes for a token that is unknown, spent or expired.
  std::optional<HandedFile> take(std::string_view token, uint64_t window);
  // The document let go: its files are closed.
  void drop_document(uint64_t window, const std::string& document);

 private:
  struct Waiting {
    HandedFile file;
    uint64_t window;
    std::string document;
    std::chrono::steady_clock::time_point expires;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Waiting, std::less<>> waiting_;
};

}  // namespace talvora::shell::services
