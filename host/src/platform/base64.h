// Standard Base64 with padding: credentials and sealed values, the bytes that cross to the page,
// and the update's key and signatures.
#pragma once

#include <cstdint>
#include <optional>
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

// The bytes of a Base64 text, or nothing when it is not one: padding required, no white space.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace talvora::platform
