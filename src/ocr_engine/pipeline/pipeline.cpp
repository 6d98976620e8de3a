/*
 * Turns image bytes into checked lists of text lines. build_ocr_pipeline opens both models and
 * gathers the settings in one object; run_ocr goes through run_image, which makes either one
 * run_loaded_image over the whole picture or one per band joined by join_band_lists, and ends in
 * shape_ocr_output. Coordinates change frame on the way, from loaded image to resized working
 * image to padded image and back, so the resize and letterbox steps hand on the ratios and the pad
 * needed to undo them. Runs write to the pipeline's detector buffers and recogniser tensor, so two
 * runs must not use one pipeline at the same time.
 */
#include "ocr_engine/pipeline/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/processors.h"
#include "core/text_util.h"
#include "ocr_engine/pipeline/characters.h"
#include "ocr_engine/vision/crop.h"
#include "ocr_engine/rec/ctc.h"
#include "ocr_engine/det/geometry.h"
#include "ocr_engine/pipeline/image_load.h"
#include "ocr_engine/rec/rec_batch.h"
#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr {
namespace {

// Keeps the detector's message and its split between a bad image and bad input; a kind other than
// InvalidImage counts as bad input.
OcrEngineError from_det_input(DetInputError e) {
  return e.kind == DetInputErrorKind::InvalidImage ? OcrEngineError::invalid_image(std::move(e.message))
                                                   : OcrEngineError::invalid_input(std::move(e.message));
}

// Returns a copy in either case, so the caller's image keeps its own order.
ColorImage to_bgr(const ColorImage& image) {
  if (image.order == ChannelOrder::Bgr) return image;
  ColorImage out = image;
  // Swapping bytes 0 and 2 of each pixel turns one channel order into the other; the `i + 2` bound
  // keeps the last access inside the buffer.
  for (std::size_t i = 0; i + 2 < out.data.size(); i += 3) std::swap(out.data[i], out.data[i + 2]);
  out.order = ChannelOrder::Bgr;
  return out;
}

// Scales one side, drops the fraction, then rounds to the nearest multiple of 32. With side 1080
// and scale 0.5: 540 / 32 = 16.875, so 17 * 32 = 544. Ties go to the even multiple under the
// default rounding mode: 48 (1.5) and 80 (2.5) both give 64.
std::uint32_t side_to_multiple_of_32(std::uint32_t side, float scale) {
  auto scaled = static_cast<std::uint64_t>(static_cast<float>(side) * scale);
  double rounded = std::nearbyint(static_cast<double>(scaled) / 32.0) * 32.0;
  // Covers a side that rounded to 0, which would leave an empty image, as well as 32 itself.
  if (rounded < 33) return 32;
  // 4294967264 is 2^32 - 32, the largest multiple of 32 that fits the return type.
  return static_cast<std::uint32_t>(std::min(rounded, 4294967264.0));
}

// Copies the image into a black canvas `pad` rows taller at each edge, in BGR order.
ColorImage pad_vertically(const ColorImage& image, std::uint32_t pad) {
  ColorImage out;
  out.width = image.width;
  // Does not wrap as long as `pad` comes from letterbox_padding, which refuses a pad that would
  // take the height past 32 bits.
  out.height = image.height + 2 * pad;
  out.order = ChannelOrder::Bgr;
  out.data.assign(static_cast<std::size_t>(out.width) * out.height * 3, 0);
  std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
  // The zero fill above already made the borders black, so only the middle rows are written,
  // starting `pad` rows down.
  std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(pad) * row_bytes;
  if (image.order == ChannelOrder::Bgr) {
    std::copy(image.data.begin(), image.data.end(), dst);
  } else {
    for (std::size_t i = 0; i + 2 < image.data.size(); i += 3) {
      dst[i] = image.data[i + 2];
      dst[i + 1] = image.data[i + 1];
      dst[i + 2] = image.data[i];
    }
  }
  return out;
}

// The three text lists of the kept lines, built side by side.
struct TextLists {
  std::vector<std::string> txts;
  std::vector<float> scores;
  std::vector<RecognizedLine> lines;
  // The text is copied into `txts` before it is moved into `lines`; the other way round `txts`
  // would receive a moved-from string.
  void add(CtcDecodedLine line) {
    txts.push_back(line.text);
    scores.push_back(line.score);
    lines.push_back({std::move(line.text), line.score});
  }
  // Sets all three lists even when they hold nothing, so "recognised, but no line kept" differs
  // from "not recognised", where the lists stay absent.
  void move_into(OcrImageLists& lists) {
    lists.txts = std::move(txts);
    lists.scores = std::move(scores);
    lists.lines = std::move(lines);
  }
};

// Recognises the crops in batches and gives one optional line per crop. The caller matches results
// to boxes by index, so the order of `crops` has to be the order of the boxes.
OcrResult<std::vector<std::optional<CtcDecodedLine>>> recognize(OcrPipeline& pipeline, const std::vector<ColorImage>& crops,
                                                                const OnnxRunOptions* run_options) {
  // Handed over as a callback so that batching stays apart from the model call. Batches may run at
  // once, so it should go on only reading the pipeline.
  RecBatchRunner runner = [&](std::span<const float> tensor,
                              std::array<std::int64_t, 4> shape) -> OcrResult<std::vector<CtcDecodedLine>> {
    auto output = run_model_session(pipeline.rec_session, tensor, shape, run_options, 3);
    if (!output) return err(std::move(output).error());
    const auto& o = output.value();
    // The rank of 3 asked for above makes these three indexes valid, and a negative dimension is
    // held to 0 before it turns unsigned, where it would become a huge length. The view points
    // into the output's memory, so decoding finishes inside this callback while `output` is alive.
    auto view = CtcOutputView::contiguous(o.data.get(), static_cast<std::size_t>(std::max<std::int64_t>(0, o.shape[0])),
                                          static_cast<std::size_t>(std::max<std::int64_t>(0, o.shape[1])),
                                          static_cast<std::size_t>(std::max<std::int64_t>(0, o.shape[2])));
    return ctc_decode_with_word_gaps(pipeline.characters, view);
  };
  return recognize_in_batches(crops, pipeline.rec_img_shape, pipeline.rec_batch_num, pipeline.rec_tensor,
                              shared_ocr_work_pool(), runner, pipeline.rec_runs_at_once);
}

}  // namespace

