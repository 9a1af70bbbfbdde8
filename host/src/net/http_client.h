// HTTP client over libcurl's multi interface. Every transfer of the process runs on one event-loop
// thread (started on first use) that waits on an epoll set; no thread is held per request.
//
// A client carries the settings of the requests it sends: default headers, the redirect limit and
// the connect time-out. It is cheap to create and copy; transfers outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_headers.h"
#include "net/http_method.h"
#include "net/url.h"
#include "platform/result.h"

namespace talvora::net {

struct ClientSettings {
  // Sent with every request; "accept: */*" is added when there is no accept entry.
  HeaderMap default_headers;
  // How many addresses of a redirect chain may be requested, the first included. A redirect
  // response that would exceed it fails the send with "too many redirects".
  int max_chain = 3;
  std::chrono::milliseconds connect_timeout{3000};
  // A transfer that sends and receives nothing for this long (the time its body is paused aside)
  // fails with "timed out: nothing was sent or received for N ms". Zero: no such limit.
  std::chrono::milliseconds stall_timeout{0};
  // Asked before each redirect is followed; a failure ends the send with its text instead.
  std::function<Result<void>(const Url& target)> redirect_check;
};

struct Request {
  Method method = Method::get();
  Url url;
  // Sent as the body when present, also when empty. The caller decides whether to attach one.
  std::optional<std::string> body;
};

struct ResponseHead {
  long status = 0;
  // Every field of the final response in the order received, repeated names included.
  std::vector<HeaderField> headers;
};

enum class BodyAction { kContinue, kPause };

// What a transfer reports, in one of two sequences:
//   on_send_failed                         (no response head arrived), or
//   on_head, on_body*, [on_error], on_end  (a final response arrived).
// Every call runs on the event-loop thread, which serves all transfers: none may block.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;

  // The send failed before a final head arrived: curl's text, or "too many redirects", or
  // "URL scheme is not allowed".
  virtual void on_send_failed(std::string text) = 0;
  // The head of the final response, as soon as it has arrived (before any body byte).
  virtual void on_head(ResponseHead head) = 0;
  // One piece of the body exactly as curl delivers it. kPause takes the piece and stops
  // deliveries until Transfer::resume(); an error or the end may still come while paused.
  virtual BodyAction on_body(std::string_view piece) = 0;
  // The transfer broke after the head; on_end follows.
  virtual void on_error(std::string text) = 0;
  // The body is complete or has stopped; nothing follows.
  virtual void on_end() = 0;
};

// The handle of one request in flight (its redirects included).
class Transfer {
 public:
  struct State;
  explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Lets a paused body go on. Safe from any thread and at any time; without effect when the
  // transfer is not paused or has ended.
  void resume();

  // Stops the transfer. Unless it has ended already, the handler hears on_send_failed("cancelled")
  // when no head has arrived, otherwise on_error("cancelled") and on_end. Safe from any thread.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  // Starts the event loop if needed. Fails with "builder error" (and ": " and the cause) when it
  // cannot be started.
  static Result<HttpClient> create(ClientSettings settings);

  // Starts the request; the handler hears of it on the loop thread, at the earliest after this
  // returns. The handler is released after its last call.
  std::shared_ptr<Transfer> send(Request request, std::shared_ptr<ResponseHandler> handler) const;

 private:
  explicit HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

  ClientSettings settings_;
};

// The id of the event-loop thread once started (for checks that callbacks run there).
std::optional<std::thread::id> loop_thread_id();

}  // namespace talvora::net
