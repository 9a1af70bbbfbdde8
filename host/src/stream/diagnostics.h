// The bridge's diagnostic lines on standard output (texts in them quoted by shell::quoted_text).
#pragma once

#include <string>
#include <string_view>

namespace talvora::stream {

// Writes prefix + description + "\n" to standard output in one write, so that lines from
// different threads never mix.
void print_line(std::string_view prefix, std::string_view description);

}  // namespace talvora::stream
