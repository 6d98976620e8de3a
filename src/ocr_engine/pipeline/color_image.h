// The engine's image: 3 bytes per pixel, row-major, no row padding, with its channel order.
#pragma once

#include <cstdint>
#include <vector>

namespace tova::ocr {

enum class ChannelOrder : std::uint8_t { Bgr, Rgb };

struct ColorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  // width * height * 3 bytes
  ChannelOrder order = ChannelOrder::Bgr;
};

}  // namespace tova::ocr
