// stream_fetch over HTTPS, the road every chat request takes: a loopback TLS server whose
// certificate the test authority signed, speaking HTTP/1.1 or HTTP/2 as ALPN settles. Each case
// runs over both protocols.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "shell/args.h"
#include "stream_test_support.h"

namespace talvora::stream {
namespace {

using namespace test_support;
using test::Piece;
using test::RecordedRequest;
using test::Script;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

// One parameter of the suite: the ALPN name the server offers, and the protocol name its recorded
// requests must show.
struct Protocol {
  std::string alpn;     // what the server offers
  std::string on_wire;  // what the server must have seen
};

// Lets gtest print a parameter by its offered ALPN name.
void PrintTo(const Protocol& p, std::ostream* os) {
  *os << p.alpn;
}

// Names each instantiation after its protocol; any offer other than "h2" is named Http11.
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param.alpn == "h2" ? "Http2" : "Http11";
}

// Each test gets a fresh loopback TLS server using the server.pem certificate and offering only
// the parameter's ALPN, and it captures standard output for the whole run. stdout_ is declared
// after server_, so it is destroyed first and standard output is restored while the server still
// runs.
class StreamTlsTest : public ::testing::TestWithParam<Protocol>, protected CommandRunner {
 protected:
  TestHttpServer server_{test::test_tls("server.pem", {GetParam().alpn})};
  CapturedStdout stdout_;

