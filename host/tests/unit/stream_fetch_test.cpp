// stream_fetch end to end below the window: the command's task against a server on 127.0.0.1,
// a window that records its events (and plays the main thread draining them), and standard
// output captured where a line matters.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "shell/args.h"
#include "stream/diagnostics.h"
#include "stream/fetch.h"
#include "support/test_http_server.h"

namespace talvora::stream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Piece;
using test::Script;
using test::TestHttpServer;

constexpr auto kWait = 20s;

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

  size_t emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  size_t max_pending_bytes() const {
    std::lock_guard lock(mutex_);
    return max_pending_bytes_;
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
};

// One command call's answer, and how many events the window had emitted when it came.
class Answer {
 public:
  shell::Reply reply(std::shared_ptr<TestWindow> window) {
    return shell::Reply([this, window](shell::Outcome outcome) {
      std::lock_guard lock(mutex_);
      ++answers_;
      events_before_ = window->emitted();
      outcome_ = std::move(outcome);
      ready_.notify_all();
    });
  }

  shell::Outcome wait() {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, kWait, [&] { return outcome_.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *outcome_;
  }
  size_t events_before() {
    std::lock_guard lock(mutex_);
    return events_before_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<shell::Outcome> outcome_;
  size_t events_before_ = 0;
  int answers_ = 0;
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

json args_of(const Call& c) {
  return {{"method", c.method}, {"url", c.url}, {"headers", c.headers}, {"body", c.body}};
}

std::string chunk_text(const json& event) {
  std::string text;
  for (const json& b : event["chunk"]) text.push_back(static_cast<char>(b.get<int>()));
  return text;
}

class StreamFetchTest : public ::testing::Test {
 protected:
  // Runs the command's task as the dispatcher would and waits for its answer.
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
  TestHttpServer server_;
  CapturedStdout stdout_;
};

TEST_F(StreamFetchTest, RequestIdsCountCallsThatReachTheRequestAndWrap) {
  server_.route("/", Script::text(200, ""));
  const std::string url = server_.url("/");
  REQUEST_ID_COUNTER.store(0);
  struct Step {
    json args;
    std::optional<uint32_t> id;  // the reply's id; nothing for a rejected call
  } steps[] = {
      {args_of({"GET", url}), 0},
      {args_of({"GET", url}), 1},
      {args_of({"GE T", url}), std::nullopt},                 // rejected, uses 2
      {args_of({"GET", "/relative"}), std::nullopt},          // rejected, uses 3
      {args_of({"GET", url, {{"a b", "x"}}}), std::nullopt},  // rejected, uses 4
      {json{{"method", "GET"}, {"url", url}}, std::nullopt},  // arguments unread: takes none
      {args_of({"GET", url}), 5},
  };
  for (const Step& step : steps) {
    shell::Outcome outcome = run(step.args);
    ASSERT_EQ(outcome.ok, step.id.has_value()) << step.args << " " << outcome.value;
    if (step.id) {
      EXPECT_EQ(outcome.value["request_id"], *step.id);
      window_->events_until_end(*step.id);
    }
  }
  EXPECT_EQ(REQUEST_ID_COUNTER.load(), 6u);

  REQUEST_ID_COUNTER.store(4294967295u);
  EXPECT_EQ(run(args_of({"GET", url})).value["request_id"], 4294967295u);
  window_->events_until_end(4294967295u);
  EXPECT_EQ(run(args_of({"GET", url})).value["request_id"], 0u);
  window_->events_until_end(0);
}

TEST_F(StreamFetchTest, RejectsBadArgumentsAndPreparationFailuresOnceWithTheirTexts) {
  const std::string url = server_.url("/");
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {json{{"method", "GET"}, {"url", url}, {"headers", json::object()}},
       "invalid args `body` for command `stream_fetch`: command stream_fetch missing required "
       "key body"},
      {json{{"method", nullptr}, {"url", 5}, {"headers", json::object()}, {"body", json::array()}},
       "invalid args `method` for command `stream_fetch`: invalid type: null, expected a string"},
      {args_of({"GET", url, {{"a", true}}}),
       "invalid args `headers` for command `stream_fetch`: invalid type: boolean `true`, "
       "expected a string"},
      {args_of({"", url}), "failed to parse method: invalid HTTP method"},
      {args_of({"GE T", url}), "failed to parse method: invalid HTTP method"},
      {args_of({"GET", url, {{"bad name", "x"}}}),
       "failed to parse header: invalid HTTP header name"},
      {args_of({"GET", url, {{"x", "a\nb"}}}), "failed to parse header: invalid HTTP header value"},
      {args_of({"GET", "127.0.0.1/x"}), "failed to parse url: relative URL without a base"},
      {args_of({"GET", "http://"}), "failed to parse url: empty host"},
      {args_of({"GET", "http://127.0.0.1:65536/"}), "failed to parse url: invalid port number"},
  };
  for (const Case& c : cases) {
    Answer answer;
    shell::Outcome outcome = run(c.args, answer);
    EXPECT_FALSE(outcome.ok) << c.args;
    EXPECT_EQ(outcome.value, c.text) << c.args;
    EXPECT_EQ(answer.answers(), 1);
  }
  EXPECT_FALSE(window_->next(50ms).has_value()) << "a rejected call emits nothing";
  EXPECT_TRUE(server_.requests().empty()) << "a rejected call sends nothing";
}

TEST_F(StreamFetchTest, SendsTheBodyOnlyForStandardPostPutAndPatch) {
  server_.fallback([](const test::RecordedRequest& r) {
    Script s = Script::text(200, "");
    s.no_body = r.method == "HEAD";
    return s;
  });
  struct Case {
    std::string method;
    std::vector<int> body;
    std::optional<std::string> sent;  // nothing: no body and no framing header
  } cases[] = {
      {"POST", {104, 105}, "hi"}, {"PUT", {104, 105}, "hi"}, {"PATCH", {0, 255}, "\0\xff"},
      {"POST", {}, ""},           {"GET", {104, 105}, {}},   {"DELETE", {104, 105}, {}},
      {"OPTIONS", {1}, {}},       {"HEAD", {1}, {}},         {"post", {104, 105}, {}},
      {"PROPFIND", {1}, {}},
  };
  cases[2].sent = std::string("\0\xff", 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto [reply, events] =
        fetch({c.method, server_.url("/" + std::to_string(i)), json::object(), c.body});
    ASSERT_TRUE(server_.wait_for_requests(i + 1, kWait)) << c.method << " " << reply;
    const test::RecordedRequest r = server_.requests()[i];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.sent.value_or("")) << c.method;
    const bool framed = r.header("content-length") || r.header("transfer-encoding");
    EXPECT_EQ(framed, c.sent.has_value()) << c.method;
    if (c.sent) {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.sent->size()));
    }
    EXPECT_EQ(r.header("expect"), std::nullopt) << c.method;
    EXPECT_EQ(r.header("content-type"), std::nullopt) << c.method;
  }
}

