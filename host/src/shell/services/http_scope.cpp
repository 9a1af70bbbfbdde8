#include "shell/services/http_scope.h"

#include <string>

#include "shell/services/quoted.h"

namespace talvora::shell::services {

bool scope_pattern_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one point to come back to: the most recent "*" takes one more character
  // whenever what follows it fails.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<net::Url> check_http_address(std::string_view address) {
  const std::string refused = "url " + quoted(address) + " is not allowed by the HTTP scope";
  auto url = net::parse_url(address);
  if (!url) return make_error(refused + ": " + url.error());
  for (std::string_view pattern : kHttpScope)
    if (scope_pattern_matches(pattern, url->href)) return url;
  return make_error(refused);
}

}  // namespace talvora::shell::services
