// Cuts each detected text box out of the working image as an upright rectangle for the recogniser.
// Axis-parallel boxes are copied row by row; any other box is rectified with a perspective warp
// (bicubic sampling at 1/32 pixel with 15-bit fixed-point weights, replicated border). A crop at
// least one and a half times as tall as wide is turned a quarter turn counter-clockwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ocr_engine/det/boxes.h"
#include "ocr_engine/pipeline/color_image.h"
#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr {

inline constexpr std::size_t kWarpFractions = 32;  // sub-pixel steps per pixel
inline constexpr std::size_t kWarpTaps = 16;       // 4 × 4 neighbourhood
inline constexpr std::int32_t kWarpOne = 32768;    // fixed-point 1.0 of a weight

// 32 × 32 entries (row = vertical fraction i/32, column = horizontal fraction j/32, index i*32+j),
// each 16 weights ordered by tap row, then tap column; every entry sums to 32768. Built once per
// process on first use, read without locking afterwards.
using WarpCubicTable = std::array<std::int16_t, kWarpFractions * kWarpFractions * kWarpTaps>;
const WarpCubicTable& warp_cubic_table();

// A 3 × 3 transform, row-major.
using Transform3 = std::array<double, 9>;

// Solves the 8 × 8 system `a` x = `b` (a row-major) by LU decomposition with complete pivoting.
// The pivot is the entry of largest magnitude in the remaining sub-matrix, the first met scanning
// column by column, each column top to bottom; a zero pivot ends the decomposition. Returns false,
// leaving `x` unspecified, when the last diagonal element of U is zero.
bool solve_full_pivot_lu8(const std::array<double, 64>& a, const std::array<double, 8>& b, std::array<double, 8>& x);

// The transform taking p0..p3 to (0, 0), (width, 0), (width, height), (0, height); the identity
// when the system is singular.
Transform3 quad_to_rect_transform(const std::array<BoxPoint, 4>& points, double width, double height);

// The inverse from the cofactors and the determinant; the identity when the determinant is zero.
Transform3 invert_transform(const Transform3& m);

// One box cut out upright, tagged Bgr whatever the image's order. The image is only read.
OcrResult<ColorImage> crop_quad(const ColorImage& image, const TextBox& box);

// The share of a box's text height added on every side of it before it is cut out for the
// recogniser. The detector's boxes hug the glyphs (often clipping ascenders); read that tight, the
// recogniser sees the letters stretched to its full input height and runs the words together,
// while with this much background around the ink it reads the word spaces.
inline constexpr float kRecognitionMargin = 0.2f;

// The box grown by kRecognitionMargin × its shorter extent outwards on all four sides, along its
// own edges (so a tilted box stays tilted and an axis-parallel one axis-parallel). A degenerate
// box is returned as it is. The crop clamps the result to the image.
TextBox widen_for_recognition(const TextBox& box);

// Every box in box order, each widened for recognition first (widen_for_recognition), spread over
// `pool` (null = the calling thread); the first failing box in box order fails the whole call.
OcrResult<std::vector<ColorImage>> crop_text_boxes(const ColorImage& image, const std::vector<TextBox>& boxes,
                                                   OcrWorkPool* pool);

}  // namespace tova::ocr
