// The bridge's diagnostic lines on standard output, and the quoted form of a text in them.
#pragma once

#include <string>
#include <string_view>

namespace talvora::stream {

// `text` between double quotes: backslash before " and \, \0 \t \n \r, other characters that are
// not printable and combining marks as \u{hex}, everything else unchanged. Bytes that are not
// UTF-8 are read as U+FFFD.
std::string quoted_text(std::string_view text);

// Writes prefix + description + "\n" to standard output in one write, so that lines from
// different threads never mix.
void print_line(std::string_view prefix, std::string_view description);

}  // namespace talvora::stream
