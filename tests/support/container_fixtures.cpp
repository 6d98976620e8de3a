/*
 * Builds PNG, WebP and ICC data byte by byte, so tests can have containers with chosen headers,
 * flags and chunk orders. The chunk builders compute lengths, checksums and padding, and the file
 * builders join their results behind a signature or RIFF header. PNG and ICC numbers are
 * big-endian, RIFF numbers little-endian. The functions keep no state, so equal arguments give
 * equal bytes.
 */
#include "support/container_fixtures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tova::image::fixtures {
namespace {

// Drops the top byte, so values must stay below 2^24: 0x012345 is written as 45 23 01.
void put_le24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
}

Bytes riff_file(const Bytes& body) {
  Bytes out;
  append(out, "RIFF");
  // The RIFF size counts "WEBP" and the body but not the eight bytes before it: a 30-byte body
  // gives 34 in a file of 42 bytes.
  put_le32(out, static_cast<std::uint32_t>(body.size() + 4));
  append(out, "WEBP");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

Bytes png_chunk(std::string_view type, const Bytes& payload) {
  Bytes chunk;
  put_be32(chunk, static_cast<std::uint32_t>(payload.size()));
  append(chunk, type);
  chunk.insert(chunk.end(), payload.begin(), payload.end());
  // The CRC covers the type and payload but not the length, hence the skipped first four bytes.
  const std::uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
  put_be32(chunk, crc);
  return chunk;
}

Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth) {
  Bytes out = bytes_of("\x89PNG\r\n\x1a\n");
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // After depth and colour type come the compression, filter and interlace methods, all zero.
  ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", Bytes{0xde, 0xad, 0xbe, 0xef}),
                             png_chunk("IEND", {})})
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

Bytes png_claiming(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth) {
  // Colour types 2, 4 and 6 are RGB, grey with alpha and RGBA; grey and palette images have one
  // channel.
  const std::uint32_t channels = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
  // One filter byte and then the samples: 100 pixels of 8-bit RGB make 301 bytes. The depth is
  // divided as an integer, so one below 8 would count no samples at all.
  const std::uint64_t row = 1 + std::uint64_t{width} * channels * (bit_depth / 8);
  if (row > 0xffff) throw std::invalid_argument("png_claiming: the first row does not fit one stored block");
  // zlib header, one final stored block holding a zero row (filter 0), Adler-32 of it.
  Bytes stream = {0x78, 0x01, 0x01};
  // A stored block gives its length and then the complement, which inflaters compare: 301 is
  // written as 2D 01 D2 FE.
  put_le16(stream, static_cast<std::uint16_t>(row));
  put_le16(stream, static_cast<std::uint16_t>(~row));
  stream.insert(stream.end(), static_cast<std::size_t>(row), 0);
  // Over zero bytes the low Adler sum stays 1 and the high sum grows by 1 per byte, so 301 zeros
  // give 0x012D0001.
  put_be32(stream, static_cast<std::uint32_t>(row % 65521) << 16 | 1);
  Bytes out = bytes_of("\x89PNG\r\n\x1a\n");
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", stream), png_chunk("IEND", {})})
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

Bytes png_with_animation_control(const Bytes& png, bool before_image_data) {
  Bytes actl;
  put_be32(actl, 1);  // frames
  put_be32(actl, 0);  // plays
  const Bytes chunk = png_chunk("acTL", actl);
  // Walk the chunks to the first IDAT (or past the last one).
  std::size_t pos = 8, insert_at = 0;
  // Starts behind the 8-byte signature. A chunk takes 12 bytes for length, type and CRC beside its
  // payload, so an IHDR of 13 bytes moves the position by 25.
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = std::uint32_t{png[pos]} << 24 | std::uint32_t{png[pos + 1]} << 16 |
                                 std::uint32_t{png[pos + 2]} << 8 | png[pos + 3];
    const bool idat = std::memcmp(&png[pos + 4], "IDAT", 4) == 0;
    if (idat && before_image_data) {
      insert_at = pos;
      break;
    }
    pos += 12 + std::size_t{length};
    // Overwritten at each IDAT, so the position behind the last one remains.
    if (idat) insert_at = pos;
  }
  // Chunks start at 8, so 0 can only mean that no IDAT was found.
  if (insert_at == 0) throw std::runtime_error("no IDAT in the fixture PNG");
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(insert_at));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(insert_at), png.end());
  return out;
}

