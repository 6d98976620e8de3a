// The engine built from the shipped models and run on rendered text, and the pure arithmetic of a
// run: size bounding, letterboxing and the shaping of the output lists.
#include "ocr_engine/pipeline/pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/processors.h"
#include "image_codec/image_codec.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/sessions.h"
#include "ocr_engine/shipped_runtime.h"
#include "support/scratch.h"

namespace tova::ocr {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The three model paths below are built from this one while the file's globals are initialised,
// which happens in the order of their definitions, so it has to stay above them.
const fs::path kModelDir = fs::path(TOVALINE_RESOURCE_DIR) / "ocr" / "ppocrv6-small";
const fs::path kDet = kModelDir / "det.onnx";
const fs::path kRec = kModelDir / "rec.onnx";
const fs::path kDict = kModelDir / "dict.txt";
const fs::path kFixtures = fs::path(TOVALINE_SOURCE_DIR) / "tests" / "local_ocr" / "fixtures";

Bytes read_bytes(const fs::path& path) {
  // Each char is converted to an unsigned byte modulo 256, so a negative char such as the first
  // byte of a PNG comes out as 0x89 again.
  std::string text = tova::testing::read_file(path);
  return Bytes(text.begin(), text.end());
}

Bytes encode(const image::Image& image) {
  auto png = image::encode_png(image);
  // Throws because the fatal gtest assertions work in functions returning void only; gtest reports
  // the exception as a failure of the running test.
  if (!png) throw std::runtime_error("fixture could not be encoded");
  return std::move(png).value();
}

Bytes blank_png(std::uint32_t width, std::uint32_t height) {
  // The width is widened before multiplying, so the byte count is computed in size_t and not in 32
  // bits. Every sample is 255, a plain white sheet.
  return encode(image::Image{width, height, image::ColorType::Rgb8, Bytes(std::size_t{width} * height * 3, 255)});
}

// Empty lines are skipped, and a file that cannot be opened gives an empty list, so callers have
// to check the size before they use the entries.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The shipped runtime, loaded, with an environment for the sessions of one test.
class ShippedModels : public testing::ShippedRuntimeTest {
 protected:
  // Returns a fresh configuration on each call, so a test can edit its own copy without touching
  // another one.
  static OcrPipelineConfig service_config() { return ocr_service_pipeline_config(kDet, kRec, kDict); }

