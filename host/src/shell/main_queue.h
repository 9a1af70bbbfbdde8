// The only way from another thread to the main thread: a first-in, first-out queue of closures,
// drained by the GLib main loop of the default main context. Closures posted together run in one
// turn of the loop, in the order they were posted.
#pragma once

#include <functional>
#include <memory>

namespace talvora::shell {

class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues a closure from any thread. Returns false, and drops it, once the queue is closed.
  bool post(std::function<void()> task);

  // Marks the end of the event loop: every later post fails, and what is still queued never runs.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvora::shell
