// What a call leaves for the next step of the same document, under a one-time token: a file that
// a read opened, which the page then fetches from the token's address on the local origin (the
// scheme handler streams it as it reads it), or a write that arrives in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/result.h"

namespace talvora::shell::services {

// The path under the local origin whose last part is a token: kFileStreamPath + token.
inline constexpr char kFileStreamPath[] = "/.talvora-file/";

// 256 random bits as hexadecimal text.
std::string unguessable_token();

// Every member may be called from any thread.
template <class T>
class Handoffs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A token not taken within this time is let go of.
  static constexpr std::chrono::seconds kLifetime{30};
  // Waiting at once, so that a page cannot hold every descriptor of the process.
  static constexpr size_t kMaxWaiting = 256;

  explicit Handoffs(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Leaves `value` for the document `document` of the window `window`.
  Result<std::string> add(T value, uint64_t window, std::string document) {
    std::string token = unguessable_token();
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    if (waiting_.size() >= kMaxWaiting)
      return make_error("too many transfers are under way; try again once they are done");
    waiting_.emplace(token,
                     Waiting{std::move(value), window, std::move(document), now + kLifetime});
    return token;
  }

  // The value of `token`, once: the token is spent whether or not `window` is its window, and
  // nothing comes for a token that is unknown, spent or expired.
  std::optional<T> take(std::string_view token, uint64_t window) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto found = waiting_.find(token);
    if (found == waiting_.end()) return std::nullopt;
    Waiting entry = std::move(found->second);
    waiting_.erase(found);
    if (entry.window != window) return std::nullopt;
    return std::move(entry.value);
  }

  // The document let go: what waits for it goes.
  void drop_document(uint64_t window, const std::string& document) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [&](const auto& entry) {
      return entry.second.window == window && entry.second.document == document;
    });
  }

 private:
  struct Waiting {
    T value;
    uint64_t window;
    std::string document;
    std::chrono::steady_clock::time_point expires;
  };
  void drop_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(waiting_, [now](const auto& entry) { return entry.second.expires <= now; });
  }

  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Waiting, std::less<>> waiting_;
};

// A file open for the page to read whole.
struct HandedFile {
  platform::UniqueFd fd;
  uint64_t size = 0;
};
using FileHandoffs = Handoffs<HandedFile>;

}  // namespace talvora::shell::services
