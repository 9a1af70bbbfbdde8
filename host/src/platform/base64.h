// Standard Base64 with padding, for short texts (credentials, sealed values).
#pragma once

#include <string>
#include <string_view>

namespace talvora::platform {

std::string base64_encode(std::string_view bytes);

}  // namespace talvora::platform
