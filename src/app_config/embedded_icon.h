// The icon bytes as the build step embedded them (tools/make_icon's output, defined in the generated
// source of tova_embedded_data); icon.cpp presents them as the application icon.
#pragma once

#include <cstdint>
#include <span>

namespace tova::embedded {

// 512 x 512 RGBA pixels, rows top to bottom.
std::span<const std::uint8_t> icon_pixels();
// The same drawing as a 128 x 128 PNG file.
std::span<const std::uint8_t> icon_png();

}  // namespace tova::embedded
