// stream_fetch end to end below the window: the command's task against a server on 127.0.0.1,
// a window that records its events (and plays the main thread draining them), and standard
// output captured where a line matters.
#include <fcntl.h>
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
#include "stream_test_support.h"
#include "support/test_http_server.h"

namespace talvora::stream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Piece;
using test::Script;
using test::TestHttpServer;
using namespace test_support;

// Each test gets its own server and captured standard output next to the helpers CommandRunner
// provides.
class StreamFetchTest : public ::testing::Test, protected CommandRunner {
 protected:
  TestHttpServer server_;
  CapturedStdout stdout_;
};

TEST_F(StreamFetchTest, RequestIdsCountCallsThatReachTheRequestAndWrap) {
  server_.route("/", Script::text(200, ""));
  const std::string url = server_.url("/");
  // The counter is process-wide, so it is reset to make the ids below predictable.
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
  // Calls rejected after their arguments were read still take an id (2, 3 and 4), while one
  // missing headers and body takes none, so the last call gets 5 and the counter ends at 6.
  for (const Step& step : steps) {
    shell::Outcome outcome = run(step.args);
    ASSERT_EQ(outcome.ok, step.id.has_value()) << step.args << " " << outcome.value;
    if (step.id) {
      EXPECT_EQ(outcome.value["request_id"], *step.id);
      // Each body is read to its end before the next call, so events of different requests never
      // mix.
      window_->events_until_end(*step.id);
    }
  }
  EXPECT_EQ(REQUEST_ID_COUNTER.load(), 6u);

  // 4294967295 is the largest uint32_t: it is handed out once and the next call wraps to 0.
  REQUEST_ID_COUNTER.store(4294967295u);
  EXPECT_EQ(run(args_of({"GET", url})).value["request_id"], 4294967295u);
  window_->events_until_end(4294967295u);
  EXPECT_EQ(run(args_of({"GET", url})).value["request_id"], 0u);
  window_->events_until_end(0);
}

// A failure in reading arguments names the key (only the first bad one, method, when url is bad as
// well); a failure in building the request has a "failed to parse" prefix; each is answered
// exactly once.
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
  // The fallback serves every path; HEAD is answered without a body.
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
  // The initializer's "\0\xff" becomes a std::string that stops at the NUL, so the two expected
  // bytes are set here with an explicit length.
  cases[2].sent = std::string("\0\xff", 2);
  // Each case uses its own path, and the server's i-th recorded request is matched to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto [reply, events] =
        fetch({c.method, server_.url("/" + std::to_string(i)), json::object(), c.body});
    ASSERT_TRUE(server_.wait_for_requests(i + 1, kWait)) << c.method << " " << reply;
    const test::RecordedRequest r = server_.requests()[i];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.sent.value_or("")) << c.method;
    // A request without a body carries no framing header at all; lowercase "post" and PROPFIND
    // count as such, so the method match is exact.
    const bool framed = r.header("content-length") || r.header("transfer-encoding");
    EXPECT_EQ(framed, c.sent.has_value()) << c.method;
    if (c.sent) {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.sent->size()));
    }
    // No Expect or Content-Type is added, whatever the method.
    EXPECT_EQ(r.header("expect"), std::nullopt) << c.method;
    EXPECT_EQ(r.header("content-type"), std::nullopt) << c.method;
  }
}

