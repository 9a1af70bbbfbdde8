#include "shell/gtk_file_drop.h"

#include <utility>

namespace talvora::shell::gtk {
namespace {

using Json = nlohmann::json;

constexpr char kUriList[] = "text/uri-list";

// A drag from another program that may carry files: drags that begin in this program have a
// source widget, and belong to the web view.
bool from_elsewhere_with_uris(GdkDragContext* drag) {
  if (gtk_drag_get_source_widget(drag) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(drag); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// The local files among a drop's addresses. A name that is not UTF-8 cannot reach the page as
// the same text, so it is left out rather than changed.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path != nullptr && g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace

FileDrop::FileDrop(GtkWidget* view, Notify notify) : view_(view), notify_(std::move(notify)) {
  // Connected ahead of the web view's own handlers, which never run for a drag taken here.
  signals_.push_back(connect(view_, "drag-motion", on_motion, this));
  signals_.push_back(connect(view_, "drag-leave", on_leave, this));
  signals_.push_back(connect(view_, "drag-drop", on_drop, this));
  signals_.push_back(connect(view_, "drag-data-received", on_data, this));
}

FileDrop::~FileDrop() {
  signals_.clear();
  cancel_leave();
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                             gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<FileDrop*>(data);
    if (self->drag_.get() != drag) {
      if (!from_elsewhere_with_uris(drag)) return FALSE;
      self->forget();
      self->drag_ = Owned<GdkDragContext>::ref(drag);
    }
    // Back over the view before the leave was handled: the drag goes on.
    self->cancel_leave();
    self->x_ = x;
    self->y_ = y;
    if (!self->have_paths_ && !self->asked_) self->ask_for_paths(drag, time);
    if (self->entered()) self->notify_(kDragOver, self->with_position(Json::object()));
    GdkDragAction action = static_cast<GdkDragAction>(0);
    if (!self->have_paths_ || !self->paths_.empty()) {
      action = (gdk_drag_context_get_actions(drag) & GDK_ACTION_COPY) != 0
                   ? GDK_ACTION_COPY
                   : gdk_drag_context_get_suggested_action(drag);
    }
    gdk_drag_status(drag, action, time);
    return TRUE;
  });
}

void FileDrop::on_leave(GtkWidget* view, GdkDragContext* drag, guint, gpointer data) {
  guarded([&] {
    auto* self = static_cast<FileDrop*>(data);
    if (self->drag_.get() != drag) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    // GTK also sends a leave just before a drop: the drop, if one comes, is handled first.
    if (self->leave_idle_ == 0) self->leave_idle_ = g_idle_add(on_left, self);
  });
}

gboolean FileDrop::on_left(gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<FileDrop*>(data);
    self->leave_idle_ = 0;
    if (self->dropping_) return G_SOURCE_REMOVE;
    const bool told = self->entered();
    self->forget();
    if (told) self->notify_(kDragLeave, Json());
    return G_SOURCE_REMOVE;
  });
}

gboolean FileDrop::on_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                           gpointer data) {
  return guarded([&]() -> gboolean {
    auto* self = static_cast<FileDrop*>(data);
    if (self->drag_.get() != drag) return FALSE;
    self->dropping_ = true;
    self->x_ = x;
    self->y_ = y;
    if (self->have_paths_) {
      self->finish(drag, time);
    } else if (!self->asked_) {
      self->ask_for_paths(drag, time);
    }
    return TRUE;
  });
}

void FileDrop::on_data(GtkWidget* view, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                       guint, guint time, gpointer user) {
  guarded([&] {
    auto* self = static_cast<FileDrop*>(user);
    if (self->drag_.get() != drag || !self->asked_) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    self->asked_ = false;
    self->have_paths_ = true;
    self->paths_ = local_paths(data);
    if (self->dropping_) return self->finish(drag, time);
    if (self->paths_.empty()) return;
    self->notify_(kDragEnter, self->with_position(Json{{"paths", self->paths_}}));
  });
}

void FileDrop::ask_for_paths(GdkDragContext* drag, guint time) {
  asked_ = true;
  gtk_drag_get_data(view_, drag, gdk_atom_intern_static_string(kUriList), time);
}

void FileDrop::finish(GdkDragContext* drag, guint time) {
  const bool taken = !paths_.empty();
  Json payload = with_position(Json{{"paths", std::move(paths_)}});
  forget();
  gtk_drag_finish(drag, taken, FALSE, time);
  if (taken) notify_(kDragDrop, payload);
}

Json FileDrop::with_position(Json payload) const {
  const int scale = gtk_widget_get_scale_factor(view_);
  payload["position"] = Json{{"x", x_ * scale}, {"y", y_ * scale}};
  return payload;
}

void FileDrop::cancel_leave() {
  if (leave_idle_ != 0) g_source_remove(leave_idle_);
  leave_idle_ = 0;
}

void FileDrop::forget() {
  cancel_leave();
  drag_.reset();
  paths_.clear();
  asked_ = have_paths_ = dropping_ = false;
}

}  // namespace talvora::shell::gtk
