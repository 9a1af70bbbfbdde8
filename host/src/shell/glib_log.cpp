/*
 * Installs a GLib log writer that formats each line with GLib's own formatter, without colour, and
 * hands it to the diagnostic writer's error stream, while keeping GLib's default rule for dropping
 * debug lines.
 */
#include "shell/glib_log.h"

#include <glib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/diagnostics.h"

namespace talvora::shell {
namespace {

GLogWriterOutput write_line(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  // A dropped line is still reported as handled, so GLib does not write it anywhere itself.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  char* text = g_log_writer_format_fields(level, fields, count, FALSE);
  try {
    platform::diagnostics().write(platform::Stream::err, text != nullptr ? text : "");
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller is not.
  }
  g_free(text);
  if ((level & G_LOG_FLAG_FATAL) != 0) {
    // Waits at most 200 ms for the fatal line to be written, because GLib ends the process once
    // this writer returns.
    platform::diagnostics().flush(std::chrono::milliseconds(200));
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log_lines() {
  g_log_set_writer_func(write_line, nullptr, nullptr);
}

}  // namespace talvora::shell
