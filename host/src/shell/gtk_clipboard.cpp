// The clipboard group: text on the system clipboard of the calling window's display.
#include <memory>
#include <string>

#include "shell/channel.h"
#include "shell/gtk_services.h"
#include "shell/gtk_util.h"

namespace talvora::shell::gtk {
namespace {

GtkClipboard* clipboard_of(const WindowOf& window_of, uint64_t window) {
  GtkWindow* w = window_of(window);
  GdkDisplay* display = w != nullptr ? gtk_widget_get_display(GTK_WIDGET(w)) : nullptr;
  return display != nullptr ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)
                            : nullptr;
}

}  // namespace

void add_clipboard_services(PageChannel& channel, WindowOf window_of) {
  channel.add_service("clipboard.writeText", [window_of](ServiceCall& call) {
    // Looked up, not copied: the text may be large.
    const auto found = call.args.find("text");
    if (found == call.args.end() || !found->is_string())
      return call.reply.reject("invalid args for clipboard.writeText: `text` must be a string");
    const Json& text = *found;
    GtkClipboard* clipboard = clipboard_of(window_of, call.window);
    if (clipboard == nullptr) return call.reply.reject("the window is gone");
    const auto& value = text.get_ref<const std::string&>();
    gtk_clipboard_set_text(clipboard, value.data(), static_cast<gint>(value.size()));
    call.reply.resolve(Json());
  });
  channel.add_service("clipboard.readText", [window_of](ServiceCall& call) {
    GtkClipboard* clipboard = clipboard_of(window_of, call.window);
    if (clipboard == nullptr) return call.reply.reject("the window is gone");
    // Another program owns the clipboard: its answer comes through the event loop.
    auto* pending = new Reply(std::move(call.reply));
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          guarded([&] {
            std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
            reply->resolve(text != nullptr ? Json(std::string(text)) : Json());
          });
        },
        pending);
  });
}

}  // namespace talvora::shell::gtk
