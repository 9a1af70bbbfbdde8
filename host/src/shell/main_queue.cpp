#include "shell/main_queue.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process_exit.h"
#include "platform/thread_handover.h"

namespace talvora::shell {

struct MainQueue::State {
  std::mutex mutex;
  std::vector<std::function<void()>> items;
  bool scheduled = false;
  std::atomic<bool> closed{false};
};

namespace {

// A GLib callback: whatever a task throws ends the process instead of unwinding into GLib.
gboolean drain(gpointer data) {
  platform::take_over(data);
  auto& state = **static_cast<std::shared_ptr<MainQueue::State>*>(data);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(state.mutex);
    batch.swap(state.items);
    state.scheduled = false;
  }
  platform::without_unwinding("the main thread", [&] {
    for (auto& task : batch) {
      if (state.closed.load(std::memory_order_acquire)) break;
      task();
    }
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

MainQueue::MainQueue() : state_(std::make_shared<State>()) {}

MainQueue::~MainQueue() {
  close();
}

bool MainQueue::post(std::function<void()> task) {
  bool schedule;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed.load(std::memory_order_relaxed)) return false;
    state_->items.push_back(std::move(task));
    schedule = !std::exchange(state_->scheduled, true);
  }
  if (schedule) {
    // The source keeps the state alive, so a queue destroyed with a drain pending is no fault.
    auto* keep = new std::shared_ptr<State>(state_);
    platform::hand_over(keep);
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, keep,
                    [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  return true;
}

void MainQueue::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
  }
}

}  // namespace talvora::shell
