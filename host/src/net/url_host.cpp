// Host parsing of URLs: domains, IPv4 in all its number forms, IPv6, opaque hosts.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url_internal.h"
#include "platform/percent.h"

namespace talvora::net::url_detail {
namespace {

// parse_opaque_host rejects these bytes outright; domains reject a wider set below.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) {
  // Domains also reject every control byte, '%' and DEL. The check runs on the ASCII result of
  // domain_to_ascii.
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits
// are kept saturated, which is enough to reject them.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1F" is 31, "017" is octal 15, a lone "0" is decimal 0 and "0x"
  // alone is 0. A digit outside the radix, as in "08", fails.
  if (in.size() >= 2 && in[0] == '0' && (in[1] | 0x20) == 'x') {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = platform::hex_digit_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping to 2^32 keeps value * 16 + 15 within 64 bits however many digits follow, and a
    // clamped value is still above 32 bits.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// Decides whether a domain is parsed as IPv4. One trailing dot is ignored, then the last label
// must be all digits or a valid IPv4 number: "a.0x10" qualifies and then fails in parse_ipv4,
// while "example.com" does not qualify.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
    if (domain.empty()) return false;
  }
  size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only one trailing empty part is dropped, so "1.2.3.4." is accepted while "1..2" fails on its
  // empty part.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error(kInvalidIpv4);
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return make_error(kInvalidIpv4);
    numbers[i] = *n;
  }
  size_t count = parts.size();
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return make_error(kInvalidIpv4);
  }
  // Every part but the last is one byte; the last fills the remaining bytes, so it must be below
  // 2^32 with one part, 2^24 with two, 2^16 with three and 256 with four.
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return make_error(kInvalidIpv4);
  uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  // compress holds the piece index where "::" appeared; the pieces read after it are moved to the
  // end once the input is read.
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return make_error(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return make_error(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return make_error(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + platform::hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A '.' means the last 32 bits are written as dotted IPv4. The hex digits just read are reread
    // as decimal, at most six pieces may come before, each number is 0 to 255 without leading
    // zeros, and exactly four numbers fill two pieces.
    if (at(p) == '.') {
      if (length == 0) return make_error(kInvalidIpv6);
      p -= length;
      if (piece > 6) return make_error(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return make_error(kInvalidIpv6);
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) {
          return make_error(kInvalidIpv6);
        }
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return make_error(kInvalidIpv6);
          } else {
            *v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return make_error(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return make_error(kInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return make_error(kInvalidIpv6);
    } else if (at(p) != -1) {
      return make_error(kInvalidIpv6);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  // The move leaves zeros between the pieces, so "1::2" becomes 1:0:0:0:0:0:0:2. Without "::" all
  // eight pieces must be given.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return make_error(kInvalidIpv6);
  }

  // The first longest run of two or more zero pieces becomes "::".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The previous piece has already written one ':', so only a run at the start needs two. The
      // skip lands on the run's last piece: 1:0:0:0:0:0:0:2 gives "[1::2]", and all zeros give
      // "[::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 15;
      if (digit || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (is_forbidden_host_char(b)) return make_error(kInvalidDomainChar);
    // '%' is not forbidden, so percent sequences stay as written; controls and bytes from 0x80 up
    // are encoded.
    append_encoded(out, b, kC0ControlSet);
  }
  return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    // An ASCII domain is only lower-cased; "xn--" labels in it are taken as they are written.
    out.reserve(domain.size());
    for (char c : domain) out.push_back(platform::ascii_lower(c));
  } else if (!idna_to_ascii(domain, out) || out.empty()) {
    return make_error(kInvalidIdn);
  }
  // This check runs for both branches, so an ASCII domain holding a space or '%' fails here.
  for (char c : out) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
      return make_error(kInvalidDomainChar);
    }
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  // Brackets are checked before the opaque case, so non-special schemes also get parsed IPv6
  // addresses. A lone "[" or one without a closing ']' fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) return parse_opaque_host(input);
  if (input.empty()) return make_error(kEmptyHost);
  auto ascii = domain_to_ascii(platform::percent_decode(input));
  if (!ascii.ok()) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace talvora::net::url_detail
