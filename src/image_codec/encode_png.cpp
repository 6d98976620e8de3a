// The PNG encoder: libpng with the caller's deflate level, all row filters (adaptive), the image's
// own colour type and bit depth (16-bit written big-endian) and no ancillary chunk but a profile
// and EXIF block the caller asks for, so the same input always gives the same bytes. libpng
// reports errors by longjmp, so the frames it may leave hold no C++ object with a destructor.
#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "image_codec/internal.h"

namespace tova::image {
namespace {

// Texts longer than 255 characters are cut by the snprintf in on_error. The fixed array lets the
// message be kept without an allocation while an error is already under way.
constexpr std::size_t kMessageSize = 256;

// What run_encoder can report. encode_pixels turns each value into an ErrorKind once libpng's
// handles are gone.
enum Status { kOk, kLibraryError, kOutputLimit, kAllocationFailed, kSinkRefused };

// All state of one encode, shared with libpng's callbacks as both the error pointer and the I/O
// pointer. It lives in encode_pixels' frame, outside the frames a longjmp abandons, so its vector
// and string are still destroyed normally after an error.
struct PngWriteJob {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int png_color = 0;
  int bit_depth = 8;
  std::size_t row_bytes = 0;
  int level = 1;
  // No limit is stored as the largest value, so on_write needs no separate case for it.
  std::uint64_t max_output = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint8_t> out;
  ByteSink* sink = nullptr;  // when set, the output goes there instead of `out`
  const std::vector<std::uint8_t>* icc_profile = nullptr;
  const std::vector<std::uint8_t>* exif = nullptr;
  // Bytes accepted so far by either destination; `out` stays empty when a sink is set, so its size
  // could not serve for the limit.
  std::uint64_t written = 0;
  std::optional<std::string> sink_failure;
  // These flags, like `sink_failure`, are set just before png_error, which carries only text;
  // run_encoder reads them after the jump to learn the cause.
  bool over_limit = false;
  bool out_of_memory = false;
  char message[kMessageSize] = {};
};

// libpng requires that an error handler never returns. The text is copied first because it may lie
// in a frame that the jump discards; control then resumes at the setjmp in run_encoder.
void on_error(png_structp png, png_const_charp text) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, kMessageSize, "%s", text ? text : "unknown error");
  png_longjmp(png, 1);
}

// Warnings do not stop an encode. The one that matters here, a dropped colour profile, is detected
// in encoder_steps by asking libpng whether the profile was kept.
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, std::size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  // Tested before anything is stored, so the output never passes the limit. The first half keeps
  // the subtraction from wrapping. With a limit of 100 and 90 written, 10 more bytes pass (90 > 90
  // is false) and 11 are refused (90 > 89).
  if (length > job->max_output || job->written > job->max_output - length) {
    job->over_limit = true;
    png_error(png, "output limit reached");
  }
  if (job->sink) {
    bool refused = false;
    // An exception must not travel through libpng's C frames, so it becomes a failure text here.
    // png_error is called only after the handler has ended, because jumping out of a catch block
    // would skip the exception's cleanup.
    try {
      job->sink_failure = job->sink->write({data, length});
      refused = job->sink_failure.has_value();
    } catch (...) {
      job->sink_failure = std::string("the output writer failed");
      refused = true;
    }
    if (refused) png_error(png, "output writer failed");
    job->written += length;
    return;
  }
  // Same pattern as for the sink: note the failure inside the handler, jump outside it.
  bool grown = true;
  try {
    job->out.insert(job->out.end(), data, data + length);
  } catch (...) {
    grown = false;
  }
  if (!grown) {
    job->out_of_memory = true;
    png_error(png, "out of memory");
  }
  job->written += length;
}

// Nothing is buffered here, but the function must exist: given a null flush callback, libpng falls
// back to one that treats the I/O pointer as a FILE*.
void on_flush(png_structp) {}

