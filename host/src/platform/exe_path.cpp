#include "platform/exe_path.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace talvora::platform {

std::optional<std::string> executable_path() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> parent_folder(const std::string& path) {
  // Trailing separators belong to no component.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;  // "", "/", "//"
  std::string_view last(path.data(), end + 1);
  size_t slash = last.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;  // a bare name has no folder
  std::string_view name = last.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  size_t parent_end = last.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return std::string("/");
  return lossy_utf8(std::string(path, 0, parent_end + 1));
}

std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    size_t good = len == 0 ? 0 : 1;
    // Take the longest valid prefix; a broken sequence gives one replacement character.
    for (size_t k = 1; len > 1 && k < len && i + k < n; ++k) {
      unsigned char b = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      good = k + 1;
    }
    if (len != 0 && good == len) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace talvora::platform
