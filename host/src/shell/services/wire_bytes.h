// Bytes as they cross the page channel in either direction: {"base64": TEXT}, a third of the size
// of an array of numbers, decoded by the page with the engine's own decoder.
#pragma once

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "shell/command.h"

namespace talvora::shell::services {

inline Json wire_bytes(std::string_view bytes) {
  return Json{{"base64", platform::base64_encode(bytes)}};
}

// The bytes of {"base64": TEXT}; nothing when `value` is not of that form or the text is not
// strict Base64.
inline std::optional<std::string> bytes_from_wire(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto encoded = value.find("base64");
  if (encoded == value.end() || !encoded->is_string()) return std::nullopt;
  const auto& text = encoded->get_ref<const std::string&>();
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace talvora::shell::services
