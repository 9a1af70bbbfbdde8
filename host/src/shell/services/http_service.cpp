/*
 * Serves the page's "http." calls: createClient records per-client defaults under a fresh id,
 * request checks every argument and the address against the HTTP scope and sends through a new
 * HttpClient, and drop cancels what a client still has in flight. A Collector per request gathers
 * the body up to a byte limit on the HTTP loop, then on the runtime turns it into JSON, text or
 * wire bytes and resolves the reply. Clients hold only weak references to their Collectors, and
 * each redirect is checked against the scope before it is followed, updating the address that the
 * answer reports.
 */
#include "shell/services/http_service.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "platform/json_reader.h"
#include "platform/runtime.h"
#include "platform/utf8.h"
#include "shell/args.h"
#include "shell/channel.h"
#include "shell/services/http_scope.h"
#include "shell/services/wire_bytes.h"

namespace talvora::shell::services {
namespace {

constexpr char kRequest[] = "http.request";
// As stream_fetch: the first address and two redirects, three seconds to connect.
constexpr int kDefaultRedirections = 2;
constexpr int64_t kDefaultConnectTimeoutMs = 3000;
// How long a request may go without sending or receiving anything, unless the page says.
constexpr int64_t kDefaultTimeoutMs = 30'000;
// One day in milliseconds (24 × 60 × 60 × 1000), the largest time limit the page may give.
constexpr int64_t kMostMs = 86'400'000;
constexpr char kDroppedText[] = "the HTTP client of this request has been dropped";

enum class ResponseType { kJson, kText, kBinary };

class Collector;

// The clients that the pages hold, by id. A client carries no connection of its own: it only
// names the requests that belong to it, and the time limit they take unless they name one.
// Main thread only.
struct Client {
  int64_t timeout_ms = kDefaultTimeoutMs;
  // Weak, so a finished request is not kept alive by its client; expired entries are pruned when
  // the next request is added.
  std::vector<std::weak_ptr<Collector>> in_flight;
};
struct Clients {
  // Ids start at 1 and only grow, so a dropped client's id is never handed out again in this run.
  uint64_t next = 1;
  std::map<uint64_t, Client> live;
};

// A missing or null member gives `fallback`; any other value must be a whole number from 0 to
// `most`. With most 100, -5 and 101 are refused, 2.5 is the wrong type.
Result<int64_t> whole_number(const ArgReader& reader, std::string_view name, int64_t fallback,
                             int64_t most) {
  const Json* value = reader.find(name);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_number_integer() && !value->is_number_unsigned())
    return reader.invalid_type(name, *value, "a whole number");
  if (value->is_number_unsigned() ? value->get<uint64_t>() > static_cast<uint64_t>(most)
                                  : value->get<int64_t>() < 0 || value->get<int64_t>() > most)
    return reader.invalid_value(name, *value, "a whole number from 0 to " + std::to_string(most));
  // The range check above guarantees the value fits int64_t.
  return value->get<int64_t>();
}

// The request body: text as it is, or bytes.
Result<std::optional<std::string>> read_body(const ArgReader& reader) {
  const Json* body = reader.find("body");
  if (body == nullptr || body->is_null()) return std::optional<std::string>();
  auto bytes = text_or_wire_bytes(*body);
  if (!bytes) return reader.invalid_type("body", *body, "text or bytes");
  return bytes;
}

// Collects one response whole on the HTTP loop and settles the call on the runtime, where the
// body is turned into what the page asked for.
class Collector final : public net::ResponseHandler {
 public:
  // The reply and address are shared so that the task spawned in on_end and the redirect check can
  // hold them beyond the Collector.
  Collector(Reply reply, ResponseType type, std::string url, size_t limit)
      : reply_(std::make_shared<Reply>(std::move(reply))),
        type_(type),
        url_(std::make_shared<std::string>(std::move(url))),
        limit_(limit) {}

  // The address each followed redirect leads to; the last one is the response's.
  const std::shared_ptr<std::string>& final_url() const { return url_; }

  // A drop's text takes precedence over the send failure's own.
  void on_send_failed(std::string text) override { reply_->reject(dropped().value_or(text)); }

  void on_head(net::ResponseHead head) override { head_ = std::move(head); }

  net::BodyAction on_body(std::string_view piece) override {
    // Checked before appending: with a limit of 10 and 8 bytes held, a 3-byte piece gives 11 and
    // is refused. The reply is rejected first, so the on_end that follows finds it answered.
    if (body_.size() + piece.size() > limit_) {
      reply_->reject("the response body of " + *url_ + " exceeds the limit of " +
                     std::to_string(limit_) + " bytes");
      stop();
      return net::BodyAction::kPause;
    }
    body_.append(piece);
    return net::BodyAction::kContinue;
  }

