// The window shell's application on GTK 3 and WebKitGTK: the web context, the page channel and the
// windows, put together from the application's configuration, and the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/diagnostics.h"
#include "platform/folders.h"
#include "platform/platform_table.h"
#include "platform/process_exit.h"
#include "shell/channel.h"
#include "shell/glib_log.h"
#include "shell/gtk_scheme.h"
#include "shell/gtk_services.h"
#include "shell/gtk_util.h"
#include "shell/gtk_window.h"
#include "shell/main_queue.h"
#include "shell/page_script.h"
#include "shell/services/fs_service.h"
#include "shell/services/http_service.h"
#include "shell/services/notification_service.h"
#include "shell/services/shell_service.h"
#include "shell/services/window_control.h"
#include "shell/services/window_service.h"
#include "shell/shell.h"

namespace talvora::shell {
namespace {

std::string random_secret() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  return sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
}

std::string build_page_script(const AppConfig& config, const std::string& secret) {
  std::string script(kPageScript);
  auto replace = [&](std::string_view marker, const std::string& value) {
    for (size_t at = script.find(marker); at != std::string::npos;
         at = script.find(marker, at + value.size()))
      script.replace(at, marker.size(), value);
  };
  // A JSON string is a script string literal.
  auto literal = [](const std::string& value) { return Json(value).dump(); };
  replace("@SECRET@", secret);
  replace("@HANDLER@", gtk::kMessageHandler);
  replace("@MAX_MESSAGE_BYTES@", std::to_string(kMaxMessageBytes));
  replace("@APP_NAME@", literal(config.package.product_name));
  replace("@APP_VERSION@", literal(config.package.version));
  replace("@SHELL_VERSION@", literal(kShellVersion));
  return script;
}

// The running application. It lives until the process ends, which never returns through it.
class GtkApp final : public gtk::WindowHost, public services::WindowDirectory {
 public:
  GtkApp(AppConfig config, CommandHandler handler, std::vector<std::unique_ptr<Plugin>> plugins)
      : config_(std::move(config)),
        plugins_(std::move(plugins)),
        page_script_(build_page_script(config_, secret_)),
        queue_(std::make_shared<MainQueue>()),
        channel_(ChannelSettings{secret_, std::move(handler), plugin_list(),
                                 [this](const std::string& label) { return find(label); }},
                 queue_, *refusals_) {
    services::add_fs_services(channel_, fs_scope_, handed_files_);
    services::add_http_services(channel_);
    services::add_notification_services(
        channel_,
        services::NotifyingApp{config_.package.product_name, config_.identifier, config_.icon.rgba,
                               config_.icon.width, config_.icon.height});
    const gtk::WindowOf window_of = [this](uint64_t id) -> GtkWindow* {
      auto it = windows_.find(id);
      return it == windows_.end() ? nullptr : it->second->gtk_window();
    };
    gtk::add_clipboard_services(channel_, window_of);
    gtk::add_dialog_services(channel_, window_of, fs_scope_);
    services::add_window_services(channel_, *this);
    services::add_refused_services(channel_);
    services::add_shell_services(channel_);
  }

