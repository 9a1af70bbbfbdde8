#include "shell/services/http_service.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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

enum class ResponseType { kJson, kText, kBinary };

// The clients that the pages hold, by id. A client carries no connection of its own: it only
// names the requests that belong to it. Main thread only.
struct Clients {
  uint64_t next = 1;
  std::set<uint64_t> live;
};

Result<int64_t> whole_number(const ArgReader& reader, std::string_view name, int64_t fallback,
                             int64_t most) {
  const Json* value = reader.find(name);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_number_integer() && !value->is_number_unsigned())
    return reader.invalid_type(name, *value, "a whole number");
  if (value->is_number_unsigned() ? value->get<uint64_t>() > static_cast<uint64_t>(most)
                                  : value->get<int64_t>() < 0 || value->get<int64_t>() > most)
    return reader.invalid_value(name, *value, "a whole number from 0 to " + std::to_string(most));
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
  Collector(Reply reply, ResponseType type, std::string url, size_t limit)
      : reply_(std::make_shared<Reply>(std::move(reply))),
        type_(type),
        url_(std::make_shared<std::string>(std::move(url))),
        limit_(limit) {}

  // The address each followed redirect leads to; the last one is the response's.
  const std::shared_ptr<std::string>& final_url() const { return url_; }

  void on_send_failed(std::string text) override { reply_->reject(std::move(text)); }

  void on_head(net::ResponseHead head) override { head_ = std::move(head); }

  net::BodyAction on_body(std::string_view piece) override {
    if (body_.size() + piece.size() > limit_) {
      reply_->reject("the response body of " + *url_ + " exceeds the limit of " +
                     std::to_string(limit_) + " bytes");
      stop();
      return net::BodyAction::kPause;
    }
    body_.append(piece);
    return net::BodyAction::kContinue;
  }

  void on_error(std::string text) override { error_ = std::move(text); }

  // The transfer, once send() has returned it; a stop asked for before then happens at once.
  void attach(std::shared_ptr<net::Transfer> transfer) {
    std::lock_guard lock(mutex_);
    transfer_ = std::move(transfer);
    if (stop_wanted_) transfer_->cancel();
  }

  void on_end() override {
    if (reply_->answered()) return;
    if (!error_.empty()) return reply_->reject(std::move(error_));
    platform::spawn([reply = reply_, type = type_, url = url_, head = std::move(head_),
                     body = std::make_shared<std::string>(std::move(body_))] {
      Json headers = Json::object();
      for (const net::HeaderField& field : head.headers) {
        auto [at, fresh] = headers.emplace(field.name, field.text());
        if (!fresh) at->get_ref<std::string&>() += ", " + field.text();
      }
      Json data;
      if (type == ResponseType::kBinary) {
        data = wire_bytes(*body);
      } else if (type == ResponseType::kText) {
        data = platform::lossy_utf8(*body);
      } else {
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

  void stop() {
    std::lock_guard lock(mutex_);
    if (transfer_) return transfer_->cancel();
    stop_wanted_ = true;
  }
};

void request(Clients& clients, size_t limit, ServiceCall& call) {
  const ArgReader reader(kRequest, call.args);
  const Json* rid = reader.find("rid");
  if (rid == nullptr || !rid->is_number_unsigned() || !clients.live.contains(rid->get<uint64_t>()))
    return call.reply.reject("the HTTP client of this request has been dropped or never existed");

  auto address = reader.text("url");
  if (!address) return call.reply.reject(std::move(address).take_error());
  auto url = check_http_address(*address);
  if (!url) return call.reply.reject(std::move(url).take_error());

  auto method_name = reader.optional_text("method");
  if (!method_name) return call.reply.reject(std::move(method_name).take_error());
  auto method = net::Method::parse(method_name->value_or("GET"));
  if (!method) return call.reply.reject("failed to parse method: " + method.error());

  net::HeaderMap headers;
  if (const Json* given = reader.find("headers"); given != nullptr && !given->is_null()) {
    if (!given->is_object())
      return call.reply.reject(reader.invalid_type("headers", *given, "a map").message);
    for (const auto& [name, value] : given->items()) {
      if (!value.is_string())
        return call.reply.reject(reader.invalid_type("headers", value, "a string").message);
      auto inserted = net::insert_header(headers, name, value.get<std::string>());
      if (!inserted) return call.reply.reject("failed to parse header: " + inserted.error());
    }
  }

  auto body = read_body(reader);
  if (!body) return call.reply.reject(std::move(body).take_error());
  auto timeout = whole_number(reader, "connectTimeout", kDefaultConnectTimeoutMs, 86'400'000);
  if (!timeout) return call.reply.reject(std::move(timeout).take_error());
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

  auto collector = std::make_shared<Collector>(std::move(call.reply), type, url->href, limit);
  net::ClientSettings settings;
  settings.default_headers = std::move(headers);
  settings.max_chain = static_cast<int>(*redirections) + 1;
  settings.connect_timeout = std::chrono::milliseconds(*timeout);
  settings.redirect_check = [final_url = collector->final_url()](const net::Url& target) {
    auto allowed = check_http_address(target.href);
    if (!allowed) return Result<void>(allowed.error_passed());
    *final_url = target.href;
    return Result<void>();
  };
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) {
    Collector& c = *collector;
    return c.on_send_failed("failed to generate client: " + client.error());
  }
  net::Request req{std::move(method).value(), std::move(url).value(), std::nullopt};
  if (req.method.carries_body()) req.body = std::move(*body);
  collector->attach(client->send(std::move(req), collector));
}

}  // namespace

void add_http_services(PageChannel& channel, size_t max_response_bytes) {
  auto clients = std::make_shared<Clients>();
  channel.add_service("http.createClient", [clients](ServiceCall& call) {
    const uint64_t id = clients->next++;
    clients->live.insert(id);
    call.reply.resolve(id);
  });
  channel.add_service("http.drop", [clients](ServiceCall& call) {
    const Json& rid = call.args.value("rid", Json());
    if (rid.is_number_unsigned()) clients->live.erase(rid.get<uint64_t>());
    call.reply.resolve(Json());
  });
  channel.add_service(kRequest, [clients, max_response_bytes](ServiceCall& call) {
    request(*clients, max_response_bytes, call);
  });
}

}  // namespace talvora::shell::services
