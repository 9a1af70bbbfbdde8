#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace talvora::test {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

[[noreturn]] void fail_errno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int loopback_socket(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0) fail_errno("bind");
  socklen_t len = sizeof *addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len);
  return fd;
}

struct Step {
  // kHead and kClose only over HTTP/2: submit the response head; close the whole connection.
  // kHold: wait until `connections` were accepted.
  enum class Kind { kWait, kWrite, kGenerate, kCut, kHead, kClose, kHold } kind;
  Millis wait{0};
  std::string bytes;
  bool stamp = false;      // the bytes of a stamped piece, framed only when written
  size_t connections = 0;  // kHold
};

std::string chunk(std::string_view bytes, bool chunked) {
  if (!chunked) return std::string(bytes);
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

void stamp_now(std::string& bytes) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto micros = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                      static_cast<unsigned long long>(now.tv_nsec / 1000);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llu", micros);
  bytes.replace(0, std::min<size_t>(16, bytes.size()), digits, std::min<size_t>(16, bytes.size()));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

Script Script::text(int status, std::string body) {
  Script s;
  s.status = status;
  s.headers = {{"Content-Type", "text/plain"}};
  if (!body.empty()) s.pieces.push_back({Millis(0), std::move(body)});
  return s;
}

Script Script::redirect(int status, std::string location) {
  Script s;
  s.status = status;
  s.headers = {{"Location", std::move(location)}};
  return s;
}

std::string random_bytes(uint64_t offset, size_t size) {
  std::string out(size, '\0');
  uint64_t word_index = offset / 8;
  uint64_t word = splitmix64(word_index);
  for (size_t i = 0; i < size; ++i) {
    const uint64_t pos = offset + i;
    if (pos / 8 != word_index) word = splitmix64(word_index = pos / 8);
    out[i] = static_cast<char>(word >> (8 * (pos % 8)));
  }
  return out;
}

struct TestHttpServer::Impl {
  struct H2Stream {
    RecordedRequest request;
    bool planned = false;  // the request is complete and its answer planned
    std::deque<Step> steps;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> head;  // lower-case names
    bool has_body = true;
    std::string data;  // bytes that nghttp2 has not taken yet, from data_off on
    size_t data_off = 0;
    bool eof = false;       // nothing follows `data`
    bool deferred = false;  // nghttp2 waits for nghttp2_session_resume_data
    std::optional<Clock::time_point> wake_at;
    uint64_t generated = 0, generate_left = 0;
  };

  struct Conn {
    Impl* server = nullptr;
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    nghttp2_session* h2 = nullptr;
    std::map<int32_t, H2Stream> streams;
    bool close_now = false;
    std::string in;
    bool responding = false;
    std::deque<Step> steps;
    std::string out;
    size_t out_sent = 0;
    std::optional<Clock::time_point> wake_at;
    bool chunked = false;
    uint64_t generated = 0, generate_left = 0;
    bool want_write = false;
    bool keep_alive = false;
  };

  int listen_fd = -1;
  int epoll_fd = -1;
  int stop_fd = -1;
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::vector<std::string> protocols;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;            // guarded by mutex
  std::unordered_map<std::string, Handler> routes;  // guarded by mutex
  Handler fallback;                                 // guarded by mutex
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> peak{0};
  std::atomic<uint64_t> written{0};

  std::unordered_map<int, Conn> conns;  // server thread only

  void start();
  void run();
  void accept_all();
  void on_event(Conn& c, uint32_t events);
  bool handshake(Conn& c);
  // Reads what there is; false once the connection is closed.
  bool read_all(Conn& c);
  // Moves the connection on as far as it can without waiting; false once it is closed.
  bool progress(Conn& c);
  bool parse_request(Conn& c);
  Script answer(RecordedRequest& r);
  void plan(Conn& c, const RecordedRequest& request, Script script);
  bool advance(Conn& c);
  void close_conn(int fd, bool graceful = true);
  // Moves on every connection that holds a body for more connections.
  void release_held();
  void watch(Conn& c, bool write);

  // 1 or more: bytes moved; 0: would block; -1: closed or failed.
  ssize_t recv_some(Conn& c, char* buffer, size_t size);
  ssize_t send_some(Conn& c, const char* data, size_t size);

  // HTTP/2.
  void start_h2(Conn& c);
  void plan_h2(H2Stream& s, Script script);
  void step_streams(Conn& c);
  bool pump_h2(Conn& c);
};

namespace {

using Impl = TestHttpServer::Impl;

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len,
                    const unsigned char* in, unsigned in_len, void* arg) {
  const auto* protocols = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& want : *protocols) {
    for (unsigned i = 0; i < in_len; i += 1u + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
        *out = in + i + 1;
        *out_len = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  const bool http1 =
      std::find(protocols->begin(), protocols->end(), "http/1.1") != protocols->end();
  return http1 ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string tls_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->start();
}

TestHttpServer::TestHttpServer(TlsOptions tls) : impl_(std::make_unique<Impl>()) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new: " + tls_error_text());
  impl_->tls = ctx;
  impl_->protocols = std::move(tls.protocols);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_file(ctx, tls.certificate_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string text = tls_error_text();
    SSL_CTX_free(ctx);
    impl_->tls = nullptr;
    throw std::runtime_error("certificate " + tls.certificate_file + ": " + text +
                             " (tests/support/make_test_certs.sh makes the test files)");
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx, select_protocol, &impl_->protocols);
  impl_->start();
}

void TestHttpServer::Impl::start() {
  sockaddr_in addr;
  listen_fd = loopback_socket(&addr);
  port = ntohs(addr.sin_port);
  if (listen(listen_fd, 1024) != 0) fail_errno("listen");
  fcntl(listen_fd, F_SETFL, O_NONBLOCK);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int fd : {listen_fd, stop_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  fallback = [](const RecordedRequest&) { return Script::text(404, ""); };
  thread = std::thread([this] { run(); });
}

TestHttpServer::~TestHttpServer() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->stop_fd, &one, sizeof one);
  impl_->thread.join();
  std::vector<int> open;
  for (auto& [fd, c] : impl_->conns) open.push_back(fd);
  for (int fd : open) impl_->close_conn(fd, false);
  close(impl_->listen_fd);
  close(impl_->epoll_fd);
  close(impl_->stop_fd);
  if (impl_->tls) SSL_CTX_free(impl_->tls);
}

