/*
 * Exercises HttpClient against a scripted in-process TestHttpServer, whose routes set status,
 * headers, delays, chunking and cuts, and which records every request it sees. Recorder is the
 * ResponseHandler: each callback appends an event name under a mutex and wakes wait(), and test
 * hooks can pause the body, sample state at the head or count ends. start() sends one call on a
 * fresh client and fetch() also waits for the outcome. The tests then compare the event sequence,
 * the body and the server's recorded requests, covering methods, headers, redirects, credentials,
 * cancel, pause and resume, timeouts and a thousand concurrent streams on one loop thread.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/test_http_server.h"

namespace talvora::net {
namespace {

using namespace std::chrono_literals;
using test::Millis;
using test::Piece;
using test::RecordedRequest;
using test::Script;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

// Everything a transfer reported, in order.
class Recorder : public ResponseHandler {
 public:
  // A failure before any head. It sets finished_ itself because no on_end follows, as the
  // "failed"-only sequences below expect.
  void on_send_failed(std::string text) override {
    record([&] {
      events_.push_back("failed");
      failure_ = std::move(text);
      finished_ = true;
    });
  }
  // The hook runs after the lock is released, so it may read server state or take other locks
  // without blocking record().
  void on_head(ResponseHead head) override {
    record([&] {
      events_.push_back("head");
      head_ = std::move(head);
    });
    if (on_head_hook) on_head_hook();
  }
  // The hook's answer lets a test pause or keep going. With no hook, every piece continues.
  BodyAction on_body(std::string_view piece) override {
    record([&] {
      events_.push_back("body");
      pieces_.emplace_back(piece);
    });
    return on_piece ? on_piece(piece) : BodyAction::kContinue;
  }
  // This does not set finished_. The expected sequences always show "end" after "error", so wait()
  // returns on that end.
  void on_error(std::string text) override {
    record([&] {
      events_.push_back("error");
      error_ = std::move(text);
    });
  }
  // The hook runs before "end" is recorded, so whatever it changes, such as the live stream count,
  // is already done when wait() wakes.
  void on_end() override {
    if (on_end_hook) on_end_hook();
    record([&] {
      events_.push_back("end");
      finished_ = true;
    });
  }

  // Returns false if neither on_end nor on_send_failed arrived in time. A zero timeout just polls,
  // which the thousand-stream test relies on.
  bool wait(Millis timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }

  // Read after wait().
  std::vector<std::string> events() const { return locked(events_); }
  std::string failure() const { return locked(failure_); }
  ResponseHead head() const { return locked(head_); }
  std::vector<std::string> pieces() const { return locked(pieces_); }
  std::string body() const {
    std::string all;
    for (const auto& p : pieces()) all += p;
    return all;
  }
  std::string error() const { return locked(error_); }
  // This is an atomic read with no lock. Any callback seen on a thread other than loop_thread_id()
  // sets it for good.
  bool off_loop_thread() const { return off_loop_; }

  std::function<BodyAction(std::string_view)> on_piece;
  std::function<void()> on_head_hook;
  std::function<void()> on_end_hook;

 private:
  template <class F>
  void record(F f) {
    // The thread check comes first and does not take the lock.
    if (std::this_thread::get_id() != loop_thread_id()) off_loop_ = true;
    {
      std::lock_guard lock(mutex_);
      f();
    }
    // Notifying after the guard is released means woken waiters do not immediately block on the
    // mutex.
    changed_.notify_all();
  }
  template <class T>
  T locked(const T& v) const {
    // Returns a copy made under the lock, so callers never hold references into state the loop
    // thread keeps changing.
    std::lock_guard lock(mutex_);
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string failure_;
  ResponseHead head_;
  std::vector<std::string> pieces_;
  std::string error_;
  bool finished_ = false;
  std::atomic<bool> off_loop_{false};
};

struct Call {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  // nullopt sends no body at all, which differs from an empty string: the methods test expects no
  // content-length for the first and "0" for the second.
  std::optional<std::string> body;
};

// Each call builds its own HttpClient with call.headers as the default headers. A recorder can be
// passed in so its hooks are set before send, since callbacks may start at once. The transfer is
// stored only when asked for, for cancel and resume.
std::shared_ptr<Recorder> start(const Call& call, std::shared_ptr<Transfer>* transfer = nullptr,
                                std::shared_ptr<Recorder> recorder = nullptr) {
  if (!recorder) recorder = std::make_shared<Recorder>();
  auto method = Method::parse(call.method);
  auto url = parse_url(call.url);
  EXPECT_TRUE(method.ok() && url.ok()) << call.method << " " << call.url;
  auto client = HttpClient::create({.default_headers = call.headers});
  EXPECT_TRUE(client.ok());
  auto t = client->send({*method, *url, call.body}, recorder);
  if (transfer) *transfer = t;
  return recorder;
}

// Waits up to the default 20 s and expects every callback to have come on the loop thread.
std::shared_ptr<Recorder> fetch(const Call& call) {
  auto r = start(call);
  EXPECT_TRUE(r->wait()) << "no outcome for " << call.url;
  EXPECT_FALSE(r->off_loop_thread());
  return r;
}

// Returns the last field whose name matches exactly. Response names arrive lower case, so callers
// pass lower-case names; it returns nullopt when none matches.
std::optional<std::string> head_value(const ResponseHead& head, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& f : head.headers) {
    if (f.name == name) v = f.value;
  }
  return v;
}

// The events for a response that delivers no body piece.
const std::vector<std::string> kHeadAndEnd = {"head", "end"};

class HttpClientTest : public ::testing::Test {
 protected:
  // The request the server saw, by path; fails the test when there is not exactly one.
  RecordedRequest only(std::string_view path) {
    std::vector<RecordedRequest> found;
    for (auto& r : server.requests()) {
      if (r.path == path) found.push_back(r);
    }
    EXPECT_EQ(found.size(), 1u) << path;
    // When nothing matches, an empty request is returned so the checks that follow fail instead of
    // reading out of range.
    return found.empty() ? RecordedRequest{} : found.front();
  }

  TestHttpServer server;
};

TEST_F(HttpClientTest, MethodsAndBodies) {
  server.route("/m", Script::text(200, "answer"));
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string sent_body;
    std::optional<std::string> content_length;
  };
  // "post" is expected to reach the server spelled as given, not upper-cased. 2 << 20 is 2097152
  // bytes, which is the expected content-length.
  const Case cases[] = {
      {"GET", std::nullopt, "", std::nullopt},
      {"DELETE", std::nullopt, "", std::nullopt},
      {"OPTIONS", std::nullopt, "", std::nullopt},
      {"PROPFIND", std::nullopt, "", std::nullopt},
      {"post", std::nullopt, "", std::nullopt},
      {"POST", "", "", "0"},
      {"POST", "hello", "hello", "5"},
      {"PUT", "put body", "put body", "8"},
      {"PATCH", "", "", "0"},
      {"POST", std::string(2 << 20, 'x'), std::string(2 << 20, 'x'), "2097152"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " body of " + std::to_string(c.body->size()) : " no body"));
    // Counted first so the request this fetch makes is the last one recorded.
    const size_t before = server.requests().size();
    auto r = fetch({c.method, server.url("/m"), {}, c.body});
    EXPECT_EQ(r->events(), (std::vector<std::string>{"head", "body", "end"}));
    EXPECT_EQ(r->body(), "answer");
    auto all = server.requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& seen = all.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.sent_body);
    EXPECT_EQ(seen.header("content-length"), c.content_length);
    // Nothing curl would add of its own.
    EXPECT_EQ(seen.header("content-type"), std::nullopt);
    EXPECT_EQ(seen.header("expect"), std::nullopt);
    EXPECT_EQ(seen.header("transfer-encoding"), std::nullopt);
  }
}

// The server offers keep-alive, yet /keep, /keep and /hop plus its redirect to /keep make four
// requests over four connections.
TEST_F(HttpClientTest, EveryRequestAndRedirectOpensItsOwnConnection) {
  Script kept = Script::text(200, "kept open");
  kept.keep_alive = true;
  server.route("/keep", kept);
  Script hop = Script::redirect(307, "/keep");
  hop.keep_alive = true;
  server.route("/hop", hop);
  for (const char* path : {"/keep", "/keep", "/hop"}) {
    auto r = fetch({"GET", server.url(path)});
    EXPECT_EQ(r->body(), "kept open");
  }
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections_accepted(), 4u);
}

// "not sent" is 8 bytes, so the head reports content-length 8 while no body event arrives.
TEST_F(HttpClientTest, HeadGetsTheHeadAndNoBody) {
  server.route("/h", Script::text(200, "not sent"));
  auto r = fetch({"HEAD", server.url("/h")});
  EXPECT_EQ(r->events(), kHeadAndEnd);
  EXPECT_EQ(head_value(r->head(), "content-length"), "8");
  EXPECT_EQ(only("/h").method, "HEAD");
}

TEST_F(HttpClientTest, RequestHeaders) {
  server.route("/h", Script::text(200, ""));
  struct Case {
    HeaderMap given;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  };
  const Case cases[] = {
      {{}, {{"accept", "*/*"}}},
      {{{"accept", "text/plain"}, {"x-custom", "A b"}},
       {{"accept", "text/plain"}, {"x-custom", "A b"}}},
      {{{"x-empty", ""}, {"x-tab", "a\tb"}, {"x-utf8", "\xC3\xA9"}},
       {{"x-empty", ""}, {"x-tab", "a\tb"}, {"x-utf8", "\xC3\xA9"}, {"accept", "*/*"}}},
      {{{"content-type", "application/json"}, {"expect", "100-continue"}},
       {{"content-type", "application/json"}, {"expect", "100-continue"}}},
  };
  for (const auto& c : cases) {
    const size_t before = server.requests().size();
    auto r = fetch({"GET", server.url("/h"), c.given});
    EXPECT_EQ(r->events(), kHeadAndEnd);
    auto all = server.requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& seen = all.back();
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(seen.header(name), value) << name;
      EXPECT_EQ(seen.header_count(name), 1u) << name;
      // Sent as the map holds the name: lower case.
      for (const auto& [n, v] : seen.headers) {
        // Skips fields that match exactly or differ after lower-casing. So it fails only on a
        // field that is the expected name with different capitals, for example "Accept" for
        // "accept".
        if (n == name || !std::equal(n.begin(), n.end(), name.begin(), name.end(),
                                     [](char a, char b) { return std::tolower(a) == b; })) {
          continue;
        }
        ADD_FAILURE() << "sent as " << n;
      }
    }
  }
}