  // A member of the fixture, and gtest makes a new fixture object for each test, so files written
  // by one test are not seen by the next.
  tova::testing::ScratchDir scratch_;
};

TEST_F(ShippedModels, SessionsCheckTheModelsShape) {
  const OcrRuntimeConfig runtime = service_config().det.runtime;
  // The last argument says which kind of model is expected: true asks for an output of rank 4, as
  // the detector has, false for rank 3, as the recogniser has. The rows below swap the two models
  // to trigger the rank check both ways.
  auto det = open_model_session(kDet, runtime, true);
  ASSERT_TRUE(det.ok()) << det.error().text();
  // The first output name is built into the expected messages below, so an empty list has to stop
  // the test here.
  ASSERT_FALSE(det.value().output_names.empty());
  EXPECT_EQ(det.value().model_label, kDet.string());

  // The recogniser carries no list of its own, so the character-list file is what the engine uses.
  auto rec = open_model_session(kRec, runtime, false);
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_FALSE(rec.value().embedded_characters.has_value());

  // The two rank errors are settings errors, while a missing file comes back here as an error of
  // the runtime. build_ocr_pipeline reports the same situation as FileNotFound, as the next test
  // shows, so it looks at the path before it opens a session.
  const struct {
    const char* name;
    fs::path model;
    bool detector;
    OcrEngineErrorKind kind;
    std::string text;
  } cases[] = {
      {"recogniser opened as the detector", kRec, true, OcrEngineErrorKind::InvalidConfig,
       fmt::format("invalid configuration: model output `{}` rank mismatch: expected 4, got 3 (type=Tensor<Float32>, model={})",
                   rec.value().output_names[0], kRec.string())},
      {"detector opened as the recogniser", kDet, false, OcrEngineErrorKind::InvalidConfig,
       fmt::format("invalid configuration: model output `{}` rank mismatch: expected 3, got 4 (type=Tensor<Float32>, model={})",
                   det.value().output_names[0], kDet.string())},
      {"missing model", scratch_.path() / "gone.onnx", true, OcrEngineErrorKind::OnnxRuntime,
       fmt::format("File at `{}` does not exist", (scratch_.path() / "gone.onnx").string())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto session = open_model_session(tc.model, runtime, tc.detector);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind(), tc.kind);
    EXPECT_EQ(session.error().text(), tc.text);
  }

  // A file that is no model at all is the runtime's to refuse.
  auto not_a_model = open_model_session(kDict, runtime, true);
  ASSERT_FALSE(not_a_model.ok());
  EXPECT_EQ(not_a_model.error().kind(), OcrEngineErrorKind::OnnxRuntime);
  // The wording belongs to the runtime, so the test asks just that there is some.
  EXPECT_FALSE(not_a_model.error().message().empty());
}

TEST_F(ShippedModels, BuildStopsAtTheFirstBadSetting) {
  const fs::path folder = scratch_.path() / "models";
  fs::create_directories(folder);
  const fs::path missing = scratch_.path() / "missing.onnx";
  const fs::path empty_list = scratch_.path() / "empty.txt";
  // The second line holds a lone carriage return. It must count as empty too, or the list would
  // have one entry and the build would not fail with the expected text.
  tova::testing::write_file(empty_list, "\n\r\n\n");
  // Opened just to learn the name of its output, which the message of the row with the detector as
  // the recogniser contains.
  auto det = open_model_session(kDet, service_config().det.runtime, true);
  ASSERT_TRUE(det.ok()) << det.error().text();
  const std::string det_output = det.value().output_names[0];

  using Edit = void (*)(OcrPipelineConfig&, const fs::path&);
  // Apart from the row with two faults, each edit spoils one setting of a configuration that
  // otherwise builds, so the error can come from that setting alone. The row with two faults fixes
  // the order of the checks: it must report the missing detector and say nothing of the channel
  // count.
  const struct {
    const char* name;
    fs::path path;  // handed to the edit
    Edit edit;
    OcrEngineErrorKind kind;
    std::string text;
  } cases[] = {
      {"no detector", {}, [](OcrPipelineConfig& c, const fs::path&) { c.det.model_path.reset(); },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: detector model_path is required"},
      {"detector is a folder", folder, [](OcrPipelineConfig& c, const fs::path& p) { c.det.model_path = p; },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: expected a file path, got directory: " + folder.string()},
      {"detector missing", missing, [](OcrPipelineConfig& c, const fs::path& p) { c.det.model_path = p; },
       OcrEngineErrorKind::FileNotFound, "file not found: " + missing.string()},
      // The detector is opened before the recogniser settings are looked at.
      {"detector missing and channel count wrong", missing,
       [](OcrPipelineConfig& c, const fs::path& p) {
         c.det.model_path = p;
         c.rec.rec_img_shape = {1, 48, 320};
       },
       OcrEngineErrorKind::FileNotFound, "file not found: " + missing.string()},
      {"channel count", {}, [](OcrPipelineConfig& c, const fs::path&) { c.rec.rec_img_shape = {1, 48, 320}; },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: rec_img_shape must start with channel=3, got [1, 48, 320]"},
      {"batch of zero", {}, [](OcrPipelineConfig& c, const fs::path&) { c.rec.rec_batch_num = 0; },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: rec_batch_num must be greater than zero"},
      {"no recogniser", {}, [](OcrPipelineConfig& c, const fs::path&) { c.rec.model_path.reset(); },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: recognizer model_path is required"},
      {"recogniser is a folder", folder, [](OcrPipelineConfig& c, const fs::path& p) { c.rec.model_path = p; },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: expected a file path, got directory: " + folder.string()},
      {"recogniser missing", missing, [](OcrPipelineConfig& c, const fs::path& p) { c.rec.model_path = p; },
       OcrEngineErrorKind::FileNotFound, "file not found: " + missing.string()},
      {"detector as the recogniser", kDet, [](OcrPipelineConfig& c, const fs::path& p) { c.rec.model_path = p; },
       OcrEngineErrorKind::InvalidConfig,
       fmt::format("invalid configuration: model output `{}` rank mismatch: expected 3, got 4 (type=Tensor<Float32>, model={})",
                   det_output, kDet.string())},
      {"no character list", {}, [](OcrPipelineConfig& c, const fs::path&) { c.rec.rec_keys_path.reset(); },
       OcrEngineErrorKind::InvalidConfig,
       "invalid configuration: recognizer rec_keys_path is required when the model has no embedded character list"},
      {"character list missing", missing, [](OcrPipelineConfig& c, const fs::path& p) { c.rec.rec_keys_path = p; },
       OcrEngineErrorKind::FileNotFound, "file not found: " + missing.string()},
      {"character list is a folder", folder, [](OcrPipelineConfig& c, const fs::path& p) { c.rec.rec_keys_path = p; },
       OcrEngineErrorKind::InvalidConfig, "invalid configuration: expected a file path, got directory: " + folder.string()},
      {"character list of empty lines", empty_list,
       [](OcrPipelineConfig& c, const fs::path& p) { c.rec.rec_keys_path = p; }, OcrEngineErrorKind::DecodeFailed,
       "decoding failed: character list is empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each row; with a shared configuration the edits would pile up and later rows
    // would report the fault of an earlier one.
    OcrPipelineConfig config = service_config();
    tc.edit(config, tc.path);
    auto built = build_ocr_pipeline(config);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), tc.kind);
    EXPECT_EQ(built.error().text(), tc.text);
  }
}

TEST_F(ShippedModels, ServicePipelineHoldsTheCharacterListAndDetectorSettings) {
  auto built = build_ocr_pipeline(service_config());
  ASSERT_TRUE(built.ok()) << built.error().text();
  const OcrPipeline& pipeline = built.value();
  const auto dict = lines_of(kDict);
  // Fatal, like the size check after it, because the entries are read by position below. The
  // file's 6623 lines gain one entry in front and one behind: 6623 + 2 = 6625, with \"blank\" at
  // 0, the lines at 1 to 6623 and the space at 6624.
  ASSERT_EQ(dict.size(), 6623u);
  ASSERT_EQ(pipeline.characters.size(), 6625u);
  EXPECT_EQ(pipeline.characters.front(), "blank");
  EXPECT_EQ(pipeline.characters.back(), " ");
  EXPECT_EQ(pipeline.characters[1], dict.front());
  EXPECT_EQ(pipeline.characters[6623], dict.back());
  // Entries keep file order: class i of the recogniser is line i of the file.
  EXPECT_TRUE(std::equal(dict.begin(), dict.end(), pipeline.characters.begin() + 1));

  EXPECT_EQ(pipeline.det_postprocess.min_size, 3u);
  EXPECT_EQ(pipeline.det_postprocess.box_thresh, 0.45f);
  EXPECT_EQ(pipeline.det_postprocess.unclip_ratio, 1.4f);
  EXPECT_EQ(pipeline.det_preprocess.limit_side_len, 960u);
  EXPECT_EQ(pipeline.det_preprocess.side_limit_mode, "max");
  // The recogniser's six threads, as many as this machine has, run whole batches.
  EXPECT_EQ(pipeline.rec_runs_at_once, threads_for(6));

  // With a single thread there is nothing to spread batches over, so the number of runs at once
  // has to drop to 1 and not stay at the service's value.
  OcrPipelineConfig one_thread = service_config();
  one_thread.rec.runtime.intra_threads = 1;
  auto single = build_ocr_pipeline(one_thread);
  ASSERT_TRUE(single.ok()) << single.error().text();
  EXPECT_EQ(single.value().rec_runs_at_once, 1u);
}

// Looks at all four corners, so it does not matter with which corner a box starts or how far it is
// tilted.
float min_y(const OcrQuad& q) {
  return std::min({q[0].y, q[1].y, q[2].y, q[3].y});
}
float max_y(const OcrQuad& q) {
  return std::max({q[0].y, q[1].y, q[2].y, q[3].y});
}
float max_abs_difference(const OcrQuad& a, const OcrQuad& b) {
  float d = 0;
  // Compares corner i with corner i, so two equal boxes that start at different corners would
  // count as far apart. The result is the largest shift along one axis, not a distance: a corner
  // moved by (3, 4) gives 4, not 5.
  for (std::size_t i = 0; i < 4; ++i) d = std::max({d, std::fabs(a[i].x - b[i].x), std::fabs(a[i].y - b[i].y)});
  return d;
}

// The recognised texts of two_lines.png, in reading order.
const std::vector<std::string> kTwoLines = {"Hello Tovaline 2026", "The quick brown fox jumps"};

TEST_F(ShippedModels, RunOcrGivesEachOutputShape) {
  auto built = build_ocr_pipeline(service_config());
  ASSERT_TRUE(built.ok()) << built.error().text();
  OcrPipeline& pipeline = built.value();
  const Bytes two_lines = read_bytes(kFixtures / "two_lines.png");
  // In order: the lowest text score kept, the box threshold, the unclip ratio, whether to detect
  // and whether to recognise. The numbers are those of the service, and the cases below change
  // them one or two at a time.
  const OcrRunOptions service{0.5f, 0.45f, 1.4f, true, true};
  // The null pointer means that the run gets no run options through which it could be stopped.
  auto run = [&](const Bytes& bytes, const OcrRunOptions& options) { return run_ocr(pipeline, bytes, options, nullptr); };

  auto full = run(two_lines, service);
  ASSERT_TRUE(full.ok()) << full.error().text();
  const OcrOutput& f = full.value();
  // Fatal, because the lists are indexed below; the size assertions that follow protect the loop
  // in the same way.
  ASSERT_EQ(f.shape, OcrOutputShape::Full);
  EXPECT_EQ(f.txts, kTwoLines);
  ASSERT_EQ(f.boxes.size(), 2u);
  ASSERT_EQ(f.det_scores.size(), 2u);
  ASSERT_EQ(f.scores.size(), 2u);
  ASSERT_EQ(f.lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The same recognition is handed out twice, as pairs and as two separate lists, and the two
    // views must agree entry by entry.
    EXPECT_EQ(f.lines[i], (RecognizedLine{f.txts[i], f.scores[i]}));
    EXPECT_GE(f.scores[i], 0.5f);
    EXPECT_LE(f.scores[i], 1.0f);
    EXPECT_GE(f.det_scores[i], 0.45f);
    for (const auto& p : f.boxes[i]) {
      EXPECT_GE(p.x, 0.0f);
      // The fixture is 419 pixels wide and 106 high; a corner may lie on the far edge itself.
      EXPECT_LE(p.x, 419.0f);
      EXPECT_GE(p.y, 0.0f);
      EXPECT_LE(p.y, 106.0f);
    }
  }
  // Reading order: the lowest corner of the first box lies above the highest corner of the second.
  EXPECT_LT(max_y(f.boxes[0]), min_y(f.boxes[1]));

  // Finding nothing and asking for nothing are both successes of shape Empty, not errors. A text
  // score of 1.5 drops every line, since recognition scores end at 1.0. The white text on a
  // transparent sheet is legible because the loader puts black under light content; on white it
  // would vanish.
  const struct {
    const char* name;
    Bytes bytes;
    OcrRunOptions options;
    OcrOutputShape shape;
    std::vector<std::string> txts;  // Full only
  } cases[] = {
      {"16-bit samples", read_bytes(kFixtures / "two_lines_16bit.png"), service, OcrOutputShape::Full, kTwoLines},
      {"white on transparent", read_bytes(kFixtures / "white_on_clear.png"), service, OcrOutputShape::Full,
       {"Transparent 4817"}},
      {"blank image", blank_png(200, 60), service, OcrOutputShape::Empty, {}},
      {"every line below the text score", two_lines, {1.5f, 0.45f, 1.4f, true, true}, OcrOutputShape::Empty, {}},
      {"nothing asked", two_lines, {0.5f, 0.45f, 1.4f, false, false}, OcrOutputShape::Empty, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = run(tc.bytes, tc.options);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value().shape, tc.shape);
    EXPECT_EQ(out.value().txts, tc.txts);
    // Holds for the Empty rows as well: when the texts are dropped, their boxes must go with them.
    EXPECT_EQ(out.value().boxes.size(), tc.txts.size());
  }

  {
    SCOPED_TRACE("recognition off");
    auto out = run(two_lines, {0.5f, 0.45f, 1.4f, true, false});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value().shape, OcrOutputShape::BoxesOnly);
    // Exact equality is fair here: both runs detect on the same bytes with the same settings, and
    // in the full run neither of the two boxes was dropped for its text score.
    EXPECT_EQ(out.value().boxes, f.boxes);
    EXPECT_EQ(out.value().det_scores, f.det_scores);
    EXPECT_TRUE(out.value().txts.empty());
    EXPECT_TRUE(out.value().lines.empty());
  }
  {
    SCOPED_TRACE("detection off");
    auto out = run(two_lines, {0.5f, 0.45f, 1.4f, false, true});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value().shape, OcrOutputShape::TextOnly);
    // Without detection the whole picture is read as a single line, so even an image with two
    // lines of text gives one entry.
    EXPECT_EQ(out.value().lines.size(), 1u);
    EXPECT_EQ(out.value().txts.size(), 1u);
    EXPECT_TRUE(out.value().boxes.empty());
    EXPECT_TRUE(out.value().det_scores.empty());
  }
  {
    SCOPED_TRACE("detection off keeps even a blank line");
    // The same blank image with detection on gives Empty in the table above; here the one line has
    // to stay, whatever was read from it.
    auto out = run(blank_png(200, 60), {0.5f, 0.45f, 1.4f, false, true});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value().shape, OcrOutputShape::TextOnly);
    EXPECT_EQ(out.value().lines.size(), 1u);
  }
  {
    SCOPED_TRACE("undecodable bytes");
    auto out = run(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, service);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), OcrEngineErrorKind::InvalidImage);
    // Compared with the codec's own constant, so a new wording has to be changed in one place.
    EXPECT_EQ(out.error().message(), image::kFormatNotDeterminedText);
  }
}

// A 16-pt line (21 px, DejaVu Sans) as a screenshot shows it: the detector's box hugs the glyphs,
// and the line must still come back with the spaces between its words.
TEST_F(ShippedModels, ARenderedLineKeepsItsWordSpaces) {
  auto built = build_ocr_pipeline(service_config());
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto out = run_ocr(built.value(), read_bytes(kFixtures / "quick_brown_fox.png"), {0.5f, 0.45f, 1.4f, true, true},
                     nullptr);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The text is compared as a whole, so a lost or doubled space fails the test just like a wrong
  // letter.
  EXPECT_EQ(out.value().txts, std::vector<std::string>{"Line 001 the quick brown fox 37"});
}

// Every element of one model output against another's: the largest difference.
float largest_difference(const OcrTensorOutput& a, const OcrTensorOutput& b) {
  float worst = 0.0f;
  // Stops at the shorter output, so a difference in length goes unnoticed here; the caller has to
  // compare the shapes first.
  for (std::size_t i = 0; i < std::min(a.element_count, b.element_count); ++i)
    worst = std::max(worst, std::abs(a.data.get()[i] - b.data.get()[i]));
  return worst;
}

// A smooth pattern with some fine structure, so that the activations are not those of noise.
std::vector<float> pattern_tensor(std::size_t elements) {
  std::vector<float> tensor(elements);
  for (std::size_t i = 0; i < elements; ++i) {
    const double x = static_cast<double>(i);
    // The amplitudes add up to 1, so the values stay within -1 and 1. The slow wave repeats after
    // about 480 elements and the fast one after about 9. Being a formula, it gives both models of
    // a pair the same input on each run.
    tensor[i] = static_cast<float>(std::sin(x * 0.0131) * 0.8 + std::cos(x * 0.7) * 0.2);
  }
  return tensor;
}

// The shipped models are the packaged ones with their elementwise chains folded into their
// convolutions: on real text both pairs must find the same boxes and read the same lines with the
// same confidence, and each model's outputs must agree element by element with its packaged twin's.
TEST_F(ShippedModels, TheShippedModelsComputeWhatThePackagedOnesDo) {
  const fs::path packaged_det = TOVALINE_PACKAGED_DET_MODEL;
  const fs::path packaged_rec = TOVALINE_PACKAGED_REC_MODEL;
  // If both paths led to the same file, every comparison below would hold without showing
  // anything.
  EXPECT_NE(tova::testing::read_file(packaged_det), tova::testing::read_file(kDet)) << "the detector is not folded";
  EXPECT_NE(tova::testing::read_file(packaged_rec), tova::testing::read_file(kRec)) << "the recogniser is not folded";

  OcrPipelineConfig packaged_config = service_config();
  // Nothing but the two model paths is changed, so a difference in the results can come from the
  // models alone.
  packaged_config.det.model_path = packaged_det;
  packaged_config.rec.model_path = packaged_rec;
  auto shipped = build_ocr_pipeline(service_config());
  auto packaged = build_ocr_pipeline(packaged_config);
  ASSERT_TRUE(shipped.ok()) << shipped.error().text();
  ASSERT_TRUE(packaged.ok()) << packaged.error().text();

  // A page of many lines of different widths (the top of the window fixture) and two small ones.
  auto page = image::decode_any(read_bytes(fs::path(TOVALINE_SOURCE_DIR) / "tests" / "ocr_engine" / "fixtures" /
                                           "window_page.png"));
  ASSERT_TRUE(page.ok());
  image::Image top = page.value();
  // Rows are stored from the top without gaps, so lowering the height and cutting the data keeps
  // the first 900 rows. The height has to be set first, because the new size is computed from it.
  // The page must be at least 900 rows high, or resize would add zero bytes instead.
  top.height = 900;
  top.data.resize(std::size_t{top.width} * top.height * image::bytes_per_pixel(top.color));
  const std::pair<const char*, Bytes> images[] = {{"page", encode(top)},
                                                  {"two lines", read_bytes(kFixtures / "two_lines.png")},
                                                  {"one line", read_bytes(kFixtures / "quick_brown_fox.png")}};
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    auto a = run_ocr(shipped.value(), bytes, {}, nullptr);
    auto b = run_ocr(packaged.value(), bytes, {}, nullptr);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    // Two empty lists would be equal as well, so the comparison counts for something only if text
    // was found.
    EXPECT_FALSE(a.value().txts.empty());
    EXPECT_EQ(a.value().txts, b.value().txts);
    ASSERT_EQ(a.value().boxes.size(), b.value().boxes.size());
    for (std::size_t i = 0; i < a.value().boxes.size(); ++i)
      for (std::size_t corner = 0; corner < 4; ++corner) {
        // Corners may differ by up to one pixel, the scores by no more than 0.0001, while the
        // texts must be identical.
        EXPECT_NEAR(a.value().boxes[i][corner].x, b.value().boxes[i][corner].x, 1.0) << "box " << i;
        EXPECT_NEAR(a.value().boxes[i][corner].y, b.value().boxes[i][corner].y, 1.0) << "box " << i;
      }
    ASSERT_EQ(a.value().scores.size(), b.value().scores.size());
    for (std::size_t i = 0; i < a.value().scores.size(); ++i) EXPECT_NEAR(a.value().scores[i], b.value().scores[i], 1e-4);
    ASSERT_EQ(a.value().det_scores.size(), b.value().det_scores.size());
    for (std::size_t i = 0; i < a.value().det_scores.size(); ++i)
      EXPECT_NEAR(a.value().det_scores[i], b.value().det_scores[i], 1e-4);
  }