// Everything after the error handler is armed. Runs inside run_encoder's setjmp frame.
void encoder_steps(png_structp png, png_infop info, PngWriteJob* job) {
  png_set_write_fn(png, job, on_write, on_flush);
  // Raises libpng's own limits on width and height to the largest value the PNG format allows, so
  // that they do not refuse large images.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_level(png, job->level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  // A width or height of zero passes the callers' length check when the buffer is empty too;
  // libpng refuses it here, and it ends as an Encoding error.
  png_set_IHDR(png, info, job->width, job->height, job->bit_depth, job->png_color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (job->icc_profile) {
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, job->icc_profile->data(),
                 static_cast<png_uint_32>(job->icc_profile->size()));
    // libpng may drop a profile it finds unusable with only a warning; a snapshot that silently
    // lost its colours is worse than none.
    if (!png_get_valid(png, info, PNG_INFO_iCCP)) png_error(png, "the ICC profile was refused");
  }
  if (job->exif) {
    // libpng copies the block; the pointer is non-const only in its signature.
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(job->exif->size()), const_cast<png_bytep>(job->exif->data()));
  }
  // Writes the signature, the header and the chunks set on `info` above, so the profile and EXIF
  // block must be set before this call.
  png_write_info(png, info);
  // Must follow png_write_info, as libpng requires for this transformation. On a little-endian
  // machine the sample 0x1234 lies in memory as 34 12 and is written as 12 34; libpng swaps in its
  // own row buffer, so the caller's pixels stay unchanged.
  if (job->bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  // Rows are read in place with no padding between them. The last one ends at height * row_bytes,
  // which the public functions have already checked to be the buffer's exact length.
  for (std::uint32_t y = 0; y < job->height; ++y) png_write_row(png, job->pixels + std::size_t{y} * job->row_bytes);
  png_write_end(png, nullptr);
}

// The setjmp frame: only the two libpng handles, which are not changed after setjmp.
Status run_encoder(PngWriteJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, on_error, on_warning);
  if (!png) return kAllocationFailed;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return kAllocationFailed;
  }
  // Returns 0 on the first pass and 1 when on_error jumps back. Encoding stops at the first error,
  // so at most one recorded cause is set; with none set, libpng itself raised the error and its
  // text is in `message`.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (job->over_limit) return kOutputLimit;
    if (job->sink_failure) return kSinkRefused;
    if (job->out_of_memory) return kAllocationFailed;
    return kLibraryError;
  }
  encoder_steps(png, info, job);
  png_destroy_write_struct(&png, &info);
  return kOk;
}

std::string_view color_name(ColorType color) {
  switch (color) {
    case ColorType::L8: return "L8";
    case ColorType::La8: return "La8";
    case ColorType::Rgb8: return "Rgb8";
    case ColorType::Rgba8: return "Rgba8";
    case ColorType::L16: return "L16";
    case ColorType::La16: return "La16";
    case ColorType::Rgb16: return "Rgb16";
    case ColorType::Rgba16: return "Rgba16";
    case ColorType::Rgb32F: return "Rgb32F";
    case ColorType::Rgba32F: return "Rgba32F";
  }
  return "Unknown";
}