  Result<void> run() {
    auto data_dir = platform::webview_data_folder();
    auto cache_dir = platform::webview_cache_folder();
    auto data = gtk::Owned<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir ? data_dir->c_str() : nullptr, "base-cache-directory",
        cache_dir ? cache_dir->c_str() : nullptr, nullptr));
    context_ = gtk::Owned<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data.get()));
    gtk::register_local_scheme(context_.get(), *config_.assets, handed_files_,
                               [this](WebKitWebView* view) -> std::optional<uint64_t> {
                                 for (auto& [id, w] : windows_)
                                   if (w->alive() && w->web_view() == view) return id;
                                 return std::nullopt;
                               });

    gtk::guarded([&] {
      for (auto& plugin : plugins_) plugin->setup();
    });
    setup_.emplace(gtk::WindowSetup{context_.get(), page_script_, config_.icon,
                                    config_.page_console_to_stdout, channel_, *this});
    for (const WindowConfig& wc : config_.windows) open_window(wc, {});
    if (windows_.empty()) return make_error("the configuration lists no window");
    if (config_.started) gtk::guarded(config_.started);

    gtk_main();

    // The last window is gone: the shell's exit event. Tasks still running are not waited for.
    queue_->close();
    std::vector<WindowPlacement*> alive;
    for (auto& [id, w] : windows_)
      if (w->alive()) alive.push_back(w.get());
    gtk::guarded([&] {
      for (auto& plugin : plugins_) plugin->exit(alive);
      if (after_exit_) after_exit_();
    });
    platform::exit_now(0);
  }

  // Ends the loop as the last window's close does; `after` runs once the plugins have exited.
  void quit(std::function<void()> after) {
    after_exit_ = std::move(after);
    gtk_main_quit();
  }

  // services::WindowDirectory
  services::WindowControl* find(const std::string& label) override {
    for (auto& [id, w] : windows_)
      if (w->alive() && w->label() == label) return w.get();
    return nullptr;
  }
  std::vector<services::WindowControl*> all() override {
    std::vector<services::WindowControl*> list;
    for (auto& [id, w] : windows_)
      if (w->alive()) list.push_back(w.get());
    return list;
  }
  Result<void> create(const services::WindowOptions& options) override {
    if (find(options.window.label) != nullptr)
      return make_error("a window with this label already exists");
    open_window(options.window, options);
    return {};
  }

  // gtk::WindowHost
  void close_requested(gtk::WebWindow& window) override {
    for (auto& plugin : plugins_) plugin->close_requested(window);
  }
  void placement_changed(gtk::WebWindow& window) override {
    for (auto& plugin : plugins_) plugin->placement_changed(window);
  }
  void destroyed(gtk::WebWindow& window) override {
    // The first window of the configuration is the main window: closing it ends the program,
    // whatever other windows are open; they are saved as the exit finds them.
    const bool main_window = window.label() == config_.windows.front().label;
    // GTK is inside the window's destruction: the object goes once GTK is done with it.
    queue_->post([this, id = window.id(), main_window] {
      windows_.erase(id);
      if (windows_.empty() || main_window) gtk_main_quit();
    });
  }

 private:
  std::vector<Plugin*> plugin_list() const {
    std::vector<Plugin*> list;
    for (const auto& p : plugins_) list.push_back(p.get());
    return list;
  }

  // The placement the page asked for comes first, so that a saved one wins over it.
  void open_window(const WindowConfig& wc, const services::WindowOptions& asked) {
    auto window = std::make_unique<gtk::WebWindow>(wc, *setup_);
    gtk::WebWindow& w = *window;
    windows_.emplace(w.id(), std::move(window));
    if (asked.x || asked.y) w.set_outer_position(asked.x.value_or(0), asked.y.value_or(0));
    if (asked.center) w.center();
    gtk::guarded([&] {
      for (auto& plugin : plugins_) plugin->window_created(w);
    });
    if (wc.visible) w.show(wc.focused);
  }

  AppConfig config_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  const std::string secret_ = random_secret();
  const std::string page_script_;
  std::shared_ptr<MainQueue> queue_;
  // A page can make refusals at will: repeats of a line are counted, not written.
  std::unique_ptr<std::ostream> refusals_ =
      platform::diagnostic_ostream(platform::diagnostics(), platform::Stream::err, true);
  PageChannel channel_;
  // Widened by the user's picks in dialogs for the rest of the run.
  const std::shared_ptr<services::FsScope> fs_scope_{
      new services::FsScope(services::FsScope::for_user())};
  const std::shared_ptr<services::FileHandoffs> handed_files_ =
      std::make_shared<services::FileHandoffs>();
  gtk::Owned<WebKitWebContext> context_;
  std::optional<gtk::WindowSetup> setup_;
  std::map<uint64_t, std::unique_ptr<gtk::WebWindow>> windows_;
  std::function<void()> after_exit_;
};

GtkApp* g_app = nullptr;

}  // namespace

void quit(std::function<void()> after) {
  if (g_app != nullptr) g_app->quit(std::move(after));
}

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;

void AppBuilder::set_command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
}

void AppBuilder::add_plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
}

Result<void> AppBuilder::build_and_run(AppConfig config) {
  if (config.assets == nullptr) return make_error("no asset table was given");
  if (sodium_init() < 0) return make_error("the random number source could not be set up");
  g_set_prgname(platform::kProgramName);
  route_glib_log_lines();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(std::string("failed to open display") +
                      (display != nullptr ? std::string(" ") + display : std::string()));
  }
  // Never freed: the process ends inside run().
  g_app = new GtkApp(std::move(config), std::move(handler_), std::move(plugins_));
  return g_app->run();
}

}  // namespace talvora::shell
