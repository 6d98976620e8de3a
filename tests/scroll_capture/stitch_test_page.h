// A synthetic scrolling page for the stitcher's tests and benchmark: lines of noise ("text") with
// noisy gaps between them, never periodic, under an optional fixed header and footer band. Frames
// are exact windows of it, so a correct stitch equals the page's rows byte for byte whatever seam
// it chooses.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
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


// A browser page as a maximised window shows it: a fixed header and footer across the whole width,
// and between them rows of dark "text" on white in a column that fills only part of the width, with
// an optional scroll bar at the right edge whose thumb follows the scroll. Glyphs are drawn from a
// hash of the row and character, with soft edges, so every row differs and line pitch is regular.
struct BrowserPage {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;        // of a frame
  std::uint32_t header = 80;
  std::uint32_t footer = 60;
  std::uint32_t column_x = 660;
  std::uint32_t column_width = 600;
  std::uint32_t rows = 600;           // text rows
  std::uint32_t pitch = 24;           // rows of pixels per text row
  std::uint32_t top_padding = 16;     // white above the first text row
  bool zebra = false;                 // every other text row on light gray
  std::uint32_t scrollbar = 0;        // width of the scroll bar at the right edge, 0 for none
  std::uint32_t salt = 5;

  std::uint32_t viewport() const { return height - header - footer; }
  std::uint32_t document_height() const { return top_padding + rows * pitch + 16; }
  std::uint32_t max_offset() const { return document_height() - viewport(); }

