// What the window shell hands to the application for each page command, and how the application
// answers it and talks back to the page. Nothing here knows GTK, so the application's code builds
// and tests without a display.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace talvora::shell {

using Json = nlohmann::json;

// Appends one JSON text to `out`; lets a payload be written straight into the event's script.
using PayloadWriter = std::function<void(std::string& out)>;

// Counts the bytes of one producer's events that still wait for the main thread, so that the
// producer can stop reading while the page is behind. queued() runs on the emitting thread,
// delivered() on the main thread once the page has the event (or it was dropped).
class Backlog {
 public:
  virtual ~Backlog() = default;
  virtual void queued(size_t bytes) = 0;
  virtual void delivered(size_t bytes) = 0;
};

// A payload whose JSON text is `head`, the array of the values of `bytes`, then `tail`: an object
// whose member `member` holds that array. The shell may carry the bytes in a denser form, as long
// as the page's listeners get the same value; `json` writes the whole text for a carrier that
// takes it as it is.
struct BytesPayload {
  std::string_view head;
  std::span<const uint8_t> bytes;
  std::string_view tail;
  PayloadWriter json;
  std::string_view member;
};

// The calling window as the application sees it: a way to emit events through it. Shared, usable
// from any thread, and it outlives the window, whose loss only makes its events go unheard.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual const std::string& label() const = 0;

  // Emits `event` from this window: every page with a listener that wants it (for all windows, or
  // for this window's label) gets it on the main thread, in the order of emission; otherwise it
  // is dropped. Fails only when the event loop has ended.
  virtual Result<void> emit(std::string_view event, const PayloadWriter& write_payload,
                            std::shared_ptr<Backlog> backlog = nullptr) = 0;

  // The same for a payload that is mostly bytes.
  virtual Result<void> emit_bytes(std::string_view event, const BytesPayload& payload,
                                  std::shared_ptr<Backlog> backlog = nullptr) {
    return emit(event, payload.json, std::move(backlog));
  }
};

// The outcome of a command: a JSON value, or a rejection text.
struct Outcome {
  bool ok = false;
  Json value;  // the success value, or the rejection text as a JSON string
};

// Answers one command call exactly once. Movable, callable from any thread. A Reply destroyed
// unanswered rejects its call with kUnansweredText, so no promise is left pending by a task that
// failed; only ending the process (exit_app) leaves a call unanswered. Answers for a document
// that is gone are dropped.
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;
  static constexpr std::string_view kUnansweredText = "the host ended this call without an answer";

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      unanswered();
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { unanswered(); }

  void resolve(Json value) { settle(Outcome{true, std::move(value)}); }
  void reject(std::string message) { settle(Outcome{false, Json(std::move(message))}); }
  bool answered() const { return !sink_; }

 private:
  void settle(Outcome outcome) {
    if (!sink_) return;
    Sink sink = std::exchange(sink_, nullptr);
    sink(std::move(outcome));
  }
  void unanswered() noexcept {
    if (!sink_) return;
    try {
      reject(std::string(kUnansweredText));
    } catch (...) {
      // Out of memory while failing a call: nothing better is left to do with it.
    }
  }
  Sink sink_;
};

// One command call meant for the application.
struct CommandCall {
  std::shared_ptr<EventEmitter> window;  // the calling window
  std::string name;
  Json args;  // always an object
  Reply reply;
};

using CommandHandler = std::function<void(CommandCall call)>;

}  // namespace talvora::shell