  // Fails if any recorded request came over a protocol other than the expected one; the ASSERT
  // returns only from this helper, not from the test.
  void expect_protocol() {
    for (const RecordedRequest& r : server_.requests()) {
      ASSERT_EQ(r.protocol, GetParam().on_wire) << r.target;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, StreamTlsTest,
                         ::testing::Values(Protocol{"http/1.1", "HTTP/1.1"},
                                           Protocol{"h2", "HTTP/2"}),
                         protocol_name);

// Forty small server-sent events and a closing [DONE] are sent chunked, each piece except the
// first arriving 15 ms after the one before.
TEST_P(StreamTlsTest, AServerSentEventStreamArrivesInItsSmallPieces) {
  Script sse;
  sse.chunked = true;
  sse.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    std::string event = "data: {\"delta\":\"token " + std::to_string(i) + "\"}\n\n";
    expected += event;
    sse.pieces.push_back({std::chrono::milliseconds(i == 0 ? 0 : 15), std::move(event)});
  }
  sse.pieces.push_back({std::chrono::milliseconds(15), "data: [DONE]\n\n"});
  expected += "data: [DONE]\n\n";
  server_.route("/v1/chat", sse);

  // The body bytes 123 and 125 are the characters { and }, which the server must record as "{}".
  auto [reply, events] =
      fetch({"POST",
             server_.url("/v1/chat"),
             {{"content-type", "application/json"}, {"accept", "text/event-stream"}},
             {123, 125}});
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["headers"]["content-type"], "text/event-stream");
  std::string body;
  // The last event is the end event, so every event before it is a chunk; the i + 1 bound also
  // skips the loop when there are no events.
  for (size_t i = 0; i + 1 < events.size(); ++i) body += chunk_text(events[i]);
  EXPECT_EQ(body, expected);
  // Pieces 15 ms apart are not gathered up: each reaches the page on its own.
  EXPECT_GE(events.size(), 30u);
  EXPECT_EQ(events.back(), (json{{"request_id", reply["request_id"]}, {"status", 0}}));

  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest r = server_.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  expect_protocol();
  // A successful stream writes nothing to standard output.
  EXPECT_EQ(stdout_.text(), "");
}

// 256 << 20 bytes is 256 MiB, generated by the server and checked against test::random_bytes while
// the page drains slowly.
TEST_P(StreamTlsTest, A256MiBBodyReachesASlowPageWholeAndInOrderThroughManyPauses) {
  constexpr uint64_t kSize = uint64_t{256} << 20;
  Script big;
  big.generated_size = kSize;
  server_.route("/big", big);
  ASSERT_TRUE(run(args_of({"GET", server_.url("/big")})).ok);
  std::map<uint32_t, BodyCheck> bodies;
  // operator[] adds an open BodyCheck keyed one below REQUEST_ID_COUNTER, which is taken as the id
  // of the call just answered.
  bodies[REQUEST_ID_COUNTER.load() - 1];
  drain_at_the_bound(*window_, bodies, kSize);
  const BodyCheck& body = bodies.begin()->second;
  EXPECT_TRUE(body.ended);
  EXPECT_TRUE(body.in_order);
  EXPECT_EQ(body.received, kSize);
  // Had the reading not paused, the whole body would have waited for the page.
  EXPECT_LE(window_->max_pending_bytes(), FlowLimits{}.pause_above + window_->max_event_bytes());
  EXPECT_GE(window_->rises(), 20u) << "the body paused and resumed many times";
  expect_protocol();
}

// Each TLS handshake must end within the client's connect timeout of 3 s. A sanitizer's allocator
// makes every one several times dearer (OpenSSL allocates much on both sides, all in this
// process), and on a loaded machine only some of two hundred then finish in time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kManyStreams = 50;
#else
constexpr int kManyStreams = 200;
#endif

// Every stream waits 1.5 s for its first piece, so all of them are open at once; four more pieces
// then follow 50 ms apart.
TEST_P(StreamTlsTest, ManyStreamsAtOnceEachHaveAConnectionOfTheirOwn) {
  constexpr int kStreams = kManyStreams;
  // Each stream holds a client socket and a server socket in this process, so many descriptors are
  // open together.
  test::raise_open_file_limit();
  Script slow;
  slow.chunked = true;
  slow.pieces.push_back({std::chrono::milliseconds(1500), "first;"});
  for (int i = 1; i < 5; ++i) slow.pieces.push_back({50ms, "piece " + std::to_string(i) + ";"});
  std::string expected;
  for (const Piece& p : slow.pieces) expected += p.bytes;
  server_.route("/stream", slow);

  // One Answer per call; each reply records into that Answer's shared state, so the answers can be
  // awaited in any order.
  std::vector<Answer> answers(kStreams);
  for (Answer& answer : answers) {
    platform::spawn([call = std::make_shared<shell::CommandCall>(shell::CommandCall{
                         window_, "stream_fetch", args_of({"GET", server_.url("/stream")}),
                         answer.reply(window_)})] { stream_fetch_command(std::move(*call)); });
  }
  // Maps each request id to the text gathered so far; operator[] starts every body empty.
  std::map<uint32_t, std::string> bodies;
  for (Answer& answer : answers) {
    const shell::Outcome outcome = answer.wait();
    ASSERT_TRUE(outcome.ok) << outcome.value;
    ASSERT_EQ(outcome.value["status"], 200);
    bodies[outcome.value["request_id"]];
  }
  // Counts down once per end event, while chunks are appended to their own request's body, so
  // interleaved streams stay apart.
  size_t open = bodies.size();
  while (open > 0) {
    auto e = window_->next();
    ASSERT_TRUE(e) << open << " bodies did not end";
    const ParsedPayload payload = parse_payload(e->payload);
    if (payload.chunk) {
      bodies.at(payload.request_id) += *payload.chunk;
    } else {
      --open;
    }
  }
  for (const auto& [id, text] : bodies) ASSERT_EQ(text, expected) << id;
  // Accepted and peak connections both equal the stream count, so no connection was shared or
  // reused, even over HTTP/2.
  EXPECT_EQ(server_.connections_accepted(), static_cast<size_t>(kStreams));
  EXPECT_EQ(server_.connections_peak(), static_cast<size_t>(kStreams));
  EXPECT_EQ(server_.requests().size(), static_cast<size_t>(kStreams));
  expect_protocol();
}

// The response head comes 5 s after the request, so the test passes only if the client waits that
// long and then gets the body as one chunk before the end event.
TEST_P(StreamTlsTest, AHeadFiveSecondsLateIsWaitedFor) {
  Script late = Script::text(200, "late but here");
  late.head_delay = 5000ms;
  server_.route("/late", late);
  const auto began = Clock::now();
  auto [reply, events] = fetch({"GET", server_.url("/late")});
  EXPECT_GE(Clock::now() - began, 5000ms);
  EXPECT_EQ(reply["status"], 200);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(chunk_text(events[0]), "late but here");
  expect_protocol();
}

// Header values made only of spaces and tabs arrive empty, and outer blanks are trimmed while
// inner ones stay. Each header must be sent exactly once, empty ones included.
TEST_P(StreamTlsTest, BlankHeaderValuesArriveEmpty) {
  server_.route("/h", Script::text(200, ""));
  fetch({"GET",
         server_.url("/h"),
         {{"accept", " "},
          {"x-tab", "\t"},
          {"x-blanks", " \t  "},
          {"x-empty", ""},
          {"x-padded", "  a\tb "},
          {"x-inner", "a \t b"}}});
  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest r = server_.requests()[0];
  const std::map<std::string, std::string> expected = {
      {"accept", ""},  {"x-tab", ""},        {"x-blanks", ""},
      {"x-empty", ""}, {"x-padded", "a\tb"}, {"x-inner", "a \t b"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(r.header_count(name), 1u) << name;
    EXPECT_EQ(r.header(name), value) << name;
  }
  expect_protocol();
}

// A certificate that does not fit fails the send with curl's text before any request goes out.
TEST(StreamTlsCertificateTest, AWrongNameOrAnExpiredCertificateFailsWithCurlsTextAndSendsNothing) {
  // Each case pairs a certificate file and an ALPN offer with a piece of text that curl's error
  // must contain.
  struct Case {
    std::string certificate;
    std::string alpn;
    std::string text_part;
  } cases[] = {
      {"wrong-name.pem", "h2", "127.0.0.1"},
      {"wrong-name.pem", "http/1.1", "127.0.0.1"},
      {"expired.pem", "h2", "expired"},
      {"expired.pem", "http/1.1", "expired"},
  };
  // One window and one captured output serve every case, so the expected output gains one line per
  // case.
  std::shared_ptr<TestWindow> window = std::make_shared<TestWindow>();
  CapturedStdout captured;
  std::string lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " " + c.alpn);
    TestHttpServer server(test::test_tls(c.certificate, {c.alpn}));
    server.route("/", Script::text(200, "never"));
    Answer answer;
    platform::spawn([call = std::make_shared<shell::CommandCall>(shell::CommandCall{
                         window, "stream_fetch", args_of({"GET", server.url("/")}),
                         answer.reply(window)})] { stream_fetch_command(std::move(*call)); });
    const shell::Outcome outcome = answer.wait();
    // The command itself succeeds: the TLS failure comes as a reply with status 599, status text
    // Error and no headers, followed by one chunk holding the error text and then the end event.
    ASSERT_TRUE(outcome.ok);
    const uint32_t id = outcome.value["request_id"];
    EXPECT_EQ(outcome.value, (json{{"request_id", id},
                                   {"status", 599},
                                   {"status_text", "Error"},
                                   {"headers", json::object()}}));
    const auto events = window->events_until_end(id);
    ASSERT_EQ(events.size(), 2u);
    const std::string text = chunk_text(events[0]);
    EXPECT_NE(text.find("SSL"), std::string::npos) << text;
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
    // Each failure prints a line built from the quoted error text; the final check compares all
    // the lines in order.
    lines += "Error response: " + shell::quoted_text(text) + "\n";
    // The server accepted one connection but recorded no request, because the handshake failed
    // first.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
  EXPECT_EQ(captured.text(), lines);
}

}  // namespace
}  // namespace talvora::stream
