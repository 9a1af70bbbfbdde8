/*
 * Encodes bytes as padded standard Base64 by hand, appending to whatever `out` already holds.
 * Decodes through libsodium's original-variant decoder, which gives nothing for any text it
 * rejects.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace talvora::platform {

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = bytes.size();
  size_t at = out.size();
  // Every started group of three bytes takes four characters, so 4 bytes grow `out` by (4 + 2) / 3
  // * 4 = 8.
  out.resize(at + (n + 2) / 3 * 4);
  char* dst = out.data() + at;
  const uint8_t* src = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  // One or two bytes are left over: one byte gives two characters and "==", two bytes give three
  // characters and "=".
  if (i < n) {
    const bool two = i + 1 < n;
    const uint32_t v = uint32_t{src[i]} << 16 | (two ? uint32_t{src[i + 1]} << 8 : 0);
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  // This leaves room for three bytes per four characters plus slack; the decoder reports the true
  // length, which the resize below keeps.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace talvora::platform