TEST_F(HttpClientTest, ResponseHeadFieldsInOrder) {
  Script s = Script::text(404, "missing");
  s.headers = {{"Set-Cookie", "a=1"},
               {"X-Mixed-Case", " padded "},
               {"Set-Cookie", "b=2"},
               {"X-Latin1", "caf\xE9"}};
  server.route("/c", s);
  auto r = fetch({"GET", server.url("/c")});
  EXPECT_EQ(r->events(), (std::vector<std::string>{"head", "body", "end"}));
  EXPECT_EQ(r->body(), "missing");
  const auto head = r->head();
  EXPECT_EQ(head.status, 404);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : head.headers) fields.emplace_back(f.name, f.value);
  // Names come back lower case and values trimmed, so " padded " becomes "padded". Order is kept,
  // including the repeated set-cookie, and the server's own content-length and connection fields
  // follow the scripted ones.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"set-cookie", "a=1"},
                        {"x-mixed-case", "padded"},
                        {"set-cookie", "b=2"},
                        {"x-latin1", "caf\xE9"},
                        {"content-length", "7"},
                        {"connection", "close"},
                    }));
  // value keeps the raw byte 0xE9, while text() turns the invalid UTF-8 byte into U+FFFD, encoded
  // as EF BF BD.
  EXPECT_EQ(head.headers[3].text(), "caf\xEF\xBF\xBD");
}

