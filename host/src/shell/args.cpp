/*
 * Reads typed members out of a command's JSON argument object and builds the texts that name an
 * argument that could not be read. ArgReader looks members up with find and builds required, text,
 * optional_text and optional_flag on it; every failure goes through fail, which wraps the cause in
 * invalid_args_text with the reader's command. describe_json_value names an unexpected value,
 * using describe_float for floats and quoted_text for strings. The reader keeps only a view of the
 * command and a reference to the arguments, so both must outlive it.
 */
#include "shell/args.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <glib.h>

#include "platform/utf8.h"

namespace talvora::shell {
namespace {

// NaN and the infinities get fixed spellings; a finite value is printed in the shortest form that
// reads back as the same double, so 5.0 prints as "5" and gains ".0", while 1e300 prints as
// "1e+300" and is kept as it is.
std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  std::string text(buffer, end);
  // A float that prints like an integer keeps a decimal point, so it cannot pass for one.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

bool needs_unicode_escape(char32_t cp) {
  if (cp == U' ') return false;
  switch (g_unichar_type(cp)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view cause) {
  std::string text = "invalid args `";
  text.append(argument).append("` for command `").append(command).append("`: ").append(cause);
  return text;
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + describe_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  // A discarded value, the only type that breaks out of the switch, is named the unit value.
  return "unit value";
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // A malformed byte stands for U+FFFD on its own.
    const platform::Utf8Sequence seq = platform::utf8_sequence(text.substr(i));
    // An invalid run advances one byte, not the run's length. So E2 82 followed by "x" gives two
    // U+FFFD, one for each byte, and then "x".
    const size_t length = seq.valid ? seq.length : 1;
    // The code point is decoded only after the sequence has been checked, because g_utf8_get_char
    // expects valid UTF-8.
    const char32_t cp = seq.valid ? g_utf8_get_char(text.data() + i) : U'\uFFFD';
    const std::string_view bytes = seq.valid ? text.substr(i, length) : "\xEF\xBF\xBD";
    i += length;
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      char buffer[16];
      const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(buffer, static_cast<size_t>(n));
    } else {
      out += bytes;
    }
  }
  out.push_back('"');
  return out;
}

const nlohmann::json* ArgReader::find(std::string_view argument) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(argument);
  return it == args_.end() ? nullptr : &*it;
}

Result<const nlohmann::json*> ArgReader::required(std::string_view argument) const {
  // For a missing member the text names the command twice, e.g. "invalid args `path` for command
  // `open`: command open missing required key path".
  if (const nlohmann::json* value = find(argument)) return value;
  std::string cause = "command ";
  cause.append(command_).append(" missing required key ").append(argument);
  return fail(argument, cause);
}

Result<std::string> ArgReader::text(std::string_view argument) const {
  auto found = required(argument);
  if (!found) return found.error_passed();
  // A null member is not accepted here: {"path": 5} fails with "invalid type: integer `5`,
  // expected a string".
  if (!(*found)->is_string()) return invalid_type(argument, **found, "a string");
  return (*found)->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view argument) const {
  const nlohmann::json* value = find(argument);
  // An explicit null counts as absent, the same as a missing member.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  return invalid_type(argument, *value, "a string");
}

Result<std::optional<bool>> ArgReader::optional_flag(std::string_view argument) const {
  const nlohmann::json* value = find(argument);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (value->is_boolean()) return std::optional<bool>(value->get<bool>());
  return invalid_type(argument, *value, "a boolean");
}

Error ArgReader::fail(std::string_view argument, std::string_view cause) const {
  return make_error(invalid_args_text(command_, argument, cause));
}

Error ArgReader::invalid_type(std::string_view argument, const nlohmann::json& value,
                              std::string_view expected) const {
  std::string cause = "invalid type: " + describe_json_value(value) + ", expected ";
  return fail(argument, cause.append(expected));
}

Error ArgReader::invalid_value(std::string_view argument, const nlohmann::json& value,
                               std::string_view expected) const {
  std::string cause = "invalid value: " + describe_json_value(value) + ", expected ";
  return fail(argument, cause.append(expected));
}

Error ArgReader::missing_field(std::string_view argument) const {
  std::string cause = "missing field `";
  return fail(argument, cause.append(argument).append("`"));
}

Error ArgReader::unexpected(std::string_view argument, const nlohmann::json& value,
                            std::string_view expected, size_t limit) const {
  std::string cause = "expected ";
  // The value is serialised compactly and then cut to `limit` bytes, so {"a":1} with a limit of 3
  // gives `{"a`.
  cause.append(expected).append(", got ").append(value.dump().substr(0, limit));
  return fail(argument, cause);
}

}  // namespace talvora::shell