// Checks and opens the detector first, then the recogniser, and assembles the pipeline only after
// both sessions and the character list exist, so an error leaves no half-built engine for the
// caller.
OcrResult<OcrPipeline> build_ocr_pipeline(OcrPipelineConfig config) {
  const auto& det = config.det;
  const auto& rec = config.rec;
  // One pool serves both stages, so the larger of the two requests sizes it; 0 means neither asked
  // for a number.
  std::size_t pool_size = std::max(det.runtime.worker_threads.value_or(0), rec.runtime.worker_threads.value_or(0));
  ensure_shared_ocr_work_pool(pool_size);

  if (!det.model_path) return err(OcrEngineError::invalid_config("detector model_path is required"));
  TOVA_TRY(auto det_path, check_model_file(*det.model_path));
  TOVA_TRY(auto det_session, open_model_session(det_path, det.runtime, true));
  // The crops are three-channel colour images, so another channel count in the configured shape is
  // refused here rather than at the first run.
  if (rec.rec_img_shape[0] != 3)
    return err(OcrEngineError::invalid_config("rec_img_shape must start with channel=3, got " + format_shape(rec.rec_img_shape)));
  if (rec.rec_batch_num == 0) return err(OcrEngineError::invalid_config("rec_batch_num must be greater than zero"));
  if (!rec.model_path) return err(OcrEngineError::invalid_config("recognizer model_path is required"));
  TOVA_TRY(auto rec_path, check_model_file(*rec.model_path));
  // The recogniser's threads run whole batches, one thread each, rather than share each batch's
  // operations: the batches of an image are independent, and runs that split every operation over
  // threads wait on one another at each of them (about 5 % of the time on a quiet machine, a
  // quarter on a loaded one).
  OcrRuntimeConfig rec_runtime = rec.runtime;
  // Asking for 4 intra-op threads where 4 processors may be used gives 4 batches at once with 1
  // thread in each. A count that is absent, 0 or 1 leaves a single batch at a time and passes the
  // setting on unchanged.
  std::size_t rec_runs_at_once = 1;
  if (rec.runtime.intra_threads && *rec.runtime.intra_threads > 1) {
    rec_runs_at_once = threads_for(*rec.runtime.intra_threads);
    rec_runtime.intra_threads = 1;
  }
  TOVA_TRY(auto rec_session, open_model_session(rec_path, rec_runtime, false));
  // Has to come before `rec_session` is moved into the pipeline, because it reads the characters
  // embedded in that session.
  TOVA_TRY(auto characters, build_character_list(rec_session.embedded_characters, rec.rec_keys_path));

  OcrPipeline pipeline;
  pipeline.det_preprocess.side_limit_mode = det.side_limit_mode;
  // Clamped before narrowing; a plain cast would keep just the low 32 bits of a larger limit.
  pipeline.det_preprocess.limit_side_len = static_cast<std::uint32_t>(std::min<std::size_t>(det.limit_side_len, UINT32_MAX));
  pipeline.det_preprocess.norm_mean = det.norm_mean;
  pipeline.det_preprocess.norm_std = det.norm_std;
  pipeline.det_postprocess.box_score_mode = det.box_score_mode;
  pipeline.det_postprocess.max_candidates = det.max_candidates;
  pipeline.det_postprocess.min_size = 3;
  pipeline.det_postprocess.thresh = det.thresh;
  pipeline.det_postprocess.box_thresh = det.box_thresh;
  pipeline.det_postprocess.unclip_ratio = det.unclip_ratio;
  pipeline.det_postprocess.dilate = det.dilate;
  pipeline.det_session = std::move(det_session);
  pipeline.rec_session = std::move(rec_session);
  pipeline.rec_batch_num = rec.rec_batch_num;
  pipeline.rec_runs_at_once = rec_runs_at_once;
  pipeline.rec_img_shape = rec.rec_img_shape;
  pipeline.characters = std::move(characters);
  // Moved last: `det` and `rec` are references into `config`, and the assignments above still read
  // through them.
  pipeline.config = std::move(config);
  return pipeline;
}

