// The main window's icon, 128 x 128 RGBA (rows top to bottom), computed at compile time so that
// the picture lives in the program's read-only data.
#pragma once

#include <array>
#include <cstdint>

namespace talvora::app {

inline constexpr int kIconSize = 128;

namespace icon_detail {

constexpr bool inside_rounded_square(int x, int y, int size, int radius) {
  int cx = x < radius ? radius : (x >= size - radius ? size - radius - 1 : x);
  int cy = y < radius ? radius : (y >= size - radius ? size - radius - 1 : y);
  int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

constexpr std::array<uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      if (!inside_rounded_square(x, y, kIconSize, 24)) continue;  // transparent corner
      // A vertical gradient from indigo to violet, with a white "T" on it.
      bool bar = y >= 30 && y < 48 && x >= 28 && x < 100;
      bool stem = y >= 48 && y < 100 && x >= 55 && x < 73;
      if (bar || stem) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = static_cast<uint8_t>(79 + (y * 45) / kIconSize);
        p[1] = static_cast<uint8_t>(70 - (y * 20) / kIconSize);
        p[2] = 229;
      }
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace icon_detail

inline constexpr std::array<uint8_t, kIconSize* kIconSize* 4> DEFAULT_WINDOW_ICON =
    icon_detail::make_icon();

}  // namespace talvora::app
