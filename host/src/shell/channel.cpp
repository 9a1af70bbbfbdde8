#include "shell/channel.h"

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/base64.h"
#include "platform/json_reader.h"
#include "shell/args.h"
#include "shell/main_queue.h"
#include "shell/serve.h"
#include "shell/shell.h"

namespace talvora::shell {
namespace protocol {

namespace {

// JSON text for the page; bytes that are not UTF-8 become U+FFFD instead of failing.
void append_json(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  append_json(out, Json(std::string(text)));
}

}  // namespace

std::string answer_text(const Outcome& outcome) {
  std::string text(1, outcome.ok ? '1' : '0');
  append_json(text, outcome.value);
  return text;
}

std::string console_text(std::string_view text) {
  std::string out = "!";
  out += text;
  return out;
}

bool under_local_origin(std::string_view address) {
  const std::string_view origin = kLocalOrigin;
  if (!address.starts_with(origin)) return false;
  if (address.size() == origin.size()) return true;
  const char next = address[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// One event in the answer to a pull: [event, label, payload], the payload as JSON.
std::string event_entry(std::string_view event, std::string_view label,
                        const PayloadWriter& write) {
  std::string out = "[";
  append_json_string(out, event);
  out += ',';
  append_json_string(out, label);
  out += ',';
  write(out);
  out += ']';
  return out;
}

// An event whose payload is mostly bytes: [event, label, payload, base64, member], the payload
// with null in place of the bytes. The page script puts the array of the bytes' values there, so
// that its listeners get the payload whose JSON text is head, that array, tail. In Base64 a byte
// takes a third of the text that it takes as a decimal number, and decoding it costs far less
// than parsing the numbers; the payload itself is parsed with the rest of the batch.
std::string bytes_entry(std::string_view event, std::string_view label,
                        const BytesPayload& payload) {
  std::string out;
  out.reserve(48 + event.size() + label.size() + payload.head.size() + payload.tail.size() +
              payload.member.size() + (payload.bytes.size() + 2) / 3 * 4);
  out += '[';
  append_json_string(out, event);
  out += ',';
  append_json_string(out, label);
  out += ',';
  out += payload.head;
  out += "null";
  out += payload.tail;
  out += ",\"";
  platform::append_base64(out, payload.bytes);
  out += "\",";
  append_json_string(out, payload.member);
  out += ']';
  return out;
}

}  // namespace protocol

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// Documents of a window that were replaced, remembered so that their late messages can't claim
// the window back; a window rarely sees this many documents in a row come back.
constexpr size_t kRetiredDocuments = 64;

struct Pending {
  std::string event;
  std::string from;  // the emitting window's label
  std::string text;
  std::shared_ptr<Backlog> backlog;
};

struct Listener {
  std::string event;
  std::string target;  // a window label, or empty for every window
};

struct WindowEntry {
  std::string label;
  std::shared_ptr<EventEmitter> emitter;
  std::string document;  // the document that the channel talks to; empty until one speaks
  std::deque<std::string> retired;
  std::unordered_map<uint64_t, Listener> listeners;
  std::deque<Pending> outbox;
  std::unique_ptr<Responder> pull;
  bool flush_posted = false;

  bool wants(const std::string& event, const std::string& from) const {
    for (const auto& [id, l] : listeners)
      if (l.event == event && (l.target.empty() || l.target == from)) return true;
    return false;
  }
};

void release(std::shared_ptr<Backlog>& backlog, size_t bytes) {
  if (backlog) backlog->delivered(bytes);
}

}  // namespace

struct PageChannel::State : std::enable_shared_from_this<PageChannel::State> {
  State(ChannelSettings s, std::shared_ptr<MainQueue> q, std::ostream& l)
      : settings(std::move(s)), queue(std::move(q)), log(l) {}

  ChannelSettings settings;
  std::shared_ptr<MainQueue> queue;
  std::ostream& log;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::map<uint64_t, WindowEntry> windows;
  uint64_t next_window = 1;
  std::map<std::string, Service, std::less<>> services;
  std::vector<std::function<void(uint64_t, const std::string&)>> document_hooks;

  WindowEntry* find(uint64_t id) {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : &it->second;
  }

