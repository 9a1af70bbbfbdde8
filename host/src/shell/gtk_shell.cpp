// The window shell on GTK 3 and WebKitGTK: windows with their web views, the page served from
// memory, the command channel from the page and the scripts that answer it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/folders.h"
#include "platform/process_exit.h"
#include "shell/assets.h"
#include "shell/event_script.h"
#include "shell/main_queue.h"
#include "shell/page_script.h"
#include "shell/serve.h"
#include "shell/shell.h"

namespace talvora::shell {
namespace {

constexpr char kScheme[] = "talvora";
constexpr char kMessageHandler[] = "talvora";
constexpr char kMessageSignal[] = "script-message-received::talvora";
// The text after "::" in the signal name must equal the handler name registered in `create`, or no
// page message reaches on_message.
static_assert(std::string_view(kMessageSignal).ends_with(kMessageHandler));

// JSON text for the page; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string page_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An exception that reaches a GLib callback cannot be handled: the process ends with 101.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "talvora: unrecoverable error on the main thread: %s\n", what);
  std::fflush(stderr);
  platform::exit_now(101);
}

// Runs `f` and returns its result; any exception ends the process through `fatal`, so none passes
// into the C frames of GTK or WebKit. Because `fatal` never returns, the catch branches need no
// return value.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown exception");
  }
}

// Owns one GObject reference and releases it on destruction; it has no adopt helper, so the field
// is assigned directly. Neither copyable nor movable.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

// A signal connection that is undone with its owner.
struct SignalGuard {
  gpointer instance = nullptr;
  gulong id = 0;
  SignalGuard() = default;
  SignalGuard(gpointer inst, gulong handler) : instance(inst), id(handler) {}
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  // The moved-from guard keeps its instance but has id 0, so its destructor disconnects nothing;
  // this is what lets a vector of guards grow.
  SignalGuard(SignalGuard&& o) noexcept : instance(o.instance), id(o.id) { o.id = 0; }
  ~SignalGuard() {
    // Disconnects only a handler the instance still has connected.
    if (id != 0 && instance != nullptr && g_signal_handler_is_connected(instance, id))
      g_signal_handler_disconnect(instance, id);
  }
};

// With origin O, the strings "O", "O/app.js", "O?x" and "O#y" match, while "O.other" does not: the
// origin has to end exactly where the URI ends or is followed by '/', '?' or '#'.
bool under_local_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin = kLocalOrigin;
  return u.size() >= origin.size() && u.compare(0, origin.size(), origin) == 0 &&
         (u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?' ||
          u[origin.size()] == '#');
}

// 24 random bytes become 48 hex characters; `hex` holds 49 bytes for the terminating null, and
// sodium_bin2hex returns `hex`, from which the string is built.
std::string random_secret() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  return sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
}

class ShellWindow;

// Process-wide state of the running shell; lives on the main thread.
struct Shell {
  AppConfig config;
  CommandHandler handler;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::string secret;
  std::string page_script;
  // Owns the web context that every window's view is created in.
  GObjectPtr<WebKitWebContext> context;
  // Keyed by channel window id; an entry is erased in an idle callback after its GTK window is
  // destroyed.
  std::map<uint64_t, std::unique_ptr<ShellWindow>> windows;
  uint64_t next_window_id = 1;
};

// Set once in build_and_run and never cleared, so callbacks can reach it until the process exits.
Shell* g_shell = nullptr;

// The ids of live windows, readable from any thread so that an emit can address every page.
std::mutex g_window_ids_mutex;
// Changed only under g_window_ids_mutex: an id is pushed when a window is made and erased in that
// window's destroy handler.
std::vector<uint64_t> g_window_ids;

