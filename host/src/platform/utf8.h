// UTF-8 sequences, one at a time, and text made valid by replacing what is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::platform {

struct Utf8Sequence {
  bool valid;
  size_t length;  // at least 1; an invalid run is the maximal prefix of a well-formed sequence
};

// The sequence at the start of the non-empty `bytes`.
Utf8Sequence utf8_sequence(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD, as the Unicode standard
// recommends.
std::string lossy_utf8(std::string_view bytes);

}  // namespace talvora::platform
