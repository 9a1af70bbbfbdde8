#include "shell/services/file_handoff.h"

#include <sodium.h>

#include <utility>

namespace talvora::shell::services {

FileHandoffs::FileHandoffs(Clock clock) : clock_(std::move(clock)) {}

void FileHandoffs::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(waiting_, [now](const auto& entry) { return entry.second.expires <= now; });
}

Result<std::string> FileHandoffs::add(HandedFile file, uint64_t window, std::string document) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  std::string token = sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  if (waiting_.size() >= kMaxWaiting)
    return make_error("too many files are waiting to be read; try again once they are");
  waiting_.emplace(token, Waiting{std::move(file), window, std::move(document), now + kLifetime});
  return token;
}

std::optional<HandedFile> FileHandoffs::take(std::string_view token, uint64_t window) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto found = waiting_.find(token);
  if (found == waiting_.end()) return std::nullopt;
  Waiting entry = std::move(found->second);
  waiting_.erase(found);
  if (entry.window != window) return std::nullopt;
  return std::move(entry.file);
}

void FileHandoffs::drop_document(uint64_t window, const std::string& document) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const auto& entry) {
    return entry.second.window == window && entry.second.document == document;
  });
}

}  // namespace talvora::shell::services
