/*
 * Sends one HTTP request for the page and reports its outcome through a one-shot completion.
 * stream_fetch checks the headers, method, client and url in that order, and completes at once
 * with an error on the first failure. Otherwise it sends the request with a FetchHandler. On the
 * response head, the handler builds a BodyForwarder and completes with the status and headers.
 * Body pieces then go out as events, throttled through the shared BodyBacklog. A failed send
 * completes with 599 and emits its text as one chunk and an end event.
 */
#include "stream/fetch.h"

#include <optional>
#include <utility>

#include "net/http_client.h"
#include "net/http_headers.h"
#include "net/http_method.h"
#include "net/url.h"
#include "platform/runtime.h"
#include "shell/args.h"
#include "stream/args.h"
#include "stream/diagnostics.h"

namespace talvora::stream {

std::atomic<uint32_t> REQUEST_ID_COUNTER{0};

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{3000};
// Passed as the chain limit of ClientSettings.
constexpr int kMaxChain = 3;

// Carries one request from its send to the end of its body. Its calls come on the HTTP client's
// loop thread; what may take longer than queuing an event (the reply, the diagnostic line, the
// error's events) goes to the runtime.
class FetchHandler final : public net::ResponseHandler {
 public:
  FetchHandler(uint32_t id, std::shared_ptr<shell::EventEmitter> window,
               StreamFetchCompletion completion, FlowLimits limits)
      : id_(id),
        window_(std::move(window)),
        completion_(std::move(completion)),
        backlog_(std::make_shared<BodyBacklog>(limits)) {}

  const std::shared_ptr<BodyBacklog>& backlog() const { return backlog_; }

  void on_send_failed(std::string text) override {
    // An empty text is replaced so that the diagnostic line and the page's error chunk are never
    // blank.
    if (text.empty()) text = "Unknown error occurred";
    // window_ and completion_ are moved out into the task, so the handler holds neither
    // afterwards. The error events go to a separate task, so the 599 completion may run before
    // they are emitted.
    platform::spawn([id = id_, window = std::move(window_), completion = std::move(completion_),
                     text = std::move(text)]() mutable {
      print_line("Error response: ", shell::quoted_text(text));
      platform::spawn([id, window = std::move(window), text]() mutable {
        forward_stream_error(id, std::move(window), kStreamEvent, std::move(text));
      });
      completion(StreamFetchReply{id, 599, "Error", {}});
    });
  }

  void on_head(net::ResponseHead head) override {
    // The forwarder takes window_, and on_body, on_error and on_end dereference it; they depend on
    // on_head having been called first.
    forwarder_.emplace(id_, std::move(window_), kStreamEvent, backlog_);
    // The status text is "OK" for every status the head carries.
    StreamFetchReply reply{id_, static_cast<uint16_t>(head.status), "OK", {}};
    for (const net::HeaderField& field : head.headers) {
      // insert_or_assign keeps only the last value of a repeated header name, so two Set-Cookie
      // fields leave only the second one.
      reply.headers.insert_or_assign(field.name, field.text());
    }
    platform::spawn([completion = std::move(completion_), reply = std::move(reply)]() mutable {
      completion(std::move(reply));
    });
  }

  net::BodyAction on_body(std::string_view piece) override { return forwarder_->on_piece(piece); }
  void on_error(std::string text) override { forwarder_->on_error(text); }
  void on_end() override { forwarder_->on_end(); }

 private:
  uint32_t id_;
  std::shared_ptr<shell::EventEmitter> window_;
  StreamFetchCompletion completion_;
  std::shared_ptr<BodyBacklog> backlog_;
  std::optional<BodyForwarder> forwarder_;  // forward_stream_body, from the head on
};

}  // namespace

void stream_fetch(std::shared_ptr<shell::EventEmitter> window, std::string method, std::string url,
                  std::map<std::string, std::string> headers, std::vector<uint8_t> body,
                  StreamFetchCompletion completion, FlowLimits limits) {
  // The id is taken before any checks, so a request that fails preparation still uses up an id.
  const uint32_t id = REQUEST_ID_COUNTER.fetch_add(1, std::memory_order_relaxed);

  net::HeaderMap header_map;
  for (const auto& [name, value] : headers) {
    auto inserted = net::insert_header(header_map, name, value);
    // Only the first header that fails is reported, and the completion runs here, before
    // stream_fetch returns.
    if (!inserted) return completion(make_error("failed to parse header: " + inserted.error()));
  }
  headers.clear();

  auto parsed_method = net::Method::parse(method);
  if (!parsed_method) {
    return completion(make_error("failed to parse method: " + parsed_method.error()));
  }

  auto client = net::HttpClient::create(
      net::ClientSettings{std::move(header_map), kMaxChain, kConnectTimeout});
  if (!client) return completion(make_error("failed to generate client: " + client.error()));

  auto parsed_url = net::parse_url(url);
  if (!parsed_url) return completion(make_error("failed to parse url: " + parsed_url.error()));

  net::Request request{std::move(parsed_method).value(), std::move(parsed_url).value(),
                       std::nullopt};
  // A body given with a method that carries none, such as GET, is dropped without an error.
  if (request.method.carries_body()) request.body.emplace(body.begin(), body.end());
  body = {};

  auto handler =
      std::make_shared<FetchHandler>(id, std::move(window), std::move(completion), limits);
  // The backlog is copied out before the handler is moved into send. The transfer that send
  // returns is then attached, so that delivered() can resume it, including a resume owed from
  // before the attach.
  std::shared_ptr<BodyBacklog> backlog = handler->backlog();
  backlog->attach(client->send(std::move(request), std::move(handler)));
}

void stream_fetch_command(shell::CommandCall call) {
  auto args = read_stream_fetch_args(call.args);
  // The arguments have been copied into args, so the call's own copy and its name are released
  // before the request starts.
  call.args = nullptr;
  call.name.clear();
  if (!args) return call.reply.reject(std::move(args).take_error());

  // The completion must be copyable; the reply is not.
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  StreamFetchArgs& a = *args;
  stream_fetch(std::move(call.window), std::move(a.method), std::move(a.url), std::move(a.headers),
               std::move(a.body), [reply](Result<StreamFetchReply> outcome) {
                 if (outcome) {
                   reply->resolve(stream_fetch_reply_to_json(*outcome));
                 } else {
                   reply->reject(std::move(outcome).take_error());
                 }
               });
}

}  // namespace talvora::stream