  // One input straight through each pair of sessions: every output element.
  const std::array<std::int64_t, 4> det_shape{1, 3, 256, 320};
  const std::array<std::int64_t, 4> rec_shape{2, 3, 48, 640};
  const struct {
    const char* name;
    // References, because the sessions stay with the two pipelines, which have to outlive this
    // table.
    const OcrModelSession& ours;
    const OcrModelSession& theirs;
    std::array<std::int64_t, 4> shape;
    // The rank expected of the output, not of the input: both inputs have four dimensions, but the
    // recogniser answers with three.
    std::size_t rank;
  } models[] = {{"detector", shipped.value().det_session, packaged.value().det_session, det_shape, 4},
                {"recogniser", shipped.value().rec_session, packaged.value().rec_session, rec_shape, 3}};
  for (const auto& m : models) {
    SCOPED_TRACE(m.name);
    const auto tensor = pattern_tensor(static_cast<std::size_t>(m.shape[0] * m.shape[1] * m.shape[2] * m.shape[3]));
    auto a = run_model_session(m.ours, tensor, m.shape, nullptr, m.rank);
    auto b = run_model_session(m.theirs, tensor, m.shape, nullptr, m.rank);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    // Fatal, since largest_difference pairs elements by position and would compare unrelated ones
    // if the shapes differed.
    ASSERT_EQ(a.value().shape, b.value().shape);
    EXPECT_LT(largest_difference(a.value(), b.value()), 1e-4f);
  }
}

