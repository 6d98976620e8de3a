#include "ocr_engine/pipeline/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "ocr_engine/pipeline/characters.h"
#include "ocr_engine/vision/crop.h"
#include "ocr_engine/rec/ctc.h"
#include "ocr_engine/det/geometry.h"
#include "ocr_engine/pipeline/image_load.h"
#include "ocr_engine/rec/rec_batch.h"
#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr {
namespace {

OcrEngineError from_det_input(DetInputError e) {
  return e.kind == DetInputErrorKind::InvalidImage ? OcrEngineError::invalid_image(std::move(e.message))
                                                   : OcrEngineError::invalid_input(std::move(e.message));
}

ColorImage to_bgr(const ColorImage& image) {
  if (image.order == ChannelOrder::Bgr) return image;
  ColorImage out = image;
  for (std::size_t i = 0; i + 2 < out.data.size(); i += 3) std::swap(out.data[i], out.data[i + 2]);
  out.order = ChannelOrder::Bgr;
  return out;
}

std::uint32_t side_to_multiple_of_32(std::uint32_t side, float scale) {
  auto scaled = static_cast<std::uint64_t>(static_cast<float>(side) * scale);
  double rounded = std::nearbyint(static_cast<double>(scaled) / 32.0) * 32.0;
  if (rounded < 33) return 32;
  return static_cast<std::uint32_t>(std::min(rounded, 4294967264.0));
}

// Copies the image into a black canvas `pad` rows taller at each edge, in BGR order.
ColorImage pad_vertically(const ColorImage& image, std::uint32_t pad) {
  ColorImage out;
  out.width = image.width;
  out.height = image.height + 2 * pad;
  out.order = ChannelOrder::Bgr;
  out.data.assign(static_cast<std::size_t>(out.width) * out.height * 3, 0);
  std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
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
  void add(CtcDecodedLine line) {
    txts.push_back(line.text);
    scores.push_back(line.score);
    lines.push_back({std::move(line.text), line.score});
  }
  void move_into(OcrImageLists& lists) {
    lists.txts = std::move(txts);
    lists.scores = std::move(scores);
    lists.lines = std::move(lines);
  }
};

OcrResult<std::vector<std::optional<CtcDecodedLine>>> recognize(OcrPipeline& pipeline, const std::vector<ColorImage>& crops,
                                                                const OnnxRunOptions* run_options) {
  RecBatchRunner runner = [&](std::span<const float> tensor,
                              std::array<std::int64_t, 4> shape) -> OcrResult<std::vector<CtcDecodedLine>> {
    auto output = run_model_session(pipeline.rec_session, tensor, shape, run_options, 3);
    if (!output) return err(std::move(output).error());
    const auto& o = output.value();
    auto view = CtcOutputView::contiguous(o.data.get(), static_cast<std::size_t>(std::max<std::int64_t>(0, o.shape[0])),
                                          static_cast<std::size_t>(std::max<std::int64_t>(0, o.shape[1])),
                                          static_cast<std::size_t>(std::max<std::int64_t>(0, o.shape[2])));
    return ctc_decode_with_word_gaps(pipeline.characters, view);
  };
  return recognize_in_batches(crops, pipeline.rec_img_shape, pipeline.rec_batch_num, pipeline.rec_tensor,
                              shared_ocr_work_pool(), runner);
}

}  // namespace

OcrResult<OcrPipeline> build_ocr_pipeline(OcrPipelineConfig config) {
  const auto& det = config.det;
  const auto& rec = config.rec;
  std::size_t pool_size = std::max(det.runtime.worker_threads.value_or(0), rec.runtime.worker_threads.value_or(0));
  ensure_shared_ocr_work_pool(pool_size);

  if (!det.model_path) return err(OcrEngineError::invalid_config("detector model_path is required"));
  TOVA_TRY(auto det_path, check_model_file(*det.model_path));
  TOVA_TRY(auto det_session, open_model_session(det_path, det.runtime, true));
  if (rec.rec_img_shape[0] != 3)
    return err(OcrEngineError::invalid_config("rec_img_shape must start with channel=3, got " + format_shape(rec.rec_img_shape)));
  if (rec.rec_batch_num == 0) return err(OcrEngineError::invalid_config("rec_batch_num must be greater than zero"));
  if (!rec.model_path) return err(OcrEngineError::invalid_config("recognizer model_path is required"));
  TOVA_TRY(auto rec_path, check_model_file(*rec.model_path));
  TOVA_TRY(auto rec_session, open_model_session(rec_path, rec.runtime, false));
  TOVA_TRY(auto characters, build_character_list(rec_session.embedded_characters, rec.rec_keys_path));

  OcrPipeline pipeline;
  pipeline.det_preprocess.side_limit_mode = det.side_limit_mode;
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
  pipeline.rec_img_shape = rec.rec_img_shape;
  pipeline.characters = std::move(characters);
  pipeline.config = std::move(config);
  return pipeline;
}