// Resizes with one scale but rounds each side on its own, so the two ratios differ slightly and
// both are returned. For 4000 x 3000 bounded to 2000 on the longer side the scale is 0.5: the
// width goes 2000, 62.5, 62 * 32 = 1984 and the height 1500, 46.875, 47 * 32 = 1504. The ratios
// are then about 2.016 and 1.995.
OcrResult<SideResize> resize_to_side(const ColorImage& image, std::size_t target, bool bound_longer_side) {
  if (image.width == 0 || image.height == 0)
    return err(OcrEngineError::invalid_image("image width/height cannot be zero"));
  std::uint32_t side = bound_longer_side ? std::max(image.width, image.height) : std::min(image.width, image.height);
  float scale = static_cast<float>(target) / static_cast<float>(side);
  std::uint32_t new_h = side_to_multiple_of_32(image.height, scale);
  std::uint32_t new_w = side_to_multiple_of_32(image.width, scale);
  // The resizer works on BGR bytes, so the order is settled first and the result can be tagged Bgr
  // whatever came in.
  ColorImage bgr = to_bgr(image);
  SideResize out;
  out.image.width = new_w;
  out.image.height = new_h;
  out.image.order = ChannelOrder::Bgr;
  ResizeScratch scratch;
  auto resized = resize_bgr_bilinear(bgr.data, bgr.width, bgr.height, new_w, new_h, out.image.data, scratch,
                                     shared_ocr_work_pool());
  if (!resized) return err(from_det_input(std::move(resized).error()));
  // Taken from the rounded sizes, not from `scale`; mapping boxes back with 1 / scale would shift
  // them by the rounding.
  out.height_ratio = static_cast<float>(image.height) / static_cast<float>(new_h);
  out.width_ratio = static_cast<float>(image.width) / static_cast<float>(new_w);
  return out;
}

