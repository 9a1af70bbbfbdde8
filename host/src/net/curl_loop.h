// The one event-loop thread that drives every curl transfer of the process:
// curl_multi_socket_action over an epoll set of its own, an eventfd for work posted from other
// threads, and curl's timer kept as one deadline that every timer callback replaces.
//
// No exception leaves this thread into curl: the callbacks of a transfer catch their own and fail
// that transfer; what escapes posted work, a completion or a multi callback, where no request can
// be failed, ends the process with loop_fatal().
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/result.h"

namespace talvora::net::detail {

class CurlLoop {
 public:
  using Done = std::function<void(CURLcode)>;

  // The process's loop, started on first use; never stopped.
  static Result<CurlLoop*> instance();

  // Runs `work` on the loop thread, in the order posted. Safe from any thread.
  void post(std::function<void()> work);

  // Loop thread only: adds a transfer; `done` runs once it has finished, after the easy handle was
  // removed from the multi handle (the caller cleans it up). When curl refuses the handle nothing
  // is kept and the error is curl's text.
  Result<void> add(CURL* easy, Done done);
  // Loop thread only: takes a transfer out before it has finished; `done` does not run.
  void remove(CURL* easy);

  // Loop thread only: takes a running transfer out of the multi handle and calls its `done` with
  // `rc`, as if it had finished. Without effect on a transfer that is not running.
  void remove(CURL* easy, CURLcode rc);

  // Loop thread only: runs `work` on the loop thread once `delay` has passed. Nothing cancels it:
  // work for a transfer that may be gone by then holds it weakly.
  void after(std::chrono::milliseconds delay, std::function<void()> work);

  std::thread::id thread_id() const { return thread_id_; }

 private:
  CurlLoop() = default;
  Result<void> start();
  void run();
  void drain_posted();
  void collect_done();
  void run_due();
  void socket_action(curl_socket_t fd, int flags, int* running);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  struct Impl;
  Impl* impl_ = nullptr;
  std::thread::id thread_id_;
};

// Ends the process with exit code 101 after one line on standard error: for an exception or a
// failure of curl's multi handle on the loop thread, where no request is there to fail.
[[noreturn]] void loop_fatal(const char* what);

}  // namespace talvora::net::detail
