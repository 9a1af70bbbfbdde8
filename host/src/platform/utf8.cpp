#include "platform/utf8.h"

namespace talvora::platform {

// Reads the first byte at once, so `s` must not be empty; lossy_utf8 only calls it with bytes
// left. On valid input the length is the sequence's full length.
Utf8Sequence utf8_sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {true, 1};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range: no overlong forms, no surrogates
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1 and F5 to FF never start a sequence.
    return {false, 1};
  }
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return {false, 1};
  size_t i = 2;
  while (i < len && i < s.size() && b(i) >= 0x80 && b(i) <= 0xBF) ++i;
  // An invalid sequence counts the lead byte and the continuation bytes it did have: E2 82 'A'
  // gives {false, 2}, so one U+FFFD replaces both bytes and 'A' is read afresh.
  return {i == len, i};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = utf8_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace talvora::platform
