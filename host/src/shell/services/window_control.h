// What the windows group may ask of a live window and of the set of windows, without GTK: the
// window shell implements it, the group's handlers and their tests only see this.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "shell/shell.h"
#include "shell/window_placement.h"

namespace talvora::shell::services {

struct Size {
  int32_t width = 0, height = 0;
};
struct Position {
  int32_t x = 0, y = 0;
};

struct Monitor {
  std::optional<std::string> name;
  Position position;  // physical pixels
  Size size;
  double scale_factor = 1;
};

// Sizes and positions in physical pixels. Main thread only.
class WindowControl : public WindowPlacement {
 public:
  virtual std::string title() const = 0;
  virtual Size inner_size_physical() const = 0;
  virtual Size outer_size_physical() const = 0;
  virtual Position inner_position_physical() const = 0;
  virtual Position outer_position_physical() const = 0;
  virtual double scale_factor() const = 0;
  virtual bool minimized() const = 0;
  virtual bool focused() const = 0;
  virtual bool resizable() const = 0;
  // "light" or "dark".
  virtual std::string theme() const = 0;
  virtual std::optional<Monitor> monitor_now() const = 0;
  virtual std::vector<Monitor> all_monitors() const = 0;

  // Puts the window's frame in the middle of its monitor.
  virtual void center() = 0;
  virtual void show_window() = 0;
  // As if the user closed it: the close is recorded, then the window goes.
  virtual void close_window() = 0;
  virtual void focus() = 0;
  // The shell's own toggle between maximised and normal size, for the drag region.
  virtual void toggle_maximized() = 0;
};

// What a page may ask for when it creates a window: the window as a configured one would be, and
// where to put it. The url is a path below the local origin, without the leading "/".
struct WindowOptions {
  WindowConfig window;
  std::optional<int32_t> x, y;
  bool center = false;
};

class WindowDirectory {
 public:
  virtual ~WindowDirectory() = default;
  virtual WindowControl* find(const std::string& label) = 0;
  // In the order they were created.
  virtual std::vector<WindowControl*> all() = 0;
  virtual Result<void> create(const WindowOptions& options) = 0;
};

}  // namespace talvora::shell::services
