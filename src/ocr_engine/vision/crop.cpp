/*
 * Produces the recogniser's crops. crop_text_boxes grows each box and hands it to crop_quad, which
 * clamps the corners to the image and takes one of two paths: a plain copy when the edges are
 * parallel to the axes, otherwise a warp. The warp path solves for the transform from box to
 * rectangle, inverts it, and then looks up a source position for each output pixel. Both paths
 * write blue-green-red bytes and share the final step that turns tall crops. The one piece of
 * shared state is the weight table, built on first use and constant afterwards, so crops can be
 * cut on several threads at once.
 */
#include "ocr_engine/vision/crop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ocr_engine/pipeline/image_load.h"

namespace tova::ocr {
namespace {

// Shape parameter of the cubic convolution kernel. Being negative, it makes the two outer taps
// zero or below, so a weighted sum can fall outside 0…255 and has to be clamped when it is stored.
constexpr float kCubicA = -0.75f;

// Weight of the tap before the base pixel, at distance 1 + t, from the kernel's outer branch. It
// is 0 at t = 0.
float cubic_c0(float t) {
  const float u = t + 1.0f;
  return ((kCubicA * u - 5.0f * kCubicA) * u + 8.0f * kCubicA) * u - 4.0f * kCubicA;
}
// Inner branch of the kernel, for the base pixel at distance t: 1 at t = 0, falling towards 0 as t
// nears 1. cubic_c2 is the same polynomial for the next pixel, at distance 1 − t.
float cubic_c1(float t) { return ((kCubicA + 2.0f) * t - (kCubicA + 3.0f)) * t * t + 1.0f; }
float cubic_c2(float t) {
  const float u = 1.0f - t;
  return ((kCubicA + 2.0f) * u - (kCubicA + 3.0f)) * u * u + 1.0f;
}

// The four taps sit at offsets −1, 0, 1 and 2 from the base pixel. The last weight is what the
// others leave of 1, so no separate polynomial is needed and the sum stays at 1 up to float
// rounding. For t = 0.5 the result is −0.09375, 0.59375, 0.59375, −0.09375.
std::array<float, 4> cubic_weights(float t) {
  const float c0 = cubic_c0(t);
  const float c1 = cubic_c1(t);
  const float c2 = cubic_c2(t);
  return {c0, c1, c2, 1.0f - c0 - c1 - c2};
}

// Rounded to nearest (ties to even, the default mode) and saturated to the 16-bit range.
std::int32_t round_saturate_i16(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::nearbyint(v);
  // The limits are tested before the cast because converting an out-of-range float to an integer
  // is undefined. This is reached in practice: a weight of exactly 1.0 scales to 32768 and is
  // stored as 32767.
  if (r <= -32768.0f) return -32768;
  if (r >= 32767.0f) return 32767;
  return static_cast<std::int32_t>(r);
}

// Rounded to nearest (ties to even), saturated to the 32-bit range; NaN gives 0.
std::int32_t round_saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(v);
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Truncated toward zero to an unsigned size, saturating; NaN and negatives give 0.
std::size_t float_to_size(float v) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // here.
  if (!(v > 0.0f)) return 0;
  // The constant is 2^64, the first float past a 64-bit size; the largest size itself has no exact
  // float value to compare with.
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

WarpCubicTable build_warp_cubic_table() {
  WarpCubicTable table{};
  for (std::size_t i = 0; i < kWarpFractions; ++i) {
    const auto wy = cubic_weights(static_cast<float>(i) / 32.0f);
    for (std::size_t j = 0; j < kWarpFractions; ++j) {
      const auto wx = cubic_weights(static_cast<float>(j) / 32.0f);
      std::int16_t* entry = &table[(i * kWarpFractions + j) * kWarpTaps];
      std::int32_t sum = 0;
      for (std::size_t ky = 0; ky < 4; ++ky) {
        for (std::size_t kx = 0; kx < 4; ++kx) {
          const std::int32_t w = round_saturate_i16(wy[ky] * wx[kx] * 32768.0f);
          entry[ky * 4 + kx] = static_cast<std::int16_t>(w);
          // Adds the saturated weight, not the exact product, so the correction below makes up for
          // saturation as well as rounding.
          sum += w;
        }
      }
      if (sum == kWarpOne) continue;
      // Rounding and saturation can leave the entry off 1.0; the lower-right taps take the rest.
      const std::size_t candidates[] = {2 * 4 + 2, 2 * 4 + 3, 3 * 4 + 2, 3 * 4 + 3};
      // Strict comparisons keep the first candidate on a tie. For i = j = 0, tap 5 holds 32767 and
      // all others 0, so the missing 1 goes to tap 10. At a whole-pixel position that stray 1 adds
      // at most 255/32768 of a grey level, and the source byte still comes out unchanged.
      std::size_t smallest = candidates[0];
      std::size_t largest = candidates[0];
      for (std::size_t c : candidates) {
        if (entry[c] < entry[smallest]) smallest = c;
        if (entry[c] > entry[largest]) largest = c;
      }
      if (sum < kWarpOne) {
        const std::int32_t v = std::min<std::int32_t>(entry[largest] + (kWarpOne - sum), 32767);
        entry[largest] = static_cast<std::int16_t>(v);
      } else {
        const std::int32_t v = std::max<std::int32_t>(entry[smallest] - (sum - kWarpOne), -32768);
        entry[smallest] = static_cast<std::int16_t>(v);
      }
    }
  }
  return table;
}

float distance(const BoxPoint& a, const BoxPoint& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// The source as blue-green-red bytes: an Rgb image is read with each pixel's bytes reversed, which
// gives the same values as a reversed copy without making one.
struct SourceView {
  // Borrowed from the image, which must outlive the view. Rows are read as tightly packed, width ×
  // 3 bytes each.
  const std::uint8_t* bytes = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  std::array<std::size_t, 3> channel{0, 1, 2};  // byte offset of output channel c within a pixel
};

// Does no bounds checks: the region must lie wholly inside the source, as axis_parallel_region's
// clamping ensures.
std::vector<std::uint8_t> copy_region(const SourceView& src, std::size_t left, std::size_t top, std::size_t width,
                                      std::size_t height) {
  std::vector<std::uint8_t> out(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = src.bytes + ((top + y) * src.width + left) * 3;
    std::uint8_t* dst = out.data() + y * width * 3;
    for (std::size_t x = 0; x < width; ++x) {
      dst[x * 3 + 0] = row[x * 3 + src.channel[0]];
      dst[x * 3 + 1] = row[x * 3 + src.channel[1]];
      dst[x * 3 + 2] = row[x * 3 + src.channel[2]];
    }
  }
  return out;
}

// `inv` maps crop pixels back to source pixels, so every output pixel gets exactly one value and
// no holes appear. The source must have at least one row and one column, or the clamps below would
// have an upper bound under their lower one.
std::vector<std::uint8_t> warp_perspective(const SourceView& src, const Transform3& inv, std::size_t width,
                                           std::size_t height) {
  const WarpCubicTable& table = warp_cubic_table();
  const std::int64_t last_col = static_cast<std::int64_t>(src.width) - 1;
  const std::int64_t last_row = static_cast<std::int64_t>(src.height) - 1;
  std::vector<std::uint8_t> out(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    const double fy = static_cast<double>(y);
    // X, Y and Z are the homogeneous source position for x = 0. They are computed afresh for each
    // row, so the rounding that builds up from the additions below never carries from one row to
    // the next.
    double X = inv[1] * fy + inv[2];
    double Y = inv[4] * fy + inv[5];
    double Z = inv[7] * fy + inv[8];
    std::uint8_t* dst = out.data() + y * width * 3;
    for (std::size_t x = 0; x < width; ++x) {
      if (x > 0) {
        X += inv[0];
        Y += inv[3];
        Z += inv[6];
      }
      // Multiplying by 32 / Z does the perspective division and the change to 1/32-pixel units in
      // one step. A Z too close to zero gives s = 0, which sends the pixel to source position (0,
      // 0) instead of dividing by nearly nothing.
      const double s = std::fabs(Z) > 2.220446049250313e-16 ? 32.0 / Z : 0.0;
      const double xs = X * s;
      const double ys = Y * s;
      const std::int32_t xi = std::isfinite(xs) ? round_saturate_i32(xs) : 0;
      const std::int32_t yi = std::isfinite(ys) ? round_saturate_i32(ys) : 0;
      // The upper bits are the whole pixel and the low five the fraction. The arithmetic shift
      // rounds down, so negatives split consistently: xi = −5 gives pixel −1 and fraction 27, and
      // −1 + 27/32 = −5/32.
      const std::int64_t ix = std::clamp<std::int32_t>(xi >> 5, -32768, 32767);
      const std::int64_t iy = std::clamp<std::int32_t>(yi >> 5, -32768, 32767);
      const std::int16_t* w = &table[(static_cast<std::size_t>(yi & 31) * kWarpFractions +
                                      static_cast<std::size_t>(xi & 31)) *
                                     kWarpTaps];
      std::size_t cols[4];
      // Taps that fall outside the source reuse its edge column, and the row loop does the same
      // with edge rows. Working the columns out once saves repeating the clamp for each of the
      // four rows.
      for (int k = 0; k < 4; ++k) cols[k] = static_cast<std::size_t>(std::clamp<std::int64_t>(ix - 1 + k, 0, last_col));
      std::int32_t sum[3] = {0, 0, 0};
      for (int ky = 0; ky < 4; ++ky) {
        const std::size_t row = static_cast<std::size_t>(std::clamp<std::int64_t>(iy - 1 + ky, 0, last_row));
        const std::uint8_t* line = src.bytes + row * src.width * 3;
        for (int kx = 0; kx < 4; ++kx) {
          const std::int32_t weight = w[ky * 4 + kx];
          const std::uint8_t* px = line + cols[kx] * 3;
          for (int c = 0; c < 3; ++c) sum[c] += weight * static_cast<std::int32_t>(px[src.channel[c]]);
        }
      }
      // Adding 16384, half of the fixed-point 1.0, rounds to nearest before the shift. The sums
      // fit 32 bits easily: absolute weights add up to about 1.9 × 32768 at most, times 255 is
      // near 16 million.
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = static_cast<std::uint8_t>(std::clamp((sum[c] + 16384) >> 15, 0, 255));
    }
  }
  return out;
}

// A quarter turn counter-clockwise: (x, y) goes to (y, width − 1 − x).
std::vector<std::uint8_t> rotate_ccw(const std::vector<std::uint8_t>& bytes, std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> out(bytes.size());
  const std::size_t out_width = height;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t from = (y * width + x) * 3;
      // The output is `height` pixels wide. The source's top-right pixel (width − 1, 0) lands at
      // (0, 0), and its top-left one at the bottom-left.
      const std::size_t to = ((width - 1 - x) * out_width + y) * 3;
      out[to + 0] = bytes[from + 0];
      out[to + 1] = bytes[from + 1];
      out[to + 2] = bytes[from + 2];
    }
  }
  return out;
}

// The axis-parallel region of the clamped corners, or nothing when the box is tilted or empty.
struct Region {
  std::size_t left, top, width, height;
};

// Expects corners in the order top-left, top-right, bottom-right, bottom-left and an image of at
// least 1 × 1. A NaN corner fails the tolerance test, so such a box is left to the warp.
std::optional<Region> axis_parallel_region(const std::array<BoxPoint, 4>& p, std::size_t w, std::size_t h) {
  const float tol = 0.001f;
  if (!(std::fabs(p[0].y - p[1].y) <= tol && std::fabs(p[2].y - p[3].y) <= tol && std::fabs(p[0].x - p[3].x) <= tol &&
        std::fabs(p[1].x - p[2].x) <= tol))
    return std::nullopt;
  const std::int64_t wi = static_cast<std::int64_t>(w);
  const std::int64_t hi = static_cast<std::int64_t>(h);
  const std::int64_t left = std::clamp<std::int64_t>(round_saturate_i32(std::min(p[0].x, p[3].x)), 0, wi - 1);
  // The right and bottom bounds are exclusive, so they may reach the full size while left and top
  // stop one short. Edges at 10.4 and 50.6 round to 10 and 51, giving 41 columns.
  const std::int64_t right = std::clamp<std::int64_t>(round_saturate_i32(std::max(p[1].x, p[2].x)), 0, wi);
  const std::int64_t top = std::clamp<std::int64_t>(round_saturate_i32(std::min(p[0].y, p[1].y)), 0, hi - 1);
  const std::int64_t bottom = std::clamp<std::int64_t>(round_saturate_i32(std::max(p[2].y, p[3].y)), 0, hi);
  // Thin boxes can vanish through rounding: edges at x = 10.1 and 10.3 both become 10. The caller
  // then warps the box, which yields at least one pixel.
  if (right <= left || bottom <= top) return std::nullopt;
  return Region{static_cast<std::size_t>(left), static_cast<std::size_t>(top), static_cast<std::size_t>(right - left),
                static_cast<std::size_t>(bottom - top)};
}

constexpr Transform3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

const WarpCubicTable& warp_cubic_table() {
  // Initialisation of a local static is synchronised by the language, so when several pool workers
  // arrive first together, one builds the table and the others wait.
  static const WarpCubicTable table = build_warp_cubic_table();
  return table;
}

bool solve_full_pivot_lu8(const std::array<double, 64>& a_in, const std::array<double, 8>& b, std::array<double, 8>& x) {
  constexpr std::size_t n = 8;
  std::array<double, 64> a = a_in;
  auto at = [&a](std::size_t r, std::size_t c) -> double& { return a[r * n + c]; };
  std::array<std::size_t, n> row_swap{};
  std::array<std::size_t, n> col_swap{};
  std::size_t steps = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pr = k;
    std::size_t pc = k;
    double best = std::fabs(at(k, k));
    for (std::size_t c = k; c < n; ++c) {
      for (std::size_t r = k; r < n; ++r) {
        const double v = std::fabs(at(r, c));
        if (v > best) {
          best = v;
          pr = r;
          pc = c;
        }
      }
    }
    const double diag = at(pr, pc);
    if (diag == 0.0) break;  // the remaining sub-matrix is zero
    // Whole columns are exchanged, which reorders the unknowns; col_swap records this so the
    // solution can be put back in order at the end. The row exchange likewise covers the full row,
    // so multipliers already stored left of the diagonal move with their rows.
    if (pc != k)
      for (std::size_t r = 0; r < n; ++r) std::swap(at(r, k), at(r, pc));
    if (pr != k)
      for (std::size_t c = 0; c < n; ++c) std::swap(at(k, c), at(pr, c));
    row_swap[k] = pr;
    col_swap[k] = pc;
    steps = k + 1;
    const double inv_diag = 1.0 / diag;
    // The multipliers of L are stored in place below the diagonal, where elimination would leave
    // zeros, and the forward substitution reads them from there.
    for (std::size_t r = k + 1; r < n; ++r) at(r, k) *= inv_diag;
    for (std::size_t c = k + 1; c < n; ++c) {
      const double factor = -at(k, c);
      for (std::size_t r = k + 1; r < n; ++r) at(r, c) = factor * at(r, k) + at(r, c);
    }
  }
  if (at(n - 1, n - 1) == 0.0) return false;

