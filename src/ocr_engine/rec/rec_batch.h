// Recogniser input batching: the crops of one image are sorted by aspect ratio, cut into batches
// that waste little width on padding, each batch written as a planar float tensor [k, 3, H, Wb]
// (blue plane first, bytes mapped to −1…1, padding 0.0), run through the caller's recogniser, and
// every decoded line is put back at the position of its crop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ocr_engine/pipeline/color_image.h"
#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/rec/ctc.h"
#include "ocr_engine/det/det_input.h"
#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr {

// t[i] = f32(i) × f32(2/255) − 1, each step in single precision; t[0] = −1, t[255] = 1. Built once
// per process on first use.
const std::array<float, 256>& rec_byte_to_float();

// The batch's input shape (3, H, Wb) for a recogniser shape [C, H, W0] and the batch's widest
// ratio: Wb = max(W0, H × ratio truncated). Fails for C ≠ 3, H = 0, a ratio not above zero, or a
// zero width.
OcrResult<std::array<std::size_t, 3>> rec_dest_width(const std::array<std::size_t, 3>& rec_img_shape,
                                                     double max_wh_ratio);

// Writes one crop into one slot of 3 × H × Wb floats: cleared, the crop resized to H rows and
// min(Wb, ceil(H × width / height)) columns, each byte mapped through `rec_byte_to_float`.
// `resized` and `scratch` are the caller's reusable working buffers.
OcrStatus fill_rec_slot(const ColorImage& crop, const std::array<std::size_t, 3>& rec_img_shape,
                        std::span<float> slot, double max_wh_ratio, std::vector<std::uint8_t>& resized,
                        ResizeScratch& scratch);

// The width-to-height ratio a batch of crops (`group`, indices into `keys`, the crops' aspect
// ratios) is padded to: its widest crop's ratio plus one, at least the shape's own W0 / H; NaN keys
// are ignored. The extra square of padding keeps every line off the tensor's right edge: a line
// flush with it lost more word spaces and final characters on the accuracy bench's screenshots
// than one that ends before it, as lines do in the model's training images.
double rec_batch_ratio(const std::array<std::size_t, 3>& rec_img_shape, std::span<const std::size_t> group,
                       std::span<const double> keys);

// One batch of the sorted crop order: `count` crops from sorted position `first`.
struct RecBatchSpan {
  std::size_t first = 0;
  std::size_t count = 0;
  bool operator==(const RecBatchSpan&) const = default;
};

// The recogniser's time grows with the columns it reads, padding included, plus a fixed cost per
// run about that of this many columns (measured on the service's model: ~6.6 ms a run against
// ~59 µs a column on two cores, so about 110; kept a little lower so that equal work favours
// fuller batches).
inline constexpr std::size_t kRecRunCostColumns = 96;

// Cuts crops already sorted by ascending aspect ratio (`sorted_ratios`, NaN counting as the
// shape's own ratio) into consecutive batches of at most `batch_num`, minimising the columns all
// batches feed the model (each crop padded to its batch's width, rec_batch_ratio's rule) plus
// kRecRunCostColumns a batch, so crops of very different widths do not share a batch. Of plans that
// cost the same, earlier batches are the fuller: crops that all fit the minimum width batch as plain
// groups of `batch_num`.
// `batch_num` must not be 0.
std::vector<RecBatchSpan> plan_rec_batches(std::span<const double> sorted_ratios,
                                           const std::array<std::size_t, 3>& rec_img_shape, std::size_t batch_num);

// Runs the recogniser on one batch tensor of the given shape [k, 3, H, Wb] and decodes its output,
// one line per batch item in batch order.
using RecBatchRunner = std::function<OcrResult<std::vector<CtcDecodedLine>>(std::span<const float> tensor,
                                                                            std::array<std::int64_t, 4> shape)>;

// Batches of at most `batch_num` crops of similar aspect ratio (stable ascending width/height, cut by
// plan_rec_batches), each filled into `tensor_buffer` (reused; slots filled on `pool` when a batch
// holds two or more crops, null = the calling thread) and handed to `run`. With `runs_at_once` above
// one, up to that many batches (at most the pool's workers) are filled and run at once, each on a
// worker of its own with a tensor of its own; `run` must then take calls from several threads. The
// result has one slot per crop in crop order, whichever way it was run.
// Any error, including a runner answering another number of lines than the batch holds, fails the
// whole call and nothing is returned.
OcrResult<std::vector<std::optional<CtcDecodedLine>>> recognize_in_batches(
    const std::vector<ColorImage>& crops, const std::array<std::size_t, 3>& rec_img_shape, std::size_t batch_num,
    std::vector<float>& tensor_buffer, OcrWorkPool* pool, const RecBatchRunner& run, std::size_t runs_at_once = 1);

}  // namespace tova::ocr