OcrResult<SideResize> resize_to_side(const ColorImage& image, std::size_t target, bool bound_longer_side) {
  if (image.width == 0 || image.height == 0)
    return err(OcrEngineError::invalid_image("image width/height cannot be zero"));
  std::uint32_t side = bound_longer_side ? std::max(image.width, image.height) : std::min(image.width, image.height);
  float scale = static_cast<float>(target) / static_cast<float>(side);
  std::uint32_t new_h = side_to_multiple_of_32(image.height, scale);
  std::uint32_t new_w = side_to_multiple_of_32(image.width, scale);
  ColorImage bgr = to_bgr(image);
  SideResize out;
  out.image.width = new_w;
  out.image.height = new_h;
  out.image.order = ChannelOrder::Bgr;
  ResizeScratch scratch;
  auto resized = resize_bgr_bilinear(bgr.data, bgr.width, bgr.height, new_w, new_h, out.image.data, scratch,
                                     shared_ocr_work_pool());
  if (!resized) return err(from_det_input(std::move(resized).error()));
  out.height_ratio = static_cast<float>(image.height) / static_cast<float>(new_h);
  out.width_ratio = static_cast<float>(image.width) / static_cast<float>(new_w);
  return out;
}

OcrResult<Letterbox> letterbox_padding(std::uint32_t width, std::uint32_t height, float r, std::size_t m) {
  if (width == 0 || height == 0) return err(OcrEngineError::invalid_image("image width/height cannot be zero"));
  bool short_image = height <= m;
  bool needed = r < 0 ? short_image : (static_cast<float>(width) / static_cast<float>(height) > r || short_image);
  Letterbox box;
  if (!needed) return box;
  std::uint64_t half;
  if (r > 0) {
    float t = std::max(static_cast<float>(width) / r, static_cast<float>(m));
    half = t >= 1.8e19f ? std::numeric_limits<std::uint64_t>::max() / 4 : static_cast<std::uint64_t>(t);
  } else {
    half = m;
  }
  std::uint64_t twice = 2 * half;
  std::uint64_t diff = twice > height ? twice - height : height - twice;
  std::uint64_t pad = diff / 2;
  if (pad > (UINT32_MAX - height) / 2) return err(OcrEngineError::invalid_image("image is too large to pad"));
  box.needed = true;
  box.pad = static_cast<std::uint32_t>(pad);
  return box;
}

