#include "platform/scroll_input.h"

#include <algorithm>
#include <cstdlib>

namespace tova {

std::uint32_t wheel_clicks_for(std::int32_t pixels) {
  if (pixels == 0) return 0;
  // Through 64 bits: the magnitude of INT32_MIN does not fit 32.
  const std::int64_t magnitude = std::llabs(std::int64_t{pixels});
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, magnitude / kPixelsPerWheelClick));
}

}  // namespace tova