uint16_t TestHttpServer::port() const {
  return impl_->port;
}

std::string TestHttpServer::url(std::string_view path, std::string_view scheme,
                                std::string_view host) const {
  if (scheme.empty()) scheme = impl_->tls ? "https" : "http";
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(impl_->port) +
         std::string(path);
}

void TestHttpServer::route(std::string path, Script script) {
  route(std::move(path), Handler([script](const RecordedRequest&) { return script; }));
}

void TestHttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(handler);
}

void TestHttpServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool TestHttpServer::wait_for_requests(size_t count, Millis timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

size_t TestHttpServer::connections_accepted() const {
  return impl_->accepted;
}

size_t TestHttpServer::connections_peak() const {
  return impl_->peak;
}

uint64_t TestHttpServer::bytes_written() const {
  return impl_->written;
}

void TestHttpServer::Impl::run() {
  // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a peer that has gone gives EPIPE here.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  epoll_event events[128];
  for (;;) {
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& [fd, c] : conns) {
      if (!c.wake_at) continue;
      const auto ms = std::chrono::ceil<Millis>(*c.wake_at - now).count();
      const int t = ms < 0 ? 0 : static_cast<int>(ms);
      if (timeout < 0 || t < timeout) timeout = t;
    }
    const int n = epoll_wait(epoll_fd, events, 128, timeout);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd) return;
      if (fd == listen_fd) {
        accept_all();
        release_held();
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      on_event(it->second, events[i].events);
    }
    const auto later = Clock::now();
    std::vector<int> due;
    for (auto& [fd, c] : conns) {
      if (c.wake_at && *c.wake_at <= later) due.push_back(fd);
    }
    for (int fd : due) {
      auto it = conns.find(fd);
      if (it != conns.end()) progress(it->second);
    }
  }
}

