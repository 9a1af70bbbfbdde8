// The script-interface groups that need the display: the clipboard and the dialogs. Each works
// on the calling window (its display, or modal to it) and never blocks the event loop.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace talvora::shell {
class PageChannel;
namespace services {
class FsScope;
}
}  // namespace talvora::shell

namespace talvora::shell::gtk {

// The GTK window of a channel window id, or null once it is gone.
using WindowOf = std::function<GtkWindow*(uint64_t window)>;

void add_clipboard_services(PageChannel& channel, WindowOf window_of);
// A path that the user picks widens `scope` for the rest of the run.
void add_dialog_services(PageChannel& channel, WindowOf window_of,
                         std::shared_ptr<services::FsScope> scope);

}  // namespace talvora::shell::gtk
