#include "net/curl_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/process_exit.h"

namespace talvora::net::detail {

using Clock = std::chrono::steady_clock;

void loop_fatal(const char* what) {
  platform::exit_unrecoverable("the HTTP loop thread", what);
}

namespace {

template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  return platform::without_unwinding("the HTTP loop thread", std::forward<F>(f));
}

void check(CURLMcode rc, const char* call) {
  if (rc == CURLM_OK) return;
  const std::string text = std::string(call) + ": " + curl_multi_strerror(rc);
  loop_fatal(text.c_str());
}

}  // namespace

struct CurlLoop::Impl {
  CURLM* multi = nullptr;
  int epoll_fd = -1;
  int event_fd = -1;
  std::mutex mutex;
  std::deque<std::function<void()>> posted;  // guarded by mutex
  // Loop thread only from here on.
  std::optional<Clock::time_point> deadline;
  std::unordered_map<CURL*, Done> running;
  std::multimap<Clock::time_point, std::function<void()>> timers;
};

Result<CurlLoop*> CurlLoop::instance() {
  static std::once_flag once;
  static CurlLoop* loop = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // Deliberately never destroyed: the thread may be inside curl at process exit.
    auto* candidate = new CurlLoop();
    if (auto started = candidate->start(); started) {
      loop = candidate;
    } else {
      failure = started.error();
    }
  });
  if (!loop) return make_error(failure);
  return loop;
}

Result<void> CurlLoop::start() {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return make_error(curl_easy_strerror(rc));
  }
  impl_ = new Impl();
  impl_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epoll_fd < 0) return make_error(std::strerror(errno));
  impl_->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->event_fd < 0) return make_error(std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->event_fd;
  if (epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->event_fd, &ev) != 0) {
    return make_error(std::strerror(errno));
  }
  impl_->multi = curl_multi_init();
  if (!impl_->multi) return make_error("curl_multi_init failed");
  for (CURLMcode rc :
       {curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket),
        curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, this),
        curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer),
        curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, this)}) {
    if (rc != CURLM_OK) return make_error(curl_multi_strerror(rc));
  }

  // Every request has a connection of its own: allow as many open files as the system lets this
  // user have, not the soft default of 1,024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // A write to a peer that has gone must come back as EPIPE, not kill the process.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  try {
    std::thread thread([this] { run(); });
    thread_id_ = thread.get_id();
    thread.detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return make_error(e.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {};
}

void CurlLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(work));
  }
  const uint64_t one = 1;
  // Fails only when the counter is saturated, and then the loop is woken anyway.
  [[maybe_unused]] ssize_t n = write(impl_->event_fd, &one, sizeof one);
}

Result<void> CurlLoop::add(CURL* easy, Done done) {
  auto [it, inserted] = impl_->running.emplace(easy, std::move(done));
  if (const CURLMcode rc = curl_multi_add_handle(impl_->multi, easy); rc != CURLM_OK) {
    impl_->running.erase(it);
    return make_error(curl_multi_strerror(rc));
  }
  return {};
}

void CurlLoop::remove(CURL* easy) {
  if (impl_->running.erase(easy) == 0) return;
  check(curl_multi_remove_handle(impl_->multi, easy), "curl_multi_remove_handle");
}

void CurlLoop::remove(CURL* easy, CURLcode rc) {
  auto it = impl_->running.find(easy);
  if (it == impl_->running.end()) return;
  curl_multi_remove_handle(impl_->multi, easy);
  Done done = std::move(it->second);
  impl_->running.erase(it);
  done(rc);
}

void CurlLoop::after(std::chrono::milliseconds delay, std::function<void()> work) {
  impl_->timers.emplace(Clock::now() + delay, std::move(work));
}

void CurlLoop::run_due() {
  const auto now = Clock::now();
  // One at a time: work may add timers of its own, due now or later.
  while (!impl_->timers.empty() && impl_->timers.begin()->first <= now) {
    auto work = std::move(impl_->timers.begin()->second);
    impl_->timers.erase(impl_->timers.begin());
    guarded(work);
  }
}

int CurlLoop::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
  return guarded([&] {
    auto* loop = static_cast<CurlLoop*>(self);
    const int ep = loop->impl_->epoll_fd;
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);  // may already be gone with its socket
      // Fails only for a socket curl no longer knows, which needs nothing more.
      curl_multi_assign(loop->impl_->multi, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    const int first = socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(ep, first, fd, &ev) != 0 &&
        epoll_ctl(ep, first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Returning -1 would leave the multi handle dead for every transfer.
      loop_fatal((std::string("epoll_ctl: ") + std::strerror(errno)).c_str());
    }
    static int registered;
    if (!socketp)
      check(curl_multi_assign(loop->impl_->multi, fd, &registered), "curl_multi_assign");
    return 0;
  });
}

int CurlLoop::on_timer(CURLM*, long timeout_ms, void* self) {
  return guarded([&] {
    auto* loop = static_cast<CurlLoop*>(self);
    if (timeout_ms < 0) {
      loop->impl_->deadline.reset();
    } else {
      loop->impl_->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  });
}

void CurlLoop::drain_posted() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(impl_->event_fd, &count, sizeof count);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(impl_->mutex);
    work.swap(impl_->posted);
  }
  // Posted work fails its own request when it can; what still escapes has no request left.
  for (auto& w : work) guarded(w);
}

void CurlLoop::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    check(curl_multi_remove_handle(impl_->multi, easy), "curl_multi_remove_handle");
    auto it = impl_->running.find(easy);
    if (it == impl_->running.end()) continue;
    Done done = std::move(it->second);
    impl_->running.erase(it);
    guarded([&] { done(rc); });
  }
}

void CurlLoop::socket_action(curl_socket_t fd, int flags, int* running) {
  const CURLMcode rc = curl_multi_socket_action(impl_->multi, fd, flags, running);
  // A socket that curl closed while an earlier event of the same wait was handled.
  if (rc == CURLM_BAD_SOCKET) return;
  check(rc, "curl_multi_socket_action");
}

void CurlLoop::run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  int running = 0;
  for (;;) {
    int timeout = -1;
    std::optional<Clock::time_point> next = impl_->deadline;
    if (!impl_->timers.empty() && (!next || impl_->timers.begin()->first < *next))
      next = impl_->timers.begin()->first;
    if (next) {
      const auto left = *next - Clock::now();
      // Rounded up, so that the deadline has passed when the wait ends.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms < 0 ? 0 : static_cast<int>(ms);
    }
    const int n = epoll_wait(impl_->epoll_fd, events, kMaxEvents, timeout);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == impl_->event_fd) {
        drain_posted();
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      socket_action(fd, flags, &running);
    }
    if (impl_->deadline && Clock::now() >= *impl_->deadline) {
      // One shot: cleared before acting, as curl may set the next one while it acts.
      impl_->deadline.reset();
      socket_action(CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect_done();
    run_due();
  }
}

}  // namespace talvora::net::detail
