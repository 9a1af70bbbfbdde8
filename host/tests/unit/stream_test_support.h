// What the stream tests share: a window that records its events and plays the main thread
// draining them, a command call's answer, standard output captured, and the check of a body
// against the test server's byte stream.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "stream/diagnostics.h"
#include "stream/fetch.h"
#include "support/test_http_server.h"

namespace talvora::stream::test_support {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr auto kWait = 20s;

struct Event {
  std::string name;
  std::string payload;
  std::shared_ptr<shell::Backlog> backlog;
};

// The part of the shell a task sees: emit queues the event's text; the test drains the queue as
// the main thread would, telling each event's backlog when it is delivered.
class TestWindow final : public shell::EventEmitter {
 public:
  const std::string& label() const override { return label_; }

  Result<void> emit(std::string_view event, const shell::PayloadWriter& write_payload,
                    std::shared_ptr<shell::Backlog> backlog) override {
    if (fail_emits_) return make_error("event loop has ended");
    Event e{std::string(event), {}, std::move(backlog)};
    write_payload(e.payload);
    if (e.backlog) e.backlog->queued(e.payload.size());
    {
      std::lock_guard lock(mutex_);
      pending_bytes_ += e.payload.size();
      max_pending_bytes_ = std::max(max_pending_bytes_, pending_bytes_);
      if (!above_ && pending_bytes_ > FlowLimits{}.pause_above) {
        above_ = true;
        ++rises_;
      }
      max_event_bytes_ = std::max(max_event_bytes_, e.payload.size());
      ++emitted_;
      queue_.push_back(std::move(e));
    }
    ready_.notify_all();
    return {};
  }

  void fail_emits() { fail_emits_ = true; }

  // Takes the next event off the queue, as its delivery to the page.
  std::optional<Event> next(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    pending_bytes_ -= e.payload.size();
    if (above_ && pending_bytes_ <= FlowLimits{}.resume_below) above_ = false;
    lock.unlock();
    if (e.backlog) e.backlog->delivered(e.payload.size());
    return e;
  }

  // Every event up to the end event of `id` (the others are kept in order too).
  std::vector<json> events_until_end(uint32_t id) {
    std::vector<json> events;
    while (auto e = next()) {
      EXPECT_EQ(e->name, "stream-response");
      events.push_back(json::parse(e->payload));
      if (events.back()["request_id"] == id && !events.back().contains("chunk")) return events;
    }
    ADD_FAILURE() << "no end event for request " << id;
    return events;
  }

  // Waits until the events not yet delivered hold at least `bytes`.
  bool wait_for_backlog(size_t bytes) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, kWait, [&] { return pending_bytes_ >= bytes; });
  }

  size_t emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  size_t pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_bytes_;
  }
  size_t max_pending_bytes() const {
    std::lock_guard lock(mutex_);
    return max_pending_bytes_;
  }
  // How often the events waiting went above the default pause bound after having been down to
  // the resume bound (or at the start): with a slow page, how often the body paused.
  size_t rises() const {
    std::lock_guard lock(mutex_);
    return rises_;
  }
  size_t max_event_bytes() const {
    std::lock_guard lock(mutex_);
    return max_event_bytes_;
  }

 private:
  std::string label_ = "main";
  std::atomic<bool> fail_emits_{false};
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> queue_;
  size_t pending_bytes_ = 0;
  size_t max_pending_bytes_ = 0;
  size_t max_event_bytes_ = 0;
  size_t emitted_ = 0;
  bool above_ = false;
  size_t rises_ = 0;
};

// One command call's answer, and how many events the window had emitted when it came. The state
// outlives the Answer, so that an answer coming after a test gave up lands in live memory.
class Answer {
 public:
  shell::Reply reply(std::shared_ptr<TestWindow> window) {
    return shell::Reply([state = state_, window](shell::Outcome outcome) {
      std::lock_guard lock(state->mutex);
      ++state->answers;
      state->events_before = window->emitted();
      state->outcome = std::move(outcome);
      state->ready.notify_all();
    });
  }

