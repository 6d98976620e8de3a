// Page preprocessing. Every operation is linear in the pixel count: the median sorts columns of
// three once per row and combines them, the adaptive threshold reads its block sums from a
// summed-area table of the block's rows slid down the page, equalisation and both thresholds go
// through a 256-entry table.
#include "pdf_workspace/preprocess.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/json_record.h"

namespace tova::pdf_workspace {

namespace {

constexpr std::uint32_t kPreprocessAdaptiveRadius = 12;  // a 25 × 25 block
constexpr int kPreprocessAdaptiveOffset = 10;

void preprocess_require_gray(const image::Image& gray, const char* what) {
  if (gray.color != image::ColorType::L8 ||
      gray.data.size() != static_cast<std::size_t>(gray.width) * static_cast<std::size_t>(gray.height))
    throw std::invalid_argument(std::string(what) + ": expected an 8-bit gray image matching its size");
}

std::array<std::uint64_t, 256> preprocess_histogram(const image::Image& gray) {
  std::array<std::uint64_t, 256> counts{};
  for (std::uint8_t v : gray.data) ++counts[v];
  return counts;
}

void preprocess_apply_table(image::Image& gray, const std::array<std::uint8_t, 256>& table) {
  for (std::uint8_t& v : gray.data) v = table[v];
}

inline std::uint8_t preprocess_median3(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The page renderer's settings: fast deflate, every row filter tried (adaptive).
image::PngOptions preprocess_png_options() {
  image::PngOptions options;
  options.zlib_level = 1;
  return options;
}

char preprocess_digit(bool on) { return on ? '1' : '0'; }

}  // namespace

const json::Record<PreprocessOptions>& describe(json::Tag<PreprocessOptions>) {
  using T = PreprocessOptions;
  static const auto& r = json::describe_record<T>("PreprocessOptions", [](auto& r) {
    r.field("grayscale", &T::grayscale).required();
    r.field("binarize", &T::binarize).required();
    r.field("adaptive_threshold", &T::adaptive_threshold).required();
    r.field("denoise", &T::denoise).required();
    r.field("contrast", &T::contrast).required();
    // Other keys are ignored; a repeated one is refused (the record's default rules).
  });
  return r;
}

const json::Record<PreprocessCacheInfo>& describe(json::Tag<PreprocessCacheInfo>) {
  using T = PreprocessCacheInfo;
  static const auto& r = json::describe_record<T>("PreprocessCacheInfo", [](auto& r) {
    r.field("options", &T::options).required();
    r.field("width", &T::width).required();
    r.field("height", &T::height).required();
  });
  return r;
}

json::Value preprocess_cache_info_json(const PreprocessOptions& options, std::uint32_t width, std::uint32_t height) {
  return json::encode(PreprocessCacheInfo{options, width, height});
}

bool preprocess_copies_page(const PreprocessOptions& options) {
  return !(options.grayscale || options.binarize || options.adaptive_threshold || options.denoise ||
           options.contrast);
}

std::string preprocess_options_text(const PreprocessOptions& o) {
  return fmt::format("g{}-b{}-a{}-d{}-c{}", preprocess_digit(o.grayscale), preprocess_digit(o.binarize),
                     preprocess_digit(o.adaptive_threshold), preprocess_digit(o.denoise),
                     preprocess_digit(o.contrast));
}

std::string preprocess_variant_key(const PreprocessOptions& o) {
  return fmt::format("grayscale={};binarize={};adaptive_threshold={};denoise={};contrast={}",
                     preprocess_digit(o.grayscale), preprocess_digit(o.binarize),
                     preprocess_digit(o.adaptive_threshold), preprocess_digit(o.denoise),
                     preprocess_digit(o.contrast));
}

std::string preprocess_slot_file_name(std::uint32_t page_index, const PreprocessOptions& options) {
  return fmt::format("page-{:05}-{}.png", page_index, preprocess_options_text(options));
}

image::Image gray_bt709(const image::Image& source) {
  const image::Image converted =
      source.color == image::ColorType::Rgba8 ? image::Image{} : image::to_rgba8(source);
  const image::Image& rgba = source.color == image::ColorType::Rgba8 ? source : converted;
  const std::size_t pixels = static_cast<std::size_t>(rgba.width) * static_cast<std::size_t>(rgba.height);
  if (rgba.data.size() != pixels * 4)
    throw std::invalid_argument("gray_bt709: pixel buffer does not match the image size");
  image::Image gray{rgba.width, rgba.height, image::ColorType::L8, std::vector<std::uint8_t>(pixels)};
  const std::uint8_t* in = rgba.data.data();
  std::uint8_t* out = gray.data.data();
  // The weights in ten-thousandths sum to 10000, so the integer sum is exact and rounding is
  // one addition: equal channels keep their level.
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t sum = 2126u * in[4 * i] + 7152u * in[4 * i + 1] + 722u * in[4 * i + 2];
    out[i] = static_cast<std::uint8_t>((sum + 5000u) / 10000u);
  }
  return gray;
}

void equalize_gray_histogram(image::Image& gray) {
  preprocess_require_gray(gray, "equalize_gray_histogram");
  if (gray.data.empty()) return;
  const auto counts = preprocess_histogram(gray);
  const float total = static_cast<float>(gray.data.size());
  std::array<std::uint8_t, 256> table{};
  std::uint64_t cumulative = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    cumulative += counts[v];
    const float level = 255.0f * static_cast<float>(cumulative) / total;
    table[v] = static_cast<std::uint8_t>(std::clamp(level, 0.0f, 255.0f));
  }
  preprocess_apply_table(gray, table);
}