TEST_F(StreamFetchTest, SendsHeaderNamesInLowerCaseOnceAndAcceptByDefault) {
  server_.route("/", Script::text(200, ""));
  fetch({"GET",
         server_.url("/"),
         {{"X-Custom", "V a"}, {"Accept", "a"}, {"accept", "b"}, {"x-empty", ""}}});
  fetch({"GET", server_.url("/")});
  ASSERT_TRUE(server_.wait_for_requests(2, kWait));
  const auto requests = server_.requests();

  const auto& given = requests[0];
  const auto field = [&](std::string_view name) {
    return std::find_if(given.headers.begin(), given.headers.end(),
                        [&](const auto& h) { return h.first == name; });
  };
  ASSERT_NE(field("x-custom"), given.headers.end()) << "sent in lower case";
  EXPECT_EQ(field("x-custom")->second, "V a");
  EXPECT_EQ(given.header_count("accept"), 1u);
  EXPECT_TRUE(given.header("accept") == "a" || given.header("accept") == "b");
  EXPECT_EQ(given.header("x-empty"), "");

  EXPECT_EQ(requests[1].header_count("accept"), 1u);
  EXPECT_EQ(requests[1].header("accept"), "*/*");
}

TEST_F(StreamFetchTest, AnswersTheResponseHeadAndForwardsItsBody) {
  Script redirected = Script::text(200, "done");
  redirected.headers = {
      {"X-Last", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "a=2"}, {"X-Bytes", "a\xff\xfe-b"}};
  Script first = Script::redirect(302, "/r2");
  first.headers.push_back({"X-First", "1"});
  server_.route("/r1", first);
  server_.route("/r2", Script::redirect(301, server_.url("/end")));
  server_.route("/end", redirected);
  Script missing = Script::text(404, "nope");
  missing.chunked = true;
  missing.pieces = {{0ms, "no"}, {100ms, "pe"}};
  server_.route("/missing", missing);
  server_.route("/empty", Script::text(200, ""));

  struct Case {
    std::string path;
    int status;
    std::map<std::string, std::string> some_headers;
    std::string body;
  } cases[] = {
      // A value that is not UTF-8 is given with replacement characters.
      {"/r1",
       200,
       {{"x-last", "yes"}, {"set-cookie", "a=2"}, {"x-bytes", "a\uFFFD\uFFFD-b"}},
       "done"},
      {"/missing", 404, {{"transfer-encoding", "chunked"}}, "nope"},
      {"/empty", 200, {{"content-length", "0"}}, ""},
  };
  for (const Case& c : cases) {
    auto [reply, events] = fetch({"GET", server_.url(c.path)});
    EXPECT_EQ(reply["status"], c.status) << c.path;
    EXPECT_EQ(reply["status_text"], "OK");
    for (const auto& [name, value] : c.some_headers) {
      EXPECT_EQ(reply["headers"].value(name, "<absent>"), value) << c.path << " " << name;
    }
    EXPECT_FALSE(reply["headers"].contains("x-first")) << "only the last response's headers";
    EXPECT_FALSE(reply["headers"].contains("location"));

    const uint32_t id = reply["request_id"];
    std::string body;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["request_id"], id);
      body += chunk_text(events[i]);
    }
    EXPECT_EQ(body, c.body) << c.path;
    EXPECT_EQ(events.back(), (json{{"request_id", id}, {"status", 0}}));
    if (c.body.empty()) {
      EXPECT_EQ(events.size(), 1u) << "only the end event";
    }
  }
  EXPECT_EQ(stdout_.text(), "");
}

