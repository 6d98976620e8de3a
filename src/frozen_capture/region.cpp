/*
 * Cuts a rectangle out of an already grabbed display frame and encodes it as PNG, touching the
 * screen only to list the displays again. The confirming path first requires the frozen display to
 * be among those listed, then crops, and records the source application last. Geometry is checked
 * before any pixel is read, because the row copy itself has no bounds checks. Failures come back
 * as text, and no partial image is returned.
 */
#include "frozen_capture/region.h"

#include <algorithm>
#include <cstring>

#include "frozen_capture/source_lookup.h"
#include "image_codec/image_codec.h"

namespace tova {

namespace {

// The sum is taken in 64 bits so it cannot wrap: start 4294967295 with length 2 gives 4294967297
// and is refused, where 32-bit arithmetic would give 1 and pass.
bool fits(std::uint32_t start, std::uint32_t length, std::uint32_t limit) {
  const std::uint64_t end = std::uint64_t{start} + length;
  return length > 0 && end <= UINT32_MAX && end <= limit;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> crop_frozen_region(const FrozenDisplay& frozen, const FrozenRegion& region) {
  const DisplayInfo& display = frozen.display;
  if (!fits(region.x, region.width, display.width) || !fits(region.y, region.height, display.height))
    return err(std::string(kFrozenInvalidRegion));
  const CapturedFrame* frame = frozen.frame.get();
  // A frame whose buffer does not hold its own size cannot be read safely either.
  if (!frame || frame->width != display.width || frame->height != display.height ||
      frame->pixels.size() != std::uint64_t{frame->width} * frame->height * 4)
    return err(std::string(kFrozenDisplayChanged));

  // These subtractions cannot wrap, since fits has already placed x and y inside the display.
  const std::uint32_t width = std::min(display.width - region.x, region.width);
  const std::uint32_t height = std::min(display.height - region.y, region.height);
  image::Image cropped{width, height, image::ColorType::Rgba8, {}};
  cropped.data.resize(std::size_t{width} * height * 4);
  const std::size_t source_stride = std::size_t{frame->width} * 4;
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    // Rows are packed without padding. In a frame 1920 wide, x 10 and y 2 start at byte 2 * 7680 +
    // 40 = 15400.
    const std::uint8_t* from = frame->pixels.data() + (std::size_t{region.y} + row) * source_stride + std::size_t{region.x} * 4;
    std::memcpy(cropped.data.data() + std::size_t{row} * row_bytes, from, row_bytes);
  }
  image::PngOptions options;
  options.zlib_level = 1;  // fast: a whole display is encoded while the user waits
  auto png = image::encode_png(cropped, options);
  if (!png) return err(png.error().text);
  return std::move(*png);
}

Result<std::vector<std::uint8_t>, std::string> extract_confirmed_region(StateRegistry& states, DisplayCapture& capture,
                                                                        const std::string& capture_key,
                                                                        const FrozenDisplay& frozen,
                                                                        const FrozenRegion& region) {
  auto displays = capture.list_active_displays();
  if (!displays) return err(displays.error().text());
  // Every field, the scale by exact equality: stale geometry must not produce an image.
  if (std::find(displays->begin(), displays->end(), frozen.display) == displays->end())
    return err(std::string(kFrozenDisplayChanged));
  auto png = crop_frozen_region(frozen, region);
  if (!png) return png;
  // Runs only after a successful crop, so a failed one leaves the source entry as it was. It
  // returns nothing, so the lookup cannot turn a finished image into an error.
  locate_region_source(states, capture_key, frozen.display,
                       CaptureRegionRequest{frozen.display.id, region.x, region.y, region.width, region.height});
  return png;
}

}  // namespace tova
