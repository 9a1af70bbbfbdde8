#include "net/http_headers.h"

#include <utility>

namespace talvora::net {
namespace {

bool is_name_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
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

bool is_value_byte(unsigned char c) {
  return c == '\t' || (c >= 32 && c != 127);
}

// The UTF-8 sequence at the start of `s`: whether it is valid, and its length. An invalid one
// spans the maximal prefix of a well-formed sequence (at least one byte), so that each such run
// becomes one U+FFFD.
std::pair<bool, size_t> utf8_sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {true, 1};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return {false, 1};
  size_t i = 2;
  while (i < len && i < s.size() && b(i) >= 0x80 && b(i) <= 0xBF) ++i;
  return {i == len, i};
}

}  // namespace

Result<std::string> parse_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return make_error("invalid HTTP header name");
  std::string out(name);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_name_char(c)) return make_error("invalid HTTP header name");
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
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
  if (!n) return make_error(n.error());
  auto v = parse_header_value(value);
  if (!v) return make_error(v.error());
  headers.insert_or_assign(std::move(n).value(), std::move(v).value());
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [valid, n] = utf8_sequence(bytes);
    if (valid) {
      out.append(bytes.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string HeaderField::text() const {
  return utf8_lossy(value);
}

}  // namespace talvora::net