// Decides on the padding without touching pixels. With width 800, height 60, r = 8 and m = 30, 800
// / 60 is about 13.3 and above 8, so padding is needed; half = max(100, 30) = 100, twice = 200,
// and pad = (200 - 60) / 2 = 70 rows at each edge, for a height of 200.
OcrResult<Letterbox> letterbox_padding(std::uint32_t width, std::uint32_t height, float r, std::size_t m) {
  if (width == 0 || height == 0) return err(OcrEngineError::invalid_image("image width/height cannot be zero"));
  bool short_image = height <= m;
  // A negative r switches the ratio test off and leaves the height test alone. With r == 0 the
  // ratio test holds for every image, as both sides are above zero here.
  bool needed = r < 0 ? short_image : (static_cast<float>(width) / static_cast<float>(height) > r || short_image);
  Letterbox box;
  if (!needed) return box;
  std::uint64_t half;
  if (r > 0) {
    float t = std::max(static_cast<float>(width) / r, static_cast<float>(m));
    // Converting a float beyond the 64-bit range is undefined, so a value near that limit is
    // replaced; a quarter of the maximum still leaves room for the doubling below.
    half = t >= 1.8e19f ? std::numeric_limits<std::uint64_t>::max() / 4 : static_cast<std::uint64_t>(t);
  } else {
    half = m;
  }
  std::uint64_t twice = 2 * half;
  // Subtracts the smaller from the larger so the unsigned result cannot wrap. The second form is
  // for r == 0, where the height may exceed twice m; in the other cases half is about the height
  // or more.
  std::uint64_t diff = twice > height ? twice - height : height - twice;
  std::uint64_t pad = diff / 2;
  // Keeps height + 2 * pad within 32 bits, which pad_vertically relies on.
  if (pad > (UINT32_MAX - height) / 2) return err(OcrEngineError::invalid_image("image is too large to pad"));
  box.needed = true;
  box.pad = static_cast<std::uint32_t>(pad);
  return box;
}

