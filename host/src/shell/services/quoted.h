// How a refusal names what it refused: as a JSON string, so that an empty name, a trailing space,
// a NUL or a control character shows, and bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvora::shell::services {

inline std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvora::shell::services