TEST_F(HttpClientTest, EmptyBodyGivesOnlyTheEnd) {
  for (bool chunked : {false, true}) {
    Script s = Script::text(200, "");
    s.chunked = chunked;
    server.route("/e", s);
    auto r = fetch({"GET", server.url("/e")});
    // With or without chunking, an empty body gives no body event.
    EXPECT_EQ(r->events(), kHeadAndEnd) << chunked;
  }
}

TEST_F(HttpClientTest, HeadArrivesBeforeTheBodyIsSent) {
  Script s;
  s.chunked = true;
  s.pieces = {{2000ms, "late body"}};
  server.route("/slow", s);
  auto recorder = std::make_shared<Recorder>();
  std::atomic<uint64_t> written_at_head{0};
  // Samples the server's byte count at the moment the head reaches the handler.
  recorder->on_head_hook = [&] { written_at_head = server.bytes_written(); };
  start({"GET", server.url("/slow")}, nullptr, recorder);
  ASSERT_TRUE(recorder->wait());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"head", "body", "end"}));
  EXPECT_EQ(recorder->body(), "late body");
  // At the head the server had written its head only; the body went out 2 s later.
  EXPECT_GT(written_at_head.load(), 0u);
  // "9\r\n" + "late body" + "\r\n" + "0\r\n\r\n" is 3 + 9 + 2 + 5 = 19 bytes. An exact match means
  // none of the body had been written when the head arrived.
  EXPECT_EQ(server.bytes_written() - written_at_head.load(),
            std::string("9\r\nlate body\r\n0\r\n\r\n").size());
}