void TestHttpServer::Impl::accept_all() {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted;
    Conn& c = conns[fd];
    peak = std::max<size_t>(peak, conns.size());
    c.server = this;
    c.fd = fd;
    if (tls) {
      c.ssl = SSL_new(tls);
      SSL_set_fd(c.ssl, fd);
      SSL_set_accept_state(c.ssl);
    } else {
      c.handshaken = true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void TestHttpServer::Impl::release_held() {
  const auto holding = [](const std::deque<Step>& steps) {
    return !steps.empty() && steps.front().kind == Step::Kind::kHold;
  };
  std::vector<int> held;
  for (auto& [fd, c] : conns) {
    bool waits = c.out.empty() && holding(c.steps);
    for (const auto& [id, s] : c.streams) waits = waits || holding(s.steps);
    if (waits) held.push_back(fd);
  }
  for (int fd : held) {
    auto it = conns.find(fd);
    if (it != conns.end()) progress(it->second);
  }
}

void TestHttpServer::Impl::on_event(Conn& c, uint32_t events) {
  const int fd = c.fd;
  if (!c.handshaken) {
    if (!handshake(c) || !c.handshaken) return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    if (!read_all(c)) return;
    if (c.h2) {
      pump_h2(c);
      return;
    }
    if (!c.responding && parse_request(c)) {
      advance(c);
      return;
    }
  }
  if (conns.contains(fd) && (c.h2 || c.responding) && (events & EPOLLOUT)) progress(c);
}

bool TestHttpServer::Impl::handshake(Conn& c) {
  ERR_clear_error();
  const int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.handshaken = true;
    watch(c, false);
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(c.ssl, &chosen, &length);
    if (std::string_view(reinterpret_cast<const char*>(chosen), length) == "h2") start_h2(c);
    return c.h2 ? pump_h2(c) : true;
  }
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ:
      watch(c, false);
      return true;
    case SSL_ERROR_WANT_WRITE:
      watch(c, true);
      return true;
    default:
      close_conn(c.fd, false);
      return false;
  }
}

ssize_t TestHttpServer::Impl::recv_some(Conn& c, char* buffer, size_t size) {
  if (!c.ssl) {
    const ssize_t n = read(c.fd, buffer, size);
    if (n > 0) return n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  ERR_clear_error();
  const int n = SSL_read(c.ssl, buffer, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  if (n > 0) return n;
  switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ:
      return 0;
    case SSL_ERROR_WANT_WRITE:
      watch(c, true);
      return 0;
    default:
      return -1;
  }
}

ssize_t TestHttpServer::Impl::send_some(Conn& c, const char* data, size_t size) {
  if (!c.ssl) {
    const ssize_t n = send(c.fd, data, size, MSG_NOSIGNAL);
    if (n > 0) return n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  ERR_clear_error();
  const int n = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  if (n > 0) return n;
  const int e = SSL_get_error(c.ssl, n);
  return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
}

void TestHttpServer::Impl::watch(Conn& c, bool write) {
  if (c.want_write == write) return;
  c.want_write = write;
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
}

void TestHttpServer::Impl::close_conn(int fd, bool graceful) {
  auto it = conns.find(fd);
  if (it != conns.end()) {
    Conn& c = it->second;
    if (c.h2) nghttp2_session_del(c.h2);
    if (c.ssl) {
      if (graceful && c.handshaken) SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
  }
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns.erase(fd);
}

bool TestHttpServer::Impl::read_all(Conn& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv_some(c, buf, sizeof buf);
    if (n > 0) {
      if (c.h2) {
        if (nghttp2_session_mem_recv(c.h2, reinterpret_cast<const uint8_t*>(buf),
                                     static_cast<size_t>(n)) < 0) {
          close_conn(c.fd, false);
          return false;
        }
        if (c.close_now) {
          close_conn(c.fd, false);
          return false;
        }
      } else if (!c.responding) {
        c.in.append(buf, static_cast<size_t>(n));
      }
      continue;
    }
    if (n == 0) return true;
    // The peer closed or failed: nothing more to say to it.
    close_conn(c.fd, false);
    return false;
  }
}

bool TestHttpServer::Impl::progress(Conn& c) {
  if (!c.handshaken) return handshake(c);
  return c.h2 ? pump_h2(c) : advance(c);
}

Script TestHttpServer::Impl::answer(RecordedRequest& r) {
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  Handler handler;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find(r.path);
    handler = it != routes.end() ? it->second : fallback;
  }
  return handler(r);
}

bool TestHttpServer::Impl::parse_request(Conn& c) {
  if (!c.in.empty() &&
      (static_cast<unsigned char>(c.in[0]) < 0x21 || static_cast<unsigned char>(c.in[0]) > 0x7E)) {
    // Not HTTP (a TLS handshake, say).
    RecordedRequest none;
    plan(c, none, Script::text(400, "not HTTP"));
    return true;
  }
  const size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  RecordedRequest r;
  r.protocol = "HTTP/1.1";
  std::string_view head(c.in.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t length = 0;
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start,
                       line_end == std::string_view::npos ? head.size() - start : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequals(name, "content-length")) length = std::stoul(std::string(value));
    r.headers.emplace_back(std::move(name), std::string(value));
  }
  if (c.in.size() < end + 4 + length) return false;
  r.body = c.in.substr(end + 4, length);
  c.in.clear();

  Script script = answer(r);
  plan(c, r, std::move(script));
  {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }
  recorded.notify_all();
  return true;
}

