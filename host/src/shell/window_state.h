// Window-state persistence: each window's placement, kept by label in ".window-state" in the
// application data folder, restored when the window is created again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/shell.h"
#include "shell/window_placement.h"

namespace talvora::shell {

// The aspects of a window that are kept, as the bits of the page commands' `flags`.
enum WindowStateFlags : uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct WindowState {
  double width = 0, height = 0;  // inner size, logical pixels
  int32_t x = 0, y = 0;          // outer position, screen pixels
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  // The record of a window never seen: it restores nothing.
  bool nothing_saved() const { return *this == WindowState{}; }
  bool operator==(const WindowState&) const = default;
};

class WindowStateTable {
 public:
  // Takes the aspects in `flags` of the window's current state into its record. Size and
  // position are taken only while the window is not maximised, the size only when both sides are
  // above 0, the position only when it lies inside the window's current monitor; otherwise the
  // record keeps what it had.
  void record(const WindowPlacement& window, uint32_t flags = kStateAll);

  // Applies the aspects in `flags` of the window's record, in this order: decorations, size,
  // position (only when it lies inside a monitor present now), maximised (only when recorded so),
  // full screen, and show and focus when recorded visible. False when the label has no record or
  // its record is nothing saved.
  bool apply(WindowPlacement& window, uint32_t flags = kStateAll) const;

  const WindowState* find(const std::string& label) const;
  void set(const std::string& label, const WindowState& state) { records_[label] = state; }
  const std::map<std::string, WindowState>& records() const { return records_; }

  // A JSON object keyed by label.
  std::string encode() const;
  static Result<WindowStateTable> decode(std::string_view text);

  // A missing, unreadable or undecodable file gives an empty table.
  static WindowStateTable load(const std::string& path);
  // Creates the folder if needed and replaces the file through a sibling file, so that the file
  // is always either the old table or the new one.
  Result<void> save(const std::string& path) const;

 private:
  std::map<std::string, WindowState> records_;
};

inline constexpr char kWindowStatePluginName[] = "window-state";
inline constexpr char kWindowStateFileName[] = ".window-state";

// The persistence as the program registers it, keeping its file in the application data folder.
std::unique_ptr<Plugin> make_window_state_plugin();
// The same with its file in `folder`; without a folder nothing is read and nothing is written.
std::unique_ptr<Plugin> make_window_state_plugin(std::optional<std::string> folder);

}  // namespace talvora::shell
