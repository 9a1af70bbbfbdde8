// Files dragged onto a window from another program. The web view never sees such a drag, so a
// dropped file never replaces the page; instead the window's page hears it as four events of its
// own window (kDragEnter and kDragDrop with the local paths the drag carries, kDragOver while it
// moves, kDragLeave when it goes away undropped), positions in physical pixels of the view.
// A drag that starts inside the window stays the web view's own.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk_util.h"

namespace talvora::shell::gtk {

inline constexpr char kDragEnter[] = "host://drag-enter";
inline constexpr char kDragOver[] = "host://drag-over";
inline constexpr char kDragDrop[] = "host://drag-drop";
inline constexpr char kDragLeave[] = "host://drag-leave";

class FileDrop {
 public:
  using Notify = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  FileDrop(GtkWidget* view, Notify notify);
  ~FileDrop();
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                            gpointer self);
  static void on_leave(GtkWidget*, GdkDragContext* drag, guint time, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                          gpointer self);
  static void on_data(GtkWidget*, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data,
                      guint info, guint time, gpointer self);
  static gboolean on_left(gpointer self);

  void ask_for_paths(GdkDragContext* drag, guint time);
  void finish(GdkDragContext* drag, guint time);
  nlohmann::json with_position(nlohmann::json payload) const;
  // The page was told of the drag: its paths came, and there were some.
  bool entered() const { return !paths_.empty(); }
  void cancel_leave();
  void forget();

  GtkWidget* view_;
  Notify notify_;
  std::vector<SignalGuard> signals_;
  Owned<GdkDragContext> drag_;  // the drag from another program now over the view
  std::vector<std::string> paths_;
  bool asked_ = false;  // its paths were asked for and have not come yet
  bool have_paths_ = false;
  bool dropping_ = false;
  int x_ = 0;
  int y_ = 0;
  guint leave_idle_ = 0;
};

}  // namespace talvora::shell::gtk