  shell::Outcome wait() {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, kWait, [&] { return state_->outcome.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *state_->outcome;
  }
  size_t events_before() {
    std::lock_guard lock(state_->mutex);
    return state_->events_before;
  }
  int answers() {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<shell::Outcome> outcome;
    size_t events_before = 0;
    int answers = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Standard output sent to a memory file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = memfd_create("stdout", 0);
    dup2(file_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    flush_lines(std::chrono::seconds(5));
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    // Failure messages went to the captured output too.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", text().c_str());
    close(saved_);
    close(file_);
  }
  std::string text() const {
    EXPECT_TRUE(flush_lines(std::chrono::seconds(5)));
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

struct Call {
  std::string method = "GET";
  std::string url;
  json headers = json::object();
  std::vector<int> body;
};

inline json args_of(const Call& c) {
  return {{"method", c.method}, {"url", c.url}, {"headers", c.headers}, {"body", c.body}};
}

inline std::string chunk_text(const json& event) {
  std::string text;
  for (const json& b : event["chunk"]) text.push_back(static_cast<char>(b.get<int>()));
  return text;
}

// Reads events as a slow page would and checks every byte of each body against the server's
// stream, in order.
struct BodyCheck {
  uint64_t received = 0;
  bool ended = false;
  bool in_order = true;
};

// The request id and, for a chunk event, its bytes, read from the payload's compact text.
struct ParsedPayload {
  uint32_t request_id = 0;
  std::optional<std::string> chunk;
};

inline ParsedPayload parse_payload(const std::string& text) {
  ParsedPayload out;
  const char* p = text.data() + std::strlen("{\"request_id\":");
  const char* end = text.data() + text.size();
  p = std::from_chars(p, end, out.request_id).ptr;
  constexpr std::string_view kChunk = ",\"chunk\":[";
  if (std::string_view(p, end).starts_with(kChunk)) {
    out.chunk.emplace();
    out.chunk->reserve(text.size() / 3);
    for (p += kChunk.size(); *p != ']';) {
      unsigned byte = 0;
      p = std::from_chars(p, end, byte).ptr;
      out.chunk->push_back(static_cast<char>(byte));
      if (*p == ',') ++p;
    }
  }
  return out;
}

// Takes the next event and checks it against its body; false once the events stopped.
inline bool check_next(TestWindow& window, std::map<uint32_t, BodyCheck>& bodies) {
  auto e = window.next();
  if (!e) {
    ADD_FAILURE() << "events stopped";
    return false;
  }
  const ParsedPayload payload = parse_payload(e->payload);
  BodyCheck& body = bodies.at(payload.request_id);
  EXPECT_FALSE(body.ended);
  if (!payload.chunk) {
    body.ended = true;
    return true;
  }
  const std::string& bytes = *payload.chunk;
  if (bytes != test::random_bytes(body.received, bytes.size())) body.in_order = false;
  body.received += bytes.size();
  return true;
}

inline void drain_and_check(TestWindow& window, std::map<uint32_t, BodyCheck>& bodies,
                            std::chrono::microseconds per_event) {
  const auto open = [&] {
    return std::any_of(bodies.begin(), bodies.end(), [](const auto& b) { return !b.second.ended; });
  };
  while (open()) {
    if (!check_next(window, bodies)) return;
    std::this_thread::sleep_for(per_event);
  }
}

// The one body of `size` bytes read by a page slower than any body can come: it reads only once
// the events waiting have reached the pause bound (or hold the whole rest of the body), and then
// until the body may resume, so that however slowly the body comes, each pause is the page's.
inline void drain_at_the_bound(TestWindow& window, std::map<uint32_t, BodyCheck>& bodies,
                               uint64_t size) {
  const FlowLimits limits;
  BodyCheck& body = bodies.begin()->second;
  while (!body.ended) {
    // A chunk's payload is longer than its bytes, so the whole rest always reaches this.
    const uint64_t rest = size - std::min(size, body.received);
    if (!window.wait_for_backlog(std::min<uint64_t>(limits.pause_above, rest))) {
      ADD_FAILURE() << "the backlog stayed below its bound";
      return;
    }
    do {
      if (!check_next(window, bodies)) return;
    } while (!body.ended && window.pending_bytes() > limits.resume_below);
  }
}

// Runs stream_fetch_command as the dispatcher would, with window_ as the calling window.
class CommandRunner {
 protected:
  // Runs the command's task and waits for its answer.
  shell::Outcome run(const json& args, Answer& answer) {
    platform::spawn([call = std::make_shared<shell::CommandCall>(shell::CommandCall{
                         window_, "stream_fetch", args, answer.reply(window_)})] {
      stream_fetch_command(std::move(*call));
    });
    return answer.wait();
  }
  shell::Outcome run(const json& args) {
    Answer answer;
    return run(args, answer);
  }

  // A call that is expected to reach a response: its reply, and its events up to the end.
  std::pair<json, std::vector<json>> fetch(const Call& c) {
    shell::Outcome outcome = run(args_of(c));
    EXPECT_TRUE(outcome.ok) << outcome.value;
    if (!outcome.ok) return {};
    return {outcome.value, window_->events_until_end(outcome.value["request_id"])};
  }

  std::shared_ptr<TestWindow> window_ = std::make_shared<TestWindow>();
};

}  // namespace talvora::stream::test_support
