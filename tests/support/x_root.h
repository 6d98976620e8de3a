// Pictures on the root window of a test display, painted by another client as the user's desktop
// would be (kept apart from the tests: Xlib's macros clash with our names).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tova::testing {

using RootColor = std::function<std::array<std::uint8_t, 3>(int x, int y)>;

// A picture no two nearby pixels share (the display twin's pattern): red the column, green the
// row, blue their high bits.
inline std::array<std::uint8_t, 3> root_pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>((x >> 8) * 16 + (y >> 8))};
}

// Makes `color` the root window's background on `display` (":N"), shown wherever no window covers
// it; the error text when the display does not open.
std::string paint_root(const std::string& display, const RootColor& color);

// Fills one rectangle of the root window with a plain colour.
std::string fill_root(const std::string& display, int x, int y, int width, int height, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b);

// The width and height of the screen of `display`; {0, 0} when the display does not open.
std::pair<int, int> root_size(const std::string& display);

// What the screen shows in a rectangle (windows included), as red, green, blue per pixel, rows top
// to bottom; empty when the display does not open or the rectangle is off the screen.
std::vector<std::array<std::uint8_t, 3>> grab_root(const std::string& display, int x, int y, int width, int height);

// Waits until a pixel of the screen's column `x`, rows `y` to `y + height`, is within `tolerance` of
// `color` in each channel, reading the column every `every_ms` on one connection (so a read costs a
// round trip, not a connection); whether it was seen within `timeout_ms`.
bool wait_for_root_color(const std::string& display, int x, int y, int height, std::array<std::uint8_t, 3> color,
                         int tolerance, int every_ms, int timeout_ms);

}  // namespace tova::testing
