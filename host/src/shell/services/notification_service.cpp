/*
 * Sends desktop notifications and answers permission questions by calling the notification service
 * on the session bus through GIO, without a blocking call. call_service heap-allocates a BusCall,
 * g_bus_get finds the bus, on_bus makes the method call, and on_answer hands either the answer or
 * GIO's error text to the call's callback, which settles the page's reply. Permission is simply
 * whether GetServerInformation answers. Before each send, one shared BodyMarkup asks
 * GetCapabilities once and remembers whether the service reads bodies as markup, so the body can
 * be escaped; notify_parameters then builds the Notify arguments.
 */
#include "shell/services/notification_service.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/channel.h"
#include "shell/gtk_util.h"

namespace talvora::shell::services {
namespace {

using gtk::guarded;
using gtk::Owned;

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
// A call with no answer within five seconds fails with GIO's timeout error, which reaches done
// like any other failure.
constexpr int kCallTimeoutMs = 5000;
// Put before GIO's error text when Notify fails; the permission services ignore the text.
constexpr char kNoService[] = "no notification service answered on the session bus: ";

// One method call on the notification service: finds the session bus, calls, and hands the
// outcome (the answer, or GIO's text) to `done`, all from the main loop.
struct BusCall {
  const char* method;
  GVariant* parameters;  // a reference of our own, or null
  // Called once, with exactly one of the two non-null; the answer is only lent, since on_answer
  // drops it right after done returns, so done must take its own reference to keep it.
  std::function<void(GVariant* answer, const char* error)> done;

  // Releases the parameters only when on_bus has not already taken them over.
  ~BusCall() {
    if (parameters != nullptr) g_variant_unref(parameters);
  }
};

// Takes back ownership of the BusCall, so it is deleted on every return, after done has run.
void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  guarded([&] {
    std::unique_ptr<BusCall> call(static_cast<BusCall*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer == nullptr) {
      call->done(nullptr, error->message);
      g_error_free(error);
      return;
    }
    call->done(answer, nullptr);
    g_variant_unref(answer);
  });
}

// Owns the BusCall until the method call is queued, then releases it to on_answer; a missing bus
// ends the call here with GIO's error text.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  guarded([&] {
    std::unique_ptr<BusCall> call(static_cast<BusCall*>(data));
    GError* error = nullptr;
    auto bus = Owned<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
    if (!bus) {
      call->done(nullptr, error->message);
      g_error_free(error);
      return;
    }
    // Taken out of the BusCall so that its destructor does not release it a second time; released
    // below, once g_dbus_connection_call has been handed it.
    GVariant* parameters = std::exchange(call->parameters, nullptr);
    g_dbus_connection_call(bus.get(), kBusName, kObjectPath, kBusName, call->method, parameters,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_answer,
                           call.get());
    if (parameters != nullptr) g_variant_unref(parameters);
    (void)call.release();
  });
}