void TestHttpServer::Impl::plan(Conn& c, const RecordedRequest& request, Script s) {
  c.responding = true;
  c.chunked = s.chunked;
  c.keep_alive = s.keep_alive;
  const bool body = !s.no_body && request.method != "HEAD";
  std::string head =
      "HTTP/1.1 " + std::to_string(s.status) + " " + reason_phrase(s.status) + "\r\n";
  bool framed = false;
  for (const auto& [n, v] : s.headers) {
    head += n + ": " + v + "\r\n";
    if (iequals(n, "content-length") || iequals(n, "transfer-encoding")) framed = true;
  }
  if (!s.no_body && !framed) {
    if (s.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      uint64_t total = s.generated_size;
      for (const auto& p : s.pieces) total += p.bytes.size();
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
  }
  head += s.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (s.head_delay.count() > 0) c.steps.push_back({Step::Kind::kWait, s.head_delay, {}});
  if (s.head_cut) {
    head.resize(std::min(head.size(), *s.head_cut));
    c.steps.push_back({Step::Kind::kWrite, {}, std::move(head)});
    c.steps.push_back({Step::Kind::kCut, {}, {}});
    return;
  }
  c.steps.push_back({Step::Kind::kWrite, {}, std::move(head)});
  if (!body) return;
  if (s.body_after_connections > 0) {
    c.steps.push_back({Step::Kind::kHold, {}, {}, false, s.body_after_connections});
  }
  if (s.cut_after && *s.cut_after == 0) {
    c.steps.push_back({Step::Kind::kCut, {}, {}});
    return;
  }
  for (size_t i = 0; i < s.pieces.size(); ++i) {
    if (s.pieces[i].delay.count() > 0) {
      c.steps.push_back({Step::Kind::kWait, s.pieces[i].delay, {}});
    }
    if (s.pieces[i].stamp) {
      c.steps.push_back({Step::Kind::kWrite, {}, s.pieces[i].bytes, true});
    } else {
      c.steps.push_back({Step::Kind::kWrite, {}, chunk(s.pieces[i].bytes, s.chunked)});
    }
    if (s.cut_after && i + 1 == *s.cut_after) {
      c.steps.push_back({Step::Kind::kCut, {}, {}});
      return;
    }
  }
  if (s.generated_size > 0) {
    c.generate_left = s.generated_size;
    c.steps.push_back({Step::Kind::kGenerate, {}, {}});
  }
  if (s.chunked) c.steps.push_back({Step::Kind::kWrite, {}, "0\r\n\r\n"});
}

bool TestHttpServer::Impl::advance(Conn& c) {
  for (;;) {
    while (c.out_sent < c.out.size()) {
      // Counted before the send, so that a peer which reads these bytes always finds them
      // in the count; what the send did not take is given back.
      const size_t want = c.out.size() - c.out_sent;
      written += want;
      const ssize_t n = send_some(c, c.out.data() + c.out_sent, want);
      written -= want - (n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) {
        c.out_sent += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        watch(c, true);
        return true;
      }
      close_conn(c.fd, false);
      return false;
    }
    c.out.clear();
    c.out_sent = 0;
    watch(c, false);
    if (c.steps.empty()) {
      if (!c.keep_alive) {
        close_conn(c.fd);
        return false;
      }
      c.responding = false;
      if (!parse_request(c)) return true;
      continue;
    }
    Step& step = c.steps.front();
    switch (step.kind) {
      case Step::Kind::kWait:
        if (!c.wake_at) c.wake_at = Clock::now() + step.wait;
        if (Clock::now() < *c.wake_at) return true;
        c.wake_at.reset();
        c.steps.pop_front();
        break;
      case Step::Kind::kWrite:
        if (step.stamp) stamp_now(step.bytes);
        c.out = step.stamp ? chunk(step.bytes, c.chunked) : std::move(step.bytes);
        c.steps.pop_front();
        break;
      case Step::Kind::kGenerate: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(c.generate_left, 256 * 1024));
        c.out = chunk(random_bytes(c.generated, n), c.chunked);
        c.generated += n;
        c.generate_left -= n;
        if (c.generate_left == 0) c.steps.pop_front();
        break;
      }
      case Step::Kind::kHold:
        if (accepted < step.connections) return true;
        c.steps.pop_front();
        break;
      case Step::Kind::kCut:
      case Step::Kind::kClose:
      case Step::Kind::kHead:
        close_conn(c.fd, false);
        return false;
    }
  }
}