  // Forgets what belonged to the window's document: its listeners, its events, its pull.
  void reset(uint64_t id, WindowEntry& w) {
    if (!w.document.empty())
      for (const auto& hook : document_hooks) hook(id, w.document);
    clear(w);
  }
  static void clear(WindowEntry& w) {
    w.listeners.clear();
    for (auto& p : w.outbox) release(p.backlog, p.text.size());
    w.outbox.clear();
    w.pull.reset();
    if (!w.document.empty()) {
      w.retired.push_back(std::move(w.document));
      if (w.retired.size() > kRetiredDocuments) w.retired.pop_front();
    }
    w.document.clear();
  }

  enum class Standing { current, retired, stranger };

  // How `document` stands with the window. The first document to speak after the view committed
  // one becomes the window's (the page script speaks before the page's own scripts run), and any
  // other name is a stranger until the view commits another: the page script's name is the
  // document's own secret. A replaced document never returns.
  Standing adopt(WindowEntry& w, const std::string& document) {
    if (w.document == document) return Standing::current;
    for (const auto& old : w.retired)
      if (old == document) return Standing::retired;
    if (!w.document.empty()) return Standing::stranger;
    w.document = document;
    return Standing::current;
  }

  // On the main thread: hands an emitted event to every window whose page wants it.
  // An event aimed at one window (`to`) reaches only that window's page.
  void deliver(const std::string& event, const std::string& from, std::string text,
               std::shared_ptr<Backlog> backlog, const std::string* to = nullptr) {
    std::vector<std::pair<uint64_t, WindowEntry*>> targets;
    for (auto& [id, w] : windows)
      if (!w.document.empty() && (to == nullptr || w.label == *to) && w.wants(event, from))
        targets.emplace_back(id, &w);
    const size_t bytes = text.size();
    if (targets.empty()) return release(backlog, bytes);
    if (backlog && targets.size() > 1) backlog->queued(bytes * (targets.size() - 1));
    for (size_t i = 0; i < targets.size(); ++i) {
      auto& [id, w] = targets[i];
      w->outbox.push_back(
          Pending{event, from, i + 1 == targets.size() ? std::move(text) : text, backlog});
      post_flush(id, *w);
    }
  }

  // Hands `event` to the page of the window labelled `to` alone, as that window's event, once
  // the events already on their way have gone.
  bool aim(const std::string& event, const std::string& to, const Json& payload) {
    std::string entry = protocol::event_entry(
        event, to, [&](std::string& out) { protocol::append_json(out, payload); });
    return queue->post([weak = weak_from_this(), event, to, entry = std::move(entry)]() mutable {
      if (auto self = weak.lock()) self->deliver(event, to, std::move(entry), nullptr, &to);
    });
  }

  // Events that arrive together go out in one answer: the flush waits for the queue's turn.
  void post_flush(uint64_t id, WindowEntry& w) {
    if (w.flush_posted || !w.pull) return;
    w.flush_posted = true;
    queue->post([weak = weak_from_this(), id] {
      auto self = weak.lock();
      if (!self) return;
      if (WindowEntry* w = self->find(id)) {
        w->flush_posted = false;
        flush(*w);
      }
    });
  }

  // Hands the page what its pull can take. The events count as delivered once handed over: the
  // page holds at most one batch that it has not dispatched, since it pulls again only after
  // dispatching, so the backlog that holds a producer back is what waits here, and while the page
  // works through one batch the next one fills.
  static void flush(WindowEntry& w) {
    if (!w.pull || w.outbox.empty()) return;
    std::string batch = "[";
    std::vector<std::pair<std::shared_ptr<Backlog>, size_t>> handed;
    while (!w.outbox.empty()) {
      Pending& p = w.outbox.front();
      if (batch.size() > 1 && batch.size() + p.text.size() > kMaxBatchBytes) break;
      if (batch.size() > 1) batch += ',';
      batch += p.text;
      handed.emplace_back(std::move(p.backlog), p.text.size());
      w.outbox.pop_front();
    }
    batch += ']';
    std::unique_ptr<Responder> pull = std::move(w.pull);
    pull->answer(std::move(batch));
    for (auto& [backlog, bytes] : handed) release(backlog, bytes);
  }

  // The page has dispatched what it was given last and waits for more.
  void pull(WindowEntry& w, std::unique_ptr<Responder> responder) {
    if (w.pull) w.pull->answer("[]");
    w.pull = std::move(responder);
    flush(w);
  }

