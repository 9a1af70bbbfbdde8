// GLib's log lines (GTK's and WebKit's warnings in this process among them).
#pragma once

namespace talvora::shell {

// From now on, GLib's log lines of this process go through the diagnostic writer to standard
// error, as the program's own do, instead of being written there on the logging thread, which a
// full standard error would hold up. What GLib would drop by default (debug lines, unless
// G_MESSAGES_DEBUG asks for them) is still dropped; after a fatal line the writer gets a moment to
// write it before GLib ends the process.
void route_glib_log_lines();

}  // namespace talvora::shell
