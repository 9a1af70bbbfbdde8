// The only way from another thread to the main thread: a first-in, first-out queue drained by the
// GLib main loop. Scripts for one web view that stand next to each other in the queue are run in
// one evaluation; their order is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/command.h"

namespace talvora::shell {

// Runs a batch of script text in the window `window_id`, calling `done` on the main thread once
// the page has run it (or at once when the window is gone).
using ScriptRunner =
    std::function<void(uint64_t window_id, std::string script, std::function<void()> done)>;

class MainQueue {
 public:
  // The process's queue.
  static MainQueue& instance();

  // Installs the runner of scripts; called once by the shell on the main thread.
  void set_script_runner(ScriptRunner runner);

  // Queues a closure. Returns false (and drops it) once the event loop has ended.
  bool post(std::function<void()> task);

  // Queues one statement of script text for a window; `backlog` is told when it is delivered.
  // For an event script, `event` and `label` name the event and the emitting window: at delivery
  // the event filter decides whether the page still wants it, and an unwanted one is dropped.
  bool post_script(uint64_t window_id, std::string script, std::shared_ptr<Backlog> backlog,
                   std::string event = {}, std::string label = {});

  using EventFilter =
      std::function<bool(uint64_t window_id, const std::string& event, const std::string& label)>;
  void set_event_filter(EventFilter filter);

  // Marks the end of the event loop: every later post fails.
  void close();
  bool closed() const;

  struct Impl;

 private:
  MainQueue();
  Impl* impl_;
};

}  // namespace talvora::shell