void call_service(const char* method, GVariant* parameters,
                  std::function<void(GVariant*, const char*)> done) {
  // g_variant_ref_sink turns a floating tuple, such as notify_parameters returns, into the
  // BusCall's own reference.
  auto* call =
      new BusCall{method, parameters ? g_variant_ref_sink(parameters) : nullptr, std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

// Whether a notification service answers: permission for the page.
void ask_service(Reply reply, std::function<Json(bool)> answer) {
  // Held in a shared_ptr so the callback, stored in a std::function, stays copyable while the
  // reply is settled once.
  auto shared = std::make_shared<Reply>(std::move(reply));
  // Any error counts as no service: the text is ignored and the answer is false.
  call_service("GetServerInformation", nullptr, [shared, answer](GVariant* result, const char*) {
    shared->resolve(answer(result != nullptr));
  });
}

// Whether the service reads a notification's body as markup, as it says in its capabilities:
// asked once, before the first notification, and kept. A failed question is asked again next time.
class BodyMarkup : public std::enable_shared_from_this<BodyMarkup> {
 public:
  // Answers at once when known; otherwise queues the callback and starts at most one
  // GetCapabilities question, whose answer settles every queued callback. A failed question leaves
  // known_ empty, so the waiting callbacks get false and the next call asks again.
  void then(std::function<void(bool)> call) {
    if (known_) return call(*known_);
    waiting_.push_back(std::move(call));
    if (asking_) return;
    asking_ = true;
    // shared_from_this keeps the object alive until the answer, and needs it to be owned by a
    // shared_ptr, as add_notification_services makes it.
    call_service("GetCapabilities", nullptr,
                 [self = shared_from_this()](GVariant* answer, const char*) {
                   self->asking_ = false;
                   if (answer != nullptr) self->known_ = announces(answer, "body-markup");
                   for (auto& call : std::exchange(self->waiting_, {}))
                     call(self->known_.value_or(false));
                 });
  }

 private:
  // GetCapabilities answers a tuple holding one string array; any other shape counts as no
  // capability. Example: an answer (["body", "body-markup"]) gives true for "body-markup".
  static bool announces(GVariant* answer, std::string_view capability) {
    if (!g_variant_is_of_type(answer, G_VARIANT_TYPE("(as)"))) return false;
    GVariant* list = g_variant_get_child_value(answer, 0);
    bool found = false;
    gsize count = 0;
    const gchar** names = g_variant_get_strv(list, &count);
    for (gsize i = 0; i < count && !found; ++i) found = capability == names[i];
    // The array's strings point into list, so only the array is freed, before list is released.
    g_free(names);
    g_variant_unref(list);
    return found;
  }

  // Empty until a GetCapabilities answer arrives; once set, the service is never asked again.
  std::optional<bool> known_;
  // True while a question is out, so later callers queue instead of asking again.
  bool asking_ = false;
  std::vector<std::function<void(bool)>> waiting_;
};

// A service that reads markup would otherwise show the page's "<b>" as bold and its "<a>" as a
// link: the body is text.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only the three characters that start markup are replaced, quotes are left. Example: "a<b & c"
  // becomes "a&lt;b &amp; c".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the Notify tuple: app name, replaces_id 0 for a new notification, icon, summary, body, no
// actions, the hints, and an expire timeout of -1, which leaves the duration to the service. The
// result is floating, for call_service to sink.
GVariant* notify_parameters(const NotifyingApp& app, const std::string& title,
                            const std::string& body, const std::string& icon) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(app.icon_name.c_str()));
  // Pixels go along only when the page names no icon and the app has them. image-data is width,
  // height, rowstride, has-alpha, bits per sample and channels, so a 48 by 48 icon sends 9216
  // bytes with rowstride 192.
  if (icon.empty() && app.rgba != nullptr) {
    const gsize size = static_cast<gsize>(app.width) * app.height * 4;
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, app.rgba, size, 1);
    g_variant_builder_add(
        &hints, "{sv}", "image-data",
        g_variant_new("(iiibii@ay)", app.width, app.height, app.width * 4, TRUE, 8, 4, pixels));
  }
  // Passing &hints to g_variant_new ends the builder, so it needs no separate clear.
  return g_variant_new("(susss@asa{sv}i)", app.name.c_str(), 0u,
                       (icon.empty() ? app.icon_name : icon).c_str(), title.c_str(), body.c_str(),
                       g_variant_new_strv(nullptr, 0), &hints, -1);
}

}  // namespace

// app is copied into the send service's lambda, so the pixels its rgba points to must stay valid
// as long as the services can send.
void add_notification_services(PageChannel& channel, NotifyingApp app) {
  channel.add_service("notification.isPermissionGranted", [](ServiceCall& call) {
    ask_service(std::move(call.reply), [](bool answered) { return Json(answered); });
  });
  channel.add_service("notification.requestPermission", [](ServiceCall& call) {
    ask_service(std::move(call.reply),
                [](bool answered) { return Json(answered ? "granted" : "denied"); });
  });
  // Lives as long as the channel's services, which is as long as the process.
  auto body_markup = std::make_shared<BodyMarkup>();
  channel.add_service("notification.sendNotification", [app, body_markup](ServiceCall& call) {
    const Json& title = call.args.value("title", Json());
    const Json& body = call.args.value("body", Json());
    const Json& icon = call.args.value("icon", Json());
    // The title is required; body and icon may be missing or null and then become empty strings,
    // and an empty icon means the app's own icon name and pixels.
    if (!title.is_string() || !(body.is_null() || body.is_string()) ||
        !(icon.is_null() || icon.is_string()))
      return call.reply.reject(
          "invalid args for notification.sendNotification: `title` must be a string, `body` and "
          "`icon` strings when given");
    // Shared because the reply outlives this call across two asynchronous steps: the markup
    // question and the Notify call.
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    body_markup->then(
        [app, reply, title = title.get<std::string>(),
         body = body.is_string() ? body.get<std::string>() : std::string(),
         icon = icon.is_string() ? icon.get<std::string>() : std::string()](bool markup) {
          // The summary is plain text to every service.
          GVariant* parameters =
              notify_parameters(app, title, markup ? escape_markup(body) : body, icon);
          // Notify's answer, the notification's id, is not passed on: the page gets null.
          call_service("Notify", parameters, [reply](GVariant* answer, const char* error) {
            if (answer == nullptr) return reply->reject(std::string(kNoService) + error);
            reply->resolve(Json());
          });
        });
  });
}

}  // namespace talvora::shell::services
