// The HTTP group of the script interface ("http.createClient", "http.drop", "http.request"): each
// request goes through the project's HTTP client, its address and every redirect target checked
// against the HTTP scope before any connection is made.
#pragma once

#include <cstddef>

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::services {

// A response body larger than this fails the request: the whole body is held in memory and then
// handed to the page in one answer.
inline constexpr size_t kMaxHttpResponseBytes = size_t{64} << 20;

void add_http_services(PageChannel& channel, size_t max_response_bytes = kMaxHttpResponseBytes);

}  // namespace talvora::shell::services