TEST_F(StreamFetchTest, AnswersAFailedSendWith599AndItsTextAsTheBody) {
  server_.route("/a", Script::redirect(302, "/b"));
  server_.route("/b", Script::redirect(307, "/c"));
  server_.route("/c", Script::redirect(308, "/d"));
  server_.route("/d", Script::text(200, "never"));
  test::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  struct Case {
    std::string url;
    std::optional<std::string> body;  // nothing: the client's own words, not empty
  } cases[] = {
      {"mailto:someone@example.com", "URL scheme is not allowed"},
      {server_.url("/a"), "too many redirects"},
      {refused, {}},
      {server_.url("/d", "https"), {}},  // TLS to a plain-text port
  };
  std::string expected_lines;
  for (const Case& c : cases) {
    auto [reply, events] = fetch({"GET", c.url});
    const uint32_t id = reply["request_id"];
    EXPECT_EQ(reply, (json{{"request_id", id},
                           {"status", 599},
                           {"status_text", "Error"},
                           {"headers", json::object()}}))
        << c.url;
    ASSERT_EQ(events.size(), 2u) << c.url;
    const std::string body = chunk_text(events[0]);
    if (c.body) {
      EXPECT_EQ(body, *c.body);
    } else {
      EXPECT_FALSE(body.empty()) << c.url;
    }
    EXPECT_EQ(events[1], (json{{"request_id", id}, {"status", 0}}));
    expected_lines += "Error response: " + shell::quoted_text(body) + "\n";
  }
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/d") << "the chain stops at /c";
  const std::string lines = stdout_.text();
  EXPECT_EQ(lines, expected_lines);
  EXPECT_NE(lines.find("Error response: \"URL scheme is not allowed\"\n"), std::string::npos);
}

