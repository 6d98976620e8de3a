// The built engine and one recognition run: load and orient the image (a tall one is run in
// bands), bound its size, letterbox it, find the text boxes, cut them out upright, recognise them
// in batches, map the boxes back onto the loaded image and drop empty or unlikely lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/det/boxes.h"
#include "ocr_engine/pipeline/color_image.h"
#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/det/det_input.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/sessions.h"

namespace tova::ocr {

// The engine as built from one configuration. A run needs it exclusively: it reuses its buffers.
struct OcrPipeline {
  OcrPipelineConfig config;
  DetPreprocessParams det_preprocess;
  DetPostprocessParams det_postprocess;
  OcrModelSession det_session;
  DetInputBuffers det_buffers;
  OcrModelSession rec_session;
  std::size_t rec_batch_num = 6;
  // Recogniser batches run at once, one thread each (the configured intra-op thread count).
  std::size_t rec_runs_at_once = 1;
  std::array<std::size_t, 3> rec_img_shape{3, 48, 320};
  std::vector<std::string> characters;  // "blank" first, a space last
  std::vector<float> rec_tensor;
};

// Creates the shared worker pool (first build only), opens both models and builds the character
// list. Needs the runtime loaded and an environment created.
OcrResult<OcrPipeline> build_ocr_pipeline(OcrPipelineConfig config);

// Per-call overrides; an absent field keeps the pipeline's configuration. The two detector
// overrides apply to their own run only.
struct OcrRunOptions {
  std::optional<float> text_score;
  std::optional<float> box_thresh;
  std::optional<float> unclip_ratio;
  std::optional<bool> run_detection;
  std::optional<bool> run_recognition;
};

struct RecognizedLine {
  std::string text;
  float score = 0;
  bool operator==(const RecognizedLine&) const = default;
};

using OcrQuad = std::array<BoxPoint, 4>;

enum class OcrOutputShape : std::uint8_t { Empty, BoxesOnly, TextOnly, Full };

// Lists of equal length, entry i of each describing one line, in reading order. Which lists a
// shape holds: BoxesOnly boxes and det_scores; TextOnly lines, txts, scores; Full all five.
struct OcrOutput {
  OcrOutputShape shape = OcrOutputShape::Empty;
  std::vector<OcrQuad> boxes;
  std::vector<float> det_scores;
  std::vector<RecognizedLine> lines;
  std::vector<std::string> txts;
  std::vector<float> scores;
};

// What run_image produces; an absent list counts as empty.
struct OcrImageLists {
  std::optional<std::vector<OcrQuad>> boxes;
  std::optional<std::vector<float>> det_scores;
  std::optional<std::vector<std::string>> txts;
  std::optional<std::vector<float>> scores;
  std::optional<std::vector<RecognizedLine>> lines;
};

OcrResult<OcrImageLists> run_image(OcrPipeline& pipeline, std::span<const std::uint8_t> bytes,
                                   const OcrRunOptions& options, const OnnxRunOptions* run_options);

// run_image, with the lists checked against each other and sorted into one of the four shapes.
OcrResult<OcrOutput> run_ocr(OcrPipeline& pipeline, std::span<const std::uint8_t> bytes, const OcrRunOptions& options,
                             const OnnxRunOptions* run_options);

// The consistency checks and shape of run_ocr over given lists.
OcrResult<OcrOutput> shape_ocr_output(OcrImageLists lists);

// A tall image is recognised in horizontal bands, each run as an image of its own: bounding its
// longer side to global.max_side_len would shrink its text below what the detector can find. An
// image is cut when it is taller than wide and than global.max_side_len, and a whole-image run
// would hand the detector the image at less than three quarters of the scale a band gets. A band
// is as tall as the image is wide, and at least det.limit_side_len (at most global.max_side_len)
// when the image is narrower, so the detector sees it as it sees a normal image of that width.
// Neighbouring bands share a sixth of a band: a few text lines.
struct TextBands {
  std::uint32_t height = 0;   // rows of each band, in loaded-image pixels
  std::uint32_t overlap = 0;  // rows the first band shares with the second (the last may share more)
  std::vector<std::uint32_t> tops;  // first row of each band, rising; the last ends at the bottom
};

// The scale from a loaded image of this size to the detector's input, as a one-piece run makes it
// (the bounds of the run, then the detector's side limit; rounding to multiples of 32 aside).
float detection_scale(const OcrPipelineConfig& config, std::uint32_t width, std::uint32_t height);

// The bands of a tall image, or none for an image the one-piece run serves.
std::optional<TextBands> plan_text_bands(const OcrPipelineConfig& config, std::uint32_t width, std::uint32_t height);

// Joins the lists of the bands (boxes already moved onto the whole image) in reading order, each
// line once: a line is taken from the band where it lies whole, away from a cut between bands,
// and, when it lies whole in two bands, from the one that holds its centre (each band holds the
// rows down to the middle of its overlap with the next).
OcrImageLists join_band_lists(const TextBands& bands, std::vector<OcrImageLists> per_band);

struct SideResize {
  ColorImage image;     // always tagged Bgr
  float height_ratio;   // old height / new height
  float width_ratio;    // old width / new width
};

// Scales so the longer (or shorter) side becomes `target`, each side then rounded to a multiple of
// 32 (ties to even), never below 32.
OcrResult<SideResize> resize_to_side(const ColorImage& image, std::size_t target, bool bound_longer_side);

struct Letterbox {
  std::uint32_t pad = 0;  // rows of black added above (and below) the image
  bool needed = false;
};

// Whether a w × h working image is padded vertically, and by how much: with ratio r and minimum
// height m, when w / h > r (r ≥ 0) or h ≤ m; to a half-height of max(w / r, m) (r > 0) or m.
OcrResult<Letterbox> letterbox_padding(std::uint32_t width, std::uint32_t height, float width_height_ratio,
                                       std::size_t min_height);

}  // namespace tova::ocr