TEST_F(ShippedModels, DetectorOverridesHoldForTheirRunOnly) {
  auto built = build_ocr_pipeline(service_config());
  ASSERT_TRUE(built.ok()) << built.error().text();
  OcrPipeline& pipeline = built.value();
  const Bytes two_lines = read_bytes(kFixtures / "two_lines.png");
  auto run = [&](const OcrRunOptions& options) { return run_ocr(pipeline, two_lines, options, nullptr); };

  // Options left empty fall back on the settings the pipeline was built with. This run is the
  // yardstick for the ones after each override.
  auto plain = run({});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  ASSERT_EQ(plain.value().shape, OcrOutputShape::Full);
  ASSERT_EQ(plain.value().txts, kTwoLines);

  OcrRunOptions no_box_passes;
  // A threshold of 2.0 lets no box through, and a run without boxes ends as Empty, not as an
  // error.
  no_box_passes.box_thresh = 2.0f;
  auto strict = run(no_box_passes);
  ASSERT_TRUE(strict.ok()) << strict.error().text();
  EXPECT_EQ(strict.value().shape, OcrOutputShape::Empty);
  // Repeated with empty options right after the strict run: if the override had been written into
  // the pipeline, nothing would be found here either.
  auto after_strict = run({});
  ASSERT_TRUE(after_strict.ok()) << after_strict.error().text();
  EXPECT_EQ(after_strict.value().boxes, plain.value().boxes);
  EXPECT_EQ(after_strict.value().txts, kTwoLines);

  OcrRunOptions wide;
  wide.unclip_ratio = 6.0f;
  // With recognition on, a box could be dropped because the text read from its enlarged area
  // scores too low; off, both boxes are returned.
  wide.run_recognition = false;
  auto widened = run(wide);
  ASSERT_TRUE(widened.ok()) << widened.error().text();
  ASSERT_EQ(widened.value().boxes.size(), 2u);
  EXPECT_LT(min_y(widened.value().boxes[0]), min_y(plain.value().boxes[0]));
  EXPECT_GT(max_y(widened.value().boxes[1]), max_y(plain.value().boxes[1]));
  // Grown past every edge, the corners are held to the image's last pixel column and row (no
  // scaling in this run, so mapping back keeps them there).
  float left = 419, right = 0, top = 106, bottom = 0;
  for (const auto& quad : widened.value().boxes)
    for (const auto& p : quad) {
      // The four values start at the opposite edges, left at 419 and right at 0, so the corners
      // found replace them and the starting values cannot pass for a result.
      left = std::min(left, p.x);
      right = std::max(right, p.x);
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y);
    }
  EXPECT_EQ(left, 0.0f);
  // 419 columns are numbered 0 to 418 and 106 rows 0 to 105, so the limit is one less than the
  // size. The letterboxed strip in the next test is held to its height itself instead.
  EXPECT_EQ(right, 418.0f);
  EXPECT_EQ(top, 0.0f);
  EXPECT_EQ(bottom, 105.0f);
  auto after_wide = run({});
  ASSERT_TRUE(after_wide.ok()) << after_wide.error().text();
  EXPECT_EQ(after_wide.value().boxes, plain.value().boxes);

  // The stored settings are read as well, since unchanged boxes alone would not show that they
  // still hold the service's values.
  EXPECT_EQ(pipeline.det_postprocess.box_thresh, 0.45f);
  EXPECT_EQ(pipeline.det_postprocess.unclip_ratio, 1.4f);
}