TEST_F(StreamFetchTest, RepliesAtTheHeadBeforeTheBodyArrives) {
  Script slow = Script::text(200, "");
  slow.pieces = {{2000ms, "late"}};
  server_.route("/slow", slow);
  Answer answer;
  shell::Outcome outcome = run(args_of({"GET", server_.url("/slow")}), answer);
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(answer.events_before(), 0u);
  EXPECT_EQ(window_->emitted(), 0u) << "the body is not awaited";
  const auto events = window_->events_until_end(outcome.value["request_id"]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(chunk_text(events[0]), "late");
}

TEST_F(StreamFetchTest, ABrokenBodyPrintsItsErrorAndStillEnds) {
  Script cut = Script::text(200, "");
  cut.pieces = {{0ms, "one"}, {150ms, "two"}, {150ms, "three"}};
  cut.cut_after = 2;
  server_.route("/cut", cut);
  auto [reply, events] = fetch({"GET", server_.url("/cut")});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(chunk_text(events[0]), "one");
  EXPECT_EQ(chunk_text(events[1]), "two");
  EXPECT_FALSE(events[2].contains("chunk"));
  const std::string lines = stdout_.text();
  EXPECT_EQ(lines.rfind("Error chunk: ", 0), 0u) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_EQ(lines.back(), '\n');
}

TEST_F(StreamFetchTest, FailedEmitsPrintOneLineEach) {
  Script three = Script::text(200, "");
  three.pieces = {{0ms, "a"}, {150ms, "b"}, {150ms, "c"}};
  server_.route("/three", three);
  test::RefusingPort refusing;
  window_->fail_emits();

  const std::string chunk_line = "Failed to emit chunk payload: event loop has ended\n";
  const std::string end_line = "Failed to emit end payload: event loop has ended\n";
  const auto wait_for_lines = [&](size_t count) {
    for (int i = 0; i < 200; ++i) {
      const std::string text = stdout_.text();
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
      std::this_thread::sleep_for(25ms);
    }
    return stdout_.text();
  };
  ASSERT_TRUE(run(args_of({"GET", server_.url("/three")})).ok);
  EXPECT_EQ(wait_for_lines(4), chunk_line + chunk_line + chunk_line + end_line);

  ASSERT_TRUE(run(args_of({"GET", "http://127.0.0.1:" + std::to_string(refusing.port())})).ok);
  const std::string lines = wait_for_lines(7);
  EXPECT_EQ(lines.rfind(chunk_line + chunk_line + chunk_line + end_line + "Error response: ", 0),
            0u)
      << lines;
  EXPECT_EQ(lines.substr(lines.size() - chunk_line.size() - end_line.size()),
            chunk_line + end_line);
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

ParsedPayload parse_payload(const std::string& text) {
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

void drain_and_check(TestWindow& window, std::map<uint32_t, BodyCheck>& bodies,
                     std::chrono::microseconds per_event) {
  size_t open = bodies.size();
  while (open > 0) {
    auto e = window.next();
    if (!e) return ADD_FAILURE() << "events stopped";
    const ParsedPayload payload = parse_payload(e->payload);
    BodyCheck& body = bodies.at(payload.request_id);
    ASSERT_FALSE(body.ended);
    if (!payload.chunk) {
      body.ended = true;
      --open;
      continue;
    }
    const std::string& bytes = *payload.chunk;
    if (bytes != test::random_bytes(body.received, bytes.size())) body.in_order = false;
    body.received += bytes.size();
    std::this_thread::sleep_for(per_event);
  }
}

TEST_F(StreamFetchTest, ASlowPageHoldsTheBacklogBelowItsBoundAndLosesNothing) {
  constexpr uint64_t kSize = 24u << 20;
  Script big = Script::text(200, "");
  big.generated_size = kSize;
  server_.route("/big", big);
  ASSERT_TRUE(run(args_of({"GET", server_.url("/big")})).ok);
  std::map<uint32_t, BodyCheck> bodies;
  bodies[REQUEST_ID_COUNTER.load() - 1];
  drain_and_check(*window_, bodies, 500us);
  const BodyCheck& body = bodies.begin()->second;
  EXPECT_TRUE(body.ended);
  EXPECT_TRUE(body.in_order);
  EXPECT_EQ(body.received, kSize);
  // The pause comes after the piece that crossed the bound.
  EXPECT_LE(window_->max_pending_bytes(), FlowLimits{}.pause_above + window_->max_event_bytes());
  EXPECT_GT(window_->max_pending_bytes(), FlowLimits{}.resume_below) << "the page was slower";
}

TEST_F(StreamFetchTest, PausesAndResumesRacingWithTheDrainLoseNoBody) {
  // Tight bounds make the loop thread pause on nearly every piece while the drain resumes it
  // from another thread; a lost resume leaves a body unfinished.
  constexpr uint64_t kSize = 16u << 20;
  Script big = Script::text(200, "");
  big.generated_size = kSize;
  server_.route("/big", big);
  std::map<uint32_t, BodyCheck> bodies;
  std::vector<Answer> answers(3);
  for (Answer& answer : answers) {
    const uint32_t id = REQUEST_ID_COUNTER.load();
    bodies[id];
    auto reply = std::make_shared<shell::Reply>(answer.reply(window_));
    stream_fetch(
        window_, "GET", server_.url("/big"), {}, {},
        [reply](Result<StreamFetchReply> r) {
          ASSERT_TRUE(r);
          reply->resolve(stream_fetch_reply_to_json(*r));
        },
        FlowLimits{64u << 10, 16u << 10});
  }
  drain_and_check(*window_, bodies, 0us);
  for (auto& [id, body] : bodies) {
    EXPECT_TRUE(body.ended) << id;
    EXPECT_TRUE(body.in_order) << id;
    EXPECT_EQ(body.received, kSize) << id;
  }
  for (Answer& answer : answers) EXPECT_EQ(answer.wait().value["status"], 200);
  EXPECT_GT(window_->max_pending_bytes(), size_t{64} << 10) << "the bound was reached";
}

}  // namespace
}  // namespace talvora::stream