namespace {

// The effective settings of one run.
struct RunSettings {
  float text_score = 0.5f;
  bool detection = true;
  bool recognition = true;
  DetPostprocessParams post;
};

// The rows [top, top + rows) of an image, in its own channel order.
ColorImage band_of(const ColorImage& image, std::uint32_t top, std::uint32_t rows) {
  // Callers must keep top + rows within the image height, as the copy below does not check;
  // plan_text_bands yields only such bands.
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  ColorImage band;
  band.width = image.width;
  band.height = rows;
  band.order = image.order;
  const auto first = image.data.begin() + static_cast<std::ptrdiff_t>(row_bytes * top);
  band.data.assign(first, first + static_cast<std::ptrdiff_t>(row_bytes * rows));
  return band;
}

// The one-piece run over a loaded image: bound, letterbox, detect, recognise, map back, filter.
OcrResult<OcrImageLists> run_loaded_image(OcrPipeline& pipeline, ColorImage loaded, const RunSettings& settings,
                                          const OnnxRunOptions* run_options) {
  // All results are in pixels of the image passed in, whatever resizing and padding happens in
  // between. A list the run has nothing to say about stays absent rather than empty.
  const auto& global = pipeline.config.global;
  const float text_score = settings.text_score;
  const bool detection = settings.detection;
  const bool recognition = settings.recognition;
  OcrWorkPool* pool = shared_ocr_work_pool();
  // Saved before `loaded` is moved away; the boxes are clamped to this size at the end.
  const std::uint32_t loaded_w = loaded.width, loaded_h = loaded.height;

  ColorImage working = std::move(loaded);
  // Old size over new size, multiplied up over both resizes so that a single multiplication later
  // undoes them together.
  float height_ratio = 1, width_ratio = 1;
  if (std::max(working.width, working.height) > global.max_side_len) {
    TOVA_TRY(auto resized, resize_to_side(working, global.max_side_len, true));
    working = std::move(resized.image);
    height_ratio *= resized.height_ratio;
    width_ratio *= resized.width_ratio;
  }
  // Looks at the size after the first bound, and wins over it. With max_side_len 2000 and
  // min_side_len 64, a 6000 x 60 image first becomes 1984 x 32 and then 3968 x 64, so the longer
  // side may pass the maximum again. The width ratio ends as 6000 / 3968, about 1.512.
  if (std::min(working.width, working.height) < global.min_side_len) {
    TOVA_TRY(auto resized, resize_to_side(working, global.min_side_len, false));
    working = std::move(resized.image);
    height_ratio *= resized.height_ratio;
    width_ratio *= resized.width_ratio;
  }

  OcrImageLists lists;
  if (!detection) {
    // With both stages off, all five lists stay absent, which shape_ocr_output turns into Empty.
    if (!recognition) return lists;
    std::vector<ColorImage> crops;
    // Without detection the whole working image is taken as one text line. No box list is set, and
    // neither the score threshold nor the empty-text filter applies on this path.
    crops.push_back(std::move(working));
    TOVA_TRY(auto results, recognize(pipeline, crops, run_options));
    TextLists texts;
    for (auto& r : results) texts.add(r.value_or(CtcDecodedLine{}));
    texts.move_into(lists);
    return lists;
  }

  TOVA_TRY(auto letterbox, letterbox_padding(working.width, working.height, global.width_height_ratio, global.min_height));
  // `working` may be moved from here, so later steps use `padded`. Detection and cropping both
  // read it, which keeps the box coordinates valid for the crops.
  ColorImage padded = letterbox.needed ? pad_vertically(working, letterbox.pad) : std::move(working);
  const DetPostprocessParams& post = settings.post;

  auto tensor = prepare_detector_input(padded, pipeline.det_preprocess, pipeline.det_buffers, pool);
  if (!tensor) return err(from_det_input(std::move(tensor).error()));
  auto det_shape = tensor.value().shape();
  // Checks the buffer against the announced shape before the runtime gets a bare pointer and a
  // shape to read by.
  std::size_t expected = 3ull * tensor.value().height * tensor.value().width;
  if (tensor.value().data.size() != expected)
    return err(OcrEngineError::invalid_input(fmt::format("invalid det batch shape: shape [1, 3, {}, {}] needs {} values, buffer has {}",
                                                         tensor.value().height, tensor.value().width, expected,
                                                         tensor.value().data.size())));
  TOVA_TRY(auto map, run_model_session(pipeline.det_session, tensor.value().data, det_shape, run_options, 4));
  BoxesMapView view;
  view.data = map.data.get();
  // The run above was told to expect rank 4, so four dimensions are there. Negative ones become 0
  // and make the view empty along that axis.
  for (std::size_t i = 0; i < 4; ++i) view.shape[i] = static_cast<std::size_t>(std::max<std::int64_t>(0, map.shape[i]));
  // Row-major strides counted in floats, not bytes: a [1, 1, 640, 960] map gives 614400, 614400,
  // 960 and 1. The view only borrows the data, so `map` must live until the boxes are extracted.
  view.strides = {static_cast<std::ptrdiff_t>(view.shape[1] * view.shape[2] * view.shape[3]),
                  static_cast<std::ptrdiff_t>(view.shape[2] * view.shape[3]), static_cast<std::ptrdiff_t>(view.shape[3]), 1};
  // Given the padded size, so the boxes come back in padded-image pixels, scaled up or down from
  // the map.
  std::vector<TextBox> boxes = extract_text_boxes(view, post, padded.width, padded.height, nullptr, text_box_from_contour, pool);

  std::vector<std::optional<CtcDecodedLine>> recognized;
  if (recognition) {
    // Cropping uses the boxes as detected; it must come before they are mapped to the loaded
    // image, whose scale and offset differ from `padded`.
    TOVA_TRY(auto crops, crop_text_boxes(padded, boxes, pool));
    TOVA_TRY(auto results, recognize(pipeline, crops, run_options));
    recognized = std::move(results);
  }

  std::vector<OcrQuad> quads;
  std::vector<float> det_scores;
  for (const auto& box : boxes) {
    OcrQuad q = box.points;
    // Undoes the steps in reverse: first the pad, counted in working-image rows, then the resize
    // ratio. With pad 70 and height ratio 2, y = 100 becomes (100 - 70) * 2 = 60. A corner in the
    // black border would fall outside the image and is clamped to its edge.
    for (auto& p : q) {
      p.x = std::min(static_cast<float>(loaded_w), std::max(0.0f, p.x * width_ratio));
      p.y = std::min(static_cast<float>(loaded_h),
                     std::max(0.0f, (p.y - static_cast<float>(letterbox.pad)) * height_ratio));
    }
    quads.push_back(q);
    det_scores.push_back(box.score);
  }
  // With no text to judge by, every detected box is returned.
  if (!recognition) {
    lists.boxes = std::move(quads);
    lists.det_scores = std::move(det_scores);
    return lists;
  }
  std::vector<OcrQuad> kept_boxes;
  std::vector<float> kept_scores;
  TextLists texts;
  // A box, its detector score and its text are kept or dropped together, so entry i of each list
  // still describes the same line.
  for (std::size_t i = 0; i < quads.size(); ++i) {
    // A missing result becomes an empty line, which the next test drops.
    CtcDecodedLine line = i < recognized.size() && recognized[i] ? *recognized[i] : CtcDecodedLine{};
    if (trim_white_space(line.text).empty()) continue;
    // The comparison is strict, so a line scoring exactly the threshold is kept.
    if (text_score > line.score) continue;  // a NaN score stays
    kept_boxes.push_back(quads[i]);
    kept_scores.push_back(det_scores[i]);
    texts.add(std::move(line));
  }
  lists.boxes = std::move(kept_boxes);
  lists.det_scores = std::move(kept_scores);
  texts.move_into(lists);
  return lists;
}

// Below this share of a band's scale, a whole-image run is taken to lose the image's text: a
// stack of 1080p screenshots run whole keeps its lines at 2700 rows (0.71 of a band's scale) and
// loses a third of them at 3000 (0.64), nearly all at 3240.
constexpr float kTallShrinkLimit = 0.75f;
// A box this close to a cut between bands (in loaded-image pixels) was cut by it.
constexpr float kCutMargin = 2.0f;

// The smallest of all four corners, since the top edge of a tilted box is not level.
float quad_min_y(const OcrQuad& q) {
  return std::min({q[0].y, q[1].y, q[2].y, q[3].y});
}
float quad_max_y(const OcrQuad& q) {
  return std::max({q[0].y, q[1].y, q[2].y, q[3].y});
}

}  // namespace

