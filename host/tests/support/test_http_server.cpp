#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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
  enum class Kind { kWait, kWrite, kGenerate, kCut } kind;
  Millis wait{0};
  std::string bytes;
  bool stamp = false;  // the bytes of a stamped piece, framed only when written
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
  for (size_t i = 0; i < size; ++i) {
    const uint64_t pos = offset + i;
    out[i] = static_cast<char>(splitmix64(pos / 8) >> (8 * (pos % 8)));
  }
  return out;
}

struct TestHttpServer::Impl {
  struct Conn {
    int fd = -1;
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
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;            // guarded by mutex
  std::unordered_map<std::string, Handler> routes;  // guarded by mutex
  Handler fallback;                                 // guarded by mutex
  std::atomic<size_t> accepted{0};
  std::atomic<uint64_t> written{0};

  std::unordered_map<int, Conn> conns;  // server thread only

  void run();
  void accept_all();
  void on_readable(Conn& c);
  bool parse_request(Conn& c);
  void plan(Conn& c, const RecordedRequest& request, Script script);
  // Moves the connection on as far as it can without waiting; false once it is closed.
  bool advance(Conn& c);
  void close_conn(int fd);
  void watch(Conn& c, bool write);
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
  sockaddr_in addr;
  impl_->listen_fd = loopback_socket(&addr);
  impl_->port = ntohs(addr.sin_port);
  if (listen(impl_->listen_fd, 1024) != 0) fail_errno("listen");
  fcntl(impl_->listen_fd, F_SETFL, O_NONBLOCK);
  impl_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int fd : {impl_->listen_fd, impl_->stop_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  impl_->fallback = [](const RecordedRequest&) { return Script::text(404, ""); };
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TestHttpServer::~TestHttpServer() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->stop_fd, &one, sizeof one);
  impl_->thread.join();
  for (auto& [fd, c] : impl_->conns) close(fd);
  close(impl_->listen_fd);
  close(impl_->epoll_fd);
  close(impl_->stop_fd);
}

uint16_t TestHttpServer::port() const {
  return impl_->port;
}

std::string TestHttpServer::url(std::string_view path, std::string_view scheme,
                                std::string_view host) const {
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

uint64_t TestHttpServer::bytes_written() const {
  return impl_->written;
}

void TestHttpServer::Impl::run() {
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
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        on_readable(c);
        if (!conns.contains(fd)) continue;
      }
      if (c.responding && (events[i].events & EPOLLOUT)) advance(c);
    }
    const auto later = Clock::now();
    std::vector<int> due;
    for (auto& [fd, c] : conns) {
      if (c.wake_at && *c.wake_at <= later) due.push_back(fd);
    }
    for (int fd : due) {
      auto it = conns.find(fd);
      if (it != conns.end()) advance(it->second);
    }
  }
}

void TestHttpServer::Impl::accept_all() {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted;
    Conn& c = conns[fd];
    c.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void TestHttpServer::Impl::watch(Conn& c, bool write) {
  if (c.want_write == write) return;
  c.want_write = write;
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
}

void TestHttpServer::Impl::close_conn(int fd) {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns.erase(fd);
}

void TestHttpServer::Impl::on_readable(Conn& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      if (!c.responding) c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer closed or failed: nothing more to say to it.
    close_conn(c.fd);
    return;
  }
  if (!c.responding && parse_request(c)) advance(c);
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
  std::string_view head(c.in.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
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

  Handler handler;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find(r.path);
    handler = it != routes.end() ? it->second : fallback;
  }
  Script script = handler(r);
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
  std::string head = "HTTP/1.1 " + std::to_string(s.status) + " " +
                     reason_phrase(s.status) + "\r\n";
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
      const ssize_t n = send(c.fd, c.out.data() + c.out_sent, want, MSG_NOSIGNAL);
      written -= want - (n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) {
        c.out_sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, true);
        return true;
      }
      close_conn(c.fd);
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
      case Step::Kind::kCut:
        close_conn(c.fd);
        return false;
    }
  }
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

void raise_open_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace talvora::test