image::Image median_3x3_gray(const image::Image& gray) {
  preprocess_require_gray(gray, "median_3x3_gray");
  const std::size_t w = gray.width;
  const std::size_t h = gray.height;
  image::Image out{gray.width, gray.height, image::ColorType::L8, std::vector<std::uint8_t>(gray.data.size())};
  if (w == 0 || h == 0) return out;
  // Each column of three sorted once per row; its ends repeated so the edge clamp needs no branch.
  std::vector<std::uint8_t> lo(w + 2), mid(w + 2), hi(w + 2);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* a = gray.data.data() + (y == 0 ? 0 : y - 1) * w;
    const std::uint8_t* b = gray.data.data() + y * w;
    const std::uint8_t* c = gray.data.data() + (y + 1 == h ? y : y + 1) * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t p = std::min(a[x], b[x]);
      const std::uint8_t q = std::max(a[x], b[x]);
      lo[x + 1] = std::min(p, c[x]);
      hi[x + 1] = std::max(q, c[x]);
      mid[x + 1] = std::max(p, std::min(q, c[x]));
    }
    lo[0] = lo[1], mid[0] = mid[1], hi[0] = hi[1];
    lo[w + 1] = lo[w], mid[w + 1] = mid[w], hi[w + 1] = hi[w];
    // With every column sorted, the median of the nine is the median of the largest low, the
    // middle middle and the smallest high.
    std::uint8_t* row = out.data.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t max_lo = std::max(std::max(lo[x], lo[x + 1]), lo[x + 2]);
      const std::uint8_t min_hi = std::min(std::min(hi[x], hi[x + 1]), hi[x + 2]);
      const std::uint8_t mid_mid = preprocess_median3(mid[x], mid[x + 1], mid[x + 2]);
      row[x] = preprocess_median3(max_lo, mid_mid, min_hi);
    }
  }
  return out;
}

void adaptive_mean_threshold_gray(image::Image& gray) {
  preprocess_require_gray(gray, "adaptive_mean_threshold_gray");
  const std::size_t w = gray.width;
  const std::size_t h = gray.height;
  if (w == 0 || h == 0) return;
  const std::size_t r = kPreprocessAdaptiveRadius;
  // The summed-area table of the block's rows only: the column sums over the rows y - 12 to
  // y + 12, slid down one row at a time, and their running sum along the row. A page-sized table
  // would cost 4 bytes a pixel and its page faults; this keeps a few rows.
  std::vector<std::uint32_t> columns(w, 0);
  std::vector<std::uint32_t> band(w + 1, 0);
  // The last r + 1 rows as they were before being thresholded, to take them out of the sums.
  std::vector<std::uint8_t> kept((r + 1) * w);
  for (std::size_t y = 0; y < std::min(r, h); ++y) {
    const std::uint8_t* in = gray.data.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) columns[x] += in[x];
  }
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* row = gray.data.data() + y * w;
    std::uint8_t* slot = kept.data() + (y % (r + 1)) * w;
    if (y + r < h) {
      const std::uint8_t* entering = gray.data.data() + (y + r) * w;
      for (std::size_t x = 0; x < w; ++x) columns[x] += entering[x];
    }
    if (y > r) {  // row y - r - 1 left the block; its copy is in the slot row y now takes
      for (std::size_t x = 0; x < w; ++x) columns[x] -= slot[x];
    }
    std::copy(row, row + w, slot);
    // Wraps modulo 2^32 only on pages over 670,000 pixels wide; a block's difference stays exact.
    for (std::size_t x = 0; x < w; ++x) band[x + 1] = band[x] + columns[x];
    const std::uint32_t rows = static_cast<std::uint32_t>(std::min(y + r + 1, h) - (y > r ? y - r : 0));
    // level >= floor(sum / count) - 10 is level + 10 >= floor(sum / count), which holds exactly
    // when sum < (level + 11) × count: no division.
    const std::uint32_t* sums = band.data();
    const auto threshold = [sums, row, rows](std::size_t x, std::size_t x0, std::size_t x1) {
      const std::uint32_t sum = sums[x1] - sums[x0];
      const std::uint32_t count = rows * static_cast<std::uint32_t>(x1 - x0);
      const std::uint32_t bound = (static_cast<std::uint32_t>(row[x]) + kPreprocessAdaptiveOffset + 1) * count;
      row[x] = sum < bound ? 255 : 0;
    };
    // Full-width blocks in the middle; clipped ones at the ends.
    const std::size_t middle_end = w > r ? w - r : 0;
    std::size_t x = 0;
    for (; x < std::min(r, w); ++x) threshold(x, 0, std::min(x + r + 1, w));
    for (; x < middle_end; ++x) threshold(x, x - r, x + r + 1);
    for (; x < w; ++x) threshold(x, x > r ? x - r : 0, w);
  }
}

