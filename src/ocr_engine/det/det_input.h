// Detector input: picks the detector's input size (multiples of 32), brings the pixels into
// blue-green-red order, resizes them with the engine's one raster resize and normalises the bytes
// into a planar float tensor [1, 3, H, W], blue plane first.
//
// `resize_bgr_bilinear` is a fixed-point bilinear resize (weights scaled by 2048, pixel centres at
// half-integers) whose output is the same bytes on every machine and for every thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/pipeline/color_image.h"
#include "ocr_engine/pipeline/work_pool.h"
#include "core/result.h"

namespace tova::ocr {

// The detector step works on the engine's image.
using DetChannelOrder = ChannelOrder;
using DetImage = ColorImage;

// The two error kinds this step can end with; their display prefixes are the engine's.
enum class DetInputErrorKind : std::uint8_t { InvalidImage, InvalidInput };

struct DetInputError {
  DetInputErrorKind kind = DetInputErrorKind::InvalidImage;
  std::string message;  // without the kind prefix
};

template <typename T>
using DetInputResult = Result<T, DetInputError>;

// Copied from the detector section of the pipeline configuration when the pipeline is built.
// Index 0 of mean and std applies to blue (the first byte of a BGR pixel), index 2 to red.
struct DetPreprocessParams {
  std::string side_limit_mode = "min";
  std::uint32_t limit_side_len = 736;
  std::array<float, 3> norm_mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> norm_std{0.5f, 0.5f, 0.5f};
};


// The reusable working tables of `resize_bgr_bilinear`. Every call sets each table to the length
// it needs; the capacity stays, so same-sized images allocate nothing.
struct ResizeScratch {
  std::vector<std::int32_t> col_index;   // one per destination column
  std::vector<std::int16_t> col_weight;  // two per destination column
  std::vector<std::int32_t> row_index;   // one per destination row
  std::vector<std::int16_t> row_weight;  // two per destination row
  std::vector<std::int32_t> acc0;        // 3 per destination column (calling-thread rows only)
  std::vector<std::int32_t> acc1;
  std::vector<std::int32_t> worker_acc;  // pool runs: one pair of accumulators per chunk
};

// The pipeline's buffers for this step, reused from run to run (one run at a time, so no lock).
struct DetInputBuffers {
  std::vector<std::uint8_t> resized;  // 3 * W * H bytes
  std::vector<float> tensor;          // 3 * W * H floats, plane c from element c * W * H
  ResizeScratch scratch;
};

struct DetInputSize {
  std::uint32_t width = 0;   // W
  std::uint32_t height = 0;  // H
  bool operator==(const DetInputSize&) const = default;
};

// The tensor handed to the detector: borrows `DetInputBuffers::tensor` until the next run.
struct DetTensorView {
  std::span<const float> data;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::array<std::int64_t, 4> shape() const { return {1, 3, height, width}; }
};

// Pool thresholds: at or above these pixel counts the work is spread over the pool.
inline constexpr std::uint64_t kResizeParallelPixels = 0x60000;     // 393216 destination pixels
inline constexpr std::uint64_t kNormalizeParallelPixels = 0x40000;  // 262144 tensor pixels
inline constexpr std::size_t kResizeMinChunkRows = 64;

// The detector's input size for an image of `width` × `height`: "max" (exactly) only shrinks so
// the long side fits the limit, any other mode only enlarges so the short side reaches it; each
// side is then rounded to a multiple of 32 (ties to even), never below 32.
DetInputResult<DetInputSize> detector_input_size(std::uint32_t width, std::uint32_t height,
                                                 const DetPreprocessParams& params);

// Resizes 3-channel interleaved bytes from src_width × src_height to dst_width × dst_height into
// `out` (exactly dst_width * dst_height * 3 bytes on success). Equal sizes copy. `pool` may be
// null (one thread).
DetInputResult<Unit> resize_bgr_bilinear(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                         std::uint32_t src_height, std::uint32_t dst_width,
                                         std::uint32_t dst_height, std::vector<std::uint8_t>& out,
                                         ResizeScratch& scratch, OcrWorkPool* pool = nullptr);

// One band of rows: byte v of channel c at (x, first_row + r) becomes v * scale[c] + offset[c]
// (multiply, then add) at tensor element c * plane_size + (first_row + r) * width + x. `rows`
// holds whole BGR rows of `width` pixels.
void normalize_into_planes(std::span<const std::uint8_t> rows, std::size_t width,
                           const std::array<float, 3>& scale, const std::array<float, 3>& offset,
                           std::span<float> tensor, std::size_t plane_size, std::size_t first_row);

// The whole step for one image: size, BGR order, resize, normalisation. The returned view borrows
// `buffers.tensor`. `pool` may be null (one thread).
DetInputResult<DetTensorView> prepare_detector_input(const DetImage& image, const DetPreprocessParams& params,
                                                     DetInputBuffers& buffers, OcrWorkPool* pool = nullptr);

}  // namespace tova::ocr
