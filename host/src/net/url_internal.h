// Pieces shared by the URL parser's files: percent-encode sets and host parsing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/result.h"

namespace talvora::net::url_detail {

inline constexpr char kEmptyHost[] = "empty host";
inline constexpr char kInvalidPort[] = "invalid port number";
inline constexpr char kInvalidIpv4[] = "invalid IPv4 address";
inline constexpr char kInvalidIpv6[] = "invalid IPv6 address";
inline constexpr char kInvalidDomainChar[] = "invalid domain character";
inline constexpr char kInvalidIdn[] = "invalid international domain name";

// A percent-encode set over bytes: every byte from 0x80 up is always in it, so the bytes of a
// UTF-8 sequence come out as "%XX" each, which is what encoding the code point gives.
using EncodeSet = std::array<bool, 256>;

constexpr EncodeSet make_set(const EncodeSet& base, std::string_view extra) {
  EncodeSet set = base;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr EncodeSet make_c0_set() {
  EncodeSet set{};
  for (int i = 0; i < 256; ++i) set[i] = i < 0x20 || i > 0x7E;
  return set;
}

inline constexpr EncodeSet kC0ControlSet = make_c0_set();
inline constexpr EncodeSet kFragmentSet = make_set(kC0ControlSet, " \"<>`");
inline constexpr EncodeSet kQuerySet = make_set(kC0ControlSet, " \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = make_set(kQuerySet, "'");
inline constexpr EncodeSet kPathSet = make_set(kQuerySet, "?^`{}");
inline constexpr EncodeSet kUserinfoSet = make_set(kPathSet, "/:;=@[\\]|");

inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set[c]) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Host parsing: `opaque` for the host of a URL whose scheme is not special. Gives the serialised
// host: a domain, dotted IPv4, "[IPv6]", or an opaque host.
Result<std::string> parse_host(std::string_view input, bool opaque);

// Domain to ASCII of a percent-decoded domain (UTF-8), with the forbidden domain code point check.
Result<std::string> domain_to_ascii(std::string_view domain);

// UTS 46 ToASCII of a domain holding at least one code point beyond ASCII; false when it fails.
bool idna_to_ascii(std::string_view domain, std::string& out);

}  // namespace talvora::net::url_detail
