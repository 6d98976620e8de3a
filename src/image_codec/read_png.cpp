// PNG through libpng: palettes and tRNS expanded, grey below 8 bits widened, 16-bit samples kept
// (native-endian). libpng reports errors by longjmp, so the frames it may leave hold no C++
// object with a destructor: the buffers live in the caller's job.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

// Decodes a PNG held in memory into an Info and a tightly packed pixel buffer. read_png refuses
// oversized dimensions from the raw bytes, fills a PngJob and hands it to run_png, which owns the
// libpng handles and the setjmp frame. png_steps then sets up the transforms, applies the limits
// and reads the rows. The job is the shared state: libpng carries its pointer to on_read and
// on_error, and it outlives the frames that a longjmp discards. A failure comes back as a Status,
// which read_png turns into an error.
constexpr std::size_t kMessageSize = 256;

enum Status { kOk, kLibraryError, kDimensionLimit, kMemoryLimit, kAllocationFailed, kUnexpectedLayout };

struct PngJob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Bytes already handed to libpng. It stays at or below size, so size - pos in on_read cannot
  // wrap.
  std::size_t pos = 0;
  const Limits* limits = nullptr;
  bool header_only = false;
  char message[kMessageSize] = {};
  Info info;
  std::vector<std::uint8_t> pixels;
  // One pointer per image row into pixels, so pixels must not be reallocated once these are set.
  std::vector<png_bytep> rows;
};

// libpng requires that this handler does not return. The text is copied into the job, cut to fit,
// before the jump lands in run_png's setjmp branch.
void on_error(png_structp png, png_const_charp text) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, kMessageSize, "%s", text ? text : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, std::size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // Comparing with what is left avoids a sum that could overflow. png_error does not return, so
  // the copy runs only when enough bytes remain.
  if (length > job->size - job->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, job->data + job->pos, length);
  job->pos += length;
}

// Ancillary chunks that carry nothing the pixels need; libpng discards them unread, which also
// keeps compressed text and profiles from being inflated.
constexpr png_byte kIgnoredChunks[] = {
    'b', 'K', 'G', 'D', '\0', 'c', 'H', 'R', 'M', '\0', 'e', 'X', 'I', 'f', '\0', 'g', 'A', 'M', 'A', '\0',
    'h', 'I', 'S', 'T', '\0', 'i', 'C', 'C', 'P', '\0', 'i', 'T', 'X', 't', '\0', 'o', 'F', 'F', 's', '\0',
    'p', 'C', 'A', 'L', '\0', 'p', 'H', 'Y', 's', '\0', 's', 'B', 'I', 'T', '\0', 's', 'C', 'A', 'L', '\0',
    's', 'P', 'L', 'T', '\0', 's', 'R', 'G', 'B', '\0', 't', 'E', 'X', 't', '\0', 't', 'I', 'M', 'E', '\0',
    'z', 'T', 'X', 't', '\0',
};

// An absent limit means no bound, and a side equal to its limit passes.
bool exceeds_dimensions(const Info& info, const Limits& limits) {
  return (limits.max_width && info.width > *limits.max_width) || (limits.max_height && info.height > *limits.max_height);
}

// Expects the layout after expansion: a palette type or a depth below 8 is refused, and out is
// then left as it was.
bool layout(int png_color, int depth, ColorType& out) {
  const bool wide = depth == 16;
  if (depth != 8 && depth != 16) return false;
  switch (png_color) {
    case PNG_COLOR_TYPE_GRAY: out = wide ? ColorType::L16 : ColorType::L8; return true;
    case PNG_COLOR_TYPE_GRAY_ALPHA: out = wide ? ColorType::La16 : ColorType::La8; return true;
    case PNG_COLOR_TYPE_RGB: out = wide ? ColorType::Rgb16 : ColorType::Rgb8; return true;
    case PNG_COLOR_TYPE_RGB_ALPHA: out = wide ? ColorType::Rgba16 : ColorType::Rgba8; return true;
    default: return false;
  }
}

// Everything after the error handler is armed. Runs inside run_png's setjmp frame.
Status png_steps(png_structp png, png_infop info, PngJob* job) {
  const Limits& limits = *job->limits;
  // The largest legal PNG dimension stands in for an absent limit, replacing libpng's lower
  // default.
  png_set_user_limits(png, limits.max_width.value_or(PNG_UINT_31_MAX), limits.max_height.value_or(PNG_UINT_31_MAX));
  // With a count of 0 this sets the default for chunks libpng does not know; the next call covers
  // the listed ones it does know.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                              static_cast<int>(sizeof kIgnoredChunks / 5));
  png_set_read_fn(png, job, on_read);
  png_read_info(png, info);

  const int bit_depth = png_get_bit_depth(png, info);
  // The transforms must be requested between png_read_info and png_read_update_info.
  png_set_expand(png);
  // PNG stores 16-bit samples high byte first, so only little-endian machines swap.
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  // From here the getters describe the output: a 4-bit palette image with tRNS reports RGBA at
  // depth 8, so layout picks Rgba8.
  png_read_update_info(png, info);

  ColorType color{};
  if (!layout(png_get_color_type(png, info), png_get_bit_depth(png, info), color)) return kUnexpectedLayout;
  job->info = Info{png_get_image_width(png, info), png_get_image_height(png, info), color};
  if (exceeds_dimensions(job->info, limits)) return kDimensionLimit;
  if (limits.max_alloc && job->info.decoded_bytes() > *limits.max_alloc) return kMemoryLimit;
  if (job->header_only) return kOk;

  const std::uint64_t row_bytes = std::uint64_t{job->info.width} * bytes_per_pixel(color);
  // Rows lie in pixels without padding, so a longer libpng row would run into the next one and, at
  // the end, past the buffer.
  if (png_get_rowbytes(png, info) != row_bytes) return kUnexpectedLayout;
  if (!try_allocate(job->pixels, job->info.decoded_bytes())) return kAllocationFailed;
  // An exception passing through run_png would skip png_destroy_read_struct, so it becomes a
  // status here.
  try {
    job->rows.resize(job->info.height);
  } catch (...) {
    return kAllocationFailed;
  }
  for (std::uint32_t y = 0; y < job->info.height; ++y) job->rows[y] = job->pixels.data() + y * row_bytes;
  png_read_image(png, job->rows.data());
  return kOk;
}

// The setjmp frame: only the two libpng handles, which are not changed after setjmp.
Status run_png(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, on_error, on_warning);
  if (!png) return kAllocationFailed;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return kAllocationFailed;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return kLibraryError;
  }
  const Status status = png_steps(png, info, job);
  png_destroy_read_struct(&png, &info, nullptr);
  return status;
}

}  // namespace

ImageResult<Image> read_png(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  // The dimensions come first in IHDR: refuse them before libpng allocates anything.
  if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0 &&
      exceeds_dimensions(Info{be32(bytes.data() + 16), be32(bytes.data() + 20), ColorType::L8}, limits)) {
    return err(dimension_limit_error());
  }
  PngJob job;
  job.data = bytes.data();
  job.size = bytes.size();
  job.limits = &limits;
  job.header_only = header_only;
  switch (run_png(&job)) {
    case kOk: break;
    case kLibraryError: return err(decoding_error(Format::Png, job.message));
    case kDimensionLimit: return err(dimension_limit_error());
    case kMemoryLimit:
    case kAllocationFailed: return err(memory_limit_error());
    case kUnexpectedLayout: return err(decoding_error(Format::Png, "unexpected sample layout after expansion"));
  }
  return image_with_pixels(job.info, std::move(job.pixels));
}

}  // namespace tova::image::detail