// The shared handle of a window. It outlives the window; an emit through it after the window is
// gone still reaches the other windows' listeners.
class WindowHandleImpl final : public Window {
 public:
  explicit WindowHandleImpl(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Result<void> emit(std::string_view event, const PayloadWriter& write_payload,
                    std::shared_ptr<Backlog> backlog) override {
    if (MainQueue::instance().closed()) return make_error("the event loop has ended");
    return post(event, event_script(event, label_, write_payload), std::move(backlog));
  }

  Result<void> emit_bytes(std::string_view event, const BytesPayload& payload,
                          std::shared_ptr<Backlog> backlog) override {
    if (MainQueue::instance().closed()) return make_error("the event loop has ended");
    return post(event, bytes_event_script(event, label_, payload), std::move(backlog));
  }

 private:
  // The ids are copied under the lock and the scripts queued outside it; the last target gets the
  // moved script and the others get copies. With no live windows the emit succeeds and queues
  // nothing. Each script carries the event name and this handle's label for the queue's event
  // filter.
  Result<void> post(std::string_view event, std::string script, std::shared_ptr<Backlog> backlog) {
    std::vector<uint64_t> targets;
    {
      std::lock_guard lock(g_window_ids_mutex);
      targets = g_window_ids;
    }
    auto& queue = MainQueue::instance();
    if (targets.empty()) return {};
    for (size_t i = 0; i < targets.size(); ++i) {
      std::string text = i + 1 == targets.size() ? std::move(script) : script;
      // The first script the queue refuses ends the emit with an error, even if earlier windows
      // already got theirs.
      if (!queue.post_script(targets[i], std::move(text), backlog, std::string(event), label_))
        return make_error("the event loop has ended");
    }
    return {};
  }

  std::string label_;
};

class ShellWindow final : public WindowControl {
 public:
  ShellWindow(uint64_t id, const WindowConfig& config)
      : id_(id), handle_(std::make_shared<WindowHandleImpl>(config.label)) {}

  ~ShellWindow() override = default;

