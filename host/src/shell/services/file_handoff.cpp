/*
 * Draws 32 random bytes and returns them as 64 hexadecimal characters; the buffer's extra byte
 * holds the terminator.
 */
#include "shell/services/file_handoff.h"

#include <sodium.h>

namespace talvora::shell::services {

std::string unguessable_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  return sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
}

}  // namespace talvora::shell::services
