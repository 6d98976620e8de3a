/*
 * Paints the root window of a display and reads the screen's pixels back as 8-bit red, green and
 * blue. The channel masks of the visual or image drive both directions: `channel` and `pixel` pack
 * a colour for painting, `channel_place` and `component_at` unpack it for reading. Each public
 * function works on a connection of its own, and what it painted stays in the server after that
 * connection closes.
 */
#include "support/x_root.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace tova::testing {
namespace {

// Fits an 8-bit value into the bits of `mask`. With a 5-bit red mask 0xF800 the shift is 11, so
// 200 becomes 200 >> 3 = 25 and then 25 << 11 = 0xC800.
unsigned long channel(unsigned long mask, std::uint8_t value) {
  // An empty mask has no lowest bit, and the search below would not find an end.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
  return (scaled << shift) & mask;
}

unsigned long pixel(Display* dpy, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
  return channel(v->red_mask, r) | channel(v->green_mask, g) | channel(v->blue_mask, b);
}

}  // namespace

std::string paint_root(const std::string& display, const RootColor& color) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return "cannot open the display " + display;
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen);
  const int height = DisplayHeight(dpy, screen);
  // Created without data, so that Xlib works out bytes_per_line first and the buffer can be sized
  // from it.
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, nullptr, width,
                               height, 32, 0);
  if (!image) {
    XCloseDisplay(dpy);
    return "cannot make an image";
  }
  // Comes from malloc because XDestroyImage releases the buffer with free, together with the
  // image.
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = color(x, y);
      XPutPixel(image, x, y, pixel(dpy, c[0], c[1], c[2]));
    }
  // The picture becomes the root's background, so the server repaints it wherever a window leaves.
  const Window root = DefaultRootWindow(dpy);
  Pixmap background = XCreatePixmap(dpy, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                    static_cast<unsigned>(DefaultDepth(dpy, screen)));
  GC gc = XCreateGC(dpy, background, 0, nullptr);
  XPutImage(dpy, background, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(dpy, gc);
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(dpy, root, background);
  XFreePixmap(dpy, background);  // the root keeps its own reference
  // A new background does not repaint what is already shown; clearing the window does.
  XClearWindow(dpy, root);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return {};
}

// Draws on the root itself and leaves its background alone, so the rectangle is lost wherever the
// server later repaints that background. Windows on top are not drawn over, as a GC clips to child
// windows by default.
std::string fill_root(const std::string& display, int x, int y, int width, int height, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return "cannot open the display " + display;
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XSetForeground(dpy, gc, pixel(dpy, r, g, b));
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return {};
}

namespace {

// Where one channel sits in a pixel value: its lowest bit and its width.
struct ChannelPlace {
  int shift = 0;
  int bits = 0;
};

ChannelPlace channel_place(unsigned long mask) {
  ChannelPlace place;
  if (!mask) return place;
  while (!((mask >> place.shift) & 1)) ++place.shift;
  while ((mask >> (place.shift + place.bits)) & 1) ++place.bits;
  return place;
}

// The same value as component(value, mask), with the channel's place found beforehand.
std::uint8_t component_at(unsigned long value, unsigned long mask, ChannelPlace place) {
  if (!mask) return 0;
  const unsigned long v = (value & mask) >> place.shift;
  // A narrow channel is widened with zero bits: 25 of a 5-bit channel gives 200, and its maximum
  // 31 gives 248, not 255. Comparisons on such a screen need a tolerance.
  return static_cast<std::uint8_t>(place.bits >= 8 ? v >> (place.bits - 8) : v << (8 - place.bits));
}

std::uint8_t component(unsigned long value, unsigned long mask) {
  return component_at(value, mask, channel_place(mask));
}

}  // namespace

// The clock is checked before each read, so a timeout of 0 returns false without reading, and the
// last pause can run past the limit by up to `every_ms`.
bool wait_for_root_color(const std::string& display, int x, int y, int height, std::array<std::uint8_t, 3> color,
                         int tolerance, int every_ms, int timeout_ms) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  // All three channels must match: with tolerance 10, a wanted 200 accepts 190 to 210.
  const auto near = [&](unsigned long p, const XImage* image) {
    const std::uint8_t got[3] = {component(p, image->red_mask), component(p, image->green_mask),
                                 component(p, image->blue_mask)};
    for (int i = 0; i < 3; ++i)
      if (std::abs(static_cast<int>(got[i]) - static_cast<int>(color[i])) > tolerance) return false;
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < end) {
    // One request fetches the whole column, one pixel wide, so its rows come from the same moment.
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // A read that gives no image counts as not seen and is tried again after the pause.
    if (image) {
      for (int row = 0; row < height && !seen; ++row) seen = near(XGetPixel(image, 0, row), image);
      XDestroyImage(image);
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  XCloseDisplay(dpy);
  return seen;
}

std::pair<int, int> root_size(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {0, 0};
  const int screen = DefaultScreen(dpy);
  const std::pair<int, int> size{DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  XCloseDisplay(dpy);
  return size;
}

std::vector<std::array<std::uint8_t, 3>> grab_root(const std::string& display, int x, int y, int width, int height) {
  std::vector<std::array<std::uint8_t, 3>> out;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return out;
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image) {
    out.resize(static_cast<std::size_t>(width) * height);
    // Written as one run of bytes, three per pixel, in row order: in a picture 100 wide, column 5
    // of row 2 ends up at index 205.
    std::uint8_t* to = out.front().data();
    // Each channel's place is found once per picture, not once per pixel: a whole screen is more
    // than a million pixels, and the test programs are built without optimisation.
    const ChannelPlace red = channel_place(image->red_mask), green = channel_place(image->green_mask),
                       blue = channel_place(image->blue_mask);
    // 32-bit pixels in this machine's byte order are read from the image's rows directly.
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && std::endian::native == std::endian::little;
    for (int row = 0; row < height; ++row) {
      // Rows are stepped by bytes_per_line, since a row may be padded beyond its pixels.
      const char* line = image->data + static_cast<std::size_t>(row) * static_cast<std::size_t>(image->bytes_per_line);
      for (int col = 0; col < width; ++col) {
        unsigned long p = 0;
        if (direct) {
          std::uint32_t value = 0;
          // Copied instead of read through a cast pointer, which would break the alignment and
          // aliasing rules. Bits outside the three masks are dropped later.
          std::memcpy(&value, line + static_cast<std::size_t>(col) * 4, 4);
          p = value;
        } else {
          // XGetPixel handles the other pixel sizes and byte orders, at the price of a call for
          // each pixel.
          p = XGetPixel(image, col, row);
        }
        *to++ = component_at(p, image->red_mask, red);
        *to++ = component_at(p, image->green_mask, green);
        *to++ = component_at(p, image->blue_mask, blue);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace tova::testing
