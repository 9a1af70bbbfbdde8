// The HTTP service's scope: which addresses a request (and each redirect it follows) may reach.
#pragma once

#include <string_view>

#include "net/url.h"
#include "platform/result.h"

namespace talvora::shell::services {

// "*" stands for any run of characters, "/" included; everything else matches itself.
inline constexpr std::string_view kHttpScope[] = {"https://*/", "http://*/"};

// Whether `pattern` matches the whole of `text`.
bool scope_pattern_matches(std::string_view pattern, std::string_view text);

// The parsed address when its serialised form matches a pattern of kHttpScope. The refusal names
// the address as given: `url "ftp://host/" is not allowed by the HTTP scope`, with the parser's
// cause after a colon when it does not parse.
Result<net::Url> check_http_address(std::string_view address);

}  // namespace talvora::shell::services
