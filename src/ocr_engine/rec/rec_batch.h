// Recogniser input batching: the crops of one image are sorted by aspect ratio, cut into batches,
// each batch written as a planar float tensor [k, 3, H, Wb] (blue plane first, bytes mapped to
// −1…1, padding 0.0), run through the caller's recogniser, and every decoded line is put back at
// the position of its crop.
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

// Runs the recogniser on one batch tensor of the given shape [k, 3, H, Wb] and decodes its output,
// one line per batch item in batch order.
using RecBatchRunner = std::function<OcrResult<std::vector<CtcDecodedLine>>(std::span<const float> tensor,
                                                                            std::array<std::int64_t, 4> shape)>;

// Batches of at most `batch_num` crops of similar aspect ratio (stable ascending width/height), each
// filled into `tensor_buffer` (reused; slots filled on `pool` when a batch holds two or more crops,
// null = the calling thread) and handed to `run`. The result has one slot per crop in crop order.
// Any error, including a runner answering another number of lines than the batch holds, fails the
// whole call and nothing is returned.
OcrResult<std::vector<std::optional<CtcDecodedLine>>> recognize_in_batches(
    const std::vector<ColorImage>& crops, const std::array<std::size_t, 3>& rec_img_shape, std::size_t batch_num,
    std::vector<float>& tensor_buffer, OcrWorkPool* pool, const RecBatchRunner& run);

}  // namespace tova::ocr
