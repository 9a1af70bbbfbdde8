// URL parsing after the WHATWG URL standard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::net {

struct Url {
  std::string href;                     // the serialised URL
  std::string scheme;                   // lower case, without the ":"
  std::string username;                 // percent-encoded, as serialised
  std::string password;                 // percent-encoded, as serialised
  std::optional<std::string> host;      // serialised host: ASCII domain, IPv4, "[IPv6]"; may be ""
  std::optional<uint16_t> port;         // nothing when absent or the scheme's default
  std::string path;                     // serialised path ("/a/b", or an opaque path)
  bool opaque_path = false;             // "mailto:x", "data:..." and the like: no segments
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The port to connect to: the given one, or the scheme's default (0 when it has none).
  uint16_t port_or_default() const;
};

// Parses `input`, against `base` when given. Failure texts: "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name",
// "URLs more than 4 GB are not supported".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace talvora::net
