// Stand-alone test server for scripts: prints its port and serves fixed paths until SIGINT or
// SIGTERM.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_http_server.h"

namespace {

using talvora::test::Millis;
using talvora::test::Piece;
using talvora::test::RecordedRequest;
using talvora::test::Script;

// Printed on stdout with exit status 0 for --help; any other unrecognised argument, or an option
// given without its value, prints it on stderr and exits with 2.
constexpr const char* kHelp =
    R"(usage: talvora_test_http_server [--help] [--tls FOLDER [--alpn LIST]]

Listens on 127.0.0.1 at an ephemeral port, prints the port and a line feed on standard output,
and serves until SIGINT or SIGTERM. Each HTTP/1.1 connection serves one request, then closes.

  --tls FOLDER      serve HTTPS with FOLDER/server.pem and FOLDER/key.pem (the files that
                    make_test_certs.sh makes)
  --alpn LIST       the protocols offered, in order of preference, separated by commas
                    (default h2,http/1.1)

  /bytes/N          200, N pseudo-random bytes (fixed seed, the same bytes every run),
                    with a content-length; add ?chunked=1 for chunked framing
  /slow?pieces=P&size=S&interval=MS&head_delay=MS
                    200, chunked, P pieces of S bytes (pseudo-random), MS milliseconds
                    before each piece; the head after head_delay (defaults 10, 100, 100, 0)
  /status/CODE      that status, body "status CODE"
  /redirect/N       302 to /redirect/N-1; /redirect/0 is 200 with body "done"
  /stamped?pieces=P&size=S&interval=MS
                    like /slow (defaults 10, 100, 100), but each piece begins with the time it
                    was written: CLOCK_REALTIME microseconds as 16 decimal digits; the rest of a
                    piece is '.' (S at least 16)
  /sse?events=N&interval=MS
                    200, a server-sent event stream: N events "data: {"n":I}" (I from 0), MS
                    milliseconds apart (defaults 20, 20), then "data: [DONE]"; the header
                    X-Protocol names the protocol of the request (HTTP/1.1 or HTTP/2)
  /echo             200, body: the request line, the header lines and the body as received
  anything else     404

Add cors=1 to the query of /bytes, /slow or /stamped for an
"Access-Control-Allow-Origin: *" header, so that a page of any origin may read the body.
)";

// Splits on '&' and each pair at its first '='; a key without '=' maps to "", a repeated key keeps
// its last value, and nothing is percent-decoded. Example: "a=1&b&a=3" gives {a:"3", b:""}. The
// empty-query test stops an empty string yielding one empty key, while a trailing '&' still yields
// one.
std::map<std::string, std::string> query_params(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// A missing key gives the fallback, but a present key that is not a number parses to 0, so
// "pieces=x" means no pieces rather than the default.
uint64_t number(const std::map<std::string, std::string>& q, const char* key, uint64_t fallback) {
  auto it = q.find(key);
  return it == q.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 10);
}

// Any value that parses to nonzero turns the header on; "cors=yes" parses to 0 and does not.
Script cors(Script s, const std::map<std::string, std::string>& q) {
  if (number(q, "cors", 0) != 0) s.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return s;
}

