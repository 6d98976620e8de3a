/*
 * Turns a text probability map into text boxes in reading order. The map is thresholded to a 0/255
 * mask, optionally dilated, and its region borders are traced as contours; a builder supplied by
 * the caller turns a contour into a scored quadrilateral or rejects it. Surviving quads get their
 * corners ordered, are clamped to the source image, lose the tiny ones and are sorted into lines.
 * The pixel and candidate stages may run on a pool, but workers write to separate places, so the
 * result does not depend on scheduling.
 */
#include "ocr_engine/det/boxes.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <numeric>

namespace tova::ocr {
namespace {

// Below this many map elements the parallel dispatch costs more than it saves.
constexpr std::size_t kParallelElements = 8191;
// More contours than this go to the pool.
constexpr std::size_t kParallelContours = 11;
// Boxes starting this many pixels (or more) below the previous one begin a new line.
constexpr float kLineGap = 10.0f;
// Boxes narrower or lower than this are dropped.
constexpr int kMinBoxSide = 4;

// IEEE total order of f32 as an integer key, so sorts never meet an unordered pair.
std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative value the shift yields 0x7FFFFFFF, so every bit but the sign is flipped and
  // larger magnitudes sort lower; positives stay unchanged. For example -0.0 becomes -1 and +0.0
  // stays 0, so -0.0 sorts just before +0.0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

bool use_pool(OcrWorkPool* pool) { return pool != nullptr && pool->thread_count() > 1; }

// max with 0 first (a not-a-number gives 0), then min with the limit, then round down.
float clamp_coordinate(float v, std::size_t side) {
  // The test for side <= 1 also keeps a side of 0 from wrapping around in side - 1. With side 640
  // the limit is 639, so 700.2 gives 639.
  const float limit = side <= 1 ? 0.0f : static_cast<float>(side - 1);
  float c = (v > 0.0f) ? v : 0.0f;
  c = std::min(c, limit);
  return std::floor(c);
}

// The length is truncated, not rounded: corners (0,0) and (2,3) are 3.6 apart and count as 3,
// which is below the minimum side. Not-a-number is caught first because converting it to int is
// undefined.
int side_length(BoxPoint a, BoxPoint b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float len = std::sqrt(dx * dx + dy * dy);
  if (std::isnan(len)) return 0;
  return static_cast<int>(len);
}

float elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0.0f;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  const auto secs = ns / 1000000000;
  const auto nanos = ns % 1000000000;
  return (static_cast<float>(secs) + static_cast<float>(nanos) / 1e9f) * 1000.0f;
}

}  // namespace

BoxesMask binarize_map(const BoxesMapPlane& map, float thresh, OcrWorkPool* pool) {
  BoxesMask mask{map.rows, map.cols, std::vector<std::uint8_t>(map.rows * map.cols, 0)};
  const std::size_t total = map.rows * map.cols;
  if (total == 0) return mask;
  // With gaps between elements a flat index into the data would read the wrong values, so this
  // path goes through the plane's accessor. In both paths a not-a-number fails the comparison and
  // becomes background.
  if (!map.contiguous()) {
    std::size_t i = 0;
    for (std::size_t y = 0; y < map.rows; ++y)
      for (std::size_t x = 0; x < map.cols; ++x, ++i) mask.bytes[i] = map.at(y, x) > thresh ? 255 : 0;
    return mask;
  }
  const float* src = map.data;
  std::uint8_t* dst = mask.bytes.data();
  auto run_span = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) dst[i] = src[i] > thresh ? 255 : 0;
  };
  if (total > kParallelElements && use_pool(pool)) {
    const std::size_t threads = pool->thread_count();
    // Rounded up so the chunks cover everything, with a floor of 1024 elements: 10000 elements on
    // 4 threads make 4 chunks of 2500, on 16 threads 10 chunks of at most 1024.
    const std::size_t chunk = std::max<std::size_t>(1024, (total + threads - 1) / threads);
    const std::size_t chunks = (total + chunk - 1) / chunk;
    // The tasks hold references to locals of this call, so run_all must not return before the last
    // chunk is done.
    pool->run_all(chunks, [&](std::size_t c) { run_span(c * chunk, std::min(total, (c + 1) * chunk)); });
  } else {
    run_span(0, total);
  }
  return mask;
}