// Follows the arithmetic of run_loaded_image without resizing anything. With max_side_len 2000 and
// a shorter-side limit of 736, a 1080 x 5400 image is first scaled by 0.370 to 400 x 2000, then by
// 736 / 400 = 1.84, giving about 0.68.
float detection_scale(const OcrPipelineConfig& config, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  const auto& global = config.global;
  double w = width, h = height, scale = 1;
  if (std::max(w, h) > static_cast<double>(global.max_side_len)) scale = static_cast<double>(global.max_side_len) / std::max(w, h);
  // Assigned rather than multiplied: `w` and `h` are still the original sides, so this quotient is
  // already the whole scale.
  if (std::min(w, h) * scale < static_cast<double>(global.min_side_len))
    scale = static_cast<double>(global.min_side_len) / std::min(w, h);
  w *= scale;
  h *= scale;
  const double limit = static_cast<double>(config.det.limit_side_len);
  // The "max" mode can only shrink the image; any other mode value takes the other branch and can
  // only enlarge it.
  if (config.det.side_limit_mode == "max") {
    if (std::max(w, h) > limit) scale *= limit / std::max(w, h);
  } else if (std::min(w, h) < limit) {
    scale *= limit / std::min(w, h);
  }
  return static_cast<float>(scale);
}

// Compares the scale text gets in a whole-image run with the scale it gets in a band. Take 1080 x
// 5400 with max_side_len 2000 and a shorter-side limit of 736: a band is 1080 rows with scale 1,
// the whole image gets about 0.68, and as that is below 0.75 the image is cut.
std::optional<TextBands> plan_text_bands(const OcrPipelineConfig& config, std::uint32_t width, std::uint32_t height) {
  const auto& global = config.global;
  if (width == 0 || height <= width || height <= global.max_side_len) return std::nullopt;
  const std::size_t band = std::max<std::size_t>(width, std::min(config.det.limit_side_len, global.max_side_len));
  // From here on a band is shorter than the image, so `height - band_rows` below cannot wrap.
  if (band >= height) return std::nullopt;
  const auto band_rows = static_cast<std::uint32_t>(band);
  if (detection_scale(config, width, height) >= kTallShrinkLimit * detection_scale(config, width, band_rows))
    return std::nullopt;
  TextBands bands;
  bands.height = band_rows;
  bands.overlap = band_rows / 6;
  // Above zero for any band of at least one row, as the overlap is a sixth rounded down; the loop
  // therefore advances.
  const std::uint32_t step = band_rows - bands.overlap;
  // Counted in 64 bits so that top + band_rows cannot wrap. For height 5400, band 1080 and step
  // 900 the tops are 0, 900, 1800, 2700 and 3600; 4500 would reach past the end, so the last band
  // is pulled up to 4320 and shares 360 rows instead of 180.
  for (std::uint64_t top = 0;; top += step) {
    if (top + band_rows >= height) {
      bands.tops.push_back(height - band_rows);
      break;
    }
    bands.tops.push_back(static_cast<std::uint32_t>(top));
  }
  return bands;
}

