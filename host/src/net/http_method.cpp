/*
 * Turns method text into a Method. An exact upper-case standard name gets its own Kind; any other
 * non-empty run of allowed characters becomes kOther and keeps its text as given.
 */
#include "net/http_method.h"

#include <array>
#include <utility>

#include "net/http_headers.h"

namespace talvora::net {
namespace {

// A method's characters are a header name's but for "#$%&' (34 to 39).
bool is_method_char(unsigned char c) {
  return is_header_name_char(c) && (c < 34 || c > 39);
}

}  // namespace

Result<Method> Method::parse(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 9> kStandard{{
      {"GET", Kind::kGet},
      {"POST", Kind::kPost},
      {"PUT", Kind::kPut},
      {"DELETE", Kind::kDelete},
      {"HEAD", Kind::kHead},
      {"OPTIONS", Kind::kOptions},
      {"CONNECT", Kind::kConnect},
      {"PATCH", Kind::kPatch},
      {"TRACE", Kind::kTrace},
  }};
  // Matching is case-sensitive: "get" is no standard name and becomes kOther "get".
  for (const auto& [name, kind] : kStandard) {
    if (text == name) return Method(kind, std::string(name));
  }
  // An empty text would pass the character loop, so it is refused here.
  if (text.empty()) return make_error("invalid HTTP method");
  for (unsigned char c : text) {
    if (!is_method_char(c)) return make_error("invalid HTTP method");
  }
  return Method(Kind::kOther, std::string(text));
}

}  // namespace talvora::net
