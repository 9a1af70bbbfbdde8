// Writes the bundle's icons as PNG files from the window's own picture: make_icons FOLDER writes
// FOLDER/32x32.png, FOLDER/128x128.png and FOLDER/256x256.png (the "128x128@2x" picture).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

#include "main/window_icon.h"

int main(int argc, char** argv) {
  // Exit code 2 marks wrong usage, kept apart from the 1 returned when a save fails.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons FOLDER\n");
    return 2;
  }
  using talvora::app::DEFAULT_WINDOW_ICON;
  using talvora::app::kIconSize;
  // Wraps the icon bytes without copying them as 8-bit RGBA, so each row spans kIconSize * 4
  // bytes; the null destroy callback leaves the bytes owned by DEFAULT_WINDOW_ICON.
  GdkPixbuf* picture =
      gdk_pixbuf_new_from_data(DEFAULT_WINDOW_ICON.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                               kIconSize, kIconSize * 4, nullptr, nullptr);
  // A failed save sets this to 1, but the loop still tries every remaining size.
  int status = 0;
  for (int size : {32, 128, 256}) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(
        picture, size, size, size < kIconSize ? GDK_INTERP_HYPER : GDK_INTERP_BILINEAR);
    const std::string path =
        std::string(argv[1]) + "/" + std::to_string(size) + "x" + std::to_string(size) + ".png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(scaled, path.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "make_icons: %s: %s\n", path.c_str(), error->message);
      g_error_free(error);
      status = 1;
    }
    g_object_unref(scaled);
  }
  g_object_unref(picture);
  return status;
}