  std::array<double, n> y = b;
  // The right-hand side must go through the same row exchanges, in the same order, before L is
  // applied.
  for (std::size_t k = 0; k < steps; ++k) std::swap(y[k], y[row_swap[k]]);
  // L has a unit diagonal; both substitutions go column by column.
  for (std::size_t c = 0; c + 1 < n; ++c) {
    const double coeff = -y[c];
    for (std::size_t r = c + 1; r < n; ++r) y[r] = coeff * at(r, c) + y[r];
  }
  for (std::size_t c = n; c-- > 0;) {
    const double coeff = y[c] / at(c, c);
    y[c] = coeff;
    for (std::size_t r = 0; r < c; ++r) y[r] = -coeff * at(r, c) + y[r];
  }
  // Column exchanges are undone last to first, since each was made on top of the earlier ones.
  for (std::size_t k = steps; k-- > 0;) std::swap(y[k], y[col_swap[k]]);
  x = y;
  return true;
}

Transform3 quad_to_rect_transform(const std::array<BoxPoint, 4>& points, double width, double height) {
  const double u[4] = {0.0, width, width, 0.0};
  const double v[4] = {0.0, 0.0, height, height};
  std::array<double, 64> a{};
  std::array<double, 8> b{};
  // Each corner gives two equations. From u = (h0·x + h1·y + h2) / (h6·x + h7·y + 1), multiplying
  // out gives h0·x + h1·y + h2 − u·x·h6 − u·y·h7 = u; the v row does the same with h3, h4 and h5.
  // Four corners make eight equations for eight unknowns, the ninth element being fixed at 1.
  for (std::size_t i = 0; i < 4; ++i) {
    const double xi = points[i].x;
    const double yi = points[i].y;
    double* ur = &a[(2 * i) * 8];
    ur[0] = xi;
    ur[1] = yi;
    ur[2] = 1.0;
    ur[6] = -xi * u[i];
    ur[7] = -yi * u[i];
    b[2 * i] = u[i];
    double* vr = &a[(2 * i + 1) * 8];
    vr[3] = xi;
    vr[4] = yi;
    vr[5] = 1.0;
    vr[6] = -xi * v[i];
    vr[7] = -yi * v[i];
    b[2 * i + 1] = v[i];
  }
  std::array<double, 8> h{};
  if (!solve_full_pivot_lu8(a, b, h)) return kIdentity;
  return {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
}

Transform3 invert_transform(const Transform3& m) {
  const double m11 = m[0], m12 = m[1], m13 = m[2];
  const double m21 = m[3], m22 = m[4], m23 = m[5];
  const double m31 = m[6], m32 = m[7], m33 = m[8];
  // These three minors serve twice: they expand the determinant along the first row and, over the
  // determinant, form the first column of the inverse.
  const double minor_m12_m23 = m22 * m33 - m32 * m23;
  const double minor_m11_m23 = m21 * m33 - m31 * m23;
  const double minor_m11_m22 = m21 * m32 - m31 * m22;
  const double det = m11 * minor_m12_m23 - m12 * minor_m11_m23 + m13 * minor_m11_m22;
  if (det == 0.0) return kIdentity;
  return {minor_m12_m23 / det,
          (m13 * m32 - m33 * m12) / det,
          (m12 * m23 - m22 * m13) / det,
          -minor_m11_m23 / det,
          (m11 * m33 - m31 * m13) / det,
          (m13 * m21 - m23 * m11) / det,
          minor_m11_m22 / det,
          (m12 * m31 - m32 * m11) / det,
          (m11 * m22 - m21 * m12) / det};
}

OcrResult<ColorImage> crop_quad(const ColorImage& image, const TextBox& box) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (w == 0 || h == 0 || image.data.size() != w * h * 3)
    return rgb_image_from_raw(w, h, std::vector<std::uint8_t>(image.data));  // reports the image's fault

  SourceView src{image.data.data(), w, h, {0, 1, 2}};
  // Reversing the offsets here is all that an Rgb source needs; both cutting paths read through
  // `channel` and so write blue first.
  if (image.order == ChannelOrder::Rgb) src.channel = {2, 1, 0};

  std::array<BoxPoint, 4> p = box.points;
  const float max_x = static_cast<float>(w - 1);
  const float max_y = static_cast<float>(h - 1);
  // Widened boxes may reach past the image. Corners are clamped one by one, so a tilted box over
  // the edge changes shape rather than moving. NaN coordinates pass through both comparisons
  // unchanged.
  for (BoxPoint& q : p) {
    q.x = std::min(std::max(q.x, 0.0f), max_x);
    q.y = std::min(std::max(q.y, 0.0f), max_y);
  }

  std::vector<std::uint8_t> bytes;
  std::size_t cw = 0;
  std::size_t ch = 0;
  if (auto region = axis_parallel_region(p, w, h)) {
    cw = region->width;
    ch = region->height;
    bytes = copy_region(src, region->left, region->top, cw, ch);
  } else {
    // fmax ignores a NaN side, so a broken corner still yields at least one pixel.
    cw = float_to_size(std::fmax(std::fmax(distance(p[0], p[1]), distance(p[2], p[3])), 1.0f));
    // Each size is the longer of two opposite edges, cut to whole pixels: a left edge of 30.2 and
    // a right edge of 31.9 give 31 rows.
    ch = float_to_size(std::fmax(std::fmax(distance(p[0], p[3]), distance(p[1], p[2])), 1.0f));
    // This maps the box onto the crop, whereas the warp goes from crop to source, hence the
    // inversion on the next line.
    const Transform3 m = quad_to_rect_transform(p, static_cast<double>(cw), static_cast<double>(ch));
    bytes = warp_perspective(src, invert_transform(m), cw, ch);
  }

  const float ratio = static_cast<float>(ch) / static_cast<float>(std::max<std::size_t>(cw, 1));
  // A crop of 20 × 30 has a ratio of exactly 1.5 and is turned into 30 × 20; one of 20 × 29 stays
  // upright. The sizes must be swapped together with the bytes, or the rows would be read at the
  // wrong length.
  if (ratio >= 1.5f) {
    bytes = rotate_ccw(bytes, cw, ch);
    std::swap(cw, ch);
  }
  return rgb_image_from_raw(cw, ch, std::move(bytes));
}