TEST_F(HttpClientTest, BodyCutShort) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    Script s;
    s.chunked = chunked;
    s.pieces = {{0ms, "first"}, {200ms, "second"}, {200ms, "never"}};
    // The server drops the connection after two pieces, so "never" is not sent. Both framings must
    // report an error before the end, with the two pieces delivered.
    s.cut_after = 2;
    server.route("/cut", s);
    auto r = fetch({"GET", server.url("/cut")});
    EXPECT_EQ(r->events(), (std::vector<std::string>{"head", "body", "body", "error", "end"}));
    EXPECT_EQ(r->pieces(), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(r->error().empty());
  }
}

// A cancel ends a transfer that would otherwise wait on a silent server for seconds, before or
// after its head, paused or not; a cancel after the end changes nothing.
TEST_F(HttpClientTest, CancelEndsTheTransferAtOnce) {
  Script before_head;
  before_head.head_delay = 5000ms;
  server.route("/late-head", before_head);
  Script in_body;
  in_body.chunked = true;
  in_body.pieces = {{0ms, "first"}, {5000ms, "late"}};
  server.route("/late-body", in_body);
  server.route("/quick", Script::text(200, "done"));
  struct Case {
    std::string path;
    bool pause;
    std::vector<std::string> events;
  };
  // A cancel before the head gives only "failed", and after it "error" then "end", both with the
  // text "cancelled".
  const Case cases[] = {
      {"/late-head", false, {"failed"}},
      {"/late-body", false, {"head", "body", "error", "end"}},
      {"/late-body", true, {"head", "body", "error", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.pause ? " paused" : ""));
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<Transfer> transfer;
    std::atomic<bool> cancel_now{false};
    // The first piece signals the main thread to cancel. In the paused case the cancel lands on a
    // transfer the handler has paused.
    recorder->on_piece = [&](std::string_view) {
      cancel_now = true;
      return c.pause ? BodyAction::kPause : BodyAction::kContinue;
    };
    const size_t seen = server.requests().size();
    const auto began = Clock::now();
    start({"GET", server.url(c.path)}, &transfer, recorder);
    // For the late head, the cancel waits until the server has recorded the request. Otherwise it
    // polls up to 500 × 10 ms = 5 s for the first piece.
    if (c.path == "/late-head") {
      ASSERT_TRUE(server.wait_for_requests(seen + 1, 5s));
    } else {
      for (int i = 0; i < 500 && !cancel_now; ++i) std::this_thread::sleep_for(10ms);
    }
    transfer->cancel();
    ASSERT_TRUE(recorder->wait(3s));
    // Under 3 s, well short of the 5 s the server would stay silent.
    EXPECT_LT(Clock::now() - began, 3000ms);
    EXPECT_EQ(recorder->events(), c.events);
    EXPECT_EQ(c.path == "/late-head" ? recorder->failure() : recorder->error(), "cancelled");
  }
  std::shared_ptr<Transfer> transfer;
  auto r = start({"GET", server.url("/quick")}, &transfer);
  ASSERT_TRUE(r->wait());
  transfer->cancel();
  // Gives any stray callback from a late cancel time to show up before the events are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r->events(), (std::vector<std::string>{"head", "body", "end"}));
}