// Dilates with a 2x2 window of the pixel, its left, upper and upper-left neighbours, so a set
// pixel spreads one step right and down. Reading from the input and writing to a separate mask
// keeps rows independent and stops growth from cascading.
BoxesMask dilate_mask(const BoxesMask& mask, OcrWorkPool* pool) {
  BoxesMask out{mask.rows, mask.cols, std::vector<std::uint8_t>(mask.bytes.size(), 0)};
  const std::size_t w = mask.cols;
  auto run_row = [&](std::size_t y) {
    const std::uint8_t* cur = mask.bytes.data() + y * w;
    const std::uint8_t* up = y > 0 ? cur - w : nullptr;
    std::uint8_t* dst = out.bytes.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t v = cur[x];
      if (x > 0) v |= cur[x - 1];
      if (up != nullptr) {
        v |= up[x];
        if (x > 0) v |= up[x - 1];
      }
      dst[x] = v;
    }
  };
  if (mask.rows * mask.cols > kParallelElements && use_pool(pool)) {
    pool->run_all(mask.rows, run_row);
  } else {
    for (std::size_t y = 0; y < mask.rows; ++y) run_row(y);
  }
  return out;
}

// Border following in a raster scan, for outer borders and hole borders alike. Only points where
// the direction changes are kept: a filled block 3 wide and 2 high at the origin gives (0,0),
// (0,1), (2,1), (2,0).
std::vector<Contour> trace_contours(const BoxesMask& mask) {
  std::vector<Contour> contours;
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(mask.cols);
  const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(mask.rows);
  if (w == 0 || h == 0) return contours;
  // The one-pixel frame lets the eight neighbours of any image pixel be read without bounds
  // checks; to_point takes the offset of 1 off again.
  const std::ptrdiff_t stride = w + 2;
  // Padded copy with a frame of 0; 1 marks an unvisited set pixel. Values are signed bytes so a
  // border pixel whose right neighbour is background reads negative.
  std::vector<std::int8_t> q(static_cast<std::size_t>(stride * (h + 2)), 0);
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x)
      if (mask.bytes[static_cast<std::size_t>(y * w + x)] != 0) q[static_cast<std::size_t>((y + 1) * stride + x + 1)] = 1;

  constexpr std::array<int, 8> kDx{1, 1, 0, -1, -1, -1, 0, 1};
  constexpr std::array<int, 8> kDy{0, -1, -1, -1, 0, 1, 1, 1};
  std::array<std::ptrdiff_t, 8> delta{};
  for (int d = 0; d < 8; ++d) delta[d] = kDy[d] * stride + kDx[d];
  constexpr std::int8_t kVisited = 2;
  constexpr std::int8_t kVisitedRightEdge = static_cast<std::int8_t>(-126);  // 130 as a signed byte

  auto at = [&](std::ptrdiff_t i) -> std::int8_t& { return q[static_cast<std::size_t>(i)]; };

  auto follow = [&](std::ptrdiff_t i0, int s0) {
    Contour contour;
    auto to_point = [&](std::ptrdiff_t i) {
      return ContourPoint{static_cast<std::int32_t>(i % stride - 1), static_cast<std::int32_t>(i / stride - 1)};
    };
    int s = s0;
    // Looks clockwise for the first set neighbour, starting from the background side s0. Coming
    // back to s0 means the pixel is isolated, and the contour is that single point.
    do {
      s = (s + 7) & 7;
      if (at(i0 + delta[s]) != 0) break;
    } while (s != s0);
    if (s == s0) {
      at(i0) = kVisitedRightEdge;
      contour.push_back(to_point(i0));
      return contour;
    }
    const std::ptrdiff_t i1 = i0 + delta[s];
    std::ptrdiff_t i3 = i0;
    int prev_dir = (s + 4) & 7;
    ContourPoint pt = to_point(i0);
    for (;;) {
      const int s_end = s;
      std::ptrdiff_t i4 = i3;
      // Searches counterclockwise from just after the pixel we came from. That pixel is itself
      // set, so the search ends at s_end + 8 at the latest, which fits the bound of 15.
      while (s < 15) {
        ++s;
        i4 = i3 + delta[s & 7];
        if (at(i4) != 0) break;
      }
      s &= 7;
      // True when the search wrapped past direction 0, meaning the right neighbour was seen to be
      // background. The negative mark stops the scan from starting a hole border there later.
      if (s >= 1 && s <= s_end) {
        at(i3) = kVisitedRightEdge;
      } else if (at(i3) == 1) {
        at(i3) = kVisited;
      }
      if (s != prev_dir) {
        contour.push_back(pt);
        prev_dir = s;
      }
      pt.x += kDx[s];
      pt.y += kDy[s];
      // Both conditions are needed, since a thin shape can pass through its start pixel before the
      // border is complete.
      if (i4 == i0 && i3 == i1) break;
      i3 = i4;
      s = (s + 4) & 7;
    }
    return contour;
  };

  for (std::ptrdiff_t y = 1; y <= h; ++y) {
    std::int8_t prev = 0;
    for (std::ptrdiff_t x = 1; x <= w; ++x) {
      const std::ptrdiff_t i = y * stride + x;
      const std::int8_t v = at(i);
      if (v == prev) continue;
      if (prev == 0 && v == 1) {
        contours.push_back(follow(i, 4));
      } else if (prev >= 1 && v == 0) {
        contours.push_back(follow(i - 1, 0));
      }
      // Read again because following a border may just have changed this pixel's mark.
      prev = at(i);
    }
  }
  return contours;
}

