// A synthetic scrolling page for the stitcher's tests and benchmark: lines of noise ("text") with
// noisy gaps between them, never periodic, under an optional fixed header and footer band. Frames
// are exact windows of it, so a correct stitch equals the page's rows byte for byte whatever seam
// it chooses.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "scroll_capture/overlap_search.h"

namespace tova::scroll::stitch_testing {

inline std::uint32_t stitch_page_hash(std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
  std::uint32_t h = x * 0x9E3779B1U ^ (y + 0x7F4A7C15U) * 0x85EBCA77U ^ salt * 0xC2B2AE3DU;
  h ^= h >> 15;
  h *= 0x2C1B3C6DU;
  h ^= h >> 12;
  h *= 0x297A2D39U;
  h ^= h >> 15;
  return h;
}

struct StitchPage {
  std::uint32_t width = 0;
  std::uint32_t content_rows = 0;  // rows of the scrolling content
  std::uint32_t header = 0;        // fixed rows above it in every frame
  std::uint32_t footer = 0;        // fixed rows below it
  std::vector<std::uint8_t> content, header_rows, footer_rows;  // RGBA

  std::size_t row_bytes() const { return std::size_t{width} * 4; }

  // A frame `height` rows high showing the content from row `offset` between the bands.
  RgbaFrame frame_at(std::uint32_t offset, std::uint32_t height) const {
    RgbaFrame f;
    f.width = width;
    f.height = height;
    f.pixels.resize(row_bytes() * height);
    // std::copy_n, not memcpy: a page without bands has empty band rows, whose data() may be null.
    std::uint8_t* out = f.pixels.data();
    std::copy_n(header_rows.data(), row_bytes() * header, out);
    const std::uint32_t body = height - header - footer;
    std::copy_n(content.data() + row_bytes() * offset, row_bytes() * body, out + row_bytes() * header);
    std::copy_n(footer_rows.data(), row_bytes() * footer, out + row_bytes() * (header + body));
    return f;
  }

  // What a stitch of frames `height` high up to content offset `last` must give.
  std::vector<std::uint8_t> expected(std::uint32_t first_offset, std::uint32_t last, std::uint32_t height) const {
    const std::uint32_t body = last - first_offset + height - header - footer;
    std::vector<std::uint8_t> out(header_rows);
    out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(row_bytes() * first_offset),
               content.begin() + static_cast<std::ptrdiff_t>(row_bytes() * (first_offset + body)));
    out.insert(out.end(), footer_rows.begin(), footer_rows.end());
    return out;
  }
};

// The content: lines of 9 to 16 rows of noise separated by 3 to 6 rows of a row tone with a little
// noise, so that no two rows agree and gaps still differ from frame to frame.
inline StitchPage make_stitch_page(std::uint32_t width, std::uint32_t content_rows, std::uint32_t header,
                                   std::uint32_t footer, std::uint32_t salt = 1) {
  StitchPage page{width, content_rows, header, footer, {}, {}, {}};
  page.content.resize(page.row_bytes() * content_rows);
  std::uint32_t y = 0, line = 0;
  while (y < content_rows) {
    const std::uint32_t text = 9 + stitch_page_hash(line, 0, salt) % 8;
    const std::uint32_t gap = 3 + stitch_page_hash(line, 1, salt) % 4;
    for (std::uint32_t r = 0; r < text + gap && y < content_rows; ++r, ++y) {
      std::uint8_t* row = page.content.data() + page.row_bytes() * y;
      const std::uint32_t tone = 150 + stitch_page_hash(y, 2, salt) % 90;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t h = stitch_page_hash(x, y, salt);
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t noise = (h >> (8 * c)) & 0xff;
          row[4 * x + c] = static_cast<std::uint8_t>(r < text ? noise : tone - 10 + noise % 21);
        }
        row[4 * x + 3] = 255;
      }
    }
    ++line;
  }
  const auto band = [&](std::uint32_t rows, std::uint32_t band_salt) {
    std::vector<std::uint8_t> out(page.row_bytes() * rows);
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t h = stitch_page_hash(x / 3, r / 2, band_salt);
        std::uint8_t* px = out.data() + page.row_bytes() * r + 4 * x;
        px[0] = static_cast<std::uint8_t>(40 + h % 160);
        px[1] = static_cast<std::uint8_t>(40 + (h >> 8) % 160);
        px[2] = static_cast<std::uint8_t>(40 + (h >> 16) % 160);
        px[3] = 255;
      }
    return out;
  };
  page.header_rows = band(header, salt + 101);
  page.footer_rows = band(footer, salt + 202);
  return page;
}

// A frame of one colour.
inline RgbaFrame uniform_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaFrame f;
  f.width = width;
  f.height = height;
  f.pixels.resize(std::size_t{width} * height * 4);
  if (f.pixels.empty()) return f;
  const std::uint8_t px[4] = {r, g, b, 255};
  std::memcpy(f.pixels.data(), px, 4);
  // Doubling copies: the big frames of the history tests fill in a few calls.
  for (std::size_t done = 4; done < f.pixels.size(); done *= 2)
    std::memcpy(f.pixels.data() + done, f.pixels.data(), std::min(done, f.pixels.size() - done));
  return f;
}

inline bool same_bytes(const RgbaFrame& f, const std::vector<std::uint8_t>& bytes) {
  return f.pixels.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), f.pixels.begin());
}

}  // namespace tova::scroll::stitch_testing
