#include "support/x_root.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tova::testing {
namespace {

unsigned long channel(unsigned long mask, std::uint8_t value) {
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
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, nullptr, width,
                               height, 32, 0);
  if (!image) {
    XCloseDisplay(dpy);
    return "cannot make an image";
  }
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
  XClearWindow(dpy, root);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return {};
}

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

std::uint8_t component(unsigned long value, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  const unsigned long v = (value & mask) >> shift;
  return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : v << (8 - bits));
}

}  // namespace

bool wait_for_root_color(const std::string& display, int x, int y, int height, std::array<std::uint8_t, 3> color,
                         int tolerance, int every_ms, int timeout_ms) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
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
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
      for (int row = 0; row < height && !seen; ++row) seen = near(XGetPixel(image, 0, row), image);
      XDestroyImage(image);
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  XCloseDisplay(dpy);
  return seen;
}

std::vector<std::array<std::uint8_t, 3>> grab_root(const std::string& display, int x, int y, int width, int height) {
  std::vector<std::array<std::uint8_t, 3>> out;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return out;
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image) {
    out.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) {
        const unsigned long p = XGetPixel(image, col, row);
        out.push_back({component(p, image->red_mask), component(p, image->green_mask), component(p, image->blue_mask)});
      }
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace tova::testing
