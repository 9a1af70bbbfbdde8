// Fuzz target for the URL parser: any input parses or fails cleanly, and a parsed URL's href
// parses again to the same href, alone and as a reference against a base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/url.h"

using talvora::net::parse_url;
using talvora::net::Url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Url base = *parse_url("http://user:pass@example.com:8080/a/b/c?q#f");
  for (const Url* against : {static_cast<const Url*>(nullptr), &base}) {
    auto url = parse_url(input, against);
    if (!url.ok()) {
      if (url.error().empty()) abort();
      continue;
    }
    auto again = parse_url(url->href);
    if (!again.ok() || again->href != url->href) abort();
  }
  return 0;
}