OcrImageLists join_band_lists(const TextBands& bands, std::vector<OcrImageLists> per_band) {
  OcrImageLists out;
  if (per_band.empty()) return out;
  // The first band decides which lists the result has, so all bands must come from runs with the
  // same settings, as run_image makes them.
  const OcrImageLists& first = per_band.front();
  if (first.boxes) out.boxes.emplace();
  if (first.det_scores) out.det_scores.emplace();
  if (first.txts) out.txts.emplace();
  if (first.scores) out.scores.emplace();
  if (first.lines) out.lines.emplace();
  const std::size_t count = std::min(per_band.size(), bands.tops.size());
  // The rows band k holds run from the middle of its overlap with band k − 1 to the middle of its
  // overlap with band k + 1.
  auto boundary = [&](std::size_t k) {  // between band k − 1 and band k
    // With tops 0 and 900 and height 1080 this is (900 + 1080) / 2 = 990: band 0 holds the rows
    // above 990 and band 1 those from 990 on.
    return (static_cast<float>(bands.tops[k]) + static_cast<float>(bands.tops[k - 1] + bands.height)) / 2;
  };
  for (std::size_t k = 0; k < count; ++k) {
    OcrImageLists& lists = per_band[k];
    if (!lists.boxes) continue;
    const float top = static_cast<float>(bands.tops[k]);
    const float bottom = static_cast<float>(bands.tops[k] + bands.height);
    // The top of the first band and the bottom of the last are edges of the image, not cuts, so
    // boxes touching them are kept.
    const bool cut_above = k > 0, cut_below = k + 1 < count;
    const float holds_from = cut_above ? boundary(k) : -std::numeric_limits<float>::infinity();
    const float holds_to = cut_below ? boundary(k + 1) : std::numeric_limits<float>::infinity();
    auto& boxes = *lists.boxes;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const float low = quad_min_y(boxes[i]), high = quad_max_y(boxes[i]);
      // A box reaching a cut probably shows part of a line. With a cut at row 1080, band 0 drops a
      // box ending at 1078 or lower down, and the next band, starting at 900, is left to supply
      // the line.
      if (cut_above && low <= top + kCutMargin) continue;
      if (cut_below && high >= bottom - kCutMargin) continue;
      const float centre = (boxes[i][0].y + boxes[i][1].y + boxes[i][2].y + boxes[i][3].y) / 4;
      // The range includes its start and excludes its end, so a centre exactly on a boundary
      // belongs to the lower band and is not taken twice.
      if (centre < holds_from || centre >= holds_to) continue;
      out.boxes->push_back(boxes[i]);
      // The other lists follow the box by the same index; the size checks guard against one
      // shorter than the box list.
      if (out.det_scores && lists.det_scores && i < lists.det_scores->size()) out.det_scores->push_back((*lists.det_scores)[i]);
      if (out.txts && lists.txts && i < lists.txts->size()) out.txts->push_back(std::move((*lists.txts)[i]));
      if (out.scores && lists.scores && i < lists.scores->size()) out.scores->push_back((*lists.scores)[i]);
      if (out.lines && lists.lines && i < lists.lines->size()) out.lines->push_back(std::move((*lists.lines)[i]));
    }
  }
  return out;
}