TextBox widen_for_recognition(const TextBox& box) {
  const auto& p = box.points;
  const float top = distance(p[0], p[1]);
  const float left = distance(p[0], p[3]);
  // The text height is the shorter extent, so an upright column of text is widened the same way.
  const float size = std::min(std::max(top, distance(p[3], p[2])), std::max(left, distance(p[1], p[2])));
  // Negated comparisons reject NaN lengths as well as zero ones, so the divisions below never have
  // a zero divisor.
  if (!(top > 0.0f) || !(left > 0.0f) || !std::isfinite(size)) return box;
  const float margin = kRecognitionMargin * size;
  // Unit vectors along the box's top edge and down its left edge.
  const float ux = (p[1].x - p[0].x) / top, uy = (p[1].y - p[0].y) / top;
  const float vx = (p[3].x - p[0].x) / left, vy = (p[3].y - p[0].y) / left;
  // `along` and `down` are −1 or 1 and choose the outward direction of each corner. A box from
  // (10, 10) to (110, 30) has a shorter extent of 20 and a margin of 4, so it becomes (6, 6) to
  // (114, 34).
  auto moved = [&](const BoxPoint& q, float along, float down) {
    return BoxPoint{q.x + (along * ux + down * vx) * margin, q.y + (along * uy + down * vy) * margin};
  };
  TextBox out = box;
  out.points = {moved(p[0], -1, -1), moved(p[1], 1, -1), moved(p[2], 1, 1), moved(p[3], -1, 1)};
  return out;
}

OcrResult<std::vector<ColorImage>> crop_text_boxes(const ColorImage& image, const std::vector<TextBox>& boxes,
                                                   OcrWorkPool* pool) {
  // One slot per box, sized up front: each task writes only its own slot, so no lock is needed and
  // the order of completion doesn't matter.
  std::vector<std::optional<OcrResult<ColorImage>>> results(boxes.size());
  auto crop_one = [&](std::size_t i) { results[i].emplace(crop_quad(image, widen_for_recognition(boxes[i]))); };
  if (pool != nullptr && pool->thread_count() > 1 && boxes.size() > 1) {
    pool->run_all(boxes.size(), crop_one);
  } else {
    for (std::size_t i = 0; i < boxes.size(); ++i) crop_one(i);
  }
  std::vector<ColorImage> crops;
  crops.reserve(boxes.size());
  // Relies on every slot being filled by now, as an empty one must not be dereferenced. Errors are
  // looked at only after all boxes have been cut, and scanning in box order makes the reported
  // error the same however the work was spread.
  for (auto& r : results) {
    if (!r->ok()) return err(std::move(*r).error());
    crops.push_back(std::move(*r).value());
  }
  return crops;
}

}  // namespace tova::ocr