  // Kept until on_end, which decides between this error and a drop's text.
  void on_error(std::string text) override { error_ = std::move(text); }

  // The transfer, once send() has returned it; a stop asked for before then happens at once.
  void attach(std::shared_ptr<net::Transfer> transfer) {
    std::lock_guard lock(mutex_);
    transfer_ = std::move(transfer);
    // A stop asked for before the transfer existed takes effect now.
    if (stop_wanted_) transfer_->cancel();
  }

  // Ends the request, unless its response is complete already, rejecting it with `text`.
  void drop(std::string text) {
    {
      std::lock_guard lock(mutex_);
      dropped_ = std::move(text);
    }
    stop();
  }

  void on_end() override {
    // A response already rejected, by the size limit for one, is left as it is.
    if (reply_->answered()) return;
    if (!error_.empty()) return reply_->reject(dropped().value_or(std::move(error_)));
    // The conversion runs on the runtime, not on the HTTP loop; head and body move into the task,
    // leaving the Collector's copies empty.
    platform::spawn([reply = reply_, type = type_, url = url_, head = std::move(head_),
                     body = std::make_shared<std::string>(std::move(body_))] {
      Json headers = Json::object();
      for (const net::HeaderField& field : head.headers) {
        auto [at, fresh] = headers.emplace(field.name, field.text());
        // A repeated header name keeps one key, its values joined with ", ": two fields "a" and
        // "b" give "a, b".
        if (!fresh) at->get_ref<std::string&>() += ", " + field.text();
      }
      Json data;
      if (type == ResponseType::kBinary) {
        data = wire_bytes(*body);
      } else if (type == ResponseType::kText) {
        data = platform::lossy_utf8(*body);
      } else {
        // Starts as kSyntax so any failure that does not report a depth fault is called invalid
        // JSON.
        platform::JsonFault fault = platform::JsonFault::kSyntax;
        auto read = platform::read_json(*body, &fault);
        if (!read && fault == platform::JsonFault::kTooDeep)
          return reply->reject("the response body of " + *url + " is refused: its " +
                               platform::json_too_deep_text());
        if (!read) return reply->reject("the response body of " + *url + " is not valid JSON");
        data = std::move(read).value();
      }
      reply->resolve(Json{{"status", head.status},
                          {"headers", std::move(headers)},
                          {"url", *url},
                          {"data", std::move(data)}});
    });
  }

 private:
  std::shared_ptr<Reply> reply_;
  ResponseType type_;
  std::shared_ptr<std::string> url_;
  size_t limit_;
  net::ResponseHead head_;
  std::string body_;
  std::string error_;
  std::mutex mutex_;
  std::shared_ptr<net::Transfer> transfer_;
  bool stop_wanted_ = false;

  // Under the mutex: with a transfer it cancels now, otherwise it leaves a mark that attach acts
  // on.
  void stop() {
    std::lock_guard lock(mutex_);
    if (transfer_) return transfer_->cancel();
    stop_wanted_ = true;
  }