std::uint8_t otsu_level(const image::Image& gray) {
  preprocess_require_gray(gray, "otsu_level");
  const auto counts = preprocess_histogram(gray);
  const std::uint64_t total = gray.data.size();
  double total_sum = 0;
  for (std::size_t v = 0; v < 256; ++v) total_sum += static_cast<double>(v) * static_cast<double>(counts[v]);
  std::uint64_t lower = 0;
  double lower_sum = 0;
  bool scored = false;
  double best = 0;
  std::uint8_t level = 0;
  for (std::size_t t = 0; t < 256; ++t) {
    lower += counts[t];
    lower_sum += static_cast<double>(t) * static_cast<double>(counts[t]);
    if (lower == 0) continue;
    const std::uint64_t upper = total - lower;
    if (upper == 0) break;
    const double n_b = static_cast<double>(lower);
    const double n_f = static_cast<double>(upper);
    const double gap = lower_sum / n_b - (total_sum - lower_sum) / n_f;
    const double score = n_b * n_f * (gap * gap);
    if (!scored || score > best) {
      scored = true;
      best = score;
      level = static_cast<std::uint8_t>(t);
    }
  }
  return level;
}

void otsu_threshold_gray(image::Image& gray) {
  const std::uint8_t t = otsu_level(gray);
  std::array<std::uint8_t, 256> table{};
  for (std::size_t v = 0; v < 256; ++v) table[v] = v > t ? 255 : 0;
  preprocess_apply_table(gray, table);
}

image::Image preprocess_gray_page(const image::Image& page, const PreprocessOptions& options) {
  image::Image gray = gray_bt709(page);
  if (options.contrast) equalize_gray_histogram(gray);
  if (options.denoise) gray = median_3x3_gray(gray);
  if (options.adaptive_threshold)
    adaptive_mean_threshold_gray(gray);
  else if (options.binarize)
    otsu_threshold_gray(gray);
  return gray;
}

Result<image::Image, std::string> preprocess_page_image(std::span<const std::uint8_t> png,
                                                        const PreprocessOptions& options) {
  auto decoded = image::decode(png, image::Format::Png);
  if (!decoded) return err(std::string(kPreprocessReadFailure) + decoded.error().text);
  return preprocess_gray_page(*decoded, options);
}

Result<Unit, std::string> write_preprocessed_png(const image::Image& gray, image::ByteSink& sink) {
  preprocess_require_gray(gray, "write_preprocessed_png");
  auto written = image::encode_png_into(gray, sink, preprocess_png_options());
  if (!written) return err(std::string(kPreprocessWriteFailure) + written.error().text);
  return Unit{};
}

Result<std::vector<std::uint8_t>, std::string> preprocess_page_png(std::span<const std::uint8_t> png,
                                                                   const PreprocessOptions& options) {
  if (preprocess_copies_page(options)) return std::vector<std::uint8_t>(png.begin(), png.end());
  auto gray = preprocess_page_image(png, options);
  if (!gray) return err(std::move(gray).error());
  auto encoded = image::encode_png(*gray, preprocess_png_options());
  if (!encoded) return err(std::string(kPreprocessWriteFailure) + encoded.error().text);
  return std::move(encoded).value();
}

}  // namespace tova::pdf_workspace
