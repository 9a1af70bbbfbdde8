// The window shell: builds the application from its configuration and runs the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "shell/command.h"
#include "shell/window_placement.h"

namespace talvora::shell {

class AssetTable;

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the page, relative to the local origin
  std::string title;
  double width = 800, height = 600;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool file_drop = true;
};

struct Icon {
  const uint8_t* rgba = nullptr;  // rows top to bottom, four bytes a pixel
  int width = 0, height = 0;
};

struct AppConfig {
  PackageInfo package;
  std::string identifier;
  std::vector<WindowConfig> windows;
  Icon icon;
  const AssetTable* assets = nullptr;
  // Pages write their console to standard output: for the test and benchmark programs, which read
  // what their pages report.
  bool page_console_to_stdout = false;
  // Called once on the main thread after the windows exist, before the event loop runs.
  std::function<void()> started;
};

// Ends the program as closing its last window does: the event loop ends, the plugins' exit hooks
// run, then `after` when given, and the process ends with exit code 0. Main thread only.
void quit(std::function<void()> after = {});

// A shell extension reached from the page as "plugin:NAME|COMMAND" and told of window life.
// Every hook runs on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // During the build, before any window exists.
  virtual void setup() {}
  virtual void window_created(WindowPlacement&) {}
  virtual void close_requested(WindowPlacement&) {}
  // The window was moved or resized, or its state changed, and has been still for a moment.
  virtual void placement_changed(WindowPlacement&) {}
  // When the event loop has ended; the windows still alive are passed.
  virtual void exit(const std::vector<WindowPlacement*>&) {}
  // A page command for this plugin; `find_window` gives a live window by label.
  virtual void command(const std::string& name, const Json& args, Reply reply,
                       const std::function<WindowPlacement*(const std::string&)>& find_window) {
    (void)args;
    (void)find_window;
    reply.reject("command " + name + " not found");
  }
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  void set_command_handler(CommandHandler handler);
  void add_plugin(std::unique_ptr<Plugin> plugin);

  // Builds the application and runs its event loop on this thread. Does not return once the
  // loop runs: the process ends inside it (exit code 0 when the last window closes). Returns an
  // error when the application cannot be built.
  Result<void> build_and_run(AppConfig config);

 private:
  CommandHandler handler_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// The version of the shell layer reported by app.getShellVersion().
inline constexpr char kShellVersion[] = "1.0.0";

}  // namespace talvora::shell