TEST_F(HttpClientTest, LargeBodiesArriveWholeAndPausingLosesNothing) {
  // 10 << 20 is 10485760 bytes, compared whole against test::random_bytes(0, kSize).
  constexpr uint64_t kSize = 10 << 20;
  const std::string expected = test::random_bytes(0, kSize);
  for (bool chunked : {false, true}) {
    for (bool pause : {false, true}) {
      SCOPED_TRACE(std::string(chunked ? "chunked" : "content-length") + (pause ? " paused" : ""));
      Script s;
      s.chunked = chunked;
      s.generated_size = kSize;
      server.route("/big", s);
      auto recorder = std::make_shared<Recorder>();
      // Every piece pauses the transfer; another thread resumes it.
      std::mutex m;
      std::condition_variable cv;
      // pending is pauses not yet resumed, and pauses is the running total; both are guarded by m.
      int pending = 0, pauses = 0;
      if (pause) {
        recorder->on_piece = [&](std::string_view) {
          {
            std::lock_guard lock(m);
            ++pending;
            ++pauses;
          }
          cv.notify_all();
          return BodyAction::kPause;
        };
      }
      std::shared_ptr<Transfer> transfer;
      start({"GET", server.url("/big")}, &transfer, recorder);
      std::atomic<bool> stop{false};
      std::thread resumer([&] {
        std::unique_lock lock(m);
        while (!stop) {
          // Wakes at least every 50 ms, so stop is seen even when no pause arrives.
          cv.wait_for(lock, 50ms, [&] { return pending > 0 || stop.load(); });
          if (pending > 0) {
            pending = 0;
            // m is released across resume(), so on_piece on the loop thread can always take m.
            // Otherwise a resume waiting on the loop could deadlock with it.
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            transfer->resume();
            lock.lock();
          }
        }
      });
      const bool finished = recorder->wait(60s);
      // stop is set only after the wait, and the notify makes the resumer loop end promptly.
      stop = true;
      cv.notify_all();
      resumer.join();
      ASSERT_TRUE(finished);
      EXPECT_FALSE(recorder->off_loop_thread());
      const auto events = recorder->events();
      EXPECT_EQ(events.front(), "head");
      EXPECT_EQ(events.back(), "end");
      EXPECT_EQ(std::count(events.begin(), events.end(), "error"), 0);
      EXPECT_TRUE(recorder->body() == expected) << recorder->body().size();
      if (pause) {
        // One pause per delivered piece. Together with the exact body match, this means nothing is
        // lost or delivered twice across pauses.
        EXPECT_EQ(static_cast<size_t>(pauses), recorder->pieces().size());
      }
      for (const auto& p : recorder->pieces()) EXPECT_FALSE(p.empty());
      // Resuming a finished transfer is harmless.
      transfer->resume();
    }
  }
}