std::array<BoxPoint, 4> order_box_corners(const std::array<BoxPoint, 4>& points) {
  std::array<BoxPoint, 4> p = points;
  // The two leftmost points become the left corners and the other two the right ones; y then
  // decides top and bottom within each pair.
  std::stable_sort(p.begin(), p.end(), [](BoxPoint a, BoxPoint b) { return total_less(a.x, b.x); });
  BoxPoint tl = p[0], bl = p[1];
  if (p[1].y < p[0].y) std::swap(tl, bl);
  BoxPoint tr = p[2], br = p[3];
  if (p[3].y < p[2].y) std::swap(tr, br);
  return {tl, tr, br, bl};
}

std::vector<TextBox> group_into_lines(std::vector<TextBox> boxes) {
  const std::size_t n = boxes.size();
  if (n == 0) return boxes;
  std::vector<std::size_t> by_y(n);
  std::iota(by_y.begin(), by_y.end(), 0);
  std::stable_sort(by_y.begin(), by_y.end(), [&](std::size_t a, std::size_t b) {
    return total_less(boxes[a].points[0].y, boxes[b].points[0].y);
  });
  std::vector<std::size_t> line(n, 0);
  for (std::size_t r = 1; r < n; ++r) {
    const float diff = boxes[by_y[r]].points[0].y - boxes[by_y[r - 1]].points[0].y;
    line[r] = line[r - 1] + (diff >= kLineGap ? 1 : 0);
  }
  std::vector<std::size_t> ranks(n);
  std::iota(ranks.begin(), ranks.end(), 0);
  std::sort(ranks.begin(), ranks.end(), [&](std::size_t a, std::size_t b) {
    if (line[a] != line[b]) return line[a] < line[b];
    const auto ka = total_order_key(boxes[by_y[a]].points[0].x);
    const auto kb = total_order_key(boxes[by_y[b]].points[0].x);
    if (ka != kb) return ka < kb;
    return a < b;
  });
  std::vector<TextBox> out;
  out.reserve(n);
  for (std::size_t r : ranks) out.push_back(boxes[by_y[r]]);
  return out;
}

std::vector<TextBox> extract_text_boxes(const BoxesMapView& map, const DetPostprocessParams& params,
                                        std::size_t src_w, std::size_t src_h, float* elapsed_ms,
                                        const BoxesCandidateBuilder& box_from_contour, OcrWorkPool* pool) {
  std::vector<TextBox> boxes;
  if (map.shape[0] == 0 || map.shape[1] == 0) return boxes;
  const auto start = std::chrono::steady_clock::now();
  const BoxesMapPlane plane{map.data, map.shape[2], map.shape[3], map.strides[2], map.strides[3]};
  if (plane.rows != 0 && plane.cols != 0 && map.data != nullptr) {
    BoxesMask mask = binarize_map(plane, params.thresh, pool);
    if (params.dilate) mask = dilate_mask(mask, pool);
    const std::vector<Contour> contours = trace_contours(mask);
    // Contours arrive in scan order of their start pixels, so the limit drops those that start
    // lowest in the map.
    const std::size_t k = std::min(params.max_candidates, contours.size());

    // One slot per contour keeps the order whichever worker finishes first. The builder may be
    // called from several threads at once.
    std::vector<std::optional<BoxesCandidate>> produced(k);
    auto build = [&](std::size_t i) {
      if (box_from_contour) produced[i] = box_from_contour(contours[i], plane, params, src_w, src_h);
    };
    if (k > kParallelContours && use_pool(pool)) {
      pool->run_all(k, build);
    } else {
      for (std::size_t i = 0; i < k; ++i) build(i);
    }

    for (const auto& candidate : produced) {
      if (!candidate) continue;
      TextBox box{order_box_corners(candidate->points), candidate->score};
      for (auto& p : box.points) {
        p.x = clamp_coordinate(p.x, src_w);
        p.y = clamp_coordinate(p.y, src_h);
      }
      // Measured after clamping, so a box lying mostly outside the image can be dropped here.
      const int width = side_length(box.points[0], box.points[1]);
      const int height = side_length(box.points[0], box.points[3]);
      if (width < kMinBoxSide || height < kMinBoxSide) continue;
      boxes.push_back(box);
    }
    boxes = group_into_lines(std::move(boxes));
  }
  // An empty map plane still reports its time, while the early return for a zero batch or channel
  // dimension leaves the output untouched.
  if (elapsed_ms != nullptr) *elapsed_ms = elapsed_millis(start);
  return boxes;
}

}  // namespace tova::ocr