TEST_F(ShippedModels, BoxesMapBackOntoTheLoadedImage) {
  auto built = build_ocr_pipeline(service_config());
  ASSERT_TRUE(built.ok()) << built.error().text();
  OcrPipeline& pipeline = built.value();
  const Bytes two_lines = read_bytes(kFixtures / "two_lines.png");
  auto reference = run_ocr(pipeline, two_lines, {}, nullptr);
  ASSERT_TRUE(reference.ok()) << reference.error().text();
  ASSERT_EQ(reference.value().txts, kTwoLines);
  // A reference into the result, so that result must stay alive and unchanged to the end of the
  // test.
  const OcrQuad& first = reference.value().boxes[0];

  {
    SCOPED_TRACE("a strip of the first line, letterboxed for detection");
    auto decoded = image::decode_any(two_lines);
    ASSERT_TRUE(decoded.ok());
    const image::Image& whole = decoded.value();
    // The rows of the first line, widened with the background colour so that the strip is more
    // than 8 times as wide as it is high.
    const std::uint32_t rows = static_cast<std::uint32_t>(std::ceil(max_y(first))) + 3;
    ASSERT_LT(rows, min_y(reference.value().boxes[1]));
    const std::size_t bpp = image::bytes_per_pixel(whole.color);
    // Ten times as wide as high exceeds the ratio of 8, so the run has to add bands above and
    // below. For 40 rows the strip is 400 wide, and by the letterbox rule each band gets (2 × 400
    // / 8 - 40) / 2 = 30 rows.
    image::Image strip{10 * rows, rows, whole.color, {}};
    // The fill loop below starts at the old width, so a strip that was not wider would get rows of
    // the wrong length.
    ASSERT_GT(strip.width, whole.width);
    for (std::uint32_t y = 0; y < rows; ++y) {
      const auto row = whole.data.begin() + static_cast<std::ptrdiff_t>(y * whole.width * bpp);
      strip.data.insert(strip.data.end(), row, row + static_cast<std::ptrdiff_t>(whole.width * bpp));
      // Each missing pixel is a copy of the fixture's top left one, so no visible edge arises
      // where the original picture ends.
      for (std::uint32_t x = whole.width; x < strip.width; ++x)
        strip.data.insert(strip.data.end(), whole.data.begin(), whole.data.begin() + static_cast<std::ptrdiff_t>(bpp));
    }
    auto out = run_ocr(pipeline, encode(strip), {}, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_EQ(out.value().txts, std::vector<std::string>{kTwoLines[0]});
    for (const auto& p : out.value().boxes[0]) EXPECT_LE(p.y, static_cast<float>(rows));
    // Two pixels of slack, because the detector sees the line in different surroundings. If the
    // bands were not subtracted again, the box would be off by the height of one band.
    EXPECT_LE(max_abs_difference(out.value().boxes[0], first), 2.0f);

    // Grown into the black bands, the box comes back held to the strip: 0 and its height itself.
    OcrRunOptions wide;
    wide.unclip_ratio = 6.0f;
    wide.run_recognition = false;
    auto grown = run_ocr(pipeline, encode(strip), wide, nullptr);
    ASSERT_TRUE(grown.ok()) << grown.error().text();
    ASSERT_EQ(grown.value().boxes.size(), 1u);
    EXPECT_EQ(min_y(grown.value().boxes[0]), 0.0f);
    EXPECT_EQ(max_y(grown.value().boxes[0]), static_cast<float>(rows));
  }
  {
    SCOPED_TRACE("the image shrunk to a smaller bound and scaled back");
    // The bound is read from the pipeline's configuration at each run, so changing it here takes
    // effect without a new build.
    pipeline.config.global.max_side_len = 320;
    auto out = run_ocr(pipeline, two_lines, {}, nullptr);
    // Put back before the first assertion, so a failure cannot leave the pipeline with the small
    // bound.
    pipeline.config.global.max_side_len = 2400;
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_EQ(out.value().boxes.size(), 2u);
    // At this bound the 419 × 106 picture shrinks to 320 × 64, so one pixel there stands for 419 /
    // 320 = 1.3 columns or 106 / 64 = 1.7 rows here. Four pixels allow for about two such steps.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_LE(max_abs_difference(out.value().boxes[i], reference.value().boxes[i]), 4.0f);
  }
}

TEST_F(ShippedModels, ATerminatedRunStopsWithTheRuntimeError) {
  auto built = build_ocr_pipeline(service_config());
  ASSERT_TRUE(built.ok()) << built.error().text();
  OcrPipeline& pipeline = built.value();
  const Bytes two_lines = read_bytes(kFixtures / "two_lines.png");
  auto stopped = OnnxRunOptions::create();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // The stop is requested before the run begins, so the outcome does not depend on timing: the
  // first model call already finds it.
  stopped.value()->terminate();
  // The run gets a plain pointer; the options stay owned by the result above and have to live
  // until the run returns.
  auto out = run_ocr(pipeline, two_lines, {}, stopped.value().get());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), OcrEngineErrorKind::OnnxRuntime);
  EXPECT_FALSE(out.error().message().empty());

  // The pipeline is left usable.
  auto live = OnnxRunOptions::create();
  ASSERT_TRUE(live.ok()) << live.error();
  // Needs options of its own, because the stop request stays set on the old ones and would end
  // this run too.
  auto next = run_ocr(pipeline, two_lines, {}, live.value().get());
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next.value().txts, kTwoLines);
}

