// Pictures on the root window of a test display, painted by another client as the user's desktop
// would be (kept apart from the tests: Xlib's macros clash with our names).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tova::testing {

using RootColor = std::function<std::array<std::uint8_t, 3>(int x, int y)>;

// Paints every pixel of the root window of `display` (":N") with `color`; the error text when the
// display does not open.
std::string paint_root(const std::string& display, const RootColor& color);

// Fills one rectangle of the root window with a plain colour.
std::string fill_root(const std::string& display, int x, int y, int width, int height, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b);

}  // namespace tova::testing
