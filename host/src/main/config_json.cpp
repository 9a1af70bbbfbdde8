#include "main/config_json.h"

#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace talvora::app {

using nlohmann::json;

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const platform::Utf8Sequence seq = platform::utf8_sequence(bytes.substr(i));
    if (!seq.valid) {
      // A sequence that is well formed as far as it goes but meets the end of the text.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      const bool cut = i + seq.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
      return (cut ? "incomplete UTF-8 character at byte offset "
                  : "invalid UTF-8 at byte offset ") +
             std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
  // nlohmann skips a leading byte-order mark silently; the file's grammar has no room for one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return make_error(platform::json_fault_at(text, 0, "a byte-order mark is not allowed"));
  }
  return platform::read_json(text);
}

Result<std::string> pretty_json_text(const nlohmann::json& value) {
  // nlohmann's pretty form with two blanks and without ASCII escaping is exactly the file's form:
  // only U+0000..U+001F, the quote and the backslash are escaped, \u00xx in lower case.
  try {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& fault) {
    return make_error(platform::json_exception_text(fault.what()));
  }
}

}  // namespace talvora::app