// HTTP/2 over nghttp2's server session: every callback gets the connection as its user data.
namespace {

Impl::Conn& conn_of(void* user_data) {
  return *static_cast<Impl::Conn*>(user_data);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Impl::H2Stream& s = conn_of(user_data).streams[frame->hd.stream_id];
  s.request.protocol = "HTTP/2";
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_len,
              const uint8_t* value, size_t value_len, uint8_t, void* user_data) {
  auto& streams = conn_of(user_data).streams;
  auto it = streams.find(frame->hd.stream_id);
  if (it == streams.end()) return 0;
  RecordedRequest& r = it->second.request;
  const std::string n(reinterpret_cast<const char*>(name), name_len);
  std::string v(reinterpret_cast<const char*>(value), value_len);
  if (n == ":method") {
    r.method = std::move(v);
  } else if (n == ":path") {
    r.target = std::move(v);
  } else if (!n.starts_with(":")) {
    r.headers.emplace_back(n, std::move(v));
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                  void* user_data) {
  auto& streams = conn_of(user_data).streams;
  auto it = streams.find(stream_id);
  if (it != streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Impl::Conn& c = conn_of(user_data);
  const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!request_end) return 0;
  auto it = c.streams.find(frame->hd.stream_id);
  if (it == c.streams.end()) return 0;
  RecordedRequest r = it->second.request;
  Script script = c.server->answer(r);
  c.server->plan_h2(it->second, std::move(script));
  {
    std::lock_guard lock(c.server->mutex);
    c.server->requests.push_back(std::move(r));
  }
  c.server->recorded.notify_all();
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  conn_of(user_data).streams.erase(stream_id);
  return 0;
}

ssize_t read_data(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                  nghttp2_data_source*, void* user_data) {
  auto& streams = conn_of(user_data).streams;
  auto it = streams.find(stream_id);
  if (it == streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Impl::H2Stream& s = it->second;
  const size_t left = s.data.size() - s.data_off;
  if (left == 0) {
    if (s.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = std::min(left, length);
  std::memcpy(buf, s.data.data() + s.data_off, n);
  s.data_off += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

void TestHttpServer::Impl::start_h2(Conn& c) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_server_new(&c.h2, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

void TestHttpServer::Impl::plan_h2(H2Stream& s, Script script) {
  s.planned = true;
  s.status = script.status;
  s.has_body = !script.no_body && s.request.method != "HEAD";
  bool framed = false;
  for (const auto& [n, v] : script.headers) {
    std::string name(n);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
    framed = framed || name == "content-length";
    s.head.emplace_back(std::move(name), v);
  }
  if (!script.no_body && !script.chunked && !framed) {
    uint64_t total = script.generated_size;
    for (const auto& p : script.pieces) total += p.bytes.size();
    s.head.emplace_back("content-length", std::to_string(total));
  }
  if (script.head_delay.count() > 0) s.steps.push_back({Step::Kind::kWait, script.head_delay, {}});
  if (script.head_cut) {
    s.steps.push_back({Step::Kind::kClose, {}, {}});
    return;
  }
  s.steps.push_back({Step::Kind::kHead, {}, {}});
  if (!s.has_body) return;
  if (script.body_after_connections > 0) {
    s.steps.push_back({Step::Kind::kHold, {}, {}, false, script.body_after_connections});
  }
  if (script.cut_after && *script.cut_after == 0) {
    s.steps.push_back({Step::Kind::kCut, {}, {}});
    return;
  }
  for (size_t i = 0; i < script.pieces.size(); ++i) {
    Piece& p = script.pieces[i];
    if (p.delay.count() > 0) s.steps.push_back({Step::Kind::kWait, p.delay, {}});
    s.steps.push_back({Step::Kind::kWrite, {}, std::move(p.bytes), p.stamp});
    if (script.cut_after && i + 1 == *script.cut_after) {
      s.steps.push_back({Step::Kind::kCut, {}, {}});
      return;
    }
  }
  if (script.generated_size > 0) {
    s.generate_left = script.generated_size;
    s.steps.push_back({Step::Kind::kGenerate, {}, {}});
  }
}

void TestHttpServer::Impl::step_streams(Conn& c) {
  c.wake_at.reset();
  const auto now = Clock::now();
  for (auto& [id, s] : c.streams) {
    if (!s.planned) continue;
    bool fed = false;
    while (!s.steps.empty() && !c.close_now) {
      Step& step = s.steps.front();
      const bool data_waiting = s.data_off < s.data.size();
      if (step.kind == Step::Kind::kHold) {
        if (accepted < step.connections) break;
        s.steps.pop_front();
      } else if (step.kind == Step::Kind::kWait) {
        if (!s.wake_at) s.wake_at = now + step.wait;
        if (now < *s.wake_at) break;
        s.wake_at.reset();
        s.steps.pop_front();
      } else if (step.kind == Step::Kind::kHead) {
        std::vector<nghttp2_nv> nv;
        const std::string status = std::to_string(s.status);
        const auto add = [&](const std::string& n, const std::string& v) {
          nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE});
        };
        const std::string status_name = ":status";
        add(status_name, status);
        for (const auto& [n, v] : s.head) add(n, v);
        nghttp2_data_provider provider{};
        provider.read_callback = read_data;
        nghttp2_submit_response(c.h2, id, nv.data(), nv.size(), s.has_body ? &provider : nullptr);
        s.steps.pop_front();
      } else if (step.kind == Step::Kind::kWrite) {
        if (data_waiting) break;
        if (step.stamp) stamp_now(step.bytes);
        s.data = std::move(step.bytes);
        s.data_off = 0;
        s.steps.pop_front();
        fed = true;
      } else if (step.kind == Step::Kind::kGenerate) {
        if (data_waiting) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.generate_left, 256 * 1024));
        s.data = random_bytes(s.generated, n);
        s.data_off = 0;
        s.generated += n;
        s.generate_left -= n;
        if (s.generate_left == 0) s.steps.pop_front();
        fed = true;
      } else if (step.kind == Step::Kind::kCut) {
        nghttp2_submit_rst_stream(c.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        s.steps.clear();
      } else {
        c.close_now = true;
      }
    }
    if (s.steps.empty() && !s.eof) {
      s.eof = true;
      fed = true;
    }
    if (fed && s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(c.h2, id);
    }
    if (s.wake_at && (!c.wake_at || *s.wake_at < *c.wake_at)) c.wake_at = s.wake_at;
  }
}

bool TestHttpServer::Impl::pump_h2(Conn& c) {
  for (;;) {
    while (c.out_sent < c.out.size()) {
      const ssize_t n = send_some(c, c.out.data() + c.out_sent, c.out.size() - c.out_sent);
      if (n > 0) {
        c.out_sent += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        watch(c, true);
        return true;
      }
      close_conn(c.fd, false);
      return false;
    }
    c.out.clear();
    c.out_sent = 0;
    step_streams(c);
    if (c.close_now) {
      close_conn(c.fd, false);
      return false;
    }
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(c.h2, &data);
    if (n < 0) {
      close_conn(c.fd, false);
      return false;
    }
    if (n == 0) break;
    c.out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    written += static_cast<uint64_t>(n);
  }
  watch(c, false);
  if (!nghttp2_session_want_read(c.h2) && !nghttp2_session_want_write(c.h2)) {
    close_conn(c.fd);
    return false;
  }
  return true;
}

FullBacklogListener::FullBacklogListener() {
  sockaddr_in addr;
  listen_fd_ = loopback_socket(&addr);
  port_ = ntohs(addr.sin_port);
  if (listen(listen_fd_, 0) != 0) fail_errno("listen");
  // The first connect fills the accept queue of a zero backlog; the next ones sit half-open, so
  // later SYNs are dropped.
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(Millis(50));
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) close(fd);
  close(listen_fd_);
}

RefusingPort::RefusingPort() {
  sockaddr_in addr;
  fd_ = loopback_socket(&addr);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  close(fd_);
}

std::string test_tls_file(std::string_view name) {
  return std::string(TALVORA_TEST_TLS_DIR) + "/" + std::string(name);
}

TlsOptions test_tls(std::string_view certificate, std::vector<std::string> protocols) {
  return {test_tls_file(certificate), test_tls_file("key.pem"), std::move(protocols)};
}

void raise_open_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace talvora::test
