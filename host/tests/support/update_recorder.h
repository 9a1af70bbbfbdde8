// What an updater told the user, recorded for tests and benchmarks that wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/updater.h"

namespace talvora::test {

// Everything the updater told the user, in order: "offer 2.17.0", "nothing: ...", "progress",
// "verifying", "failed: ...", "installed".
class Recorder final : public update::Ui {
 public:
  void offer(const update::Release& release) override {
    add("offer " + release.version_text + " " + release.notes);
  }
  void nothing_offered(const std::string& line) override { add("nothing: " + line); }
  void progress(uint64_t, std::optional<uint64_t>) override { add("progress"); }
  void verifying() override { add("verifying"); }
  void failed(const std::string& text) override { add("failed: " + text); }
  void installed(const std::string& path) override { add("installed " + path); }

  // The first event that is not progress, verifying or an offer: how it ended.
  std::string wait_outcome(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string found;
    wait([&](const std::string& e) { return outcome(e) ? (found = e, true) : false; }, timeout);
    return found;
  }
  bool wait_for(const std::string& prefix,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait([&](const std::string& e) { return e.starts_with(prefix); }, timeout);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  static bool outcome(const std::string& e) {
    return e.starts_with("nothing") || e.starts_with("failed") || e.starts_with("installed");
  }
  template <class P>
  bool wait(P predicate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (predicate(e)) return true;
      return false;
    });
  }
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace talvora::test
