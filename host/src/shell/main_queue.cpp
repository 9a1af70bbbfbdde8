#include "shell/main_queue.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

namespace talvora::shell {

struct ScriptItem {
  uint64_t window_id;
  std::string script;
  std::shared_ptr<Backlog> backlog;
  std::string event;
  std::string label;
};

using Item = std::variant<std::function<void()>, ScriptItem>;

struct MainQueue::Impl {
  std::mutex mutex;
  std::deque<Item> items;
  bool scheduled = false;
  std::atomic<bool> closed{false};
  ScriptRunner runner;
  MainQueue::EventFilter filter;

  static gboolean drain(gpointer data);
  void run_batch(std::vector<Item>& batch);
};

namespace {

// One evaluation at most this large; bigger batches would hold the page for too long at once.
constexpr size_t kMaxBatchBytes = 4 << 20;

void flush_scripts(MainQueue::Impl& q, uint64_t window_id, std::string& text,
                   std::vector<std::pair<std::shared_ptr<Backlog>, size_t>>& delivered) {
  if (text.empty()) return;
  auto owed = std::make_shared<std::vector<std::pair<std::shared_ptr<Backlog>, size_t>>>(
      std::move(delivered));
  delivered.clear();
  auto done = [owed] {
    for (auto& [backlog, bytes] : *owed) backlog->delivered(bytes);
  };
  if (q.runner) {
    q.runner(window_id, std::move(text), std::move(done));
  } else {
    done();
  }
  text.clear();
}

}  // namespace

void MainQueue::Impl::run_batch(std::vector<Item>& batch) {
  std::string text;
  uint64_t text_window = 0;
  std::vector<std::pair<std::shared_ptr<Backlog>, size_t>> delivered;
  for (auto& item : batch) {
    if (auto* task = std::get_if<std::function<void()>>(&item)) {
      flush_scripts(*this, text_window, text, delivered);
      (*task)();
      continue;
    }
    auto& script = std::get<ScriptItem>(item);
    if (!script.event.empty() && filter && !filter(script.window_id, script.event, script.label)) {
      if (script.backlog) script.backlog->delivered(script.script.size());
      continue;
    }
#ifdef TALVORA_NO_BATCHING
    flush_scripts(*this, text_window, text, delivered);
#endif
    if (script.window_id != text_window || text.size() + script.script.size() > kMaxBatchBytes) {
      flush_scripts(*this, text_window, text, delivered);
    }
    text_window = script.window_id;
    if (script.backlog) delivered.emplace_back(std::move(script.backlog), script.script.size());
    if (text.empty()) {
      text = std::move(script.script);
    } else {
      text += script.script;
    }
  }
  flush_scripts(*this, text_window, text, delivered);
}

gboolean MainQueue::Impl::drain(gpointer data) {
  auto* q = static_cast<Impl*>(data);
  std::vector<Item> batch;
  {
    std::lock_guard lock(q->mutex);
    batch.reserve(q->items.size());
    for (auto& item : q->items) batch.push_back(std::move(item));
    q->items.clear();
    q->scheduled = false;
  }
  q->run_batch(batch);
  return G_SOURCE_REMOVE;
}

MainQueue::MainQueue() : impl_(new Impl) {}

MainQueue& MainQueue::instance() {
  // Leaked on purpose: worker threads may post while static destructors run.
  static MainQueue* queue = new MainQueue;
  return *queue;
}

void MainQueue::set_script_runner(ScriptRunner runner) {
  impl_->runner = std::move(runner);
}

namespace {
bool push(MainQueue::Impl& q, Item item) {
  bool schedule;
  {
    std::lock_guard lock(q.mutex);
    if (q.closed.load(std::memory_order_relaxed)) return false;
    q.items.push_back(std::move(item));
    schedule = !q.scheduled;
    q.scheduled = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::Impl::drain, &q, nullptr);
  return true;
}
}  // namespace

bool MainQueue::post(std::function<void()> task) {
  return push(*impl_, std::move(task));
}

void MainQueue::set_event_filter(EventFilter filter) {
  impl_->filter = std::move(filter);
}

bool MainQueue::post_script(uint64_t window_id, std::string script,
                            std::shared_ptr<Backlog> backlog, std::string event,
                            std::string label) {
  if (backlog) backlog->queued(script.size());
  size_t bytes = script.size();
  auto keep = backlog;
  if (push(*impl_, ScriptItem{window_id, std::move(script), std::move(backlog), std::move(event),
                              std::move(label)}))
    return true;
  if (keep) keep->delivered(bytes);
  return false;
}

void MainQueue::close() {
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
}

bool MainQueue::closed() const {
  return impl_->closed.load();
}

}  // namespace talvora::shell