  // The text of a row: its number, then words of one small vocabulary, as a long list of
  // similar lines shows them ("Row 0007 lazy dog while seven wizards … 259").
  const std::string& line(std::uint32_t row) const {
    if (lines.empty()) {
      static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog",
                                          "while", "seven", "wizards", "quietly", "box", "jolly"};
      lines.resize(rows);
      for (std::uint32_t i = 0; i < rows; ++i) {
        std::string t = "Row " + std::to_string(10000 + i + 1).substr(1);
        for (std::uint32_t k = 0; k < 4 + (i * 7) % 9; ++k) t += std::string(" ") + words[(i + k) % 15];
        lines[i] = t + " " + std::to_string(i * 37 % 1000);
      }
    }
    return lines[row];
  }
  mutable std::vector<std::string> lines;

  // The gray value of document pixel (x, y) inside the column.
  std::uint8_t document_pixel(std::uint32_t x, std::uint32_t y) const {
    if (y < top_padding || x < column_x || x >= column_x + column_width) return 255;
    const std::uint32_t row = (y - top_padding) / pitch;
    if (row >= rows) return 255;
    const std::uint32_t in_row = (y - top_padding) % pitch;
    const std::uint8_t paper = zebra && row % 2 == 1 ? 242 : 255;
    const std::uint32_t cx = x - column_x;
    const std::string& text = line(row);
    const std::uint32_t ch = cx / 9, gx = cx % 9, gy = in_row - 5;
    if (cx < 8 || ch >= text.size() || in_row < 5 || in_row >= 19 || gx >= 7 || text[ch] == ' ') return paper;
    // A 7 × 14 glyph of one-pixel strokes with a softened neighbour, the same for every use of its
    // character: three possible verticals (columns 0, 3, 6), each in the upper or lower half, and
    // three horizontals (rows 0, 6, 13).
    const std::uint32_t bits = stitch_page_hash(static_cast<unsigned char>(text[ch]), 17, salt);
    const bool lower = gy >= 7;
    bool ink = false, soft = false;
    for (std::uint32_t v = 0; v < 3; ++v)
      if ((bits >> (v * 2 + (lower ? 1 : 0))) & 1U) {
        ink = ink || gx == v * 3;
        soft = soft || gx == v * 3 + 1;
      }
    const std::uint32_t hy[3] = {0, 6, 13};
    for (std::uint32_t h = 0; h < 3; ++h)
      if ((bits >> (6 + h)) & 1U) ink = ink || gy == hy[h];
    if (ink) return 40;
    return soft ? 190 : paper;
  }

  RgbaFrame frame_at(std::uint32_t offset) const {
    RgbaFrame f;
    f.width = width;
    f.height = height;
    f.pixels.resize(std::size_t{width} * height * 4);
    const std::uint32_t thumb = std::max<std::uint32_t>(20, viewport() * viewport() / document_height());
    const std::uint32_t thumb_y = header + static_cast<std::uint32_t>(std::uint64_t{viewport() - thumb} * offset /
                                                                      std::max<std::uint32_t>(max_offset(), 1));
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t r = 255, g = 255, b = 255;
        if (y < header || y >= height - footer) {
          // Bars of a mid colour with a few light marks (tabs, labels), the same in every frame.
          const bool mark = stitch_page_hash(x / 6, y / 4, salt + 11) % 7 == 0 && x % 6 < 4;
          const std::uint8_t base = y < header ? 70 : 110;
          r = g = b = mark ? 230 : base;
          b = static_cast<std::uint8_t>(b + 40);
        } else if (scrollbar > 0 && x >= width - scrollbar) {
          r = g = b = y >= thumb_y && y < thumb_y + thumb ? 120 : 225;
        } else {
          r = g = b = document_pixel(x, y - header + offset);
        }
        std::uint8_t* px = f.pixels.data() + (std::size_t{y} * width + x) * 4;
        px[0] = r;
        px[1] = g;
        px[2] = b;
        px[3] = 255;
      }
    return f;
  }

  // What a capture from offset 0 to `last` shows: the header, the document's rows [0, last +
  // viewport), the footer. Scroll bar columns excluded (they show the latest frame's thumb).
  RgbaFrame expected(std::uint32_t last) const {
    const RgbaFrame top = frame_at(0), bottom = frame_at(last);
    RgbaFrame f;
    f.width = width;
    f.height = header + last + viewport() + footer;
    f.pixels.resize(std::size_t{width} * f.height * 4);
    std::copy_n(top.pixels.data(), top.row_bytes() * header, f.pixels.data());
    for (std::uint32_t y = 0; y < last + viewport(); ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* px = f.pixels.data() + (std::size_t{header + y} * width + x) * 4;
        px[0] = px[1] = px[2] = document_pixel(x, y);
        px[3] = 255;
      }
    std::copy_n(bottom.row(height - footer), bottom.row_bytes() * footer,
                f.pixels.data() + f.row_bytes() * (header + last + viewport()));
    return f;
  }
};

// The document of a browser page (no bands, no scroll bar) as a page the display twins scroll.
inline StitchPage stitch_page_of(const BrowserPage& b) {
  StitchPage page{b.width, b.document_height(), 0, 0, {}, {}, {}};
  page.content.resize(page.row_bytes() * page.content_rows);
  for (std::uint32_t y = 0; y < page.content_rows; ++y)
    for (std::uint32_t x = 0; x < b.width; ++x) {
      std::uint8_t* px = page.content.data() + page.row_bytes() * y + std::size_t{x} * 4;
      px[0] = px[1] = px[2] = b.document_pixel(x, y);
      px[3] = 255;
    }
  return page;
}

// Rows of `got` that differ from `want` in columns [0, width − skip_right); −1 when the sizes differ.
inline std::int64_t differing_rows(const RgbaFrame& got, const RgbaFrame& want, std::uint32_t skip_right = 0) {
  if (got.width != want.width || got.height != want.height) return -1;
  const std::size_t bytes = std::size_t{got.width - std::min(got.width, skip_right)} * 4;
  std::int64_t rows = 0;
  for (std::uint32_t y = 0; y < got.height; ++y)
    if (std::memcmp(got.row(y), want.row(y), bytes) != 0) ++rows;
  return rows;
}

}  // namespace tova::scroll::stitch_testing
