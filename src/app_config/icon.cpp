#include "app_config/icon.h"

#include "app_config/embedded_icon.h"

namespace tova {

namespace {
constexpr std::uint32_t kIconSide = 512;
}

const Image& application_icon() {
  // The pixels stay where the program image holds them; the image only refers to them.
  static const Image icon{embedded::icon_pixels(), kIconSide, kIconSide};
  return icon;
}

std::span<const std::uint8_t> application_icon_png() { return embedded::icon_png(); }

}  // namespace tova
