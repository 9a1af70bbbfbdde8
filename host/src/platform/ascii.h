// ASCII case for the protocol texts that ignore it (header names, schemes, hosts, file name
// extensions): every other byte, UTF-8 included, stays as it is, whatever the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::platform {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `text` begins with `lower_prefix` (written in lower case) in either case.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace talvora::platform
