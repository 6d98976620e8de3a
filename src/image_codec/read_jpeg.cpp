// JPEG through libjpeg-turbo: the accurate integer IDCT and fancy upsampling; grey stays grey,
// CMYK and YCCK become RGB. libjpeg reports errors by longjmp, so the frames it may leave hold no
// C++ object with a destructor: the buffers live in the caller's job.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole image; real files
// have a few dozen, hostile ones thousands.
constexpr int kMaxScans = 1000;

enum Status { kOk, kLibraryError, kDimensionLimit, kMemoryLimit, kAllocationFailed, kUnexpectedLayout };

struct ErrorState {
  jpeg_error_mgr mgr;  // first, so the library's pointer is ours too
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int code;
};

struct JpegJob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  const Limits* limits = nullptr;
  bool header_only = false;
  ErrorState error{};
  Info info;
  bool cmyk = false;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> scanline;  // one CMYK row before conversion
};

[[noreturn]] void fail(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
  std::longjmp(state->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, state->message);
  state->code = cinfo->err->msg_code;
  fail(cinfo);
}

// Warnings are ignored except the end of the data in the middle of the image: libjpeg would
// fill the rest with grey and call it a success.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error_exit(cinfo);
}

void on_output_message(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
    std::snprintf(state->message, sizeof state->message, "more than %d scans", kMaxScans);
    state->code = -1;
    fail(cinfo);
  }
}

std::uint8_t mul255(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// Adobe writes CMYK inverted (255 = no ink); others store ink amounts.
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = mul255(c, k);
    out[1] = mul255(m, k);
    out[2] = mul255(y, k);
  }
}

// Everything after jpeg_read_header. Runs inside run_jpeg's setjmp frame.
Status jpeg_steps(j_decompress_ptr cinfo, JpegJob* job) {
  const Limits& limits = *job->limits;
  ColorType color = ColorType::Rgb8;
  int components = 3;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      color = ColorType::L8;
      components = 1;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      job->cmyk = true;
      components = 4;
      break;
    default: cinfo->out_color_space = JCS_RGB; break;
  }
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = TRUE;
  cinfo->scale_num = 1;
  cinfo->scale_denom = 1;
  job->info = Info{cinfo->image_width, cinfo->image_height, color};
  if ((limits.max_width && job->info.width > *limits.max_width) ||
      (limits.max_height && job->info.height > *limits.max_height)) {
    return kDimensionLimit;
  }
  if (limits.max_alloc && job->info.decoded_bytes() > *limits.max_alloc) return kMemoryLimit;
  if (job->header_only) return kOk;

  // The library's own work (the coefficient buffers of progressive files) gets what the output
  // buffer leaves of the allocation limit; 0 would mean "no limit" to libjpeg.
  if (const auto rest = remaining_alloc(job->info, limits)) {
    cinfo->mem->max_memory_to_use = static_cast<long>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(*rest, LONG_MAX)));
  }
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != job->info.width || cinfo->output_height != job->info.height ||
      cinfo->output_components != components) {
    return kUnexpectedLayout;
  }
  if (!try_allocate(job->pixels, job->info.decoded_bytes())) return kAllocationFailed;
  if (job->cmyk && !try_allocate(job->scanline, std::uint64_t{job->info.width} * 4)) return kAllocationFailed;
  const std::size_t row_bytes = std::size_t{job->info.width} * bytes_per_pixel(color);
  while (cinfo->output_scanline < cinfo->output_height) {
    const std::size_t y = cinfo->output_scanline;
    JSAMPROW row = job->cmyk ? job->scanline.data() : job->pixels.data() + y * row_bytes;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
      std::snprintf(job->error.message, sizeof job->error.message, "%s", "image data ends early");
      return kLibraryError;
    }
    if (job->cmyk) cmyk_to_rgb(job->scanline.data(), job->pixels.data() + y * row_bytes, job->info.width, cinfo->saw_Adobe_marker);
  }
  return kOk;
}

// The setjmp frame: the decompressor and progress records are C structs, not changed after setjmp
// other than through the library.
Status run_jpeg(JpegJob* job) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&progress, 0, sizeof progress);
  cinfo.err = jpeg_std_error(&job->error.mgr);
  job->error.mgr.error_exit = on_error_exit;
  job->error.mgr.emit_message = on_emit_message;
  job->error.mgr.output_message = on_output_message;
  if (setjmp(job->error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return kLibraryError;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = on_progress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&cinfo, TRUE);
  const Status status = jpeg_steps(&cinfo, job);
  jpeg_destroy_decompress(&cinfo);
  return status;
}

}  // namespace

ImageResult<Image> read_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  if (bytes.size() > ULONG_MAX) return err(memory_limit_error());
  JpegJob job;
  job.data = bytes.data();
  job.size = bytes.size();
  job.limits = &limits;
  job.header_only = header_only;
  switch (run_jpeg(&job)) {
    case kOk: break;
    case kLibraryError:
      if (job.error.code == JERR_NO_BACKING_STORE || job.error.code == JERR_OUT_OF_MEMORY) {
        return err(memory_limit_error());
      }
      return err(decoding_error(Format::Jpeg, job.error.message));
    case kDimensionLimit: return err(dimension_limit_error());
    case kMemoryLimit:
    case kAllocationFailed: return err(memory_limit_error());
    case kUnexpectedLayout: return err(decoding_error(Format::Jpeg, "unexpected output layout"));
  }
  return image_with_pixels(job.info, std::move(job.pixels));
}

}  // namespace tova::image::detail