// "Accept" and "accept" end as one field; which value survives is not fixed, so either is
// accepted, and an empty value is still sent.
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
  // The chain /r1 -> 302 /r2 -> 301 absolute /end; the reply must show only /end's headers, the
  // last of two Set-Cookie values, and each non-UTF-8 byte as U+FFFD.
  Script redirected = Script::text(200, "done");
  redirected.headers = {
      {"X-Last", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "a=2"}, {"X-Bytes", "a\xff\xfe-b"}};
  Script first = Script::redirect(302, "/r2");
  first.headers.push_back({"X-First", "1"});
  server_.route("/r1", first);
  server_.route("/r2", Script::redirect(301, server_.url("/end")));
  server_.route("/end", redirected);
  Script missing = Script::text(404, "nope");
  // Sent in two chunked pieces 100 ms apart, so "nope" reaches the page as more than one event.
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
    // "OK" is expected for every case, the 404 included.
    EXPECT_EQ(reply["status_text"], "OK");
    for (const auto& [name, value] : c.some_headers) {
      EXPECT_EQ(reply["headers"].value(name, "<absent>"), value) << c.path << " " << name;
    }
    EXPECT_FALSE(reply["headers"].contains("x-first")) << "only the last response's headers";
    EXPECT_FALSE(reply["headers"].contains("location"));

    const uint32_t id = reply["request_id"];
    std::string body;
    // Every event but the last carries a chunk; the last is the end event with status 0.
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
  // Successful fetches print nothing.
  EXPECT_EQ(stdout_.text(), "");
}

TEST_F(StreamFetchTest, AnswersAFailedSendWith599AndItsTextAsTheBody) {
  // Three redirects in a row are refused before /d is requested.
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
  // Each failure prints one "Error response: " line with its body quoted, in the order of the
  // cases.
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
  // The only piece comes 2000 ms after the head, so a reply that waited for the body would be
  // late.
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
  // The connection is cut after two pieces: the third event is the end without a chunk, and one
  // "Error chunk: " line is printed.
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
  // From here every emit fails, so each event prints a line instead of reaching the page.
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
  // Three chunks and the end give four failed-emit lines.
  EXPECT_EQ(wait_for_lines(4), chunk_line + chunk_line + chunk_line + end_line);

  // A refused connection gives a 599 whose text is one chunk and an end: three more lines, the
  // "Error response: " line first, then the two failed emits.
  ASSERT_TRUE(run(args_of({"GET", "http://127.0.0.1:" + std::to_string(refusing.port())})).ok);
  const std::string lines = wait_for_lines(7);
  EXPECT_EQ(lines.rfind(chunk_line + chunk_line + chunk_line + end_line + "Error response: ", 0),
            0u)
      << lines;
  EXPECT_EQ(lines.substr(lines.size() - chunk_line.size() - end_line.size()),
            chunk_line + end_line);
}

TEST_F(StreamFetchTest, ASlowPageHoldsTheBacklogBelowItsBoundAndLosesNothing) {
  // 24 MiB generated by the server, far more than the backlog may hold.
  constexpr uint64_t kSize = 24u << 20;
  Script big = Script::text(200, "");
  big.generated_size = kSize;
  server_.route("/big", big);
  ASSERT_TRUE(run(args_of({"GET", server_.url("/big")})).ok);
  std::map<uint32_t, BodyCheck> bodies;
  // operator[] registers a check for the id just used, which is the counter minus one.
  bodies[REQUEST_ID_COUNTER.load() - 1];
  drain_at_the_bound(*window_, bodies, kSize);
  const BodyCheck& body = bodies.begin()->second;
  EXPECT_TRUE(body.ended);
  EXPECT_TRUE(body.in_order);
  EXPECT_EQ(body.received, kSize);
  // The pause comes after the piece that crossed the bound.
  EXPECT_LE(window_->max_pending_bytes(), FlowLimits{}.pause_above + window_->max_event_bytes());
  EXPECT_GE(window_->rises(), 2u) << "the body paused and resumed";
}

// Three fetches run at once against the same window.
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
    // The id is read before the call that takes it, so its check exists before any of its events.
    const uint32_t id = REQUEST_ID_COUNTER.load();
    bodies[id];
    auto reply = std::make_shared<shell::Reply>(answer.reply(window_));
    stream_fetch(
        window_, "GET", server_.url("/big"), {}, {},
        [reply](Result<StreamFetchReply> r) {
          // A failed ASSERT here returns only from the callback.
          ASSERT_TRUE(r);
          reply->resolve(stream_fetch_reply_to_json(*r));
        },
        FlowLimits{64u << 10, 16u << 10});
  }
  // A drain with no delay resumes paused bodies as quickly as they pause.
  drain_and_check(*window_, bodies, 0us);
  for (auto& [id, body] : bodies) {
    EXPECT_TRUE(body.ended) << id;
    EXPECT_TRUE(body.in_order) << id;
    EXPECT_EQ(body.received, kSize) << id;
  }
  for (Answer& answer : answers) EXPECT_EQ(answer.wait().value["status"], 200);
  // The backlog went past 64 KiB, so the pause path was really exercised.
  EXPECT_GT(window_->max_pending_bytes(), size_t{64} << 10) << "the bound was reached";
}

}  // namespace
}  // namespace talvora::stream

