// One window of the shell on GTK 3: a GtkWindow holding a WebKitGTK web view that shows a page of
// the local origin and carries its messages to the page channel.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk_file_drop.h"
#include "shell/gtk_util.h"
#include "shell/services/window_control.h"
#include "shell/shell.h"

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::gtk {

// The name of the page script's message handler.
inline constexpr char kMessageHandler[] = "talvora";

class WebWindow;

// What a window tells the application that owns it. Main thread only.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void close_requested(WebWindow& window) = 0;
  // Moved, resized or changed in state, and still for a moment since.
  virtual void placement_changed(WebWindow& window) = 0;
  // GTK is destroying the window: it must be let go of once GTK is done.
  virtual void destroyed(WebWindow& window) = 0;
};

struct WindowSetup {
  WebKitWebContext* context;
  const std::string& page_script;
  const Icon& icon;
  bool console_to_stdout;
  PageChannel& channel;
  WindowHost& host;
};

class WebWindow final : public services::WindowControl {
 public:
  WebWindow(const WindowConfig& config, const WindowSetup& setup);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // The window's id in the page channel.
  uint64_t id() const { return id_; }
  // Null once GTK has destroyed the window.
  GtkWindow* gtk_window() const { return window_; }
  // False once GTK has destroyed the window, while this object waits to be let go of.
  bool alive() const { return window_ != nullptr; }
  WebKitWebView* web_view() const { return view_; }
  void show(bool focus);

  // WindowPlacement
  const std::string& label() const override { return label_; }
  std::pair<double, double> inner_size() const override;
  std::pair<int32_t, int32_t> outer_position() const override;
  bool maximized() const override;
  bool visible() const override;
  bool decorated() const override;
  bool fullscreen() const override { return fullscreen_; }
  std::optional<Rect> current_monitor() const override;
  std::vector<Rect> monitors() const override;
  std::optional<Rect> normal_placement() const override;
  void set_decorated(bool on) override;
  void set_inner_size(double width, double height) override;
  void set_outer_position(int32_t x, int32_t y) override;
  void set_maximized(bool on) override;
  void set_fullscreen(bool on) override;
  void show_and_focus() override;

  // services::WindowControl
  std::string title() const override;
  services::Size inner_size_physical() const override;
  services::Size outer_size_physical() const override;
  services::Position inner_position_physical() const override;
  services::Position outer_position_physical() const override;
  double scale_factor() const override;
  bool minimized() const override;
  bool focused() const override;
  bool resizable() const override;
  std::string theme() const override;
  std::optional<services::Monitor> monitor_now() const override;
  std::vector<services::Monitor> all_monitors() const override;
  void center() override;
  void show_window() override;
  void close_window() override;
  void focus() override;
  void toggle_maximized() override;

 private:
  // The frame's place and size in logical pixels; the window's own while it has no frame yet.
  GdkRectangle frame() const;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_settled(gpointer self);
  void placement_moved();
  void note_normal(const GdkEventConfigure& event);
  // Undoes every connection, timer and channel entry of the window, while its widgets exist.
  void let_go();

  PageChannel& channel_;
  WindowHost& host_;
  const std::string label_;
  const uint64_t id_;
  GtkWindow* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view_ = nullptr;
  Owned<WebKitUserContentManager> content_;
  std::vector<SignalGuard> signals_;
  std::unique_ptr<FileDrop> file_drop_;
  bool fullscreen_ = false;
  // Whether the last state the window system reported was neither maximised nor fullscreen, and
  // the placement of the last configure event seen in that state.
  bool normal_state_ = true;
  std::optional<Rect> normal_;
  std::optional<std::pair<int, int>> frame_offset_;  // from the frame's corner to the window's
  guint settle_timer_ = 0;
};

}  // namespace talvora::shell::gtk
