// Request header rules and response header fields.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::net {

// Request headers: lower-case name to value, one value per name.
using HeaderMap = std::map<std::string, std::string>;

// Whether `c` may stand in a header name: an ASCII letter or digit or one of !"#$%&'*+-.^_`|~.
bool is_header_name_char(unsigned char c);

// 1 to 65535 characters of ASCII letters, digits and !"#$%&'*+-.^_`|~, returned lower-cased;
// otherwise "invalid HTTP header name".
Result<std::string> parse_header_name(std::string_view name);

// Any bytes but 0-8, 10-31 and 127 (tab allowed, may be empty, UTF-8 passes as its bytes);
// otherwise "invalid HTTP header value".
Result<std::string> parse_header_value(std::string_view value);

// Checks both and inserts the pair; a name already present (after lower-casing) gets the new
// value. On failure the map is unchanged and the error is one of the two texts above.
Result<void> insert_header(HeaderMap& headers, std::string_view name, std::string_view value);

// One field of a response head, as received.
struct HeaderField {
  std::string name;   // lower case
  std::string value;  // the bytes as received, surrounding blanks removed

  // The value as UTF-8 text: each invalid sequence becomes U+FFFD.
  std::string text() const;
};

}  // namespace talvora::net
