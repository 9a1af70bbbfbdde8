// The one reader of JSON text that comes from outside the program: page messages, response
// bodies, the update manifest and the files the host keeps. nlohmann's reader itself has no depth
// limit, while its writer, its copies and its comparisons recurse, so a deep enough text would
// overflow the stack long after it was read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::platform {

// Arrays and objects nest at most this deep, the outermost value being the first level. Every
// recursive walk of a value read here stays far within the stack of any thread of the program.
inline constexpr int kMaxJsonNesting = 127;

enum class JsonFault { kSyntax, kTooDeep };

// Exactly one JSON value (RFC 8259) nesting at most kMaxJsonNesting levels. A key that occurs
// twice keeps its last value. The error is "parse error at line L, column C: " and the fault, the
// position counting lines and bytes from 1; `fault`, when given, tells a text that nests too deep
// from one that is not JSON.
Result<nlohmann::json> read_json(std::string_view text, JsonFault* fault = nullptr);

// "arrays and objects nest deeper than 127 levels"
std::string json_too_deep_text();

// "parse error at line L, column C: WHAT" for the byte at `offset` of `text`.
std::string json_fault_at(std::string_view text, size_t offset, std::string_view what);

// An exception text of nlohmann without its exception id ("[json.exception.type_error.316] ").
std::string json_exception_text(const char* what);

}  // namespace talvora::platform
