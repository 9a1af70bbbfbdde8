#include "shell/event_script.h"

#include <cstring>

namespace talvora::shell {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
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

}  // namespace

std::string event_script(std::string_view event, std::string_view label,
                         const PayloadWriter& write) {
  std::string out;
  out.reserve(64 + event.size() + label.size());
#ifdef TALVORA_EVENT_LITERAL
  // Measured alternative: the payload as a script literal, no parse in the page.
  out += "__TALVORA_HOST__.l(";
  append_json_string(out, event);
  out += ',';
  append_json_string(out, label);
  out += ',';
  write(out);
  out += ");";
#else
  out += "__TALVORA_HOST__.e(";
  append_json_string(out, event);
  out += ',';
  append_json_string(out, label);
  out += ",'";
  size_t payload_start = out.size();
  write(out);
  escape_tail(out, payload_start);
  out += "');";
#endif
  return out;
}

}  // namespace talvora::shell
