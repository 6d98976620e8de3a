// Page preprocessing before text recognition: the options a call chooses, the names and the cache
// record they give, and the operations on 8-bit gray images (BT.709 gray, histogram equalisation,
// 3 × 3 median, adaptive mean threshold, Otsu threshold) applied in their fixed order to a page's
// PNG. Everything here is pure: the cache slot, its lock and the registration belong to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "image_codec/image_codec.h"

namespace tova::pdf_workspace {

// Which operations run. Decoded from an object with all five keys (other keys are ignored; a
// missing, repeated or non-boolean key is refused) or from an array of exactly five booleans in
// the order of the fields.
struct PreprocessOptions {
  bool grayscale = false;
  bool binarize = false;  // Otsu's threshold; ignored when adaptive_threshold is true
  bool adaptive_threshold = false;
  bool denoise = false;
  bool contrast = false;
  bool operator==(const PreprocessOptions&) const = default;
};
const json::Record<PreprocessOptions>& describe(json::Tag<PreprocessOptions>);

// Whether every option is false: the page is then copied byte for byte, never decoded.
bool preprocess_copies_page(const PreprocessOptions& options);

// "g1-b0-a1-d1-c0": the options in field order, 1 for true and 0 for false.
std::string preprocess_options_text(const PreprocessOptions& options);
// "grayscale=1;binarize=0;adaptive_threshold=1;denoise=1;contrast=0": the registry's variant key.
std::string preprocess_variant_key(const PreprocessOptions& options);
// "page-00003-g1-b0-a1-d1-c0.png": the slot's file name inside the "processed" slot folder.
std::string preprocess_slot_file_name(std::uint32_t page_index, const PreprocessOptions& options);

// The registered file's `unknown_json`: {"options":{five booleans},"width":…,"height":…}.
struct PreprocessCacheInfo {
  PreprocessOptions options;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreprocessCacheInfo&) const = default;
};
const json::Record<PreprocessCacheInfo>& describe(json::Tag<PreprocessCacheInfo>);
json::Value preprocess_cache_info_json(const PreprocessOptions& options, std::uint32_t width, std::uint32_t height);

// The failure texts' prefixes: the page's rendering could not be opened or decoded; the result
// could not be encoded or written.
inline constexpr std::string_view kPreprocessReadFailure = "读取页面图片失败：";
inline constexpr std::string_view kPreprocessWriteFailure = "写入预处理 PNG 失败：";

// ---------------------------------------------------------------------------------------------
// Operations on 8-bit gray images (image::ColorType::L8, rows packed). A gray image whose buffer
// does not match its size, or an image of another colour type where gray is required, is a
// caller's bug: std::invalid_argument.

// The BT.709 level of every pixel, 0.2126 R + 0.7152 G + 0.0722 B rounded to the nearest level
// (halves up); alpha is dropped. Any colour type is accepted (taken as 8-bit RGBA first).
image::Image gray_bt709(const image::Image& image);
// Histogram equalisation: level p becomes 255 × C(p) / N in single precision, cut to an integer,
// where C is the cumulative count and N the pixel count.
void equalize_gray_histogram(image::Image& gray);
// The 3 × 3 median (the fifth smallest of nine), coordinates clamped to the edges.
image::Image median_3x3_gray(const image::Image& gray);
// 255 where a level is at least the floor mean of its 25 × 25 block (clipped to the image) minus
// 10, else 0. The means come from the levels before this step.
void adaptive_mean_threshold_gray(image::Image& gray);
// Otsu's level over the 256-level histogram: the first level of the highest between-class score,
// 0 when no level can be scored (fewer than two distinct levels).
std::uint8_t otsu_level(const image::Image& gray);
// 255 where a level is above otsu_level, else 0.
void otsu_threshold_gray(image::Image& gray);

// The operations the options choose, in their fixed order on a decoded page: gray, contrast,
// denoise, then the adaptive threshold or else Otsu's. Meant for options with at least one true
// (with none it still gives the gray page).
image::Image preprocess_gray_page(const image::Image& page, const PreprocessOptions& options);

// The page's PNG decoded (kPreprocessReadFailure + the decoder's text when it cannot be) and run
// through preprocess_gray_page.
Result<image::Image, std::string> preprocess_page_image(std::span<const std::uint8_t> png,
                                                        const PreprocessOptions& options);

// The gray result as an 8-bit grayscale PNG with the page encoder's settings (fast deflate,
// adaptive filters), into the sink; a failure gives kPreprocessWriteFailure + the encoder's text.
Result<Unit, std::string> write_preprocessed_png(const image::Image& gray, image::ByteSink& sink);

// A page's PNG bytes through the options: the same bytes when every option is false (no
// decoding); otherwise the PNG of preprocess_gray_page. Failures: kPreprocessReadFailure + the
// decoder's text, kPreprocessWriteFailure + the encoder's text.
Result<std::vector<std::uint8_t>, std::string> preprocess_page_png(std::span<const std::uint8_t> png,
                                                                   const PreprocessOptions& options);

}  // namespace tova::pdf_workspace