  Reply make_reply(std::unique_ptr<Responder> responder) {
    std::shared_ptr<Responder> to(std::move(responder));
    return Reply([to, queue = queue, main = main_thread](Outcome outcome) mutable {
      std::string text = protocol::answer_text(outcome);
      if (std::this_thread::get_id() == main) {
        to->answer(std::move(text));
        return;
      }
      // Moved, not copied: the responder must be let go of on the main thread, after it answered,
      // not by this thread when the reply's sink goes.
      queue->post(
          [to = std::move(to), text = std::move(text)]() mutable { to->answer(std::move(text)); });
    });
  }

  void receive(uint64_t id, std::string_view address, std::string_view text,
               std::unique_ptr<Responder> responder);
  bool admit(std::string_view address, size_t bytes, bool exact, Responder& responder);
  void route(uint64_t id, const std::string& name, Json args, Reply reply);
  void add_event_services();
};

namespace {

// The scope message: what a sender that is not the local origin's page script is told.
std::string scope_text() {
  return std::string("not allowed: only the pages of ") + kLocalOrigin + " may call the host";
}

void reject_message(Responder& responder, std::string text) {
  responder.answer(protocol::answer_text(Outcome{false, Json(std::move(text))}));
}

const std::string* string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Whether a message of `bytes` bytes (at least that many, unless `exact`) from a page at `address`
// is let in; one that is not has been answered.
bool PageChannel::State::admit(std::string_view address, size_t bytes, bool exact,
                               Responder& responder) {
  if (!protocol::under_local_origin(address)) {
    log << "talvora: refused a command from " << (address.empty() ? "(no address)" : address)
        << ": not the local origin\n";
    reject_message(responder, scope_text());
    return false;
  }
  if (bytes <= settings.max_message_bytes) return true;
  reject_message(responder, std::string("command message of ") + (exact ? "" : "at least ") +
                                std::to_string(bytes) + " bytes exceeds the limit of " +
                                std::to_string(settings.max_message_bytes) + " bytes");
  return false;
}

void PageChannel::State::receive(uint64_t id, std::string_view address, std::string_view text,
                                 std::unique_ptr<Responder> responder) {
  WindowEntry* w = find(id);
  if (w == nullptr || !admit(address, text.size(), true, *responder)) return;
  platform::JsonFault fault = platform::JsonFault::kSyntax;
  auto read = platform::read_json(text, &fault);
  if (!read) {
    // Nothing in the text can be trusted, the secret included; the answer reaches only the
    // document that sent it. A call of the page's own may be too deep (any payload may be) or
    // malformed (a lone surrogate in an argument, say): the first rejects, the second goes to the
    // page's console.
    if (fault == platform::JsonFault::kTooDeep)
      return reject_message(*responder,
                            "command message refused: its " + platform::json_too_deep_text());
    return responder->answer(protocol::console_text("malformed command message: " + read.error()));
  }
  Json message = std::move(read).value();
  // Only the page script knows the secret: without it the message comes from a frame or a page
  // that the shell never gave its interface to.
  const std::string* secret = message.is_object() ? string_member(message, "secret") : nullptr;
  if (secret == nullptr || *secret != settings.secret) {
    log << "talvora: refused a command from a page or frame outside " << kLocalOrigin << "\n";
    return reject_message(*responder, scope_text());
  }
  const std::string* kind = string_member(message, "kind");
  const std::string* document = string_member(message, "doc");
  const std::string* name = string_member(message, "cmd");
  const char* missing = kind == nullptr       ? "kind"
                        : document == nullptr ? "doc"
                        : name == nullptr     ? "cmd"
                                              : nullptr;
  if (missing != nullptr || document->empty()) {
    return responder->answer(
        protocol::console_text(std::string("malformed command message: the member `") +
                               (missing ? missing : "doc") + "` must be a non-empty string"));
  }
  const Standing standing = adopt(*w, *document);
  if (standing == Standing::stranger) {
    log << "talvora: refused a command from a document that the view does not show\n";
    return reject_message(*responder, scope_text());
  }
  if (*kind == "oversized") {
    // The page script measured a call's text as too long to send; its length in UTF-16 code units
    // is at least that many bytes.
    const auto given = message.find("args");
    const Json length =
        given != message.end() && given->is_object() ? given->value("length", Json()) : Json();
    const size_t units = length.is_number_unsigned() ? length.get<size_t>() : 0;
    (void)admit(address, std::max(units, settings.max_message_bytes + 1), false, *responder);
    return;
  }
  const bool current = standing == Standing::current;
  if (*kind == "pull") {
    if (current) pull(*w, std::move(responder));
    return;
  }
  Json args = Json::object();
  const auto given = message.find("args");
  if (*kind == "invoke") {
    // A command's arguments are one object, whatever the command reads of it.
    if (given != message.end()) args = std::move(*given);
    Reply reply = make_reply(std::move(responder));
    if (!args.is_object()) {
      return reply.reject(invalid_args_text(
          *name, "args", "invalid type: " + describe_json_value(args) + ", expected a map"));
    }
    return route(id, *name, std::move(args), std::move(reply));
  }
  if (given != message.end() && !given->is_null()) args = std::move(*given);
  if (*kind != "shell") {
    return responder->answer(
        protocol::console_text("malformed command message: unknown kind `" + *kind + "`"));
  }
  Reply reply = make_reply(std::move(responder));
  if (!args.is_object()) {
    return reply.reject("invalid args for command `" + *name +
                        "`: the arguments must be an object");
  }
  auto service = services.find(*name);
  if (service == services.end()) {
    const size_t dot = name->find('.');
    const std::string group = name->substr(0, dot);
    // A group that offers any operation is enabled: the call names one that it does not offer.
    const std::string prefix = group + ".";
    const auto sibling = services.lower_bound(prefix);
    if (sibling == services.end() || !sibling->first.starts_with(prefix))
      return reply.reject("module " + group + " is not enabled");
    const std::string operation = dot == std::string::npos ? "" : name->substr(dot + 1);
    return reply.reject(group + " > " + (operation.empty() ? "\"\"" : operation) +
                        " is not offered");
  }
  // A document that was replaced keeps no listeners: its calls are answered and change nothing.
  if (!current && name->starts_with("event.")) return reply.resolve(Json());
  ServiceCall call{id, *document, args, std::move(reply)};
  service->second(call);
}

void PageChannel::State::route(uint64_t id, const std::string& name, Json args, Reply reply) {
  if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
    const size_t bar = rest.find('|');
    const std::string plugin_name(rest.substr(0, bar));
    const std::string command(bar == std::string_view::npos ? std::string_view()
                                                            : rest.substr(bar + 1));
    for (Plugin* plugin : settings.plugins) {
      if (plugin->name() == plugin_name) {
        const auto find_window = [this](const std::string& label) -> WindowPlacement* {
          return settings.find_window ? settings.find_window(label) : nullptr;
        };
        return plugin->command(command, args, std::move(reply), find_window);
      }
    }
    return reply.reject("plugin " + plugin_name + " not found");
  }
  WindowEntry* w = find(id);
  if (!settings.handler || w == nullptr) return reply.reject("command " + name + " not found");
  settings.handler(CommandCall{w->emitter, name, std::move(args), std::move(reply)});
}

void PageChannel::State::add_event_services() {
  services["event.listen"] = [this](ServiceCall& call) {
    const Json& event = call.args.value("event", Json());
    const Json& listener = call.args.value("id", Json());
    const Json& target = call.args.value("target", Json());
    if (!event.is_string() || !listener.is_number_unsigned() ||
        !(target.is_null() || target.is_string())) {
      return call.reply.reject("invalid args for event.listen");
    }
    if (WindowEntry* w = find(call.window)) {
      w->listeners[listener.get<uint64_t>()] =
          Listener{event.get<std::string>(), target.is_string() ? target.get<std::string>() : ""};
    }
    call.reply.resolve(Json());
  };
  services["event.unlisten"] = [this](ServiceCall& call) {
    const Json& listener = call.args.value("id", Json());
    WindowEntry* w = find(call.window);
    if (w != nullptr && listener.is_number_unsigned()) {
      w->listeners.erase(listener.get<uint64_t>());
      // What waits for the page and is no longer wanted is dropped now, which also lets a
      // producer that it holds back go on.
      std::erase_if(w->outbox, [&](Pending& p) {
        if (w->wants(p.event, p.from)) return false;
        release(p.backlog, p.text.size());
        return true;
      });
    }
    call.reply.resolve(Json());
  };
  services["event.emit"] = [this](ServiceCall& call) {
    const Json& event = call.args.value("event", Json());
    const Json& target = call.args.value("target", Json());
    if (!event.is_string() || !(target.is_null() || target.is_string()))
      return call.reply.reject("invalid args for event.emit");
    WindowEntry* w = find(call.window);
    if (w == nullptr) return call.reply.reject("the window is gone");
    static const Json kNoPayload;
    const auto given = call.args.find("payload");
    const Json& payload = given == call.args.end() ? kNoPayload : *given;
    if (target.is_string()) {
      // Aimed at a window: its listeners hear it as that window's event, after the events
      // already on their way.
      if (aim(event.get<std::string>(), target.get<std::string>(), payload))
        return call.reply.resolve(Json());
      return call.reply.reject("the event loop has ended");
    }
    auto sent = w->emitter->emit(event.get<std::string>(),
                                 [&](std::string& out) { protocol::append_json(out, payload); });
    if (sent) return call.reply.resolve(Json());
    call.reply.reject(sent.error());
  };
}

namespace {

// A window's emitter. It holds the channel weakly: an event emitted after the channel is gone,
// or after the event loop has ended, is only a failure to report.
class ChannelEmitter final : public EventEmitter {
 public:
  ChannelEmitter(std::string label, std::weak_ptr<PageChannel::State> channel,
                 std::shared_ptr<MainQueue> queue)
      : label_(std::move(label)), channel_(std::move(channel)), queue_(std::move(queue)) {}

