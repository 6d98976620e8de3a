// Draws the application icon: a dark green rounded square holding an off-white viewfinder (four
// corner brackets and a ring) around an amber disc. The drawing is a few exact shapes sampled on a
// fixed grid with integer averaging, so the same program always writes the same bytes.
//
//   tova_make_icon OUT_DIR
// writes OUT_DIR/icon.rgba (512 x 512 RGBA, rows top to bottom), OUT_DIR/icon.png (128 x 128, the
// tray's) and OUT_DIR/favicon.ico (PNG images of 16, 32, 48 and 256 pixels). A file whose bytes
// would not change is left untouched, so the steps that depend on it do not run again.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tool_output.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSide = 512;
// Trays draw their icons at 16 to 48 pixels, twice that on dense screens. A tray without a host
// process decodes the file in ours and keeps it: at 512 pixels, 1 MB.
constexpr int kTraySide = 128;

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kGreen{29, 49, 33};
constexpr Rgb kOffWhite{244, 245, 240};
constexpr Rgb kAmber{227, 171, 44};

// Inside the rounded square [lo, hi]^2 with corner radius r.
bool in_rounded_square(double x, double y, double lo, double hi, double r) {
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::clamp(x, lo + r, hi - r);
  const double cy = std::clamp(y, lo + r, hi - r);
  const double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

bool in_rect(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// One corner bracket of the viewfinder: an L whose outer corner is (cx, cy), arms pointing inwards.
bool in_bracket(double x, double y, double cx, double cy, double sx, double sy) {
  constexpr double kArm = 72, kThick = 22;
  // Mirror the point so every bracket is the top-left one.
  const double u = (x - cx) * sx, v = (y - cy) * sy;
  return in_rect(u, v, 0, 0, kArm, kThick) || in_rect(u, v, 0, 0, kThick, kArm);
}

// The colour at a point of the 512-unit drawing, or nothing outside the icon.
const Rgb* colour_at(double x, double y) {
  if (!in_rounded_square(x, y, 24, 488, 104)) return nullptr;
  const double dx = x - 256, dy = y - 256, d2 = dx * dx + dy * dy;
  if (d2 <= 62.0 * 62.0) return &kAmber;
  if (d2 <= 118.0 * 118.0 && d2 >= 94.0 * 94.0) return &kOffWhite;
  if (in_bracket(x, y, 104, 104, 1, 1) || in_bracket(x, y, 408, 104, -1, 1) || in_bracket(x, y, 104, 408, 1, -1) ||
      in_bracket(x, y, 408, 408, -1, -1))
    return &kOffWhite;
  return &kGreen;
}

// The drawing at `size` x `size` pixels: each pixel averages an n x n grid of samples over its area
// (straight alpha: the colour of the covered samples, the share of covered samples as alpha).
std::vector<std::uint8_t> render(int size) {
  const double scale = static_cast<double>(kSide) / size;
  const int n = std::min(16, 4 * static_cast<int>(std::ceil(scale)));
  const int samples = n * n;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int covered = 0, r = 0, g = 0, b = 0;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const double x = (px + (i + 0.5) / n) * scale;
          const double y = (py + (j + 0.5) / n) * scale;
          if (const Rgb* c = colour_at(x, y)) {
            ++covered;
            r += c->r, g += c->g, b += c->b;
          }
        }
      }
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      if (covered == 0) continue;  // fully transparent, colour zero
      out[0] = static_cast<std::uint8_t>((r + covered / 2) / covered);
      out[1] = static_cast<std::uint8_t>((g + covered / 2) / covered);
      out[2] = static_cast<std::uint8_t>((b + covered / 2) / covered);
      out[3] = static_cast<std::uint8_t>((255 * covered + samples / 2) / samples);
    }
  }
  return rgba;
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG of the pixels with fixed settings (no time stamp, fixed compression and filters).
bool encode_png(const std::vector<std::uint8_t>& rgba, int size, std::vector<std::uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<std::size_t>(y) * size * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

using tools::put16;
using tools::put32;

// An ICO file whose images are PNG files (a header, one 16-byte directory entry per image, the images).
std::vector<std::uint8_t> make_ico(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& images) {
  std::vector<std::uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);  // icon
  put16(ico, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [size, png] : images) {
    ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
    ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16(ico, 1);   // colour planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<std::uint32_t>(png.size()));
    put32(ico, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& image : images) ico.insert(ico.end(), image.second.begin(), image.second.end());
  return ico;
}

using tools::write_if_changed;

}  // namespace

int main(int argc, char** argv) {
  const auto out_dir = tools::output_folder(argc, argv, "make_icon");
  if (!out_dir) return argc != 2 ? 2 : 1;
  const fs::path dir = *out_dir;

  const std::vector<std::uint8_t> pixels = render(kSide);
  std::vector<std::uint8_t> png;
  if (!encode_png(render(kTraySide), kTraySide, png)) {
    std::fprintf(stderr, "make_icon: PNG encoding failed\n");
    return 1;
  }
  std::vector<std::pair<int, std::vector<std::uint8_t>>> ico_images;
  for (int size : {16, 32, 48, 256}) {
    std::vector<std::uint8_t> small;
    if (!encode_png(render(size), size, small)) {
      std::fprintf(stderr, "make_icon: PNG encoding failed\n");
      return 1;
    }
    ico_images.emplace_back(size, std::move(small));
  }

  const std::vector<std::uint8_t> ico = make_ico(ico_images);
  const std::pair<const char*, const std::vector<std::uint8_t>*> outputs[] = {
      {"icon.rgba", &pixels}, {"icon.png", &png}, {"favicon.ico", &ico}};
  for (const auto& [name, bytes] : outputs) {
    if (!write_if_changed(dir / name, *bytes)) {
      std::fprintf(stderr, "make_icon: cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
