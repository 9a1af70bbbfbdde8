// Reading a command's arguments from its argument object, and every text of an argument that
// cannot be read. Knows no display, so the application's commands and the shell's plugins share it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace talvora::shell {

// "invalid args `ARGUMENT` for command `COMMAND`: CAUSE".
std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view cause);

// How the JSON reader names a value it did not expect: "integer `5`", "string \"x\"", "map"...
std::string describe_json_value(const nlohmann::json& value);

// `text` between double quotes: backslash before " and \, \0 \t \n \r, other characters that are
// not printable and combining marks as \u{hex}, everything else unchanged. Bytes that are not
// UTF-8 are read as U+FFFD.
std::string quoted_text(std::string_view text);

// The arguments of one call of `command`, and the failures of reading them, each as the
// invalid-argument text of the member it names.
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  // The member named `argument`; null when it is missing or the arguments are not an object.
  const nlohmann::json* find(std::string_view argument) const;

  // The member, or the failure "command COMMAND missing required key ARGUMENT".
  Result<const nlohmann::json*> required(std::string_view argument) const;
  // A member that must be a string.
  Result<std::string> text(std::string_view argument) const;
  // The optional-text rule: a missing member or null is absent, a string (the empty one too) is
  // the text, anything else fails as a value of the wrong type.
  Result<std::optional<std::string>> optional_text(std::string_view argument) const;
  // The same rule for a boolean.
  Result<std::optional<bool>> optional_flag(std::string_view argument) const;

  // The failure of `argument` with its cause.
  Error fail(std::string_view argument, std::string_view cause) const;
  // "invalid type: DESCRIPTION, expected EXPECTED".
  Error invalid_type(std::string_view argument, const nlohmann::json& value,
                     std::string_view expected) const;
  // "invalid value: DESCRIPTION, expected EXPECTED": the type is right, the value is not.
  Error invalid_value(std::string_view argument, const nlohmann::json& value,
                      std::string_view expected) const;
  // "missing field `ARGUMENT`": the form of a plugin's own commands.
  Error missing_field(std::string_view argument) const;
  // "expected EXPECTED, got JSON" with at most `limit` characters of the value's JSON text: the
  // form of a plugin's own commands.
  Error unexpected(std::string_view argument, const nlohmann::json& value,
                   std::string_view expected, size_t limit = std::string::npos) const;

 private:
  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace talvora::shell