// ---- arithmetic without the models ------------------------------------------------------------

ColorImage solid(std::uint32_t width, std::uint32_t height, ChannelOrder order, std::array<std::uint8_t, 3> pixel) {
  ColorImage image{width, height, {}, order};
  image.data.reserve(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.data.insert(image.data.end(), pixel.begin(), pixel.end());
  return image;
}

TEST(RunSizing, ServiceBoundsThenLetterbox) {
  // The service's bounds: longest side 2400, shortest 30, ratio 8, minimum height 30.
  struct Resize {
    std::size_t target;
    bool longer;
    std::uint32_t width, height;
    float height_ratio, width_ratio;
  };
  const struct {
    std::uint32_t width, height;
    std::optional<Resize> resize;
    bool padded;
    std::uint32_t pad;
  } cases[] = {
      {200, 30, std::nullopt, true, 15},
      {1000, 100, std::nullopt, true, 75},
      {100, 20, Resize{30, false, 160, 32, 20.0f / 32.0f, 100.0f / 160.0f}, false, 0},
      {3000, 50, Resize{2400, true, 2400, 32, 50.0f / 32.0f, 3000.0f / 2400.0f}, true, 284},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", tc.width, tc.height));
    std::uint32_t w = tc.width, h = tc.height;
    if (tc.resize) {
      // Blue 30, green 20, red 10 given in RGB order must come out in BGR order.
      auto resized = resize_to_side(solid(w, h, ChannelOrder::Rgb, {10, 20, 30}), tc.resize->target, tc.resize->longer);
      ASSERT_TRUE(resized.ok()) << resized.error().text();
      const SideResize& r = resized.value();
      EXPECT_EQ(r.image.width, tc.resize->width);
      EXPECT_EQ(r.image.height, tc.resize->height);
      EXPECT_EQ(r.height_ratio, tc.resize->height_ratio);
      EXPECT_EQ(r.width_ratio, tc.resize->width_ratio);
      EXPECT_EQ(r.image.order, ChannelOrder::Bgr);
      // A picture of a single colour stays that colour under any interpolation, so the bytes can
      // be compared exactly and the channel order is what is tested.
      EXPECT_EQ(r.image.data, solid(r.image.width, r.image.height, ChannelOrder::Bgr, {30, 20, 10}).data);
      // The letterbox must be worked out from the scaled sides: 3000 × 50 becomes 2400 × 32, whose
      // target height is 2 × 2400 / 8 = 600, so each band gets (600 - 32) / 2 = 284 rows.
      w = r.image.width;
      h = r.image.height;
    }
    auto box = letterbox_padding(w, h, 8.0f, 30);
    ASSERT_TRUE(box.ok()) << box.error().text();
    EXPECT_EQ(box.value().needed, tc.padded);
    EXPECT_EQ(box.value().pad, tc.pad);
  }
}

TEST(RunSizing, ResizeRoundsEachSideToAMultipleOf32) {
  // Each side is scaled, cut to a whole number, divided by 32, rounded to the nearest whole number
  // with halves going to the even one, and multiplied by 32 again, with 32 as the least. The two
  // sides are rounded separately, so the proportions may shift a little. When the target bounds
  // the shorter side, the longer one may grow far beyond it, as 100 × 3 shows.
  const struct {
    std::uint32_t width, height;
    std::size_t target;
    bool longer;
    std::uint32_t new_width, new_height;
  } cases[] = {
      {400, 400, 400, true, 384, 384},   // 12.5 × 32: the half goes to the even 12
      {1000, 700, 500, true, 512, 352},  // 15.625 → 16, 10.9375 → 11
      {419, 106, 320, true, 320, 64},    // 80.95 is cut to 80 before rounding: 2.5 → 2
      {480, 48, 30, false, 288, 32},     // 300 → 9.375 → 9; 30 → 1 × 32
      {100, 3, 30, false, 992, 32},      // 1000 → 31.25 → 31; never below 32
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}x{} to {}", tc.width, tc.height, tc.target));
    auto resized = resize_to_side(solid(tc.width, tc.height, ChannelOrder::Bgr, {1, 2, 3}), tc.target, tc.longer);
    ASSERT_TRUE(resized.ok()) << resized.error().text();
    EXPECT_EQ(resized.value().image.width, tc.new_width);
    EXPECT_EQ(resized.value().image.height, tc.new_height);
    EXPECT_EQ(resized.value().image.data.size(), std::size_t{tc.new_width} * tc.new_height * 3);
  }
  // A zero side leaves no scale to compute, so it is refused with an error before any pixel is
  // touched.
  auto empty = resize_to_side(ColorImage{0, 10, {}, ChannelOrder::Bgr}, 30, false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "invalid image: image width/height cannot be zero");
}

