// Bytes as they cross the page channel in either direction: {"base64": TEXT}, a third of the size
// of an array of numbers, decoded by the page with the engine's own decoder.
#pragma once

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
// Base64.
inline std::optional<std::string> bytes_from_wire(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto encoded = value.find("base64");
  if (encoded == value.end() || !encoded->is_string()) return std::nullopt;
  return platform::base64_decode(encoded->get_ref<const std::string&>());
}

// What a write takes: text as it is, or bytes as they cross the channel; nothing for anything else.
inline std::optional<std::string> text_or_wire_bytes(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return bytes_from_wire(value);
}

}  // namespace talvora::shell::services