Bytes riff_chunk(std::string_view fourcc, const Bytes& payload) {
  Bytes out;
  append(out, fourcc);
  put_le32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // The pad byte is left out of the stored size: a 5-byte payload is recorded as 5 and takes 14
  // bytes with its header.
  if (payload.size() % 2) out.push_back(0);
  return out;
}

Bytes webp_extended(const Bytes& simple, std::uint32_t width, std::uint32_t height, std::uint8_t flags,
                    const Bytes& chunks_before) {
  Bytes vp8x{flags, 0, 0, 0};
  // VP8X stores each side minus one in 24 bits, so a side of 0 would wrap; 640 is stored as 639.
  put_le24(vp8x, width - 1);
  put_le24(vp8x, height - 1);
  Bytes body = riff_chunk("VP8X", vp8x);
  body.insert(body.end(), chunks_before.begin(), chunks_before.end());
  // The simple file is "RIFF", size, "WEBP" and one image chunk.
  body.insert(body.end(), simple.begin() + 12, simple.end());
  return riff_file(body);
}

Bytes webp_animated(const Bytes& simple, std::uint32_t width, std::uint32_t height) {
  Bytes vp8x{0x02 | 0x10, 0, 0, 0};  // animation, alpha
  put_le24(vp8x, width - 1);
  put_le24(vp8x, height - 1);
  Bytes anim;
  put_le32(anim, 0);  // background colour
  anim.push_back(0);  // loop count
  anim.push_back(0);
  Bytes frame;
  put_le24(frame, 0);  // x / 2
  put_le24(frame, 0);  // y / 2
  put_le24(frame, width - 1);
  put_le24(frame, height - 1);
  put_le24(frame, 100);  // duration
  frame.push_back(0);
  // The frame's own fields take 16 bytes; the image chunk follows with its fourcc and size intact,
  // since ANMF holds whole chunks.
  frame.insert(frame.end(), simple.begin() + 12, simple.end());
  Bytes body = riff_chunk("VP8X", vp8x);
  const Bytes anim_chunk = riff_chunk("ANIM", anim);
  const Bytes frame_chunk = riff_chunk("ANMF", frame);
  body.insert(body.end(), anim_chunk.begin(), anim_chunk.end());
  body.insert(body.end(), frame_chunk.begin(), frame_chunk.end());
  return riff_file(body);
}

Bytes minimal_icc_profile(std::string_view color_space) {
  // One tag of bytes that do not compress: libpng's reader skips an iCCP chunk of fewer than 92
  // bytes, so a profile that deflates to almost nothing could not be read back.
  constexpr std::size_t kTagOffset = 144, kTagLength = 256, kLength = kTagOffset + kTagLength;
  Bytes out(kLength, 0);
  // Overwrites in place without a bounds check; the fields written here are four characters wide,
  // and `color_space` has to be as well.
  auto put_at = [&out](std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), out.begin() + at); };
  auto be32_at = [&out](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  be32_at(0, kLength);
  be32_at(8, 0x02100000);  // version 2.1
  put_at(12, "mntr");
  put_at(16, color_space);
  put_at(20, "XYZ ");
  put_at(36, "acsp");
  be32_at(68, 0x0000F6D6);  // D50 illuminant
  be32_at(72, 0x00010000);
  be32_at(76, 0x0000D32D);
  be32_at(128, 1);  // one tag
  put_at(132, "zzzz");
  be32_at(136, kTagOffset);
  be32_at(140, kTagLength);
  // The fixed seed makes the profile identical in every run. Unsigned arithmetic wraps by
  // definition, and the byte is taken from bits 16 to 23 because the low bits of such a generator
  // repeat quickly.
  std::uint32_t state = 12345;
  for (std::size_t i = kTagOffset; i < kLength; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>(state >> 16);
  }
  return out;
}

}  // namespace tova::image::fixtures
