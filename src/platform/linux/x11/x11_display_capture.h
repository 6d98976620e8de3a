// The display capture of an X server: RandR 1.5 monitors (the root window as the one display when
// the server has no RandR 1.5), frames read from the root window with MIT-SHM (plain GetImage
// without it) and converted from the TrueColor visual into RGBA. Xlib only, no toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/display_capture.h"

namespace tova {

// Capture on the X display `display_name` (empty: $DISPLAY). Connections are opened on use, so a
// missing server shows as an OperationFailed of the listing or the grab.
std::shared_ptr<DisplayCapture> make_x11_display_capture(std::string display_name = {});

// The integer scale of the shell's windows, pixels per point of every display: GDK_SCALE when it is
// a whole number of at least 1, else 1.
double x11_window_scale();

// How a TrueColor image of the X server lays out its pixels.
struct TrueColorLayout {
  int bits_per_pixel = 32;  // 16, 24 or 32
  bool lsb_first = true;    // the image's byte order
  unsigned long red_mask = 0xff0000, green_mask = 0xff00, blue_mask = 0xff;
};

// Rows of server pixels (each `bytes_per_line` long) as tight RGBA with A = 255; channels narrower
// or wider than 8 bits are scaled to 8.
Result<CapturedFrame, ScreenCaptureError> true_color_to_rgba(const std::uint8_t* data, std::size_t bytes_per_line,
                                                             std::uint32_t width, std::uint32_t height,
                                                             const TrueColorLayout& layout);

}  // namespace tova