TEST(RunSizing, LetterboxRules) {
  // Bands are needed when the height does not exceed the minimum or when width over height exceeds
  // the ratio; a ratio of -1 switches the second test off. The half-height is the larger of width
  // / ratio and the minimum, or the minimum alone for ratios of 0 and -1. Each band is half the
  // distance between twice that and the height, rounded down: 1000 × 101 gives (250 - 101) / 2 =
  // 74. The distance counts without its sign, so 100 rows against a target of 60 still give 20.
  const struct {
    const char* name;
    std::uint32_t width, height;
    float ratio;
    std::size_t min_height;
    bool needed;
    std::uint32_t pad;
  } cases[] = {
      {"wide enough and tall enough", 240, 31, 8.0f, 30, false, 0},
      {"exactly the ratio", 248, 31, 8.0f, 30, false, 0},
      {"at the minimum height", 100, 30, 8.0f, 30, true, 15},
      {"taller than the target half-height", 100, 100, 8.0f, 110, true, 60},
      {"negative ratio, tall", 1000, 100, -1.0f, 30, false, 0},
      {"negative ratio, short: half-height is the minimum", 1000, 20, -1.0f, 30, true, 20},
      {"zero ratio: every image padded, half-height the minimum", 100, 100, 0.0f, 30, true, 20},
      {"odd difference halves down", 1000, 101, 8.0f, 30, true, 74},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto box = letterbox_padding(tc.width, tc.height, tc.ratio, tc.min_height);
    ASSERT_TRUE(box.ok()) << box.error().text();
    EXPECT_EQ(box.value().needed, tc.needed);
    EXPECT_EQ(box.value().pad, tc.pad);
  }
  // A height of 0 has to be caught before width over height is formed.
  auto zero = letterbox_padding(10, 0, 8.0f, 30);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "invalid image: image width/height cannot be zero");
}

