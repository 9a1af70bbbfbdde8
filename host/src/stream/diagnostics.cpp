#include "stream/diagnostics.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <glib.h>

#include "platform/files.h"
#include "platform/utf8.h"

namespace talvora::stream {
namespace {

bool needs_unicode_escape(char32_t cp) {
  if (cp == U' ') return false;
  switch (g_unichar_type(cp)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // A malformed byte stands for U+FFFD on its own.
    const platform::Utf8Sequence seq = platform::utf8_sequence(text.substr(i));
    const size_t length = seq.valid ? seq.length : 1;
    const char32_t cp = seq.valid ? g_utf8_get_char(text.data() + i) : U'\uFFFD';
    const std::string_view bytes = seq.valid ? text.substr(i, length) : "\xEF\xBF\xBD";
    i += length;
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      char buffer[16];
      const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(buffer, static_cast<size_t>(n));
    } else {
      out += bytes;
    }
  }
  out.push_back('"');
  return out;
}

void print_line(std::string_view prefix, std::string_view description) {
  std::string line;
  line.reserve(prefix.size() + description.size() + 1);
  line.append(prefix).append(description).push_back('\n');
  // Nowhere to report a failure: standard output is the report channel.
  platform::write_all(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace talvora::stream