// Shared by all public encoders, which must have checked that `pixels` holds exactly width *
// height pixels of `color`. The pixels are borrowed for the call. With a sink the returned vector
// is empty.
ImageResult<std::vector<std::uint8_t>> encode_pixels(const std::uint8_t* pixels, std::uint32_t width,
                                                     std::uint32_t height, ColorType color, const PngOptions& options,
                                                     ByteSink* sink = nullptr) {
  PngWriteJob job;
  job.sink = sink;
  // libpng takes the channel layout and the bit depth separately, so 8-bit and 16-bit types share
  // a case. Float types are refused before any output is made.
  switch (color) {
    case ColorType::L8:
    case ColorType::L16: job.png_color = PNG_COLOR_TYPE_GRAY; break;
    case ColorType::La8:
    case ColorType::La16: job.png_color = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case ColorType::Rgb8:
    case ColorType::Rgb16: job.png_color = PNG_COLOR_TYPE_RGB; break;
    case ColorType::Rgba8:
    case ColorType::Rgba16: job.png_color = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case ColorType::Rgb32F:
    case ColorType::Rgba32F:
      return err(Error{ErrorKind::Unsupported,
                       fmt::format("The encoder or decoder for Png does not support the color type `{}`", color_name(color))});
  }
  // Bytes per sample times eight: Rgba16 gives 8 / 4 * 8 = 16, and L8 gives 1 / 1 * 8 = 8.
  job.bit_depth = bytes_per_pixel(color) / channel_count(color) * 8;
  job.pixels = pixels;
  job.width = width;
  job.height = height;
  job.row_bytes = std::size_t{width} * bytes_per_pixel(color);
  // Out-of-range levels are pulled in, not refused: 12 becomes 9, and any negative value becomes
  // 0, which means no compression.
  job.level = std::clamp(options.zlib_level, 0, 9);
  if (options.max_output) job.max_output = *options.max_output;
  if (options.icc_profile) {
    // The upper bound keeps the casts to png_uint_32 in encoder_steps from cutting the length
    // short. The EXIF block below follows the same rule.
    if (options.icc_profile->empty() || options.icc_profile->size() > std::numeric_limits<png_uint_32>::max() / 2)
      return err(Error{ErrorKind::Parameter, "Invalid ICC profile length"});
    // Points into the caller's options, which outlive the job.
    job.icc_profile = &*options.icc_profile;
  }
  if (options.exif) {
    if (options.exif->empty() || options.exif->size() > std::numeric_limits<png_uint_32>::max() / 2)
      return err(Error{ErrorKind::Parameter, "Invalid EXIF block length"});
    job.exif = &*options.exif;
  }
  switch (run_encoder(&job)) {
    case kOk: return std::move(job.out);
    case kOutputLimit:
      return err(Error{ErrorKind::Limits, fmt::format("PNG output exceeds the limit of {} bytes", job.max_output)});
    case kAllocationFailed: return err(detail::memory_limit_error());
    case kSinkRefused: return err(Error{ErrorKind::Io, std::move(*job.sink_failure)});
    case kLibraryError: break;
  }
  return err(Error{ErrorKind::Encoding, fmt::format("Format error encoding Png: {}", job.message)});
}

}  // namespace

ImageResult<std::vector<std::uint8_t>> encode_png(const Image& image, const PngOptions& options) {
  // For a 3x2 Rgb8 image this is 3 * 2 * 3 = 18 bytes. libpng reads rows through a bare pointer,
  // so a shorter buffer would be read past its end.
  const std::uint64_t expected = Info{image.width, image.height, image.color}.decoded_bytes();
  if (image.data.size() != expected) {
    return err(Error{ErrorKind::Parameter, fmt::format("Invalid buffer length: expected {} got {} for {}x{} image",
                                                       expected, image.data.size(), image.width, image.height)});
  }
  return encode_pixels(image.data.data(), image.width, image.height, image.color, options);
}

ImageResult<Unit> encode_png_into(const Image& image, ByteSink& sink, const PngOptions& options) {
  return encode_raw_png_into(image.data, image.width, image.height, image.color, sink, options);
}

// Writes the PNG to the sink piece by piece as libpng produces it. On an error the sink may
// already hold the beginning of a file, which the caller has to discard.
ImageResult<Unit> encode_raw_png_into(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                                      ColorType color, ByteSink& sink, const PngOptions& options) {
  const std::uint64_t expected = Info{width, height, color}.decoded_bytes();
  if (raw.size() != expected) {
    return err(Error{ErrorKind::Parameter, fmt::format("Invalid buffer length: expected {} got {} for {}x{} image",
                                                       expected, raw.size(), width, height)});
  }
  // The vector inside `done` is empty because the sink took the bytes; only its error matters.
  auto done = encode_pixels(raw.data(), width, height, color, options, &sink);
  if (!done) return err(std::move(done).error());
  return Unit{};
}

// Despite the name, the result is an encoded PNG file, not an Image; it is encode_png for pixels
// held outside an Image.
ImageResult<std::vector<std::uint8_t>> image_from_raw_buffer(std::span<const std::uint8_t> raw, std::uint32_t width,
                                                            std::uint32_t height, ColorType color,
                                                            const PngOptions& options) {
  // Every colour type here is a whole number of bytes per pixel, so the row needs no rounding.
  const std::uint64_t expected = Info{width, height, color}.decoded_bytes();
  if (raw.size() != expected) {
    return err(Error{ErrorKind::Parameter, fmt::format("Invalid buffer length: expected {} got {} for {}x{} image",
                                                       expected, raw.size(), width, height)});
  }
  return encode_pixels(raw.data(), width, height, color, options);
}

}  // namespace tova::image