  const std::string& label() const override { return label_; }

  Result<void> emit(std::string_view event, const PayloadWriter& write_payload,
                    std::shared_ptr<Backlog> backlog) override {
    return post(event, protocol::event_entry(event, label_, write_payload), std::move(backlog));
  }

  Result<void> emit_bytes(std::string_view event, const BytesPayload& payload,
                          std::shared_ptr<Backlog> backlog) override {
    return post(event, protocol::bytes_entry(event, label_, payload), std::move(backlog));
  }

 private:
  Result<void> post(std::string_view event, std::string entry, std::shared_ptr<Backlog> backlog) {
    const size_t bytes = entry.size();
    if (backlog) backlog->queued(bytes);
    const bool posted = queue_->post([channel = channel_, event = std::string(event),
                                      label = label_, entry = std::move(entry), backlog]() mutable {
      if (auto state = channel.lock()) {
        state->deliver(event, label, std::move(entry), std::move(backlog));
      } else {
        release(backlog, entry.size());
      }
    });
    if (posted) return {};
    release(backlog, bytes);
    return make_error("the event loop has ended");
  }

  const std::string label_;
  const std::weak_ptr<PageChannel::State> channel_;
  const std::shared_ptr<MainQueue> queue_;
};

}  // namespace

PageChannel::PageChannel(ChannelSettings settings, std::shared_ptr<MainQueue> queue,
                         std::ostream& log)
    : state_(std::make_shared<State>(std::move(settings), std::move(queue), log)) {
  state_->add_event_services();
}

PageChannel::~PageChannel() = default;

uint64_t PageChannel::add_window(std::string label) {
  const uint64_t id = state_->next_window++;
  WindowEntry& w = state_->windows[id];
  w.emitter = std::make_shared<ChannelEmitter>(label, state_, state_->queue);
  w.label = std::move(label);
  return id;
}

void PageChannel::remove_window(uint64_t window) {
  if (WindowEntry* w = state_->find(window)) {
    state_->reset(window, *w);
    state_->windows.erase(window);
  }
}

void PageChannel::document_changed(uint64_t window) {
  if (WindowEntry* w = state_->find(window)) state_->reset(window, *w);
}

std::shared_ptr<EventEmitter> PageChannel::emitter(uint64_t window) {
  WindowEntry* w = state_->find(window);
  return w ? w->emitter : nullptr;
}

void PageChannel::notify(uint64_t window, std::string_view event, const Json& payload) {
  if (WindowEntry* w = state_->find(window)) state_->aim(std::string(event), w->label, payload);
}

void PageChannel::receive(uint64_t window, std::string_view page_address, std::string_view text,
                          std::unique_ptr<Responder> responder) {
  state_->receive(window, page_address, text, std::move(responder));
}

void PageChannel::receive_oversized(uint64_t window, std::string_view page_address, size_t bytes,
                                    std::unique_ptr<Responder> responder) {
  if (state_->find(window) == nullptr) return;
  // Told to be over the limit, the message is never let in.
  (void)state_->admit(page_address, std::max(bytes, state_->settings.max_message_bytes + 1), false,
                      *responder);
}

size_t PageChannel::max_message_bytes() const {
  return state_->settings.max_message_bytes;
}

void PageChannel::add_service(std::string name, Service service) {
  state_->services[std::move(name)] = std::move(service);
}

void PageChannel::on_document_gone(
    std::function<void(uint64_t window, const std::string& document)> hook) {
  state_->document_hooks.push_back(std::move(hook));
}

}  // namespace talvora::shell
