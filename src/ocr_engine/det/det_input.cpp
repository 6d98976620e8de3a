/*
 * Turns a decoded image into the normalised planar tensor the detector reads.
 * prepare_detector_input chains the steps: choose a size, swap to blue-first bytes when needed,
 * resize, then normalise, and the first failing step ends the run with its error. The resize first
 * fills tables of source indices and weights, then a row loop reads them to blend each output row.
 * Rows depend only on those tables and the source, so splitting them over the pool changes no
 * byte. The large working storage lives in the caller's buffers, which one run at a time may use.
 */
#include "ocr_engine/det/det_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tova::ocr {
namespace {

DetInputError invalid_image(std::string message) { return {DetInputErrorKind::InvalidImage, std::move(message)}; }
DetInputError invalid_input(std::string message) { return {DetInputErrorKind::InvalidInput, std::move(message)}; }

// Float-to-integer conversions that truncate toward zero and saturate at the type's ends (NaN → 0),
// so out-of-range values never reach an undefined conversion.
std::uint32_t saturate_u32(float v) {
  // Written as a negated comparison so that not-a-number takes this exit together with zero and
  // negatives.
  if (!(v > 0.0f)) return 0;
  // The bound is 2^32 because the largest 32-bit value has no exact float; whatever passes this
  // line fits the cast below.
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int16_t saturate_i16(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
  if (v >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(v);
}

// Round to nearest, ties to even (the default rounding mode), in single precision.
float round_even(float v) { return std::nearbyint(v); }

// One side of the detector input: scaled, truncated, at least 1, then the nearest multiple of 32.
std::uint32_t detector_side(std::uint32_t side, float ratio) {
  // With ratio 1, a side of 80 is 2.5 units of 32 and the tie goes to 2, giving 64, while 112 is
  // 3.5 units and goes to 4, giving 128.
  float scaled = static_cast<float>(side) * ratio;
  std::uint32_t t = std::max<std::uint32_t>(saturate_u32(scaled), 1);
  float units = static_cast<float>(t) * 0.03125f;
  // The product is 64-bit so that a side near the 32-bit limit cannot wrap before it is capped.
  std::uint64_t rounded = 32ull * saturate_u32(round_even(units));
  // Catches the 0 that sides of 16 or less round to, as well as 32 itself.
  if (rounded < 33) return 32;
  // Only a side near 2^32 can round past the top; keep it a multiple of 32.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, 0xFFFFFFE0u));
}

// Source position and weights of one destination coordinate: f = (d + 0.5) · scale − 0.5 in double
// precision, rounded to single; index floor(f), fraction f − index.
struct Tap {
  std::int32_t index = 0;
  float fraction = 0.0f;
};

Tap source_tap(std::uint32_t d, double scale) {
  // The half-pixel shifts line up pixel centres. Enlarging 2 pixels to 4 has scale 0.5, so d = 0
  // lands at -0.25, which is index -1 with fraction 0.75; callers must therefore expect an index
  // outside the image.
  double fd = (static_cast<double>(d) + 0.5) * scale - 0.5;
  float f = static_cast<float>(fd);
  std::int32_t i = saturate_i32(std::floor(f));
  return {i, f - static_cast<float>(i)};
}

// Splits one unit into two fixed-point weights of 2048ths, each rounded on its own: a fraction of
// 0.75 gives 512 for the nearer index and 1536 for the next.
void store_weights(std::int16_t* weights, float a) {
  weights[0] = saturate_i16(round_even((1.0f - a) * 2048.0f));
  weights[1] = saturate_i16(round_even(a * 2048.0f));
}

// The shared inputs of the row loop; read only, so several workers may use it at once.
struct ResizeJob {
  const std::uint8_t* src = nullptr;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint32_t dst_width = 0;
  const std::int32_t* col_index = nullptr;
  const std::int16_t* col_weight = nullptr;
  const std::int32_t* row_index = nullptr;
  const std::int16_t* row_weight = nullptr;
  // The one target that is written. Each worker stays within its own rows, so no lock is needed.
  std::uint8_t* out = nullptr;
};

// Blends one source row into three 32-bit sums per destination pixel, still scaled by 2048. The
// largest sum is 255 · 2048 = 522240, far inside the type's range.
void horizontal_pass(const ResizeJob& job, std::size_t src_row, std::int32_t* acc) {
  const std::uint8_t* row = job.src + src_row * job.src_width * 3;
  const std::int32_t last = static_cast<std::int32_t>(job.src_width) - 1;
  for (std::size_t x = 0; x < job.dst_width; ++x) {
    std::int32_t i0 = job.col_index[x];
    // At the last column the neighbour is the column itself, which keeps the read in the row; its
    // weight is 0 there anyway.
    std::int32_t i1 = std::min(i0 + 1, last);
    std::int32_t w0 = job.col_weight[2 * x];
    std::int32_t w1 = job.col_weight[2 * x + 1];
    const std::uint8_t* p0 = row + static_cast<std::size_t>(i0) * 3;
    const std::uint8_t* p1 = row + static_cast<std::size_t>(i1) * 3;
    for (std::size_t c = 0; c < 3; ++c) acc[x * 3 + c] = w0 * p0[c] + w1 * p1[c];
  }
}

// Destination rows [first, end), with the worker's own pair of accumulators.
void resize_rows(const ResizeJob& job, std::size_t first, std::size_t end, std::int32_t* acc0, std::int32_t* acc1) {
  // 64-bit, so that i + 1 below cannot overflow before it is clamped.
  const std::int64_t last_row = static_cast<std::int64_t>(job.src_height) - 1;
  const std::size_t row_len = static_cast<std::size_t>(job.dst_width) * 3;
  for (std::size_t y = first; y < end; ++y) {
    std::int64_t i = job.row_index[y];
    // Above the image both taps clamp to row 0, so the two weights fall on the same row and
    // reproduce it; the same happens below the last row.
    horizontal_pass(job, static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last_row)), acc0);
    horizontal_pass(job, static_cast<std::size_t>(std::clamp<std::int64_t>(i + 1, 0, last_row)), acc1);
    std::int32_t b0 = job.row_weight[2 * y];
    std::int32_t b1 = job.row_weight[2 * y + 1];
    std::uint8_t* dst = job.out + y * row_len;
    for (std::size_t k = 0; k < row_len; ++k) {
      // The shifts remove 4 + 16 + 2 = 22 bits, matching the two 2048 weights, and the 2 rounds
      // the last step. For white with both weights 1024: 522240 >> 4 is 32640, times 1024 >> 16 is
      // 510, and (510 + 510 + 2) >> 2 is 255. Each shift drops bits, so regrouping them would
      // change output bytes.
      std::int32_t v = (((b0 * (acc0[k] >> 4)) >> 16) + ((b1 * (acc1[k] >> 4)) >> 16) + 2) >> 2;
      dst[k] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

}  // namespace

// Both sides share one ratio but are rounded separately, so the aspect ratio can move slightly. In
// "max" mode with a limit of 960, 1920 × 1080 gets ratio 0.5: the width becomes 960, and the
// height 540 is 16.875 units, rounded to 17, giving 544.
DetInputResult<DetInputSize> detector_input_size(std::uint32_t width, std::uint32_t height,
                                                 const DetPreprocessParams& params) {
  if (width == 0 || height == 0) return err(invalid_image("detector image width/height cannot be zero"));
  const float limit = static_cast<float>(params.limit_side_len);
  float ratio = 1.0f;
  if (params.side_limit_mode == "max") {
    std::uint32_t longer = std::max(width, height);
    if (longer > params.limit_side_len) ratio = limit / static_cast<float>(longer);
  } else {
    std::uint32_t shorter = std::min(width, height);
    if (shorter < params.limit_side_len) ratio = limit / static_cast<float>(shorter);
  }
  return DetInputSize{detector_side(width, ratio), detector_side(height, ratio)};
}

DetInputResult<Unit> resize_bgr_bilinear(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                         std::uint32_t src_height, std::uint32_t dst_width,
                                         std::uint32_t dst_height, std::vector<std::uint8_t>& out,
                                         ResizeScratch& scratch, OcrWorkPool* pool) {
  if (src_width == 0 || src_height == 0) return err(invalid_image("source width/height must be greater than zero"));
  if (dst_width == 0 || dst_height == 0)
    return err(invalid_image("destination width/height must be greater than zero"));
  std::size_t expected = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(src_width), static_cast<std::size_t>(src_height), &expected) ||
      __builtin_mul_overflow(expected, std::size_t{3}, &expected))
    return err(invalid_image("source size overflow"));
  // An exact match is required because the row loop reads through raw pointers with no further
  // bounds checks.
  if (src.size() != expected)
    return err(invalid_image("invalid source BGR length: expected " + std::to_string(expected) + ", got " +
                             std::to_string(src.size())));

  // Equal sizes skip the tables and leave the scratch as it was.
  if (src_width == dst_width && src_height == dst_height) {
    out.assign(src.begin(), src.end());
    return Unit{};
  }

  // Kept as the reciprocal of a quotient: dividing source by destination directly can round
  // differently in the last bit, which could move a tap and change output bytes.
  const double sx_scale = 1.0 / (static_cast<double>(dst_width) / static_cast<double>(src_width));
  const double sy_scale = 1.0 / (static_cast<double>(dst_height) / static_cast<double>(src_height));
  const std::int64_t last_col = static_cast<std::int64_t>(src_width) - 1;

  scratch.col_index.resize(dst_width);
  scratch.col_weight.resize(static_cast<std::size_t>(dst_width) * 2);
  for (std::uint32_t x = 0; x < dst_width; ++x) {
    Tap tap = source_tap(x, sx_scale);
    // Columns are clamped here because horizontal_pass uses the index unchecked. The fraction is
    // reset too, so an edge pixel is taken whole with weights 2048 and 0.
    if (tap.index < 0) tap = {0, 0.0f};
    if (tap.index >= last_col) tap = {static_cast<std::int32_t>(last_col), 0.0f};
    scratch.col_index[x] = tap.index;
    store_weights(&scratch.col_weight[2 * static_cast<std::size_t>(x)], tap.fraction);
  }
  // Rows keep indices outside the image (−1 above, the last row below); the row loop clamps them.
  scratch.row_index.resize(dst_height);
  scratch.row_weight.resize(static_cast<std::size_t>(dst_height) * 2);
  for (std::uint32_t y = 0; y < dst_height; ++y) {
    Tap tap = source_tap(y, sy_scale);
    scratch.row_index[y] = tap.index;
    store_weights(&scratch.row_weight[2 * static_cast<std::size_t>(y)], tap.fraction);
  }

  const std::size_t row_len = static_cast<std::size_t>(dst_width) * 3;
  out.resize(row_len * dst_height);
  // The job keeps raw pointers into the tables and the output, so none of them may be resized
  // until the row loop has finished.
  ResizeJob job{src.data(),
                src_width,
                src_height,
                dst_width,
                scratch.col_index.data(),
                scratch.col_weight.data(),
                scratch.row_index.data(),
                scratch.row_weight.data(),
                out.data()};

  std::size_t pixels = 0;
  bool pixels_overflow =
      __builtin_mul_overflow(static_cast<std::size_t>(dst_width), static_cast<std::size_t>(dst_height), &pixels);
  const std::size_t threads = pool ? pool->thread_count() : 1;
  if (!pixels_overflow && pixels >= kResizeParallelPixels && threads >= 2) {
    // The division rounds down, so there can be more chunks than threads: 770 rows on 4 threads
    // give chunks of 192 rows and a fifth chunk of 2. The accumulators are therefore counted per
    // chunk, not per thread.
    const std::size_t chunk_rows = std::max<std::size_t>(kResizeMinChunkRows, dst_height / threads);
    const std::size_t chunks = (dst_height + chunk_rows - 1) / chunk_rows;
    // Each chunk gets its own accumulator pair, kept in the scratch so repeated runs reuse it.
    scratch.worker_acc.resize(chunks * 2 * row_len);
    std::int32_t* accs = scratch.worker_acc.data();
    // The lambda borrows locals of this call, so it relies on run_all returning only after the
    // chunks are done.
    pool->run_all(chunks, [&](std::size_t chunk) {
      std::size_t first = chunk * chunk_rows;
      std::size_t end = std::min<std::size_t>(first + chunk_rows, dst_height);
      std::int32_t* acc0 = accs + chunk * 2 * row_len;
      resize_rows(job, first, end, acc0, acc0 + row_len);
    });
  } else {
    scratch.acc0.resize(row_len);
    scratch.acc1.resize(row_len);
    resize_rows(job, 0, dst_height, scratch.acc0.data(), scratch.acc1.data());
  }
  return Unit{};
}

void normalize_into_planes(std::span<const std::uint8_t> rows, std::size_t width, const std::array<float, 3>& scale,
                           const std::array<float, 3>& offset, std::span<float> tensor, std::size_t plane_size,
                           std::size_t first_row) {
  // Guards the division by the row length below.
  if (width == 0) return;
  const std::size_t row_count = rows.size() / (width * 3);
  for (std::size_t r = 0; r < row_count; ++r) {
    const std::uint8_t* src = rows.data() + r * width * 3;
    const std::size_t base = (first_row + r) * width;
    for (std::size_t c = 0; c < 3; ++c) {
      // Bands with different first rows write disjoint parts of each plane, which is what lets
      // them run at the same time.
      float* plane = tensor.data() + c * plane_size + base;
      const float s = scale[c];
      const float o = offset[c];
      for (std::size_t x = 0; x < width; ++x) {
        // Multiply, then add, as two roundings: the module is built without contraction.
        float product = static_cast<float>(src[x * 3 + c]) * s;
        plane[x] = product + o;
      }
    }
  }
}

DetInputResult<DetTensorView> prepare_detector_input(const DetImage& image, const DetPreprocessParams& params,
                                                     DetInputBuffers& buffers, OcrWorkPool* pool) {
  auto size = detector_input_size(image.width, image.height, params);
  if (!size.ok()) return err(std::move(size).error());
  const std::uint32_t W = size->width;
  const std::uint32_t H = size->height;

  std::size_t plane = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(W), static_cast<std::size_t>(H), &plane) ||
      __builtin_mul_overflow(plane, std::size_t{3}, &total))
    return err(invalid_input("det output buffer size overflow"));
  buffers.tensor.resize(total);

  std::span<const std::uint8_t> bgr(image.data);
  std::vector<std::uint8_t> swapped;
  if (image.order == DetChannelOrder::Rgb) {
    // The image is const, so the swap works on a copy. A length that is not a multiple of three is
    // not handled here; the resize rejects it.
    swapped = image.data;
    for (std::size_t i = 0; i + 2 < swapped.size(); i += 3) std::swap(swapped[i], swapped[i + 2]);
    bgr = swapped;
  }

  auto resized = resize_bgr_bilinear(bgr, image.width, image.height, W, H, buffers.resized, buffers.scratch, pool);
  if (!resized.ok()) return err(std::move(resized).error());
  // Normalisation writes one float per resized byte, so this equality keeps it inside the tensor.
  if (buffers.resized.size() != total)
    return err(invalid_input("det source BGR size mismatch: expected " + std::to_string(total) + ", got " +
                             std::to_string(buffers.resized.size())));

  std::array<float, 3> scale{};
  std::array<float, 3> offset{};
  // Folds (v / 255 - mean) / std into one multiply and one add. With mean and std 0.5 the offset
  // is -1, so byte 0 becomes -1 and byte 255 about 1.
  const float inv255 = 1.0f / 255.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    scale[c] = inv255 / params.norm_std[c];
    offset[c] = -params.norm_mean[c] / params.norm_std[c];
  }

  const std::size_t row_bytes = static_cast<std::size_t>(W) * 3;
  const std::size_t threads = pool ? pool->thread_count() : 1;
  std::span<float> tensor(buffers.tensor);
  std::span<const std::uint8_t> bytes(buffers.resized);
  if (plane >= kNormalizeParallelPixels && threads > 1) {
    // Rounded up, so there are never more bands than threads: 736 rows on 5 threads give bands of
    // 148 rows, the last holding 144.
    const std::size_t band = (H + threads - 1) / threads;
    const std::size_t bands = (H + band - 1) / band;
    pool->run_all(bands, [&](std::size_t b) {
      std::size_t first = b * band;
      std::size_t end = std::min<std::size_t>(first + band, H);
      // The bytes are cut down to the band while the tensor is passed whole, so the first row must
      // go along to place the output.
      normalize_into_planes(bytes.subspan(first * row_bytes, (end - first) * row_bytes), W, scale, offset, tensor,
                            plane, first);
    });
  } else {
    normalize_into_planes(bytes, W, scale, offset, tensor, plane, 0);
  }
  swapped = {};  // the temporary copy goes before the tensor is handed out

  return DetTensorView{std::span<const float>(buffers.tensor), H, W};
}

}  // namespace tova::ocr
