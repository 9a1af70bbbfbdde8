#include "net/http_method.h"

#include <array>
#include <utility>

namespace talvora::net {
namespace {

bool is_method_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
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
  for (const auto& [name, kind] : kStandard) {
    if (text == name) return Method(kind, std::string(name));
  }
  if (text.empty()) return make_error("invalid HTTP method");
  for (unsigned char c : text) {
    if (!is_method_char(c)) return make_error("invalid HTTP method");
  }
  return Method(Kind::kOther, std::string(text));
}

}  // namespace talvora::net