namespace talvora::stream {
namespace {

// Standard output replaced by a pipe while it lives.
class PipedStdout {
 public:
  // Lines already queued are flushed and stdio's buffer emptied before fd 1 is redirected, so
  // nothing earlier lands in the pipe; saved_ keeps the original for the destructor.
  PipedStdout() {
    flush_lines(std::chrono::seconds(5));
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    EXPECT_EQ(pipe(fds_), 0);
    dup2(fds_[1], STDOUT_FILENO);
  }
  // Standard output is restored before the pipe ends are closed; the reader may already be closed
  // and marked -1.
  ~PipedStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (fds_[0] >= 0) close(fds_[0]);
    close(fds_[1]);
  }
  // Fills the pipe until a write would block.
  void fill() {
    // The write end is made non-blocking so the loop stops when the pipe is full, then given back
    // its flags so later writers face a full, blocking pipe.
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(65536, 'x');
    while (write(fds_[1], block.data(), block.size()) > 0) {
    }
    fcntl(fds_[1], F_SETFL, flags);
  }
  // Reads everything that comes within `timeout` of the last byte.
  std::string drain(std::chrono::milliseconds timeout) {
    std::string out;
    // The reader becomes non-blocking so an empty pipe returns at once instead of waiting.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    auto last = std::chrono::steady_clock::now();
    char buffer[65536];
    // The timeout restarts with each byte read, so reading goes on as long as data keeps coming.
    while (std::chrono::steady_clock::now() - last < timeout) {
      const ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        last = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return out;
  }
  // With no reader left, a write to the pipe fails with EPIPE or raises SIGPIPE.
  void close_reader() {
    close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// The loop thread prints these lines: a standard output that nobody reads, or that is closed,
// must neither hold up the caller nor end the process.
TEST(DiagnosticLinesTest, AFullOrClosedStandardOutputHoldsUpNobody) {
  // 2000 lines of about 1000 bytes each, far more than a full pipe can take.
  const std::string piece(1000, 'p');
  {
    PipedStdout out;
    out.fill();
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      for (int i = 0; i < 2000; ++i) print_line("Error chunk: ", std::to_string(i) + piece);
      returned = true;
    });
    // Waits up to about two seconds for the writer to finish.
    for (int i = 0; i < 400 && !returned; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned) << "print_line waited for the reader";
    if (!returned) out.drain(1000ms);  // lets the caller end, so the test can
    caller.join();
    // Drains, flushes what is still queued, then drains again, and strips the leading 'x' bytes
    // that fill() wrote.
    std::string text = out.drain(300ms);
    ASSERT_TRUE(flush_lines(std::chrono::seconds(5)));
    text += out.drain(100ms);
    text.erase(0, text.find_first_not_of('x'));
    EXPECT_EQ(text.rfind("Error chunk: 0" + piece + "\n", 0), 0u);
    // What did not fit into the bound was dropped, and said so, not stored without limit.
    EXPECT_NE(text.find(" diagnostic lines dropped: standard output was not read)\n"),
              std::string::npos);
    // The total stays within the queue bound plus two lines.
    EXPECT_LE(text.size(), kMaxQueuedLineBytes + 2 * piece.size());
  }
  {
    PipedStdout out;
    out.close_reader();
    // A write whose reader is closed must return and not end the process.
    print_line("Failed to emit end payload: ", "event loop has ended");
    EXPECT_TRUE(flush_lines(std::chrono::seconds(5)));
  }
  // Still here: the write to the closed pipe gave EPIPE instead of a SIGPIPE.
  print_line("still ", "here");
  EXPECT_TRUE(flush_lines(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace talvora::stream
