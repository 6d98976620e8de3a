// The image facade: format detection by signature, decoding under size and allocation limits,
// EXIF orientation, box-filter resizing, deterministic PNG encoding and the pixel hash. One place
// for every caller (OCR images, thumbnails, annotations, the clipboard and paste snippets), so the
// same bytes give the same pixels, hashes and PNG output everywhere. The libraries stay behind
// this header: nothing here includes a codec header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tova::image {

// The formats of the signature table, in the order the table is searched.
enum class Format : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  Avif,
  OpenExr,
  Qoi,
  Pnm,
  Farbfeld,
  Pcx,  // recognised only: no reader decodes it
  // Formats decoded only when asked by name (no signature): never returned by guess_format.
  Tga,
};

// The name used in error texts: "Png", "Jpeg", "Gif", "WebP", "Tiff", "Dds", "Bmp", "Ico", "Hdr",
// "Avif", "OpenExr", "Qoi", "Pnm", "Farbfeld", "Pcx", "Tga".
std::string_view format_name(Format format);

// The signature table: the first entry whose signature the input starts with (an entry matches
// only when the input is at least as long as its signature). None when nothing matches.
std::optional<Format> guess_format(std::span<const std::uint8_t> bytes);
inline constexpr std::string_view kFormatNotDeterminedText = "The image format could not be determined";

// The layout of decoded samples. 16-bit samples are stored native-endian as uint16_t, 32-bit float
// samples native-endian as float; rows are packed without padding.
enum class ColorType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };
std::uint32_t channel_count(ColorType color);
std::uint32_t bytes_per_pixel(ColorType color);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::Rgba8;
  std::vector<std::uint8_t> data;  // width * height * bytes_per_pixel(color) bytes
};

// What the header says, before any pixel buffer exists.
struct Info {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::Rgba8;
  // width * height * bytes_per_pixel(color), saturating.
  std::uint64_t decoded_bytes() const;
};

enum class ErrorKind : std::uint8_t {
  Unsupported,  // a recognised format that cannot be decoded or a colour type that cannot be written
  Decoding,     // malformed data
  Encoding,     // the encoder failed
  Limits,       // a dimension, allocation or output limit was exceeded
  Parameter,    // a caller's argument is wrong (buffer length, zero size)
  Io,           // the output writer failed
};

struct Error {
  ErrorKind kind = ErrorKind::Decoding;
  std::string text;  // the library-style text shown to the user, e.g. "Memory limit exceeded"
  bool is_limit() const { return kind == ErrorKind::Limits; }
};

template <typename T>
using ImageResult = Result<T, Error>;

// Checked from the header before any pixel buffer is allocated. Absent: no limit of that kind.
struct Limits {
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::optional<std::uint64_t> max_alloc;  // decoder allocations, in bytes
};