TEST_F(HttpClientTest, TwoRedirectsThenTheLastResponse) {
  // /r1 redirects with a relative location and /r2 with an absolute one. The handler sees only the
  // final response, without any location field, after three requests.
  server.route("/r1", Script::redirect(302, "/r2"));
  server.route("/r2", Script::redirect(301, server.url("/final")));
  Script last = Script::text(200, "done");
  last.headers.push_back({"X-Last", "yes"});
  server.route("/final", last);
  auto r = fetch({"GET", server.url("/r1")});
  EXPECT_EQ(r->events(), (std::vector<std::string>{"head", "body", "end"}));
  EXPECT_EQ(r->head().status, 200);
  EXPECT_EQ(head_value(r->head(), "x-last"), "yes");
  EXPECT_EQ(head_value(r->head(), "location"), std::nullopt);
  EXPECT_EQ(r->body(), "done");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, ThirdRedirectFails) {
  // Wherever the third redirect points: the limit is met before its target is looked at.
  for (const std::string third : {"/r4", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(third);
    const size_t before = server.requests().size();
    server.route("/r1", Script::redirect(307, "/r2"));
    server.route("/r2", Script::redirect(308, "/r3"));
    // Only three requests reach the server: the third redirect is refused even when it points to
    // an ftp URL, which fails with the redirect-limit text rather than the scheme text.
    server.route("/r3", Script::redirect(303, third));
    server.route("/r4", Script::text(200, "unreached"));
    auto r = fetch({"GET", server.url("/r1")});
    EXPECT_EQ(r->events(), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(r->failure(), "too many redirects");
    EXPECT_EQ(server.requests().size() - before, 3u);
  }
}

TEST_F(HttpClientTest, HeadCutShortFailsWithItsCause) {
  for (size_t cut : {size_t{0}, size_t{10}, size_t{17}, size_t{24}}) {
    SCOPED_TRACE(cut);
    Script s = Script::text(200, "never");
    // The response head is cut off after each listed number of bytes, including zero.
    s.head_cut = cut;
    server.route("/h", s);
    auto r = fetch({"GET", server.url("/h")});
    EXPECT_EQ(r->events(), (std::vector<std::string>{"failed"}));
    EXPECT_FALSE(r->failure().empty());
    // The failure must carry its specific cause, not the generic text.
    EXPECT_NE(r->failure(), "Unknown error occurred") << r->failure();
  }
}

TEST_F(HttpClientTest, RedirectMethodAndBodyRules) {
  server.route("/to", Script::text(200, "there"));
  struct Case {
    int status;
    std::string method;
    std::optional<std::string> body;
    std::string then_method;
    std::string then_body;
    bool then_content_type;
  };
  // 301 and 302 turn POST into GET without a body but keep other methods. 303 turns everything but
  // HEAD into GET. 307 and 308 keep method and body. The content headers go with the body.
  const Case cases[] = {
      {301, "POST", "b", "GET", "", false},
      {302, "POST", "b", "GET", "", false},
      {301, "PUT", "b", "PUT", "b", true},
      {302, "DELETE", std::nullopt, "DELETE", "", false},
      {303, "POST", "b", "GET", "", false},
      {303, "PUT", "b", "GET", "", false},
      {303, "PROPFIND", std::nullopt, "GET", "", false},
      {303, "HEAD", std::nullopt, "HEAD", "", false},
      {303, "GET", std::nullopt, "GET", "", false},
      {307, "POST", "b", "POST", "b", true},
      {308, "PATCH", "b", "PATCH", "b", true},
      {307, "PROPFIND", std::nullopt, "PROPFIND", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    const size_t before = server.requests().size();
    server.route("/from", Script::redirect(c.status, "/to"));
    HeaderMap headers;
    // content-type and content-language are only sent along with a body, so the table can tell
    // whether they followed it.
    if (c.body) headers = {{"content-type", "text/plain"}, {"content-language", "en"}};
    auto r = fetch({c.method, server.url("/from"), headers, c.body});
    EXPECT_EQ(r->head().status, 200);
    auto all = server.requests();
    ASSERT_EQ(all.size(), before + 2);
    const auto& first = all[before];
    const auto& then = all[before + 1];
    EXPECT_EQ(first.method, c.method);
    EXPECT_EQ(then.path, "/to");
    EXPECT_EQ(then.method, c.then_method);
    EXPECT_EQ(then.body, c.then_body);
    EXPECT_EQ(then.header("content-type").has_value(), c.then_content_type);
    EXPECT_EQ(then.header("content-language").has_value(), c.then_content_type);
  }
}

TEST_F(HttpClientTest, RedirectsThatAreNotFollowed) {
  server.route("/to", Script::text(200, "there"));
  struct Case {
    std::string name;
    Script script;
    long status;
  };
  Script no_location = Script::text(302, "stay");
  // An IPv6 literal with no closing bracket, so the location does not parse.
  Script bad_location = Script::redirect(302, "http://[::1/");
  // 300 and 304 are not followed even with a location. Like the other two cases, the 3xx response
  // itself is delivered and ends normally.
  const Case cases[] = {
      {"300 with location", Script::redirect(300, "/to"), 300},
      {"304 with location", Script::redirect(304, "/to"), 304},
      {"302 without location", no_location, 302},
      {"302 with a location that does not parse", bad_location, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/from", c.script);
    auto r = fetch({"GET", server.url("/from")});
    EXPECT_EQ(r->head().status, c.status);
    EXPECT_EQ(r->events().back(), "end");
  }
  // No case may have reached /to.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/to");
}

TEST_F(HttpClientTest, RelativeLocationsResolveAgainstTheCurrentAddress) {
  // "../d?q=1" against /a/b/c resolves to /a/d with query q=1.
  server.route("/a/b/c", Script::redirect(302, "../d?q=1"));
  server.route("/a/d", Script::text(200, "resolved"));
  auto r = fetch({"GET", server.url("/a/b/c")});
  EXPECT_EQ(r->body(), "resolved");
  EXPECT_EQ(only("/a/d").query, "q=1");
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  // 127.0.0.1 and localhost are two origins on the same server.
  server.route("/start", Script::redirect(302, "/same"));
  server.route("/same", Script::redirect(307, server.url("/other", "http", "localhost")));
  server.route("/other", Script::text(200, "other origin"));
  const std::string basic = "Basic dXNlcjpwQHNz";  // user:p@ss
  struct Case {
    std::string url;
    HeaderMap headers;
    std::string authorization;
  };
  const std::string start = server.url("/start");
  // In the first case the credentials come from the URL, with @ percent-encoded, and must be sent
  // as the basic header. In the second case they are given as explicit headers.
  const Case cases[] = {
      {"http://user:p%40ss@" + start.substr(7), {}, basic},
      {start, {{"authorization", "Bearer token"}, {"cookie", "a=b"}}, "Bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = server.requests().size();
    auto r = fetch({"GET", c.url, c.headers});
    EXPECT_EQ(r->body(), "other origin");
    auto all = server.requests();
    ASSERT_EQ(all.size(), before + 3);
    // The first two requests stay on the starting origin and keep the credentials. The cookie is
    // only present when it was given.
    EXPECT_EQ(all[before].header("authorization"), c.authorization);
    EXPECT_EQ(all[before + 1].header("authorization"), c.authorization);
    EXPECT_EQ(all[before + 1].header("cookie"),
              c.headers.contains("cookie") ? std::optional<std::string>("a=b") : std::nullopt);
    // The host header confirms that the third request went to the other origin, where
    // authorization and cookie are both dropped.
    EXPECT_EQ(all[before + 2].header("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(all[before + 2].header("authorization"), std::nullopt);
    EXPECT_EQ(all[before + 2].header("cookie"), std::nullopt);
  }
}

TEST_F(HttpClientTest, SchemesAndHostsThatAreNotAllowed) {
  server.route("/ftp", Script::redirect(302, "ftp://127.0.0.1/file"));
  server.route("/mail", Script::redirect(301, "mailto:someone@example.com"));
  // Disallowed schemes fail the same way whether given directly or reached by a redirect from
  // http.
  const std::string urls[] = {
      "mailto:someone@example.com", "data:text/plain,hi", "ftp://127.0.0.1/", "file:///tmp/x",
      server.url("/ftp"),           server.url("/mail"),
  };
  for (const auto& url : urls) {
    auto r = fetch({"GET", url});
    EXPECT_EQ(r->events(), (std::vector<std::string>{"failed"})) << url;
    EXPECT_EQ(r->failure(), "URL scheme is not allowed") << url;
  }
}

TEST_F(HttpClientTest, SendFailures) {
  test::RefusingPort refusing;
  struct Case {
    std::string name;
    std::string url;
    std::string expected_part;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/", "connect"},
      {"TLS to plain text", server.url("/", "https"), "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch({"GET", c.url});
    EXPECT_EQ(r->events(), (std::vector<std::string>{"failed"}));
    EXPECT_NE(r->failure().find(c.expected_part), std::string::npos) << r->failure();
  }
}

// An exception in a handler's call fails that request with its text and stays out of curl; the
// loop goes on serving others.
TEST_F(HttpClientTest, AHandlerThatThrowsFailsOnlyItsOwnRequest) {
  Script s = Script::text(200, "body");
  server.route("/t", s);
  // Each override records through Recorder before throwing, so the event list shows how far the
  // call got.
  struct Throwing : Recorder {
    bool in_head = false;
    void on_head(ResponseHead head) override {
      Recorder::on_head(std::move(head));
      if (in_head) throw std::runtime_error("head refused");
    }
    BodyAction on_body(std::string_view piece) override {
      Recorder::on_body(piece);
      throw std::runtime_error("piece refused");
    }
  };
  auto at_head = std::make_shared<Throwing>();
  at_head->in_head = true;
  start({"GET", server.url("/t")}, nullptr, at_head);
  ASSERT_TRUE(at_head->wait());
  // A throw in on_head fails the request with the text prefixed by "internal error: " and gives no
  // end. A throw in on_body gives an error and then the end.
  EXPECT_EQ(at_head->events(), (std::vector<std::string>{"head", "failed"}));
  EXPECT_EQ(at_head->failure(), "internal error: head refused");

  auto at_body = std::make_shared<Throwing>();
  start({"GET", server.url("/t")}, nullptr, at_body);
  ASSERT_TRUE(at_body->wait());
  EXPECT_EQ(at_body->events(), (std::vector<std::string>{"head", "body", "error", "end"}));
  EXPECT_EQ(at_body->error(), "internal error: piece refused");

  // A later request on a fresh client still completes normally.
  auto r = fetch({"GET", server.url("/t")});
  EXPECT_EQ(r->body(), "body");
}

TEST_F(HttpClientTest, ConnectTimesOutAfterAboutThreeSeconds) {
  // The listener's backlog is full, so the connect attempt never completes and times out.
  test::FullBacklogListener listener;
  const auto began = Clock::now();
  auto r = start({"GET", "http://127.0.0.1:" + std::to_string(listener.port()) + "/"});
  ASSERT_TRUE(r->wait(10s));
  const auto took = Clock::now() - began;
  EXPECT_EQ(r->events(), (std::vector<std::string>{"failed"}));
  std::string text = r->failure();
  // Lower-cased because the test accepts either wording of the timeout in any case.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(text.find("timed out") != std::string::npos ||
              text.find("timeout") != std::string::npos)
      << r->failure();
  EXPECT_GE(took, 2500ms);
}

TEST_F(HttpClientTest, ATransferFailsOnlyOnceNothingHasMovedForItsStallTimeout) {
  const Millis stall = 400ms;
  const std::string text = "timed out: nothing was sent or received for 400 ms";
  // /silent sends nothing for 60 s, and /to-silent reaches it through a redirect, so the stall
  // also covers a followed request. /one-byte goes quiet after one byte and must end in an error.
  // /steady sends eight pieces 100 ms apart: no gap reaches 400 ms, so it finishes although it
  // lasts about 800 ms.
  server.route("/silent", Script{.head_delay = 60s, .pieces = {{0ms, "never"}}});
  server.route("/one-byte", Script{.pieces = {{0ms, "x"}, {60s, "rest"}}});
  Script steady;
  for (int i = 0; i < 8; ++i) steady.pieces.push_back({100ms, std::to_string(i)});
  server.route("/steady", steady);
  server.route("/to-silent", Script::redirect(302, "/silent"));
  const struct {
    const char* path;
    std::vector<std::string> events;
    std::string failure, error, body;
  } cases[] = {
      {"/silent", {"failed"}, text, "", ""},
      {"/to-silent", {"failed"}, text, "", ""},
      {"/one-byte", {"head", "body", "error", "end"}, "", text, "x"},
      {"/steady",
       {"head", "body", "body", "body", "body", "body", "body", "body", "body", "end"},
       "",
       "",
       "01234567"},
  };
  // One client is shared by all cases, unlike start(), which makes a client per call.
  auto client = HttpClient::create({.stall_timeout = stall});
  ASSERT_TRUE(client.ok());
  for (const auto& c : cases) {
    auto r = std::make_shared<Recorder>();
    const auto began = Clock::now();
    client->send({Method::get(), *parse_url(server.url(c.path)), std::nullopt}, r);
    ASSERT_TRUE(r->wait(20s)) << c.path;
    EXPECT_EQ(r->events(), c.events) << c.path;
    EXPECT_EQ(r->failure(), c.failure) << c.path;
    EXPECT_EQ(r->error(), c.error) << c.path;
    EXPECT_EQ(r->body(), c.body) << c.path;
    if (!c.failure.empty() || !c.error.empty()) {
      // No stall is reported before 400 ms have passed.
      EXPECT_GE(Clock::now() - began, stall) << c.path;
    }
  }
}

// Counts entries in /proc/self/task other than "." and "..". It returns 0 when the directory
// cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(HttpClientTest, ThousandConcurrentStreamsShareOneThread) {
  constexpr int kStreams = 1000;
  // Raised so that a thousand connections can be open at once.
  test::raise_open_file_limit();
  Script s;
  s.chunked = true;
  // The server holds back bodies until all 1000 connections are in. The first piece waits 1000 ms,
  // then nine more follow 100 ms apart.
  s.body_after_connections = kStreams;
  s.pieces.push_back({1000ms, "piece 0;"});
  for (int i = 1; i < 10; ++i) s.pieces.push_back({100ms, "piece " + std::to_string(i) + ";"});
  server.route("/stream", s);
  std::string expected;
  for (const auto& p : s.pieces) expected += p.bytes;

  // Creating a client first means the loop thread already counts in the baseline.
  ASSERT_TRUE(HttpClient::create({}).ok());  // the loop thread exists before the baseline
  const int baseline = thread_count();
  std::atomic<int> live{0}, peak{0};
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < kStreams; ++i) {
    auto r = std::make_shared<Recorder>();
    r->on_head_hook = [&] {
      const int now = ++live;
      int p = peak;
      // compare_exchange_weak reloads p when it fails, so the loop ends once peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
    };
    r->on_end_hook = [&] { --live; };
    recorders.push_back(start({"GET", server.url("/stream")}, nullptr, r));
  }
  int most = baseline;
  const auto deadline = Clock::now() + 60s;
  size_t done = 0;
  while (Clock::now() < deadline) {
    most = std::max(most, thread_count());
    done = 0;
    // wait(0ms) only polls, so one pass checks every recorder without blocking.
    for (const auto& r : recorders) done += r->wait(0ms);
    if (done == recorders.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(done, recorders.size());
  // No sample may show more threads than the baseline, so the 1000 transfers add none.
  EXPECT_EQ(most, baseline);
  // A peak of 1000 means every head arrived before any stream ended, so all the streams were live
  // at once.
  EXPECT_EQ(peak.load(), kStreams);
  for (const auto& r : recorders) {
    ASSERT_EQ(r->events().back(), "end");
    ASSERT_EQ(r->body(), expected);
    ASSERT_FALSE(r->off_loop_thread());
  }
  // One connection per stream.
  EXPECT_EQ(server.connections_accepted(), static_cast<size_t>(kStreams));
}

}  // namespace
}  // namespace talvora::net
