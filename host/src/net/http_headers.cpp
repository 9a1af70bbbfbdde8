/*
 * Validates request header names and values and lower-cases names before they enter a HeaderMap.
 * insert_header runs both checks before touching the map, so a failed insert leaves it unchanged.
 * HeaderField::text decodes received values lossily.
 */
#include "net/http_headers.h"

#include <utility>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace talvora::net {

bool is_header_name_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // 33 to 39 are the characters from ! to '. Colon, space, controls and bytes of 128 and above all
  // fall to false.
  if (c >= 33 && c <= 39) return true;
  switch (c) {
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

namespace {

bool is_value_byte(unsigned char c) {
  // Bytes from 128 up pass, so UTF-8 goes through as its bytes. CR, LF and other controls are
  // refused, so a value cannot split a header line.
  return c == '\t' || (c >= 32 && c != 127);
}

}  // namespace

Result<std::string> parse_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return make_error("invalid HTTP header name");
  std::string out(name);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_header_name_char(c)) return make_error("invalid HTTP header name");
    // Lower-casing happens after the check, so the returned name is always lower case.
    ch = platform::ascii_lower(ch);
  }
  return out;
}

Result<std::string> parse_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!is_value_byte(c)) return make_error("invalid HTTP header value");
  }
  return std::string(value);
}

Result<void> insert_header(HeaderMap& headers, std::string_view name, std::string_view value) {
  auto n = parse_header_name(name);
  if (!n) return n.error_passed();
  auto v = parse_header_value(value);
  if (!v) return v.error_passed();
  // A name already present gets the new value.
  headers.insert_or_assign(std::move(n).value(), std::move(v).value());
  return {};
}

std::string HeaderField::text() const {
  return platform::lossy_utf8(value);
}

}  // namespace talvora::net