  // Builds the window and a web view carrying the injected page script and the message handler,
  // connects the handlers, and starts loading the page; the window is left hidden for the caller
  // to show.
  void create(const WindowConfig& config) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    // The pixbuf wraps the RGBA bytes without copying and with no free function, so the icon's
    // bytes must stay alive; the window keeps its own reference to the pixbuf.
    if (const Icon& icon = g_shell->config.icon; icon.rgba != nullptr) {
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                   icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string pages = std::string(kLocalOrigin) + "/*";
    const char* allow[] = {pages.c_str(), nullptr};
    // Injected only into the top frame, at document start, and only for pages that match the local
    // origin's pattern, so subframes and other pages never get the secret.
    WebKitUserScript* script =
        webkit_user_script_new(g_shell->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context.get(),
                                     "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it now
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef TALVORA_CONSOLE_TO_STDOUT
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Kept as guards so on_destroy can disconnect them all while the widgets still exist.
    signals_.emplace_back(content,
                          g_signal_connect(content, kMessageSignal, G_CALLBACK(on_message), this));
    signals_.emplace_back(
        view_, g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this));
    signals_.emplace_back(
        view_, g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this));
    signals_.emplace_back(window_,
                          g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this));
    signals_.emplace_back(window_,
                          g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this));
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state_event), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    gtk_widget_show(GTK_WIDGET(view_));
    // Realized now so a GdkWindow exists for the position and monitor queries even while the
    // window is hidden.
    gtk_widget_realize(GTK_WIDGET(window_));

    std::string uri = std::string(kLocalOrigin) + "/";
    // An empty url or "index.html" loads the origin's root; any other url is appended after "/" as
    // given.
    if (!config.url.empty() && config.url != "index.html") uri += config.url;
    webkit_web_view_load_uri(view_, uri.c_str());
  }

  WebKitWebView* view() const {
    return view_;
  }
  GtkWindow* window() const {
    return window_;
  }

  // The page's listeners as the host knows them: listener id to (event, target label or "").
  bool wants(const std::string& event, const std::string& label) const {
    for (const auto& [id, l] : listeners_) {
      if (l.first == event && (l.second.empty() || l.second == label)) return true;
    }
    return false;
  }

  // WindowControl
  const std::string& label() const override {
    return handle_->label();
  }
  std::pair<double, double> inner_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return {static_cast<double>(w), static_cast<double>(h)};
  }
  std::pair<int32_t, int32_t> outer_position() const override {
    // Once realized, the frame extents are used, which include the window decorations; before
    // that, GTK's own position is used.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    int x = 0, y = 0;
    if (gdk != nullptr) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(window_, &x, &y);
    }
    return {x, y};
  }
  bool maximized() const override {
    return gtk_window_is_maximized(window_);
  }
  bool visible() const override {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
  }
  bool decorated() const override {
    return gtk_window_get_decorated(window_);
  }
  bool fullscreen() const override {
    return fullscreen_;
  }
  std::optional<Rect> current_monitor() const override {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (gdk == nullptr || display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    return Rect{r.x, r.y, r.width, r.height};
  }
  std::vector<Rect> monitors() const override {
    std::vector<Rect> out;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back(Rect{r.x, r.y, r.width, r.height});
    }
    return out;
  }
  void set_decorated(bool on) override {
    gtk_window_set_decorated(window_, on);
  }
  void set_inner_size(double width, double height) override {
    // A size read from a file may be anything; GDK takes whole pixels from 1 to 32767.
    auto side = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, 32767.0)); };
    gtk_window_resize(window_, side(width), side(height));
  }
  void set_outer_position(int32_t x, int32_t y) override {
    gtk_window_move(window_, x, y);
  }
  void set_maximized(bool on) override {
    if (on)
      gtk_window_maximize(window_);
    else
      gtk_window_unmaximize(window_);
  }
  void set_fullscreen(bool on) override {
    if (on)
      gtk_window_fullscreen(window_);
    else
      gtk_window_unfullscreen(window_);
  }
  void show_and_focus() override {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  // Runs host-to-page script; `done` once the page has run it.
  void evaluate(std::string script, std::function<void()> done) {
    // `done` stays on the heap until on_evaluated runs it, which it does whether the script
    // succeeded or failed.
    auto* owned = new std::function<void()>(std::move(done));
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_evaluated, owned);
  }

  void answer_bad_message(const std::string& text) {
    // The script first checks that the host object exists, so a page that never got the injected
    // script simply ignores it.
    std::string script = "window.__TALVORA_HOST__&&__TALVORA_HOST__.bad(";
    script += page_json(Json(text));
    script += ");";
    MainQueue::instance().post_script(id_, std::move(script), nullptr);
  }

 private:
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    guarded([&] {
      // Takes back the heap callback made by `evaluate`, so it is freed after it runs.
      std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
      GError* error = nullptr;
      JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
      // Only the fact that the script finished is needed; the result value is released at once.
      if (value != nullptr) g_object_unref(value);
      if (error != nullptr) {
        std::fprintf(stderr, "talvora: a script for the page failed: %s\n", error->message);
        g_error_free(error);
      }
      (*done)();
    });
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    guarded([&] {
      static_cast<ShellWindow*>(data)->handle_message(
          webkit_javascript_result_get_js_value(result));
    });
  }

  void handle_message(JSCValue* value) {
    // Read before the message is parsed: which page sent it decides both whether a parse fault is
    // reported to it and whether a command is accepted.
    const char* page_uri = webkit_web_view_get_uri(view_);
    if (!jsc_value_is_string(value)) {
      std::fprintf(stderr, "talvora: refused a page message that is not text\n");
      return;
    }
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);

    Json message;
    try {
      message = Json::parse(text);
    } catch (const Json::parse_error& fault) {
      // Nothing in the text can be trusted, the secret included; its fault still goes to the
      // page's console when the page is ours, since a call of its own may have made it (a lone
      // surrogate in an argument, say).
      if (under_local_origin(page_uri)) {
        answer_bad_message(std::string("malformed command message: ") + fault.what());
      } else {
        std::fprintf(stderr, "talvora: refused a page message that is not JSON\n");
      }
      return;
    }
    // Only the injected script knows the secret: without it the message comes from a frame or
    // page that the shell never gave its interface to.
    if (!message.is_object() || !message.contains("secret") || !message["secret"].is_string() ||
        message["secret"].get_ref<const std::string&>() != g_shell->secret) {
      std::fprintf(stderr, "talvora: refused a command from a page or frame outside %s\n",
                   kLocalOrigin);
      return;
    }
    // Both tests must pass: the secret, and the view's current address lying under the local
    // origin.
    if (!under_local_origin(page_uri)) {
      std::fprintf(stderr, "talvora: refused a command from %s: not the local origin\n",
                   page_uri ? page_uri : "(no address)");
      return;
    }
    const Json* id = message.contains("id") ? &message["id"] : nullptr;
    const Json* kind = message.contains("kind") ? &message["kind"] : nullptr;
    const Json* cmd = message.contains("cmd") ? &message["cmd"] : nullptr;
    // The id, the kind and the command name must all be strings; the fault echoes at most the
    // first 200 characters of the text.
    if (id == nullptr || !id->is_string() || kind == nullptr || !kind->is_string() ||
        cmd == nullptr || !cmd->is_string()) {
      answer_bad_message("malformed command message: " + text.substr(0, 200));
      return;
    }
    // Arguments that are missing or null become an empty object; any other type is passed on as it
    // is.
    Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
    if (args.is_null()) args = Json::object();
    // The reply exists only once the message is well formed, so every command from here on gets
    // exactly one answer through it.
    Reply reply = make_reply(id->get<std::string>());
    const std::string& name = cmd->get_ref<const std::string&>();
    if (kind->get_ref<const std::string&>() == "shell") {
      if (!args.is_object()) {
        return reply.reject("invalid args for command `" + name +
                            "`: the arguments must be an object");
      }
      shell_service(name, args, std::move(reply));
    } else if (kind->get_ref<const std::string&>() == "invoke") {
      // Commands look their members up themselves: arguments that are not an object simply hold
      // none of them, so each command answers with its own text.
      route(name, std::move(args), std::move(reply));
    } else {
      answer_bad_message("malformed command message: unknown kind");
    }
  }

  // Captures the window id rather than this pointer, so a reply that comes after the window has
  // gone only queues a script that the runner then skips. For call "7" with value {"a":1} the
  // script is __TALVORA_HOST__.r("7",true,{"a":1});.
  Reply make_reply(std::string call_id) {
    uint64_t window_id = id_;
    return Reply([window_id, call_id = std::move(call_id)](Outcome outcome) {
      std::string script = "__TALVORA_HOST__.r(";
      script += Json(call_id).dump();
      script += outcome.ok ? ",true," : ",false,";
      script += page_json(outcome.value);
      script += ");";
      MainQueue::instance().post_script(window_id, std::move(script), nullptr);
    });
  }

  void route(const std::string& name, Json args, Reply reply) {
    static constexpr std::string_view kPlugin = "plugin:";
    // "plugin:fs|read" goes to the plugin "fs" with the command "read"; "plugin:fs" with no bar
    // gives the command "".
    if (name.compare(0, kPlugin.size(), kPlugin) == 0) {
      std::string rest = name.substr(kPlugin.size());
      size_t bar = rest.find('|');
      std::string plugin_name = rest.substr(0, bar);
      std::string command = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
      for (auto& plugin : g_shell->plugins) {
        if (plugin->name() == plugin_name) {
          // The plugin finds windows by label through this lookup, which gives null for a label no
          // live window has.
          plugin->command(command, args, std::move(reply), [](const std::string& label) {
            for (auto& [id, w] : g_shell->windows)
              if (w->label() == label) return static_cast<WindowControl*>(w.get());
            return static_cast<WindowControl*>(nullptr);
          });
          return;
        }
      }
      reply.reject("plugin " + plugin_name + " not found");
      return;
    }
    // Without a command handler every command that is not a plugin command is rejected.
    if (!g_shell->handler) {
      reply.reject("command " + name + " not found");
      return;
    }
    g_shell->handler(CommandCall{handle_, name, std::move(args), std::move(reply)});
  }

  void shell_service(const std::string& name, const Json& args, Reply reply) {
    if (name == "event.listen") {
      const Json& event = args.value("event", Json());
      const Json& listener = args.value("id", Json());
      const Json& target = args.value("target", Json());
      if (!event.is_string() || !listener.is_number_unsigned() ||
          !(target.is_null() || target.is_string())) {
        reply.reject("invalid args for event.listen");
        return;
      }
      // Registering an id that is already known replaces its event and target.
      listeners_[listener.get<uint64_t>()] = {event.get<std::string>(),
                                              target.is_string() ? target.get<std::string>() : ""};
      reply.resolve(Json());
    } else if (name == "event.unlisten") {
      const Json& listener = args.value("id", Json());
      // An id that is not an unsigned number removes nothing, and the call still resolves.
      if (listener.is_number_unsigned()) listeners_.erase(listener.get<uint64_t>());
      reply.resolve(Json());
    } else if (name == "event.emit") {
      const Json& event = args.value("event", Json());
      if (!event.is_string()) {
        reply.reject("invalid args for event.emit");
        return;
      }
      const auto given = args.find("payload");
      // A missing payload is sent as null; the text is made once here and appended to the script
      // for each window.
      const std::string payload = given == args.end() ? "null" : page_json(*given);
      auto result = handle_->emit(
          event.get<std::string>(), [&](std::string& out) { out += payload; }, nullptr);
      if (result)
        reply.resolve(Json());
      else
        reply.reject(result.error());
    } else {
      // Any other name rejects with the part before its first dot: "window.close" gives "module
      // window is not enabled".
      reply.reject("module " + name.substr(0, name.find('.')) + " is not enabled");
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    return guarded([&]() -> gboolean {
      // Only navigations are judged here; any other decision is left to WebKit by returning FALSE.
      if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      // A file dropped on the window must not replace the page.
      if (uri != nullptr && g_str_has_prefix(uri, "file:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    });
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    guarded([&] {
      // A new document starts without listeners.
      if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(data)->listeners_.clear();
    });
  }

  static gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    // fullscreen() reports this value, taken from the last window-state event.
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->placement_moved();
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<ShellWindow*>(data)->placement_moved();
    return FALSE;
  }

  // Plugins hear of a move or resize once the window has been still for a moment: while a
  // window is being maximised its new size may arrive before its new state.
  void placement_moved() {
    // Each event restarts a 150 ms timer: events at 0, 100 and 200 ms give one notice, at about
    // 350 ms.
    if (settle_timer_ != 0) g_source_remove(settle_timer_);
    settle_timer_ = g_timeout_add(150, on_settled, this);
  }

  static gboolean on_settled(gpointer data) {
    return guarded([&]() -> gboolean {
      auto* self = static_cast<ShellWindow*>(data);
      self->settle_timer_ = 0;
      // Skipped once the window is gone; on_destroy also removes a pending timer.
      if (self->window_ != nullptr) {
        for (auto& plugin : g_shell->plugins) plugin->placement_changed(*self);
      }
      return G_SOURCE_REMOVE;
    });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded([&]() -> gboolean {
      auto* self = static_cast<ShellWindow*>(data);
      // Returning FALSE lets GTK go on to destroy the window; the plugins only hear of it.
      for (auto& plugin : g_shell->plugins) plugin->close_requested(*self);
      return FALSE;
    });
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    guarded([&] {
      auto* self = static_cast<ShellWindow*>(data);
      uint64_t id = self->id_;
      {
        std::lock_guard lock(g_window_ids_mutex);
        // Removed first, so emits from other threads stop targeting this window right away.
        std::erase(g_window_ids, id);
      }
      // The widgets still exist here but not afterwards: let go of every connection now. The
      // window object itself goes in an idle callback, since GTK is inside its destruction.
      self->signals_.clear();
      if (self->settle_timer_ != 0) g_source_remove(self->settle_timer_);
      self->settle_timer_ = 0;
      self->window_ = nullptr;
      self->view_ = nullptr;
      // The id is packed into the callback's pointer, so the idle callback needs no allocation and
      // finds the window by id, not by a pointer that the erase would free.
      g_idle_add(
          [](gpointer raw) -> gboolean {
            uint64_t gone = reinterpret_cast<uintptr_t>(raw);
            g_shell->windows.erase(gone);
            // Ending the main loop is what returns control to build_and_run after the last window.
            if (g_shell->windows.empty()) gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
    });
  }

  uint64_t id_;
  std::shared_ptr<WindowHandleImpl> handle_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<SignalGuard> signals_;
  // Listener id to (event, target label or ""), as the page registered them; a committed load
  // clears it.
  std::unordered_map<uint64_t, std::pair<std::string, std::string>> listeners_;
  bool fullscreen_ = false;
  guint settle_timer_ = 0;
};

// Serves assets from g_shell's table with the same CORS header for the local origin; after the
// request is finished, this function's references to the response, the stream and the bytes are
// all released.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  guarded([&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto not_found = [&](const char* why) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", why, uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    if (!under_local_origin(uri)) return not_found("no such origin");
    std::optional<ServedAsset> asset = serve_page_request(
        *g_shell->config.assets,
        std::string_view(uri).substr(std::string_view(kLocalOrigin).size()), std::cerr);
    if (!asset) return not_found("not found");
    auto* bytes = new std::vector<uint8_t>(std::move(asset->body));
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kLocalOrigin);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
  });
}

std::string build_page_script(const AppConfig& config, const std::string& secret) {
  std::string script(kPageScript);
  // The search resumes after the inserted value, so a value that contains its own marker is not
  // replaced again.
  auto replace = [&](std::string_view marker, const std::string& value) {
    for (size_t at = script.find(marker); at != std::string::npos;
         at = script.find(marker, at + value.size()))
      script.replace(at, marker.size(), value);
  };
  // A JSON string is a script string literal.
  auto literal = [](const std::string& value) { return Json(value).dump(); };
  // The secret and the handler name are inserted as they are; the app name and both versions go in
  // as JSON string literals.
  replace("@SECRET@", secret);
  replace("@HANDLER@", kMessageHandler);
  replace("@APP_NAME@", literal(config.package.product_name));
  replace("@APP_VERSION@", literal(config.package.version));
  replace("@SHELL_VERSION@", literal(kShellVersion));
  return script;
}

}  // namespace

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;

