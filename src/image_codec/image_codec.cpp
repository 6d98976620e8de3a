// Format detection, the shared error texts and limit checks, and the dispatch to each format's
// reader.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "image_codec/image_codec.h"
#include "image_codec/internal.h"

namespace tova::image {

// These names end up in the error texts built in `detail`. The switch has no default, so a
// compiler can warn about a new enumerator left out; the final return covers values outside the
// enumeration.
std::string_view format_name(Format format) {
  switch (format) {
    case Format::Png: return "Png";
    case Format::Jpeg: return "Jpeg";
    case Format::Gif: return "Gif";
    case Format::WebP: return "WebP";
    case Format::Tiff: return "Tiff";
    case Format::Dds: return "Dds";
    case Format::Bmp: return "Bmp";
    case Format::Ico: return "Ico";
    case Format::Hdr: return "Hdr";
    case Format::Avif: return "Avif";
    case Format::OpenExr: return "OpenExr";
    case Format::Qoi: return "Qoi";
    case Format::Pnm: return "Pnm";
    case Format::Farbfeld: return "Farbfeld";
    case Format::Pcx: return "Pcx";
    case Format::Tga: return "Tga";
  }
  return "Unknown";
}

namespace {

// One signature: `mask` marks the bytes that must equal `magic`; a zero mask byte is skipped
// (the size fields of RIFF and ISO media files).
struct Signature {
  // Built from sv literals, which keep embedded zero bytes; a conversion from a plain C string
  // would stop at the first one.
  std::string_view magic;
  // Empty means every byte of `magic` counts. Otherwise it must be as long as `magic`, since
  // matches() indexes both with the same position.
  std::string_view mask;
  Format format;
};

using namespace std::string_view_literals;

// The search order is part of the contract: the first match wins.
constexpr std::array<Signature, 27> kSignatures{{
    {"\x89PNG\r\n\x1a\n"sv, ""sv, Format::Png},
    {"\xff\xd8\xff"sv, ""sv, Format::Jpeg},
    {"GIF89a"sv, ""sv, Format::Gif},
    {"GIF87a"sv, ""sv, Format::Gif},
    {"RIFF\0\0\0\0WEBP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, Format::WebP},
    {"MM\0*"sv, ""sv, Format::Tiff},
    {"II*\0"sv, ""sv, Format::Tiff},
    {"DDS "sv, ""sv, Format::Dds},
    {"BM"sv, ""sv, Format::Bmp},
    {"\0\0\1\0"sv, ""sv, Format::Ico},
    {"#?RADIANCE"sv, ""sv, Format::Hdr},
    {"\0\0\0\0ftypavif"sv, "\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"sv, Format::Avif},
    {"\x76\x2f\x31\x01"sv, ""sv, Format::OpenExr},
    {"qoif"sv, ""sv, Format::Qoi},
    {"P1"sv, ""sv, Format::Pnm},
    {"P2"sv, ""sv, Format::Pnm},
    {"P3"sv, ""sv, Format::Pnm},
    {"P4"sv, ""sv, Format::Pnm},
    {"P5"sv, ""sv, Format::Pnm},
    {"P6"sv, ""sv, Format::Pnm},
    {"P7"sv, ""sv, Format::Pnm},
    {"farbfeld"sv, ""sv, Format::Farbfeld},
    // ZSoft PCX: the manufacturer byte, a version that was ever issued, run-length encoding.
    {"\x0a\x00\x01"sv, ""sv, Format::Pcx},
    {"\x0a\x02\x01"sv, ""sv, Format::Pcx},
    {"\x0a\x03\x01"sv, ""sv, Format::Pcx},
    {"\x0a\x04\x01"sv, ""sv, Format::Pcx},
    {"\x0a\x05\x01"sv, ""sv, Format::Pcx},
}};

// Compares only the start of the file; input shorter than the signature does not match, which also
// keeps the loop within `bytes`.
bool matches(const Signature& sig, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sig.magic.size()) return false;
  for (std::size_t i = 0; i < sig.magic.size(); ++i) {
    // For WebP, positions 4 to 7 have mask 0, so both sides become 0 and any size field passes,
    // while "RIFF" and "WEBP" must match exactly.
    const auto m = sig.mask.empty() ? std::uint8_t{0xff} : static_cast<std::uint8_t>(sig.mask[i]);
    if ((bytes[i] & m) != (static_cast<std::uint8_t>(sig.magic[i]) & m)) return false;
  }
  return true;
}

// Null means the format is known but has no reader, which run_reader reports as Unsupported. Tga
// is the reverse: it has a reader but no signature, so guess_format never returns it and the
// caller must name the format.
detail::Reader reader_for(Format format) {
  switch (format) {
    case Format::Png: return detail::read_png;
    case Format::Jpeg: return detail::read_jpeg;
    case Format::Gif: return detail::read_gif;
    case Format::WebP: return detail::read_webp;
    case Format::Tiff: return detail::read_tiff;
    case Format::Bmp: return detail::read_bmp;
    case Format::Ico: return detail::read_ico;
    case Format::Hdr: return detail::read_hdr;
    case Format::OpenExr: return detail::read_openexr;
    case Format::Pnm: return detail::read_pnm;
    case Format::Farbfeld: return detail::read_farbfeld;
    case Format::Tga: return detail::read_tga;
    // Recognising these still helps: the error can name the format instead of saying that none was
    // determined.
    case Format::Dds:
    case Format::Avif:
    case Format::Qoi:
    case Format::Pcx: return nullptr;
  }
  return nullptr;
}

// Runs a reader; an allocation that fails anywhere in our own code is the memory limit.
ImageResult<Image> run_reader(std::span<const std::uint8_t> bytes, Format format, const Limits& limits,
                              bool header_only) {
  const detail::Reader reader = reader_for(format);
  if (!reader) return err(detail::unsupported_format(format));
  // Readers may let allocation failures escape. std::length_error is caught as well because a
  // vector throws it, not std::bad_alloc, when asked for more than its maximum size.
  try {
    return reader(bytes, limits, header_only);
  } catch (const std::bad_alloc&) {
    return err(detail::memory_limit_error());
  } catch (const std::length_error&) {
    return err(detail::memory_limit_error());
  }
}

}  // namespace

// Looks at leading bytes only, so a match does not mean that the file is intact. Order decides
// overlaps: data starting with "BM" and having "ftypavif" at offset 4 fits two signatures and is
// reported as Bmp, which comes first.
std::optional<Format> guess_format(std::span<const std::uint8_t> bytes) {
  for (const auto& sig : kSignatures) {
    if (matches(sig, bytes)) return sig.format;
  }
  return std::nullopt;
}

std::uint32_t channel_count(ColorType color) {
  switch (color) {
    case ColorType::L8:
    case ColorType::L16: return 1;
    case ColorType::La8:
    case ColorType::La16: return 2;
    case ColorType::Rgb8:
    case ColorType::Rgb16:
    case ColorType::Rgb32F: return 3;
    case ColorType::Rgba8:
    case ColorType::Rgba16:
    case ColorType::Rgba32F: return 4;
  }
  return 4;
}

// Channels times the sample size of 1, 2 or 4 bytes: Rgb16 is 3 * 2 = 6 and Rgba32F is 4 * 4 = 16.
// The PNG encoder divides by channel_count again to get its bit depth, so the two functions must
// agree.
std::uint32_t bytes_per_pixel(ColorType color) {
  switch (color) {
    case ColorType::L8:
    case ColorType::La8:
    case ColorType::Rgb8:
    case ColorType::Rgba8: return channel_count(color);
    case ColorType::L16:
    case ColorType::La16:
    case ColorType::Rgb16:
    case ColorType::Rgba16: return channel_count(color) * 2;
    case ColorType::Rgb32F:
    case ColorType::Rgba32F: return channel_count(color) * 4;
  }
  return 4;
}

// width * height always fits 64 bits, but the factor for the pixel size may not. Saturating then
// gives the largest value, which limit checks refuse, where a wrapped product could look small and
// pass.
std::uint64_t Info::decoded_bytes() const {
  return detail::saturating_mul(detail::saturating_mul(width, height), bytes_per_pixel(color));
}

// Runs the same reader as decode() with header_only set, and takes just the dimensions and colour
// type from the result.
ImageResult<Info> read_info(std::span<const std::uint8_t> bytes, Format format, const Limits& limits) {
  auto header = run_reader(bytes, format, limits, true);
  if (!header) return err(std::move(header).error());
  return Info{header->width, header->height, header->color};
}

ImageResult<Image> decode(std::span<const std::uint8_t> bytes, Format format, const Limits& limits) {
  auto image = run_reader(bytes, format, limits, false);
  // An error from the reader skips this test and is returned as it is.
  if (image && image->data.size() != Info{image->width, image->height, image->color}.decoded_bytes()) {
    // A reader that returns a buffer of the wrong size would hand every caller an out-of-bounds read.
    return err(detail::decoding_error(format, "decoded pixel buffer has the wrong size"));
  }
  return image;
}

// Applies only the caller's limits, and an unset limit is no limit; decode_any_bounded adds the
// fixed decode bounds.
ImageResult<Image> decode_any(std::span<const std::uint8_t> bytes, const Limits& limits) {
  const auto format = guess_format(bytes);
  if (!format) return err(Error{ErrorKind::Unsupported, std::string(kFormatNotDeterminedText)});
  return decode(bytes, *format, limits);
}

namespace {

// An unset limit gives way to the bound; otherwise the stricter value wins: 500 against a bound of
// 1000 stays 500, and 2000 becomes 1000.
template <typename T>
std::optional<T> smaller(const std::optional<T>& own, T bound) {
  return own ? std::min(*own, bound) : bound;
}

}  // namespace

// Can only tighten the caller's limits. All three fields are set in the result, which
// check_decode_bounds relies on when it dereferences them untested.
Limits within_decode_bounds(const Limits& own) {
  Limits out;
  out.max_width = smaller(own.max_width, kDecodeMaxSide);
  out.max_height = smaller(own.max_height, kDecodeMaxSide);
  out.max_alloc = smaller(own.max_alloc, kDecodeMaxBytes);
  return out;
}

// Also checks the total pixel count, which the limits built by within_decode_bounds do not carry.
// An image can keep both sides within bounds and still be refused for their product.
std::optional<Error> check_decode_bounds(const Info& info, const Limits& own) {
  const Limits bounds = within_decode_bounds(own);
  // The dimensions speak before the bytes, as in every reader.
  if (info.width > *bounds.max_width || info.height > *bounds.max_height ||
      detail::saturating_mul(info.width, info.height) > kDecodeMaxPixels)
    return detail::dimension_limit_error();
  if (info.decoded_bytes() > *bounds.max_alloc) return detail::memory_limit_error();
  return std::nullopt;
}

// Two stages: the reader gets the tightened limits while parsing the header, then the result is
// checked again, which adds the pixel count.
ImageResult<Info> read_bounded_info(std::span<const std::uint8_t> bytes, Format format, const Limits& own) {
  auto info = read_info(bytes, format, within_decode_bounds(own));
  if (!info) return info;
  if (auto refused = check_decode_bounds(*info, own)) return err(std::move(*refused));
  return info;
}

// The header is read on its own first, so an image over the bounds is refused before its pixels
// are decoded. The price is that the header is parsed twice.
ImageResult<Image> decode_bounded(std::span<const std::uint8_t> bytes, Format format, const Limits& own) {
  auto info = read_bounded_info(bytes, format, own);
  if (!info) return err(std::move(info).error());
  return decode(bytes, format, within_decode_bounds(own));
}

ImageResult<Image> decode_any_bounded(std::span<const std::uint8_t> bytes, const Limits& own) {
  const auto format = guess_format(bytes);
  if (!format) return err(Error{ErrorKind::Unsupported, std::string(kFormatNotDeterminedText)});
  return decode_bounded(bytes, *format, own);
}

// Limit errors are replaced by one fixed text; other errors keep their own text after the prefix.
std::string pasted_image_error(const Error& error) {
  if (error.is_limit()) return std::string(kPasteImageSystemLimit);
  return "Failed to process pasted image: " + error.text;
}

namespace detail {

// Gives texts such as "Format error decoding Png: invalid PNG signature".
Error decoding_error(Format format, std::string_view detail) {
  return Error{ErrorKind::Decoding, fmt::format("Format error decoding {}: {}", format_name(format), detail)};
}

Error unsupported_format(Format format) {
  return Error{ErrorKind::Unsupported, fmt::format("The image format {} is not supported", format_name(format))};
}

Error dimension_limit_error() { return Error{ErrorKind::Limits, "Image dimensions exceed the limit"}; }

// Serves both for a limit that was exceeded and for an allocation that failed, so callers cannot
// tell the two apart.
Error memory_limit_error() { return Error{ErrorKind::Limits, "Memory limit exceeded"}; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // The builtin returns true when the product does not fit 64 bits; `out` then holds the wrapped
  // value and is not used.
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// An unset limit is skipped, and a value equal to its limit passes. Dimensions are checked first,
// so an image that breaks both rules gets the dimension error.
std::optional<Error> check_limits(const Info& info, const Limits& limits) {
  if ((limits.max_width && info.width > *limits.max_width) || (limits.max_height && info.height > *limits.max_height)) {
    return dimension_limit_error();
  }
  if (limits.max_alloc && info.decoded_bytes() > *limits.max_alloc) return memory_limit_error();
  return std::nullopt;
}

// What the allocation limit leaves after the decoded pixels. None means unlimited, while 0 means
// nothing is left: a limit of 100 with 60 used gives 40, and with 120 used gives 0 instead of
// wrapping.
std::optional<std::uint64_t> remaining_alloc(const Info& info, const Limits& limits) {
  if (!limits.max_alloc) return std::nullopt;
  const std::uint64_t used = info.decoded_bytes();
  return used >= *limits.max_alloc ? 0 : *limits.max_alloc - used;
}

// Replaces the buffer's contents with `size` zero bytes, and reports failure as false instead of
// throwing. The first test refuses sizes that the cast to std::size_t could cut short, including a
// saturated decoded_bytes().
bool try_allocate(std::vector<std::uint8_t>& buffer, std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max() / 2) return false;
  try {
    buffer.assign(static_cast<std::size_t>(size), 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Takes over the pixel buffer without checking its length against `info`; decode() makes that
// check on the finished image.
Image image_with_pixels(const Info& info, std::vector<std::uint8_t> pixels) {
  Image image;
  image.width = info.width;
  image.height = info.height;
  image.color = info.color;
  image.data = std::move(pixels);
  return image;
}

// Returns an image with zeroed pixels. It knows nothing of Limits, so a caller that has limits
// must apply them to `info` first.
ImageResult<Image> allocate_image(const Info& info) {
  Image image;
  image.width = info.width;
  image.height = info.height;
  image.color = info.color;
  if (!try_allocate(image.data, info.decoded_bytes())) return err(memory_limit_error());
  return image;
}

}  // namespace detail
}  // namespace tova::image