OcrResult<OcrImageLists> run_image(OcrPipeline& pipeline, std::span<const std::uint8_t> bytes, const OcrRunOptions& options,
                                   const OnnxRunOptions* run_options) {
  const auto& global = pipeline.config.global;
  float text_score = options.text_score.value_or(global.text_score);
  bool detection = options.run_detection.value_or(global.run_detection);
  bool recognition = options.run_recognition.value_or(global.run_recognition);
  OcrWorkPool* pool = shared_ocr_work_pool();

  TOVA_TRY(ColorImage loaded, load_oriented_image(bytes));
  const std::uint32_t loaded_w = loaded.width, loaded_h = loaded.height;

  ColorImage working = std::move(loaded);
  float height_ratio = 1, width_ratio = 1;
  if (std::max(working.width, working.height) > global.max_side_len) {
    TOVA_TRY(auto resized, resize_to_side(working, global.max_side_len, true));
    working = std::move(resized.image);
    height_ratio *= resized.height_ratio;
    width_ratio *= resized.width_ratio;
  }
  if (std::min(working.width, working.height) < global.min_side_len) {
    TOVA_TRY(auto resized, resize_to_side(working, global.min_side_len, false));
    working = std::move(resized.image);
    height_ratio *= resized.height_ratio;
    width_ratio *= resized.width_ratio;
  }

  OcrImageLists lists;
  if (!detection) {
    if (!recognition) return lists;
    std::vector<ColorImage> crops;
    crops.push_back(std::move(working));
    TOVA_TRY(auto results, recognize(pipeline, crops, run_options));
    TextLists texts;
    for (auto& r : results) texts.add(r.value_or(CtcDecodedLine{}));
    texts.move_into(lists);
    return lists;
  }

  TOVA_TRY(auto letterbox, letterbox_padding(working.width, working.height, global.width_height_ratio, global.min_height));
  ColorImage padded = letterbox.needed ? pad_vertically(working, letterbox.pad) : std::move(working);
  DetPostprocessParams post = pipeline.det_postprocess;
  if (options.box_thresh) post.box_thresh = *options.box_thresh;
  if (options.unclip_ratio) post.unclip_ratio = *options.unclip_ratio;

  auto tensor = prepare_detector_input(padded, pipeline.det_preprocess, pipeline.det_buffers, pool);
  if (!tensor) return err(from_det_input(std::move(tensor).error()));
  auto det_shape = tensor.value().shape();
  std::size_t expected = 3ull * tensor.value().height * tensor.value().width;
  if (tensor.value().data.size() != expected)
    return err(OcrEngineError::invalid_input(fmt::format("invalid det batch shape: shape [1, 3, {}, {}] needs {} values, buffer has {}",
                                                         tensor.value().height, tensor.value().width, expected,
                                                         tensor.value().data.size())));
  TOVA_TRY(auto map, run_model_session(pipeline.det_session, tensor.value().data, det_shape, run_options, 4));
  BoxesMapView view;
  view.data = map.data.get();
  for (std::size_t i = 0; i < 4; ++i) view.shape[i] = static_cast<std::size_t>(std::max<std::int64_t>(0, map.shape[i]));
  view.strides = {static_cast<std::ptrdiff_t>(view.shape[1] * view.shape[2] * view.shape[3]),
                  static_cast<std::ptrdiff_t>(view.shape[2] * view.shape[3]), static_cast<std::ptrdiff_t>(view.shape[3]), 1};
  std::vector<TextBox> boxes = extract_text_boxes(view, post, padded.width, padded.height, nullptr, text_box_from_contour, pool);

  std::vector<std::optional<CtcDecodedLine>> recognized;
  if (recognition) {
    TOVA_TRY(auto crops, crop_text_boxes(padded, boxes, pool));
    TOVA_TRY(auto results, recognize(pipeline, crops, run_options));
    recognized = std::move(results);
  }

  std::vector<OcrQuad> quads;
  std::vector<float> det_scores;
  for (const auto& box : boxes) {
    OcrQuad q = box.points;
    for (auto& p : q) {
      p.x = std::min(static_cast<float>(loaded_w), std::max(0.0f, p.x * width_ratio));
      p.y = std::min(static_cast<float>(loaded_h),
                     std::max(0.0f, (p.y - static_cast<float>(letterbox.pad)) * height_ratio));
    }
    quads.push_back(q);
    det_scores.push_back(box.score);
  }
  if (!recognition) {
    lists.boxes = std::move(quads);
    lists.det_scores = std::move(det_scores);
    return lists;
  }
  std::vector<OcrQuad> kept_boxes;
  std::vector<float> kept_scores;
  TextLists texts;
  for (std::size_t i = 0; i < quads.size(); ++i) {
    CtcDecodedLine line = i < recognized.size() && recognized[i] ? *recognized[i] : CtcDecodedLine{};
    if (trim_white_space(line.text).empty()) continue;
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

OcrResult<OcrOutput> shape_ocr_output(OcrImageLists lists) {
  OcrOutput out;
  out.boxes = lists.boxes.value_or(std::vector<OcrQuad>{});
  out.det_scores = lists.det_scores.value_or(std::vector<float>{});
  out.txts = lists.txts.value_or(std::vector<std::string>{});
  out.scores = lists.scores.value_or(std::vector<float>{});
  out.lines = lists.lines.value_or(std::vector<RecognizedLine>{});
  if (!out.det_scores.empty() && out.det_scores.size() != out.boxes.size())
    return err(OcrEngineError::invalid_input(
        fmt::format("det_scores length mismatch: boxes={}, det_scores={}", out.boxes.size(), out.det_scores.size())));
  auto text_mismatch = [&] {
    return OcrEngineError::invalid_input(
        fmt::format("text output length mismatch: txts={}, scores={}", out.txts.size(), out.scores.size()));
  };
  if (!out.lines.empty()) {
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
    for (std::size_t i = 0; i < out.txts.size(); ++i) out.lines.push_back({out.txts[i], out.scores[i]});
  }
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
