// The JSON text of the user configuration file: a strict reader and the fixed pretty form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "platform/result.h"

namespace talvora::app {

// Arrays and objects nest at most this deep, the outermost value being the first level.
inline constexpr int kMaxNesting = platform::kMaxJsonNesting;

// Nothing when `bytes` is valid UTF-8, else a text saying where it is not.
std::optional<std::string> utf8_fault(std::string_view bytes);

// Parses exactly one JSON value (RFC 8259, no byte-order mark, at most kMaxNesting levels). A key
// that occurs twice keeps its last value. The error is the fault with its line and column.
Result<nlohmann::json> parse_json_text(std::string_view text);

// The file's written form: two blanks a level, line feeds only, no final line break, non-ASCII as
// plain UTF-8. Fails for a string that is not valid UTF-8.
Result<std::string> pretty_json_text(const nlohmann::json& value);

}  // namespace talvora::app
