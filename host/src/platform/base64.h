// Standard Base64 with padding: credentials and sealed values, and the bytes that cross to the
// page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvora::platform {

// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::span<const uint8_t> bytes);

inline std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

}  // namespace talvora::platform