TEST(ShapeOcrOutput, SortsListsIntoShapesOrNamesTheMismatch) {
  // The contents play no part, since the shape is decided from which lists are there and how long
  // they are; an all-zero box will do.
  const OcrQuad q{};
  auto quads = [&](std::size_t n) { return std::vector<OcrQuad>(n, q); };
  auto texts = [](std::size_t n) { return std::vector<std::string>(n, "t"); };
  auto floats = [](std::size_t n) { return std::vector<float>(n, 0.9f); };
  auto lines = [](std::size_t n) { return std::vector<RecognizedLine>(n, RecognizedLine{"t", 0.9f}); };
  const struct {
    const char* name;
    // In order: boxes, box scores, texts, text scores, lines. A list may be absent, which is not
    // the same as empty: an absent one can be derived from the others or left out, while one that
    // is there must have the right length.
    OcrImageLists lists;
    std::optional<OcrOutputShape> shape;  // none: the text below
    std::string text;
    std::size_t line_count;
  } cases[] = {
      {"nothing", {}, OcrOutputShape::Empty, "", 0},
      {"empty lists", {quads(0), floats(0), texts(0), floats(0), lines(0)}, OcrOutputShape::Empty, "", 0},
      {"boxes without scores", {quads(2), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       OcrOutputShape::BoxesOnly, "", 0},
      {"boxes with scores", {quads(2), floats(2), std::nullopt, std::nullopt, std::nullopt}, OcrOutputShape::BoxesOnly,
       "", 0},
      {"lines only: texts and scores derived", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, lines(3)},
       OcrOutputShape::TextOnly, "", 3},
      {"texts and scores only: lines derived", {std::nullopt, std::nullopt, texts(2), floats(2), std::nullopt},
       OcrOutputShape::TextOnly, "", 2},
      {"full", {quads(2), floats(2), texts(2), floats(2), lines(2)}, OcrOutputShape::Full, "", 2},
      {"box scores short", {quads(2), floats(1), std::nullopt, std::nullopt, std::nullopt}, std::nullopt,
       "det_scores length mismatch: boxes=2, det_scores=1", 0},
      {"scores short beside lines", {std::nullopt, std::nullopt, texts(2), floats(1), lines(2)}, std::nullopt,
       "text output length mismatch: txts=2, scores=1", 0},
      {"scores short without lines", {std::nullopt, std::nullopt, texts(1), floats(0), std::nullopt}, std::nullopt,
       "text output length mismatch: txts=1, scores=0", 0},
      {"lines longer than texts", {std::nullopt, std::nullopt, texts(1), floats(1), lines(2)}, std::nullopt,
       "line output length mismatch: lines=2, txts=1", 0},
      {"more boxes than texts", {quads(3), floats(3), texts(2), floats(2), std::nullopt}, std::nullopt,
       "full output length mismatch: boxes=3, txts=2", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = shape_ocr_output(tc.lists);
    // A row without a shape expects a refusal; the loop then moves on, because there is no output
    // to look into.
    if (!tc.shape) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind(), OcrEngineErrorKind::InvalidInput);
      EXPECT_EQ(out.error().message(), tc.text);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value().shape, *tc.shape);
    // The same count is asked of all three lists, so a row that supplied only lines, or only texts
    // and scores, shows that the rest was filled in. It is 0 for boxes alone.
    EXPECT_EQ(out.value().lines.size(), tc.line_count);
    EXPECT_EQ(out.value().txts.size(), tc.line_count);
    EXPECT_EQ(out.value().scores.size(), tc.line_count);
    for (std::size_t i = 0; i < out.value().lines.size(); ++i) {
      // The pairs and the separate lists must match position by position, whichever of them was
      // derived from the other.
      EXPECT_EQ(out.value().lines[i].text, out.value().txts[i]);
      EXPECT_EQ(out.value().lines[i].score, out.value().scores[i]);
    }
  }
}

}  // namespace
}  // namespace tova::ocr
