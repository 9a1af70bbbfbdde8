// What a plugin may ask of a live window: its placement and the monitors around it. Implemented by
// the GTK shell; used on the main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvora::shell {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool contains(int32_t px, int32_t py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

class WindowPlacement {
 public:
  virtual ~WindowPlacement() = default;
  virtual const std::string& label() const = 0;

  // Inner size in logical pixels, outer position in screen pixels.
  virtual std::pair<double, double> inner_size() const = 0;
  virtual std::pair<int32_t, int32_t> outer_position() const = 0;
  virtual bool maximized() const = 0;
  virtual bool visible() const = 0;
  virtual bool decorated() const = 0;
  virtual bool fullscreen() const = 0;
  // The monitor the window is on now, and every monitor present.
  virtual std::optional<Rect> current_monitor() const = 0;
  virtual std::vector<Rect> monitors() const = 0;
  // While maximised: the outer position and inner size it had last before, as the window system
  // reported them in order, or nothing when they are not known.
  virtual std::optional<Rect> normal_placement() const { return std::nullopt; }

  virtual void set_decorated(bool on) = 0;
  virtual void set_inner_size(double width, double height) = 0;
  virtual void set_outer_position(int32_t x, int32_t y) = 0;
  virtual void set_maximized(bool on) = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void show_and_focus() = 0;
};

}  // namespace talvora::shell