  std::optional<std::string> dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::optional<std::string> dropped_;
};

// A request must name a live client through an unsigned "rid"; any other value, or a dropped id,
// is refused before anything else is read.
void request(Clients& clients, size_t limit, ServiceCall& call) {
  const ArgReader reader(kRequest, call.args);
  const Json* rid = reader.find("rid");
  auto owner = rid != nullptr && rid->is_number_unsigned() ? clients.live.find(rid->get<uint64_t>())
                                                           : clients.live.end();
  if (owner == clients.live.end())
    return call.reply.reject("the HTTP client of this request has been dropped or never existed");
  Client& client_of_page = owner->second;

  auto address = reader.text("url");
  if (!address) return call.reply.reject(std::move(address).take_error());
  auto url = check_http_address(*address);
  if (!url) return call.reply.reject(std::move(url).take_error());

  auto method_name = reader.optional_text("method");
  if (!method_name) return call.reply.reject(std::move(method_name).take_error());
  // Without "method" the request is a GET.
  auto method = net::Method::parse(method_name->value_or("GET"));
  if (!method) return call.reply.reject("failed to parse method: " + method.error());

  net::HeaderMap headers;
  if (const Json* given = reader.find("headers"); given != nullptr && !given->is_null()) {
    if (!given->is_object())
      return call.reply.reject(reader.invalid_type("headers", *given, "a map").message);
    // Every header value must be text; each pair goes through insert_header, which may refuse a
    // name or value.
    for (const auto& [name, value] : given->items()) {
      if (!value.is_string())
        return call.reply.reject(reader.invalid_type("headers", value, "a string").message);
      auto inserted = net::insert_header(headers, name, value.get<std::string>());
      if (!inserted) return call.reply.reject("failed to parse header: " + inserted.error());
    }
  }

  auto body = read_body(reader);
  if (!body) return call.reply.reject(std::move(body).take_error());
  auto timeout = whole_number(reader, "connectTimeout", kDefaultConnectTimeoutMs, kMostMs);
  if (!timeout) return call.reply.reject(std::move(timeout).take_error());
  // The stall limit falls back to the client's own timeout, not the global default.
  auto stall = whole_number(reader, "timeout", client_of_page.timeout_ms, kMostMs);
  if (!stall) return call.reply.reject(std::move(stall).take_error());
  auto redirections = whole_number(reader, "maxRedirections", kDefaultRedirections, 100);
  if (!redirections) return call.reply.reject(std::move(redirections).take_error());

  auto type_name = reader.optional_text("responseType");
  if (!type_name) return call.reply.reject(std::move(type_name).take_error());
  ResponseType type;
  const std::string type_text = type_name->value_or("json");
  if (type_text == "json") {
    type = ResponseType::kJson;
  } else if (type_text == "text") {
    type = ResponseType::kText;
  } else if (type_text == "binary") {
    type = ResponseType::kBinary;
  } else {
    return call.reply.reject(
        reader.invalid_value("responseType", Json(type_text), "\"json\", \"text\" or \"binary\"")
            .message);
  }

  // The reply now belongs to the Collector; every later failure must go through it, since
  // `call.reply` has been moved from.
  auto collector = std::make_shared<Collector>(std::move(call.reply), type, url->href, limit);
  net::ClientSettings settings;
  settings.default_headers = std::move(headers);
  // The chain counts the first address too: maxRedirections 2 gives a chain of 3.
  settings.max_chain = static_cast<int>(*redirections) + 1;
  settings.connect_timeout = std::chrono::milliseconds(*timeout);
  settings.stall_timeout = std::chrono::milliseconds(*stall);
  // Each redirect target must pass the scope as the first address did; a passing one becomes the
  // address that the answer and the size-limit message name.
  settings.redirect_check = [final_url = collector->final_url()](const net::Url& target) {
    auto allowed = check_http_address(target.href);
    if (!allowed) return Result<void>(allowed.error_passed());
    *final_url = target.href;
    return Result<void>();
  };
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) {
    Collector& c = *collector;
    // Reported through the Collector because the call's reply was moved into it.
    return c.on_send_failed("failed to generate client: " + client.error());
  }
  net::Request req{std::move(method).value(), std::move(url).value(), std::nullopt};
  // A body given for a method that carries none is left out of the request.
  if (req.method.carries_body()) req.body = std::move(*body);
  std::erase_if(client_of_page.in_flight, [](const auto& c) { return c.expired(); });
  client_of_page.in_flight.push_back(collector);
  // send's transfer is attached only after send returns; a drop arriving in between is recorded
  // and applied here.
  collector->attach(client->send(std::move(req), collector));
}

}  // namespace

void add_http_services(PageChannel& channel, size_t max_response_bytes) {
  auto clients = std::make_shared<Clients>();
  channel.add_service("http.createClient", [clients](ServiceCall& call) {
    const ArgReader reader("http.createClient", call.args);
    Client client;
    if (const Json* options = reader.find("options"); options != nullptr && !options->is_null()) {
      if (!options->is_object())
        return call.reply.reject(reader.invalid_type("options", *options, "a map").message);
      auto timeout = whole_number(ArgReader("http.createClient", *options), "timeout",
                                  kDefaultTimeoutMs, kMostMs);
      if (!timeout) return call.reply.reject(std::move(timeout).take_error());
      client.timeout_ms = *timeout;
    }
    // The id is the page's handle for requests and drop; nothing but this map ties requests to it.
    const uint64_t id = clients->next++;
    clients->live.emplace(id, std::move(client));
    call.reply.resolve(id);
  });
  channel.add_service("http.drop", [clients](ServiceCall& call) {
    const Json& rid = call.args.value("rid", Json());
    // A drop of a non-numeric, unknown or already dropped id still resolves, with null.
    if (!rid.is_number_unsigned()) return call.reply.resolve(Json());
    auto it = clients->live.find(rid.get<uint64_t>());
    if (it == clients->live.end()) return call.reply.resolve(Json());
    for (const auto& weak : it->second.in_flight)
      if (auto collector = weak.lock()) collector->drop(kDroppedText);
    // After erasing, any request naming this id is refused.
    clients->live.erase(it);
    call.reply.resolve(Json());
  });
  channel.add_service(kRequest, [clients, max_response_bytes](ServiceCall& call) {
    request(*clients, max_response_bytes, call);
  });
}

}  // namespace talvora::shell::services
