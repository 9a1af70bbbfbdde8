#include "shell/gtk_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "platform/diagnostics.h"
#include "shell/channel.h"
#include "shell/serve.h"

namespace talvora::shell::gtk {
namespace {

constexpr char kMessageSignal[] = "script-message-with-reply-received::talvora";
static_assert(std::string_view(kMessageSignal).ends_with(kMessageHandler));

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// The web view's reply to one page message: it reaches the document that sent the message, or
// nobody once that document is gone.
class ScriptReply final : public Responder {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(Owned<JSCContext>::ref(context)) {}

  ~ScriptReply() override {
    // A reply let go of on another thread (its queue closed at exit) is left to the process's end:
    // WebKit's objects belong to the main thread.
    if (!on_main_thread()) {
      (void)context_.release();
      return;
    }
    webkit_script_message_reply_unref(reply_);
  }

  void answer(std::string text) override {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    JSCValue* value = jsc_value_new_string_from_bytes(context_.get(), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  Owned<JSCContext> context_;
};

// The local origin with no path at all ("talvora://localhost", "talvora://localhost?x") is served
// the page too, but the page script is only placed in addresses under "/": such an address is sent
// to "/" first.
std::string with_root_path(std::string_view uri) {
  const std::string_view origin = kLocalOrigin;
  if (!protocol::under_local_origin(uri) ||
      (uri.size() > origin.size() && uri[origin.size()] == '/'))
    return {};
  std::string fixed(origin);
  fixed += '/';
  fixed += uri.substr(origin.size());
  return fixed;
}

// The monitor that holds most of the window, once it has one.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (gdk == nullptr || display == nullptr) return nullptr;
  return gdk_display_get_monitor_at_window(display, gdk);
}

}  // namespace

WebWindow::WebWindow(const WindowConfig& config, const WindowSetup& setup)
    : channel_(setup.channel),
      host_(setup.host),
      label_(config.label),
      id_(setup.channel.add_window(config.label)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  if (setup.icon.rgba != nullptr) {
    auto pixbuf = Owned<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_data(setup.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, setup.icon.width,
                                 setup.icon.height, setup.icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(window_, pixbuf.get());
  }

  content_ = Owned<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string pages = std::string(kLocalOrigin) + "/*";
  const char* allow[] = {pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(setup.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         kMessageHandler, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                       "user-content-manager", content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, setup.console_to_stdout);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A document restored from the back-forward cache would come back with listeners that the host
  // let go of at the navigation away: every page the view shows is loaded afresh instead.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  signals_.push_back(connect(content_.get(), kMessageSignal, on_message, this));
  signals_.push_back(connect(view_, "decide-policy", on_decide_policy, this));
  signals_.push_back(connect(view_, "load-changed", on_load_changed, this));
  signals_.push_back(connect(window_, "delete-event", on_delete, this));
  signals_.push_back(connect(window_, "destroy", on_destroy, this));
  signals_.push_back(connect(window_, "window-state-event", on_state_event, this));
  signals_.push_back(connect(window_, "configure-event", on_configure, this));
  file_drop_ = std::make_unique<FileDrop>(GTK_WIDGET(view_),
                                          [this](std::string_view event, const Json& payload) {
                                            channel_.notify(id_, event, payload);
                                          });
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(GTK_WIDGET(window_));

  std::string uri = std::string(kLocalOrigin) + "/";
  if (!config.url.empty() && config.url != "index.html") uri += config.url;
  webkit_web_view_load_uri(view_, uri.c_str());
}

WebWindow::~WebWindow() {
  let_go();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::let_go() {
  signals_.clear();
  file_drop_.reset();
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  settle_timer_ = 0;
  channel_.remove_window(id_);
}

void WebWindow::show(bool focus) {
  gtk_widget_show(GTK_WIDGET(window_));
  if (focus) gtk_window_present(window_);
}

std::pair<double, double> WebWindow::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return {static_cast<double>(w), static_cast<double>(h)};
}

std::pair<int32_t, int32_t> WebWindow::outer_position() const {
  const GdkRectangle r = frame();
  return {r.x, r.y};
}

bool WebWindow::maximized() const {
  return gtk_window_is_maximized(window_);
}

bool WebWindow::visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool WebWindow::decorated() const {
  return gtk_window_get_decorated(window_);
}

std::optional<Rect> WebWindow::current_monitor() const {
  GdkMonitor* monitor = monitor_of(window_);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return Rect{r.x, r.y, r.width, r.height};
}

std::vector<Rect> WebWindow::monitors() const {
  std::vector<Rect> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back(Rect{r.x, r.y, r.width, r.height});
  }
  return out;
}

std::optional<Rect> WebWindow::normal_placement() const {
  return normal_;
}

void WebWindow::set_decorated(bool on) {
  gtk_window_set_decorated(window_, on);
}

void WebWindow::set_inner_size(double width, double height) {
  // A size read from a file may be anything; GDK takes whole pixels from 1 to 32767.
  auto side = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, 32767.0)); };
  gtk_window_resize(window_, side(width), side(height));
}