Script serve(const RecordedRequest& r) {
  const auto q = query_params(r.query);
  if (r.path.starts_with("/bytes/")) {
    Script s;
    s.headers = {{"Content-Type", "application/octet-stream"}};
    // Skips the 7 characters of "/bytes/"; "/bytes/1024x" still gives 1024 because strtoull stops
    // at the first non-digit.
    s.generated_size = std::strtoull(r.path.c_str() + 7, nullptr, 10);
    s.chunked = number(q, "chunked", 0) != 0;
    return cors(std::move(s), q);
  }
  if (r.path == "/slow") {
    Script s;
    s.chunked = true;
    s.headers = {{"Content-Type", "application/octet-stream"}};
    s.head_delay = Millis(number(q, "head_delay", 0));
    const uint64_t pieces = number(q, "pieces", 10), size = number(q, "size", 100);
    const Millis interval(number(q, "interval", 100));
    for (uint64_t i = 0; i < pieces; ++i) {
      // Piece i takes offsets i*size to (i+1)*size of the shared stream, so the whole body equals
      // random_bytes(0, pieces*size) and a client can check it.
      s.pieces.push_back({interval, talvora::test::random_bytes(i * size, size)});
    }
    return cors(std::move(s), q);
  }
  if (r.path == "/stamped") {
    Script s;
    s.chunked = true;
    s.headers = {{"Content-Type", "application/octet-stream"}};
    const uint64_t pieces = number(q, "pieces", 10), size = number(q, "size", 100);
    const Millis interval(number(q, "interval", 100));
    // Checked before any piece is built; this error response carries no CORS header even with
    // cors=1.
    if (size < 16) return Script::text(400, "size must be at least 16");
    for (uint64_t i = 0; i < pieces; ++i)
      s.pieces.push_back({interval, std::string(size, '.'), true});
    return cors(std::move(s), q);
  }
  if (r.path.starts_with("/status/")) {
    // Skips the 8 characters of "/status/"; a non-numeric code parses to 0 and is passed on as
    // status 0.
    const int code = std::atoi(r.path.c_str() + 8);
    return Script::text(code, "status " + std::to_string(code));
  }
  if (r.path.starts_with("/redirect/")) {
    const int n = std::atoi(r.path.c_str() + 10);
    // Zero, negative and non-numeric counts all end the chain. Example: /redirect/2 answers 302 to
    // /redirect/1, then to /redirect/0, which answers "done".
    if (n <= 0) return Script::text(200, "done");
    return Script::redirect(302, "/redirect/" + std::to_string(n - 1));
  }
  if (r.path == "/sse") {
    Script s;
    s.chunked = true;
    // The protocol comes from the recorded request, so the same path reports "HTTP/1.1" or
    // "HTTP/2" depending on the connection.
    s.headers = {{"Content-Type", "text/event-stream"}, {"X-Protocol", r.protocol}};
    const uint64_t events = number(q, "events", 20);
    const Millis interval(number(q, "interval", 20));
    for (uint64_t i = 0; i < events; ++i) {
      s.pieces.push_back({interval, "data: {\"n\":" + std::to_string(i) + "}\n\n"});
    }
    // The closing event also waits one interval, so the stream holds events+1 pieces and lasts
    // about (events+1)*interval.
    s.pieces.push_back({interval, "data: [DONE]\n\n"});
    return s;
  }
  if (r.path == "/echo") {
    // Rebuilt from the recorded fields rather than the raw bytes: header values lose surrounding
    // blanks, and over HTTP/2 only regular fields appear.
    std::string text = r.method + " " + r.target + "\n";
    for (const auto& [n, v] : r.headers) text += n + ": " + v + "\n";
    text += "\n" + r.body;
    return Script::text(200, std::move(text));
  }
  return Script::text(404, "");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> tls_folder;
  std::vector<std::string> protocols = {"h2", "http/1.1"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--tls" || arg == "--alpn") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--tls") {
        tls_folder = value;
      } else {
        protocols.clear();
        // Splits on commas, keeping empty entries: "h2," gives {"h2", ""} and an empty value gives
        // one empty name.
        for (size_t start = 0; start <= value.size();) {
          const size_t comma = std::min(value.find(',', start), value.size());
          protocols.push_back(value.substr(start, comma - start));
          start = comma + 1;
        }
      }
      continue;
    }
    std::fputs(kHelp, arg == "--help" ? stdout : stderr);
    return arg == "--help" ? 0 : 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread, so sigwait gets them

  // Benchmarks hold a thousand connections open at once.
  talvora::test::raise_open_file_limit();
  // Held in an optional so construction can sit inside the try block while the server lives until
  // main returns.
  std::optional<talvora::test::TestHttpServer> server;
  try {
    if (tls_folder) {
      server.emplace(talvora::test::TlsOptions{*tls_folder + "/server.pem",
                                               *tls_folder + "/key.pem", protocols});
    } else {
      server.emplace();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvora_test_http_server: %s\n", e.what());
    return 1;
  }
  // No routes are set, so every request goes to serve.
  server->fallback(serve);
  // Flushed at once because stdout is fully buffered when piped, and a script reading the port
  // would otherwise wait.
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);

  int sig = 0;
  // Returns once SIGINT or SIGTERM arrives; returning from main then destroys the server.
  sigwait(&stop, &sig);
  return 0;
}
