// A window for benchmarks that takes every event of stream_fetch as it is emitted, as a page that
// keeps up would, and tells when a body has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "shell/command.h"

namespace talvora::stream {

class CountingWindow final : public shell::EventEmitter {
 public:
  const std::string& label() const override { return label_; }
  Result<void> emit(std::string_view, const shell::PayloadWriter& write_payload,
                    std::shared_ptr<shell::Backlog> backlog) override {
    text_.clear();
    write_payload(text_);
    if (backlog) {
      backlog->queued(text_.size());
      backlog->delivered(text_.size());
    }
    if (text_.find("\"chunk\"") == std::string::npos) {
      std::lock_guard lock(mutex_);
      ended_ = true;
      done_.notify_all();
    }
    return {};
  }
  bool wait_end() {
    std::unique_lock lock(mutex_);
    const bool ended = done_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
    ended_ = false;
    return ended;
  }

 private:
  std::string label_ = "main";
  std::string text_;  // emits of one body come one at a time
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false;
};

}  // namespace talvora::stream