void WebWindow::set_outer_position(int32_t x, int32_t y) {
  gtk_window_move(window_, x, y);
}

void WebWindow::set_maximized(bool on) {
  if (on)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
}

void WebWindow::set_fullscreen(bool on) {
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
}

void WebWindow::show_and_focus() {
  show(true);
}

GdkRectangle WebWindow::frame() const {
  GdkRectangle r{0, 0, 0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk != nullptr) {
    gdk_window_get_frame_extents(gdk, &r);
  } else {
    gtk_window_get_position(window_, &r.x, &r.y);
    gtk_window_get_size(window_, &r.width, &r.height);
  }
  return r;
}

std::string WebWindow::title() const {
  const char* t = gtk_window_get_title(window_);
  return t != nullptr ? t : "";
}

double WebWindow::scale_factor() const {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

services::Size WebWindow::inner_size_physical() const {
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {w * s, h * s};
}

services::Size WebWindow::outer_size_physical() const {
  const GdkRectangle r = frame();
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {r.width * s, r.height * s};
}

services::Position WebWindow::inner_position_physical() const {
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
    gdk_window_get_origin(gdk, &x, &y);
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {x * s, y * s};
}

services::Position WebWindow::outer_position_physical() const {
  const GdkRectangle r = frame();
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {r.x * s, r.y * s};
}

bool WebWindow::minimized() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool WebWindow::focused() const {
  return gtk_window_is_active(window_);
}

bool WebWindow::resizable() const {
  return gtk_window_get_resizable(window_);
}

std::string WebWindow::theme() const {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const bool dark = prefer_dark || (name != nullptr && g_str_has_suffix(name, "-dark"));
  g_free(name);
  return dark ? "dark" : "light";
}

namespace {

services::Monitor describe(GdkMonitor* monitor) {
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  const int s = gdk_monitor_get_scale_factor(monitor);
  services::Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = {r.x * s, r.y * s};
  m.size = {r.width * s, r.height * s};
  m.scale_factor = s;
  return m;
}

}  // namespace

std::optional<services::Monitor> WebWindow::monitor_now() const {
  GdkMonitor* monitor = monitor_of(window_);
  if (monitor == nullptr) return std::nullopt;
  return describe(monitor);
}

std::vector<services::Monitor> WebWindow::all_monitors() const {
  std::vector<services::Monitor> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(describe(gdk_display_get_monitor(display, i)));
  return out;
}

void WebWindow::center() {
  GdkMonitor* monitor = monitor_of(window_);
  if (monitor == nullptr) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const GdkRectangle r = frame();
  gtk_window_move(window_, area.x + (area.width - r.width) / 2,
                  area.y + (area.height - r.height) / 2);
}

void WebWindow::show_window() {
  show(false);
}

void WebWindow::close_window() {
  gtk_window_close(window_);
}

void WebWindow::focus() {
  gtk_window_present(window_);
}

void WebWindow::toggle_maximized() {
  set_maximized(!maximized());
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<WebWindow*>(data);
    auto responder = std::make_unique<ScriptReply>(reply, jsc_value_get_context(value));
    const char* address = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!jsc_value_is_string(value)) {
      // Only the page script speaks to the host, and it sends text.
      platform::diagnostics().write_limited(platform::Stream::err, "not text",
                                            "talvora: refused a page message that is not text");
      responder->answer(
          protocol::answer_text(Outcome{false, Json("the host takes only text messages")}));
      return TRUE;
    }
    // The text's length in UTF-16 code units, learnt without copying it out of the engine: each
    // unit is at least one byte of UTF-8, so a message too long in units is too large in bytes.
    auto length = Owned<JSCValue>::adopt(jsc_value_object_get_property(value, "length"));
    const double units = length ? jsc_value_to_double(length.get()) : 0;
    if (units > static_cast<double>(self->channel_.max_message_bytes())) {
      self->channel_.receive_oversized(self->id_, address != nullptr ? address : "",
                                       static_cast<size_t>(units), std::move(responder));
      return TRUE;
    }
    const std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
        jsc_value_to_string_as_bytes(value), g_bytes_unref);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    self->channel_.receive(self->id_, address != nullptr ? address : "",
                           std::string_view(text != nullptr ? text : "", size),
                           std::move(responder));
    return TRUE;
  });
}

