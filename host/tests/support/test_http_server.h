// A scriptable HTTP server on 127.0.0.1 for tests: one thread, an ephemeral port, every request
// recorded. Plain HTTP/1.1, or TLS with HTTP/1.1 and HTTP/2 chosen by ALPN. An HTTP/1.1
// connection is closed after its response unless the script keeps it open; an HTTP/2 connection
// serves each request on a stream of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::test {

using Millis = std::chrono::milliseconds;

struct RecordedRequest {
  std::string protocol;  // "HTTP/1.1" or "HTTP/2"
  std::string method;
  std::string target;  // as on the request line, query included
  std::string path;    // the target without its query
  std::string query;   // without the "?", empty when none
  // In order, names as sent, values without surrounding blanks; over HTTP/2 the regular fields
  // only (the pseudo-fields are in method and target).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, compared without case; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  // How many fields of that name came.
  size_t header_count(std::string_view name) const;
};

struct Piece {
  Millis delay{0};  // wait before writing this piece
  std::string bytes;
  // Overwrite the first 16 bytes, at the moment of writing, with the wall-clock time
  // (CLOCK_REALTIME) in microseconds as 16 decimal digits, for measuring delivery delays.
  bool stamp = false;
};

struct Script {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Millis head_delay{0};  // wait before writing the head
  std::vector<Piece> pieces;
  // Chunked framing, one chunk per piece; otherwise a content-length of all the pieces (or of
  // the generated body). Over HTTP/2 each piece is a DATA frame either way, and only the
  // content-length is left out.
  bool chunked = false;
  // Close the connection right after this many pieces were written (the framing announced
  // the whole body, so the peer sees a broken transfer); over HTTP/2 the stream is reset.
  std::optional<size_t> cut_after;
  // Write only this many bytes of the head, then close the connection (over HTTP/2: close it
  // instead of sending the head).
  std::optional<size_t> head_cut;
  // A body of this many pseudo-random bytes (fixed seed, see random_bytes) appended after the
  // pieces, written as fast as the peer reads, never held whole in memory.
  uint64_t generated_size = 0;
  // No body at all and no framing headers (for HEAD and the like).
  bool no_body = false;
  // Keep the connection open for a next request instead of closing it after the response.
  bool keep_alive = false;
  // Hold the body back until the server has accepted this many connections in all, for tests
  // that need that many responses open at once however slowly the client connects.
  size_t body_after_connections = 0;

  // Shorthands.
  static Script text(int status, std::string body);
  static Script redirect(int status, std::string location);
};

using Handler = std::function<Script(const RecordedRequest&)>;

struct TlsOptions {
  std::string certificate_file;  // PEM, the certificate alone
  std::string key_file;          // PEM
  // Offered by ALPN in this order of preference; a client that names none of them gets
  // HTTP/1.1 when it is in the list.
  std::vector<std::string> protocols = {"h2", "http/1.1"};
};

// The files that tests/support/make_test_certs.sh makes in the build folder before the tests
// run ("ca.pem", "key.pem", "server.pem", "wrong-name.pem", "expired.pem").
std::string test_tls_file(std::string_view name);
// A server certificate of that folder with the one key, offering `protocols`.
TlsOptions test_tls(std::string_view certificate = "server.pem",
                    std::vector<std::string> protocols = {"h2", "http/1.1"});

class TestHttpServer {
 public:
  TestHttpServer();  // binds 127.0.0.1 on an ephemeral port and starts serving
  explicit TestHttpServer(TlsOptions tls);  // the same over TLS; throws when the files are bad
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" + path ("https" for a TLS server), or another scheme or host (e.g.
  // "localhost").
  std::string url(std::string_view path, std::string_view scheme = {},
                  std::string_view host = "127.0.0.1") const;

  // The answer for requests whose path (without query) is `path`; replaces an earlier one.
  void route(std::string path, Script script);
  void route(std::string path, Handler handler);
  // The answer for every path without a route (default: 404, empty body).
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded, at most `timeout`.
  bool wait_for_requests(size_t count, Millis timeout) const;
  // Connections accepted so far, and the most that were open at once.
  size_t connections_accepted() const;
  size_t connections_peak() const;
  // Bytes written to all connections so far; a piece counts from the moment it is sent.
  uint64_t bytes_written() const;

  struct Impl;  // the server thread's state, open to its protocol callbacks

 private:
  std::unique_ptr<Impl> impl_;
};

// `size` pseudo-random bytes starting at `offset` of the one fixed stream every test shares.
std::string random_bytes(uint64_t offset, size_t size);

// A listening socket on 127.0.0.1 with a full backlog that never accepts: connects to it hang
// until the client gives up.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections (a bound socket that does not listen, so the
// port stays reserved while the object lives).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Raises this process's soft limit of open files to the hard limit (for tests with many
// connections).
void raise_open_file_limit();

}  // namespace talvora::test
