// The application icon: 512 x 512 RGBA pixels drawn at build time by tools/make_icon, embedded in
// the program and referenced in place.
#pragma once

#include <cstdint>
#include <span>

namespace tova {

// Four bytes (red, green, blue, alpha) per pixel, rows top to bottom.
struct Image {
  std::span<const std::uint8_t> pixels;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
};

// The window icon (1,048,576 pixel bytes).
const Image& application_icon();
// The same drawing as a 128 x 128 PNG file, for the tray (which wants a file).
std::span<const std::uint8_t> application_icon_png();

}  // namespace tova