gboolean WebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  return guarded([&]() -> gboolean {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) return FALSE;
    // A file dropped on the window must not replace the page.
    if (g_str_has_prefix(uri, "file:")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (std::string fixed = with_root_path(uri); !fixed.empty()) {
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, fixed.c_str());
      return TRUE;
    }
    return FALSE;
  });
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  guarded([&] {
    // A new document starts with no listeners and no events of the old one.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* self = static_cast<WebWindow*>(data);
      self->channel_.document_changed(self->id_);
    }
  });
}

gboolean WebWindow::on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<WebWindow*>(data);
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->normal_state_ =
        (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
    self->placement_moved();
    return FALSE;
  });
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<WebWindow*>(data);
    if (self->normal_state_) self->note_normal(*event);
    self->placement_moved();
    return FALSE;
  });
}

// The events arrive in the order the window system sent them, but the server may be further on
// already: the size comes from the event itself. A synthetic event carries the place the window
// manager gave; a real one's place was asked of the server as GDK read it, and is taken only while
// the server still has the window as the event says (the frame's offset too, which changes with
// the decorations alone). Otherwise the window keeps the place it had.
void WebWindow::note_normal(const GdkEventConfigure& event) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr || event.width <= 0 || event.height <= 0) return;
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(window_, &inner_w, &inner_h);
  // Client-side decorations are part of the GDK window but not of the inner size.
  const int extra_w = gdk_window_get_width(gdk) - inner_w;
  const int extra_h = gdk_window_get_height(gdk) - inner_h;
  int origin_x = 0, origin_y = 0, live_x = 0, live_y = 0, live_w = 0, live_h = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  gdk_window_get_geometry(gdk, &live_x, &live_y, &live_w, &live_h);
  const bool current =
      origin_x == event.x && origin_y == event.y && live_w == event.width && live_h == event.height;
  if (current || !frame_offset_) {
    const GdkRectangle f = frame();
    frame_offset_ = std::pair{origin_x - f.x, origin_y - f.y};
  }
  Rect placed{event.x - frame_offset_->first, event.y - frame_offset_->second,
              event.width - extra_w, event.height - extra_h};
  if (!event.send_event && !current && normal_) {
    placed.x = normal_->x;
    placed.y = normal_->y;
  }
  normal_ = placed;
}

// The host hears of a move or resize once the window has been still for a moment: while a window
// is being maximised its new size may arrive before its new state.
void WebWindow::placement_moved() {
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  settle_timer_ = g_timeout_add(150, on_settled, this);
}

gboolean WebWindow::on_settled(gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<WebWindow*>(data);
    self->settle_timer_ = 0;
    if (self->window_ != nullptr) self->host_.placement_changed(*self);
    return G_SOURCE_REMOVE;
  });
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<WebWindow*>(data);
    self->host_.close_requested(*self);
    return FALSE;
  });
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  guarded([&] {
    auto* self = static_cast<WebWindow*>(data);
    // The widgets still exist here but not afterwards: let go of every connection now.
    self->let_go();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->host_.destroyed(*self);
  });
}

}  // namespace talvora::shell::gtk
