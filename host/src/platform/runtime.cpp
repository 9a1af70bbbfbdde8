/*
 * Runs spawned tasks on one process-wide pool of detached threads created on the first spawn.
 * Every worker shares a single mutex-guarded deque: push appends and wakes one worker, which takes
 * the front task under the lock and runs it outside the lock.
 */
#include "platform/runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"

namespace talvora::platform {
namespace {

class Pool {
 public:
  explicit Pool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    // Workers live as long as the process; they are never joined.
    for (auto& t : threads_) t.detach();
  }

  void push(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups, and a task runs only after the lock is released,
        // so push never waits on a running task.
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // A throwing task is logged and its worker goes on; an exception leaving the thread function
      // would call std::terminate.
      try {
        task();
      } catch (const std::exception& e) {
        diagnostics().write(Stream::err, std::string("task failed: ") + e.what());
      } catch (...) {
        diagnostics().write(Stream::err, "task failed");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  // Leaked on purpose: detached workers may still run while static destructors do.
  static Pool* instance = new Pool(worker_count());
  return *instance;
}

}  // namespace

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency answers 0 when the count is unknown, which would leave no worker at all.
  return n == 0 ? 1 : n;
}

void spawn(Task task) {
  pool().push(std::move(task));
}

}  // namespace talvora::platform
