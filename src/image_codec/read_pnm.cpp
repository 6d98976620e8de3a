// The PNM family: P1–P6 (bitmap, grey and RGB, ASCII and binary) and P7 (PAM). Samples are
// scaled to the full 8- or 16-bit range when the maximum value is not 255 or 65535; a bitmap
// is grey with black 0 and white 255.
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

// Decodes a PNM image held in memory. parse_header, or parse_pam for P7, reduces the text header
// to a Header: size, maximum value, tuple and the offset of the raster. read_pnm then picks the
// colour type, checks the limits and the bytes left before it allocates, and converts the samples.
// Cursor scans the text, both the header numbers and the ASCII rasters.
Error bad(std::string_view why) { return decoding_error(Format::Pnm, why); }

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A forward reader over bytes it does not own. pos stops at b.size() at the latest, and a failed
// read does not restore it.
struct Cursor {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;

  bool at_end() const { return pos >= b.size(); }
  // White space and comments (from '#' to the end of the line).
  void skip_space() {
    while (pos < b.size()) {
      if (is_space(b[pos])) {
        ++pos;
      } else if (b[pos] == '#') {
        while (pos < b.size() && b[pos] != '\n' && b[pos] != '\r') ++pos;
      } else {
        break;
      }
    }
  }
  // A decimal number after optional space; none when absent or above `max`.
  std::optional<std::uint32_t> number(std::uint32_t max = std::numeric_limits<std::uint32_t>::max()) {
    skip_space();
    // A sign is not accepted, so "-1" gives none.
    if (pos >= b.size() || b[pos] < '0' || b[pos] > '9') return std::nullopt;
    std::uint64_t v = 0;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') {
      v = v * 10 + (b[pos++] - '0');
      // Testing after each digit keeps v far below the 64-bit range however long the digit run is.
      // With max 65535, "65536" reaches 6553 * 10 + 6 = 65536 and gives none.
      if (v > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  }
};

enum class Tuple { Bitmap, Grey, GreyAlpha, Rgb, RgbAlpha };

struct Header {
  char kind = 0;  // '1'..'7'
  // maxval keeps its 1 for P1 and P4, whose headers have no such field.
  std::uint32_t width = 0, height = 0, maxval = 1;
  Tuple tuple = Tuple::Grey;
  std::size_t data = 0;  // offset of the raster
};

// The result is 1 to 4, which read_pnm relies on when it indexes its colour tables with channels -
// 1.
std::uint32_t channels_of(Tuple t) {
  switch (t) {
    case Tuple::Bitmap:
    case Tuple::Grey: return 1;
    case Tuple::GreyAlpha: return 2;
    case Tuple::Rgb: return 3;
    case Tuple::RgbAlpha: return 4;
  }
  return 1;
}

// Takes the header line by line in whatever order the keys come; a repeated key replaces the
// earlier value. Blank lines and lines starting with '#' are skipped.
ImageResult<Header> parse_pam(std::span<const std::uint8_t> b) {
  Header h;
  h.kind = '7';
  // After "P7\r\n" the leftover '\n' reads as a blank line and is skipped.
  std::size_t pos = 3;  // "P7" and its line end
  if (b.size() < 3 || !is_space(b[2])) return err(bad("invalid header"));
  std::optional<std::uint32_t> width, height, depth, maxval;
  std::optional<std::string> tuple;
  for (;;) {
    if (pos >= b.size()) return err(bad("header has no ENDHDR"));
    std::size_t end = pos;
    while (end < b.size() && b[end] != '\n') ++end;
    std::string_view line(reinterpret_cast<const char*>(b.data() + pos), end - pos);
    // Moves past the newline before the line is examined, so when ENDHDR ends the loop pos is
    // already the first raster byte.
    pos = end < b.size() ? end + 1 : end;
    while (!line.empty() && is_space(static_cast<std::uint8_t>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && is_space(static_cast<std::uint8_t>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // "WIDTH 640" splits into the key WIDTH and the value 640. A key standing alone gets an empty
    // value, which fails as a number below.
    const std::size_t gap = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, gap);
    std::string_view value = gap == std::string_view::npos ? std::string_view{} : line.substr(gap);
    while (!value.empty() && is_space(static_cast<std::uint8_t>(value.front()))) value.remove_prefix(1);
    if (key == "ENDHDR") break;
    if (key == "TUPLTYPE") {
      tuple = std::string(value);
      continue;
    }
    Cursor c{std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())};
    const auto n = c.number();
    c.skip_space();
    // The value must be one number and nothing more: "640 480" leaves the cursor before 480 and is
    // refused. This runs before the key is looked up, so an unknown key with a non-numeric value
    // is reported as an invalid value.
    if (!n || !c.at_end()) return err(bad(fmt::format("invalid {} value", key)));
    if (key == "WIDTH") width = n;
    else if (key == "HEIGHT") height = n;
    else if (key == "DEPTH") depth = n;
    else if (key == "MAXVAL") maxval = n;
    else return err(bad(fmt::format("unknown header line {}", key)));
  }
  if (!width || !height || !depth || !maxval) return err(bad("header lacks WIDTH, HEIGHT, DEPTH or MAXVAL"));
  if (!tuple) return err(bad("header lacks TUPLTYPE"));
  struct Known {
    std::string_view name;
    Tuple tuple;
    std::uint32_t depth;
  };
  // BLACKANDWHITE is Grey and not Bitmap because in PAM a 1 is white: with MAXVAL 1, scaling turns
  // 1 into 255, whereas P1 and P4 use 1 for black.
  static constexpr Known kKnown[] = {{"BLACKANDWHITE", Tuple::Grey, 1},
                                     {"GRAYSCALE", Tuple::Grey, 1},
                                     {"GRAYSCALE_ALPHA", Tuple::GreyAlpha, 2},
                                     {"RGB", Tuple::Rgb, 3},
                                     {"RGB_ALPHA", Tuple::RgbAlpha, 4}};
  const Known* known = nullptr;
  for (const auto& k : kKnown) {
    if (k.name == *tuple) known = &k;
  }
  if (!known) return err(Error{ErrorKind::Unsupported, fmt::format("The decoder for Pnm does not support the tuple type {}", *tuple)});
  if (*depth != known->depth) return err(bad(fmt::format("DEPTH {} does not fit TUPLTYPE {}", *depth, *tuple)));
  if (known->name == "BLACKANDWHITE" && *maxval != 1) return err(bad("BLACKANDWHITE needs MAXVAL 1"));
  h.width = *width;
  h.height = *height;
  h.maxval = *maxval;
  h.tuple = known->tuple;
  h.data = pos;
  return h;
}

ImageResult<Header> parse_header(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return err(bad("invalid magic"));
  if (b[1] == '7') return parse_pam(b);
  Header h;
  h.kind = static_cast<char>(b[1]);
  Cursor c{b, 2};
  const auto width = c.number();
  const auto height = c.number();
  if (!width || !height) return err(bad("invalid width or height"));
  h.width = *width;
  h.height = *height;
  const bool bitmap = h.kind == '1' || h.kind == '4';
  if (!bitmap) {
    const auto maxval = c.number();
    if (!maxval) return err(bad("invalid maximum value"));
    h.maxval = *maxval;
  }
  h.tuple = bitmap ? Tuple::Bitmap : (h.kind == '3' || h.kind == '6') ? Tuple::Rgb : Tuple::Grey;
  // The binary raster starts after exactly one white space character.
  if (c.at_end() || !is_space(b[c.pos])) {
    if (h.kind >= '4' || !c.at_end()) return err(bad("header is not followed by white space"));
  } else {
    ++c.pos;
  }
  h.data = c.pos;
  return h;
}

}  // namespace

ImageResult<Image> read_pnm(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  TOVA_TRY(const Header h, parse_header(bytes));
  if (h.maxval == 0 || h.maxval > 65535) return err(bad("maximum value must be 1 to 65535"));
  const bool wide = h.maxval > 255;
  const std::uint32_t channels = channels_of(h.tuple);
  static constexpr ColorType kNarrow[] = {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8};
  static constexpr ColorType kWide[] = {ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16};
  const Info info{h.width, h.height, (wide ? kWide : kNarrow)[channels - 1]};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));

  // The products saturate, so an enormous size stays enormous and fails the truncation check
  // instead of wrapping to a small number.
  const std::uint64_t samples = saturating_mul(saturating_mul(h.width, h.height), channels);
  // Both header parsers leave data at or below the input size, so this cannot wrap.
  const std::uint64_t available = bytes.size() - h.data;
  const bool ascii = h.kind >= '1' && h.kind <= '3';
  // Before any buffer exists: every ASCII sample takes at least one byte, binary ones exactly
  // their width (P4 packs eight pixels per byte, rows padded to a byte).
  std::uint64_t need = samples;
  // A P4 image 10 pixels wide and 3 high takes (10 + 7) / 8 = 2 bytes a row, 6 in all.
  if (h.kind == '4') need = saturating_mul((std::uint64_t{h.width} + 7) / 8, h.height);
  else if (!ascii) need = saturating_mul(samples, wide ? 2 : 1);
  if (need > available) return err(bad("image data is truncated"));
  // A header-only call has still passed the limits and the truncation check; it returns no pixels.
  if (header_only) return Image{info.width, info.height, info.color, {}};

  TOVA_TRY(Image image, allocate_image(info));
  const std::uint32_t full = wide ? 65535 : 255;
  // i counts samples, not bytes. Wide samples are written in native byte order, through memcpy
  // because the buffer is made of bytes.
  const auto store = [&](std::uint64_t i, std::uint32_t v) {
    if (wide) {
      const auto s = static_cast<std::uint16_t>(v);
      std::memcpy(image.data.data() + i * 2, &s, 2);
    } else {
      image.data[i] = static_cast<std::uint8_t>(v);
    }
  };
  // Adding half of maxval rounds to nearest: with maxval 4, a 1 becomes (255 + 2) / 4 = 64. v must
  // not exceed maxval, or the result would leave the output range.
  const auto scaled = [&](std::uint32_t v) {
    return h.maxval == full ? v : static_cast<std::uint32_t>((std::uint64_t{v} * full + h.maxval / 2) / h.maxval);
  };

  if (h.kind == '4') {
    const std::size_t stride = (std::size_t{h.width} + 7) / 8;
    for (std::uint32_t y = 0; y < h.height; ++y) {
      const std::uint8_t* row = bytes.data() + h.data + y * stride;
      for (std::uint32_t x = 0; x < h.width; ++x) {
        // The leftmost pixel is the highest bit: x = 10 reads bit 5 of row[1]. A set bit is black.
        store(std::uint64_t{y} * h.width + x, ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255);
      }
    }
    return image;
  }
  if (h.kind == '1') {
    // Pixels are single '0' or '1' characters, white space between them optional.
    Cursor c{bytes, h.data};
    // Cursor::number would take "101" as one number; reading single characters gives 0, 255, 0.
    for (std::uint64_t i = 0; i < samples; ++i) {
      c.skip_space();
      if (c.at_end() || (bytes[c.pos] != '0' && bytes[c.pos] != '1')) return err(bad("invalid or missing bitmap pixel"));
      store(i, bytes[c.pos++] == '1' ? 0 : 255);
    }
    return image;
  }
  Cursor c{bytes, h.data};
  for (std::uint64_t i = 0; i < samples; ++i) {
    std::uint32_t v = 0;
    if (ascii) {
      const auto n = c.number(65535);
      // The earlier size check is only a lower bound for ASCII, so samples can still run out here.
      if (!n) return err(bad("invalid or missing sample"));
      v = *n;
    } else if (wide) {
      // Two-byte samples are stored high byte first.
      v = be16(bytes.data() + h.data + i * 2);
    } else {
      v = bytes[h.data + i];
    }
    if (v > h.maxval) return err(bad("sample is above the maximum value"));
    store(i, scaled(v));
  }
  return image;
}

}  // namespace tova::image::detail