void AppBuilder::set_command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
}

void AppBuilder::add_plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
}

// Sets up the shared state, the web context and the main queue's callbacks, makes every configured
// window, runs the GTK loop and then exits the process; it returns only on a setup failure.
Result<void> AppBuilder::build_and_run(AppConfig config) {
  if (config.assets == nullptr) return make_error("no asset table was given");
  // libsodium must be initialized before random_secret draws its bytes.
  if (sodium_init() < 0) return make_error("the random number source could not be set up");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(std::string("failed to open display") +
                      (display != nullptr ? std::string(" ") + display : std::string()));
  }

  // Static, so the callbacks that reach it through g_shell keep a valid object while the loop runs
  // and during exit.
  static Shell shell;
  g_shell = &shell;
  shell.config = std::move(config);
  shell.handler = std::move(handler_);
  shell.plugins = std::move(plugins_);
  shell.secret = random_secret();
  shell.page_script = build_page_script(shell.config, shell.secret);

  auto data_dir = platform::webview_data_folder();
  auto cache_dir = platform::webview_cache_folder();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir ? data_dir->c_str() : nullptr, "base-cache-directory",
      cache_dir ? cache_dir->c_str() : nullptr, nullptr);
  // Every view is created in this one context, so all windows share the data and cache folders and
  // the scheme registered next.
  shell.context.p = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitWebContext* context = shell.context.get();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  auto& queue = MainQueue::instance();
  // A window that is gone or no longer has a view still gets `done` called, so a script aimed at
  // it is finished rather than left waiting.
  queue.set_script_runner([](uint64_t window_id, std::string script, std::function<void()> done) {
    auto it = g_shell->windows.find(window_id);
    if (it == g_shell->windows.end() || it->second->view() == nullptr) {
      done();
      return;
    }
    it->second->evaluate(std::move(script), std::move(done));
  });
  // An event script is run only for a window whose page listens for that event from that label.
  queue.set_event_filter(
      [](uint64_t window_id, const std::string& event, const std::string& label) {
        auto it = g_shell->windows.find(window_id);
        return it != g_shell->windows.end() && it->second->wants(event, label);
      });

  // Plugins are set up before any window exists.
  for (auto& plugin : shell.plugins) plugin->setup();

  // Each window gets its id, enters the map and the shared id list, is built, and is reported to
  // the plugins before it is shown.
  for (const WindowConfig& wc : shell.config.windows) {
    uint64_t id = shell.next_window_id++;
    auto window = std::make_unique<ShellWindow>(id, wc);
    ShellWindow* w = window.get();
    shell.windows.emplace(id, std::move(window));
    {
      std::lock_guard lock(g_window_ids_mutex);
      g_window_ids.push_back(id);
    }
    w->create(wc);
    for (auto& plugin : shell.plugins) plugin->window_created(*w);
    if (wc.visible) {
      gtk_widget_show(GTK_WIDGET(w->window()));
      if (wc.focused) gtk_window_present(w->window());
    }
  }
  // An empty window list is reported only after the plugins have been set up.
  if (shell.windows.empty()) return make_error("the configuration lists no window");

  // Blocks until the last window's idle callback quits the loop.
  gtk_main();

  // The last window is gone: the shell's exit event.
  queue.close();
  std::vector<WindowControl*> alive;
  for (auto& [id, w] : shell.windows) alive.push_back(w.get());
  guarded([&] {
    for (auto& plugin : shell.plugins) plugin->exit(alive);
  });
  // Flushed here because exit_now follows at once.
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running are not waited for.
  platform::exit_now(0);
}

}  // namespace talvora::shell
