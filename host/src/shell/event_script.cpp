#include "shell/event_script.h"

#include <glib.h>

#include <cstring>

namespace talvora::shell {
namespace {

// Inside a single-quoted script string only the quote, the backslash and line terminators need
// care; payloads of the streaming bridge hold none of them, so the common case is one scan.
void escape_tail(std::string& out, size_t from) {
  static constexpr std::string_view kSpecial = "'\\\n\r\xE2";
  size_t first = out.find_first_of(kSpecial, from);
  if (first == std::string::npos) return;
  std::string tail = out.substr(first);
  out.resize(first);
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // U+2028 and U+2029 end a line inside a string literal.
        if (c == '\xE2' && i + 2 < tail.size() && tail[i + 1] == '\x80' &&
            (tail[i + 2] == '\xA8' || tail[i + 2] == '\xA9')) {
          out += tail[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  size_t start = out.size();
  out += text;
  escape_tail(out, start);
  out += '\'';
}

}  // namespace

std::string event_script(std::string_view event, std::string_view label,
                         const PayloadWriter& write) {
  std::string out;
  out.reserve(64 + event.size() + label.size());
#ifdef TALVORA_EVENT_LITERAL
  // Measured alternative: the payload as a script literal, no parse in the page.
  out += "__TALVORA_HOST__.l(";
  append_quoted(out, event);
  out += ',';
  append_quoted(out, label);
  out += ',';
  write(out);
  out += ");";
#else
  out += "__TALVORA_HOST__.e(";
  append_quoted(out, event);
  out += ',';
  append_quoted(out, label);
  out += ",'";
  size_t payload_start = out.size();
  write(out);
  escape_tail(out, payload_start);
  out += "');";
#endif
  return out;
}

std::string bytes_event_script(std::string_view event, std::string_view label,
                               const BytesPayload& payload) {
#if defined(TALVORA_EVENT_LITERAL) || defined(TALVORA_EVENT_JSON_TEXT)
  return event_script(event, label, payload.json);
#else
  std::string out;
  size_t encoded = (payload.bytes.size() + 2) / 3 * 4;
  out.reserve(64 + event.size() + label.size() + payload.head.size() + payload.tail.size() +
              encoded);
  out += "__TALVORA_HOST__.b(";
  append_quoted(out, event);
  out += ',';
  append_quoted(out, label);
  out += ',';
  append_quoted(out, payload.head);
  out += ",'";
  size_t at = out.size();
  out.resize(at + encoded + 4);
  gint state = 0, save = 0;
  gsize n = g_base64_encode_step(payload.bytes.data(), payload.bytes.size(), FALSE, out.data() + at,
                                 &state, &save);
  n += g_base64_encode_close(FALSE, out.data() + at + n, &state, &save);
  out.resize(at + n);
  out += "',";
  append_quoted(out, payload.tail);
  out += ");";
  return out;
#endif
}

}  // namespace talvora::shell