// Settles the settings of the run, loads the image and picks the one-piece or the banded route.
// The band plan uses the pipeline's configuration and the loaded size; the per-call overrides do
// not change it, except that turning detection off rules bands out.
OcrResult<OcrImageLists> run_image(OcrPipeline& pipeline, std::span<const std::uint8_t> bytes, const OcrRunOptions& options,
                                   const OnnxRunOptions* run_options) {
  const auto& global = pipeline.config.global;
  RunSettings settings;
  settings.text_score = options.text_score.value_or(global.text_score);
  settings.detection = options.run_detection.value_or(global.run_detection);
  settings.recognition = options.run_recognition.value_or(global.run_recognition);
  // Changed on a copy, so a call's overrides do not leak into the next run.
  settings.post = pipeline.det_postprocess;
  if (options.box_thresh) settings.post.box_thresh = *options.box_thresh;
  if (options.unclip_ratio) settings.post.unclip_ratio = *options.unclip_ratio;

  TOVA_TRY(ColorImage loaded, load_oriented_image(bytes));
  // Without detection the whole image counts as one line, which bands would cut into pieces.
  if (settings.detection) {
    if (auto bands = plan_text_bands(pipeline.config, loaded.width, loaded.height)) {
      // Each band is recognised as an image of its own; its boxes move down onto the whole image.
      std::vector<OcrImageLists> per_band;
      per_band.reserve(bands->tops.size());
      for (std::uint32_t top : bands->tops) {
        // Bands run one after another because they share the pipeline's buffers; an error in one
        // ends the whole call rather than returning part of the text.
        TOVA_TRY(auto lists, run_loaded_image(pipeline, band_of(loaded, top, bands->height), settings, run_options));
        if (lists.boxes)
          for (auto& quad : *lists.boxes)
            for (auto& point : quad) point.y += static_cast<float>(top);
        per_band.push_back(std::move(lists));
      }
      return join_band_lists(*bands, std::move(per_band));
    }
  }
  return run_loaded_image(pipeline, std::move(loaded), settings, run_options);
}

// Makes the lists agree with each other or fails. Three boxes with three texts give Full, three
// boxes with none BoxesOnly, and three boxes with two texts an error, since nothing tells which
// box lacks its text.
OcrResult<OcrOutput> shape_ocr_output(OcrImageLists lists) {
  OcrOutput out;
  out.boxes = lists.boxes.value_or(std::vector<OcrQuad>{});
  out.det_scores = lists.det_scores.value_or(std::vector<float>{});
  out.txts = lists.txts.value_or(std::vector<std::string>{});
  out.scores = lists.scores.value_or(std::vector<float>{});
  out.lines = lists.lines.value_or(std::vector<RecognizedLine>{});
  // An empty score list is accepted beside boxes; only a list of another, non-zero length is an
  // error.
  if (!out.det_scores.empty() && out.det_scores.size() != out.boxes.size())
    return err(OcrEngineError::invalid_input(
        fmt::format("det_scores length mismatch: boxes={}, det_scores={}", out.boxes.size(), out.det_scores.size())));
  auto text_mismatch = [&] {
    return OcrEngineError::invalid_input(
        fmt::format("text output length mismatch: txts={}, scores={}", out.txts.size(), out.scores.size()));
  };
  if (!out.lines.empty()) {
    // Given lines alone, the text and score lists are filled from them; in the opposite case
    // below, the lines are built from texts and scores.
    if (out.txts.empty() && out.scores.empty()) {
      for (const auto& l : out.lines) {
        out.txts.push_back(l.text);
        out.scores.push_back(l.score);
      }
    } else if (out.txts.size() != out.scores.size()) {
      return err(text_mismatch());
    }
  } else {
    if (out.txts.size() != out.scores.size()) return err(text_mismatch());
    // The check just before makes `scores[i]` valid for every text.
    for (std::size_t i = 0; i < out.txts.size(); ++i) out.lines.push_back({out.txts[i], out.scores[i]});
  }
  // Needed where lines, texts and scores were all supplied: the checks above compared only texts
  // with scores.
  if (!out.lines.empty() && out.lines.size() != out.txts.size())
    return err(OcrEngineError::invalid_input(
        fmt::format("line output length mismatch: lines={}, txts={}", out.lines.size(), out.txts.size())));
  bool has_boxes = !out.boxes.empty(), has_texts = !out.txts.empty();
  if (!has_boxes && !has_texts) out.shape = OcrOutputShape::Empty;
  else if (!has_boxes) out.shape = OcrOutputShape::TextOnly;
  else if (!has_texts) out.shape = OcrOutputShape::BoxesOnly;
  else if (out.boxes.size() == out.txts.size()) out.shape = OcrOutputShape::Full;
  else
    return err(OcrEngineError::invalid_input(
        fmt::format("full output length mismatch: boxes={}, txts={}", out.boxes.size(), out.txts.size())));
  return out;
}

OcrResult<OcrOutput> run_ocr(OcrPipeline& pipeline, std::span<const std::uint8_t> bytes, const OcrRunOptions& options,
                             const OnnxRunOptions* run_options) {
  TOVA_TRY(auto lists, run_image(pipeline, bytes, options, run_options));
  return shape_ocr_output(std::move(lists));
}

}  // namespace tova::ocr