// Reads the dimensions and colour type from the header only. Fails like `decode` for a broken
// header or a recognised-but-unsupported format ("The image format Qoi is not supported").
ImageResult<Info> read_info(std::span<const std::uint8_t> bytes, Format format, const Limits& limits = {});
// Decodes the whole image (the first frame of a GIF, as RGBA). Limits are checked from the header
// first; exceeding one gives ErrorKind::Limits ("Memory limit exceeded" for the allocation limit,
// "Image dimensions exceed the limit" for width or height). An OpenEXR file has a header (Rgb32F or
// Rgba32F) but its pixels are never decoded: ErrorKind::Unsupported "The image format OpenExr is
// not supported". PNM and farbfeld headers may declare a width or height of 0 (an empty image).
ImageResult<Image> decode(std::span<const std::uint8_t> bytes, Format format, const Limits& limits = {});
// guess_format, then decode; no signature → ErrorKind::Unsupported with kFormatNotDeterminedText.
ImageResult<Image> decode_any(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// The bounds every path that decodes an image handed in from outside shares (OCR, imports,
// thumbnails, the clipboard, images of AI clients and the assistant): each side at most 32,768
// pixels, at most 134,217,728 pixels in all and at most 536,870,912 bytes of decoded pixels. A
// path's own limits may be tighter, never looser. A small file may declare a huge raster, so the
// bounds are checked from the header, before any pixel buffer exists.
inline constexpr std::uint32_t kDecodeMaxSide = 32'768;
inline constexpr std::uint64_t kDecodeMaxPixels = 134'217'728;
inline constexpr std::uint64_t kDecodeMaxBytes = 536'870'912;

// A path's own limits within the shared bounds: each one the smaller of the two.
Limits within_decode_bounds(const Limits& own = {});
// The one check of a header's facts against the shared bounds and the path's own limits: a side
// above its limit, or more pixels than kDecodeMaxPixels, is "Image dimensions exceed the limit";
// more decoded bytes than the allocation limit is "Memory limit exceeded" (both ErrorKind::Limits).
// None when the image is within them.
std::optional<Error> check_decode_bounds(const Info& info, const Limits& own = {});
// read_info under within_decode_bounds(own), then check_decode_bounds.
ImageResult<Info> read_bounded_info(std::span<const std::uint8_t> bytes, Format format, const Limits& own = {});
// read_bounded_info, then decode under within_decode_bounds(own): an image whose header is out of
// bounds is refused before anything is allocated for its pixels.
ImageResult<Image> decode_bounded(std::span<const std::uint8_t> bytes, Format format, const Limits& own = {});
// guess_format, then decode_bounded; no signature as decode_any.
ImageResult<Image> decode_any_bounded(std::span<const std::uint8_t> bytes, const Limits& own = {});

// The EXIF orientation (1..8) of a JPEG (APP1 "Exif"), PNG (eXIf), TIFF (tag 274) or WebP (EXIF
// chunk); 1 when there is none or it cannot be read.
std::uint16_t read_orientation(std::span<const std::uint8_t> bytes, Format format);
// Turns the image upright for an orientation value (1..8; anything else leaves it as it is).
Image apply_orientation(Image image, std::uint16_t orientation);

// Scales (width, height) to fit inside (max_width, max_height), keeping the aspect ratio: the
// smaller ratio in double precision, each side rounded half away from zero, at least 1. Small
// images are enlarged too.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_width, std::uint32_t max_height);
// Box-filter resampling to exactly (width, height), in the image's own colour type. The image's
// buffer must match its size (std::invalid_argument otherwise, a caller's bug).
Image resize_box(const Image& image, std::uint32_t width, std::uint32_t height);

struct PngOptions {
  int zlib_level = 1;                       // fast deflate
  std::optional<std::uint64_t> max_output;  // bytes; exceeding it is ErrorKind::Limits
  // Written as iCCP (deflated, profile name "ICC Profile") and eXIf before the image data.
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;
};
// PNG in the image's own colour type and bit depth (16-bit big-endian), all filters (adaptive), no
// ancillary chunks but the options' profile and EXIF block. The same pixels give the same bytes in every run. Float images are refused
// with ErrorKind::Unsupported ("The encoder or decoder for Png does not support the color type
// `Rgb32F`").
ImageResult<std::vector<std::uint8_t>> encode_png(const Image& image, const PngOptions& options = {});
// Where the encoder hands its output, chunk by chunk. An answer with a text refuses the chunk and
// ends the encoding with ErrorKind::Io carrying that text.
class ByteSink {
 public:
  virtual std::optional<std::string> write(std::span<const std::uint8_t> chunk) = 0;

 protected:
  ~ByteSink() = default;
};
// `encode_png` writing into the caller's sink instead of a buffer of its own (`max_output` still
// applies).
ImageResult<Unit> encode_png_into(const Image& image, ByteSink& sink, const PngOptions& options = {});
// The same from pixels another buffer holds (checked like image_from_raw_buffer).
ImageResult<Unit> encode_raw_png_into(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                                      ColorType color, ByteSink& sink, const PngOptions& options = {});
// A raw pixel buffer written as one PNG: the buffer must hold exactly the row length in bytes
// (width × bits per pixel, rounded up) times the height, else ErrorKind::Parameter "Invalid buffer
// length: expected {} got {} for {}x{} image". 16-bit samples are taken native-endian.
ImageResult<std::vector<std::uint8_t>> image_from_raw_buffer(std::span<const std::uint8_t> raw, std::uint32_t width,
                                                            std::uint32_t height, ColorType color,
                                                            const PngOptions& options = {});

// The pasted-image text of an error: a limit error is the marker "__PASTE_IMAGE_SYSTEM_LIMIT__",
// any other "Failed to process pasted image: {text}".
inline constexpr std::string_view kPasteImageSystemLimit = "__PASTE_IMAGE_SYSTEM_LIMIT__";
std::string pasted_image_error(const Error& error);

// 8-bit RGBA of any image: grey → (g, g, g, 255), missing alpha → 255, 16-bit → (v + 128) / 257,
// float → clamped to [0, 1] and scaled. The buffer must match the size (std::invalid_argument).
Image to_rgba8(const Image& image);
// SHA-256 (lower-case hex) of "imagepixels", a zero byte, width and height as u32 little-endian
// and the 8-bit RGBA rows.
std::string pixel_hash_of(const Image& image);
// The pixel hash of encoded bytes, only for inputs of at most 67,108,864 bytes whose width and
// height are 1..16,384 and width × height × 4 ≤ 134,217,728; none when any of that fails.
std::optional<std::string> pixel_hash(std::span<const std::uint8_t> bytes);

}  // namespace tova::image
