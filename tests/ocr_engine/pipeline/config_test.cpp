/*
 * Pins the pipeline configuration: its default values, the values the service sets on top of them,
 * and the rules that validation applies. Validation stops at the first broken rule, so the tests
 * fix the order of the rules as well as the wording of each message. Changing a default, a message
 * or the order of two checks therefore shows up here. The remaining tests cover the helper checks
 * called directly, the text of each error kind, and the float formatting that the range messages
 * depend on.
 */
#include "ocr_engine/pipeline/config.h"

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace tova::ocr {
namespace {

TEST(OcrPipelineConfig, DefaultsAreTheEngineDefaults) {
  const OcrPipelineConfig c;
  EXPECT_EQ(c.global.min_height, 30u);
  EXPECT_EQ(c.global.max_side_len, 2400u);
  EXPECT_EQ(c.global.min_side_len, 30u);
  // Floats are compared exactly, so the f suffix matters: a plain 0.3 is a double and would not
  // equal the stored 0.3f further down.
  EXPECT_EQ(c.global.text_score, 0.5f);
  EXPECT_EQ(c.global.width_height_ratio, 8.0f);
  EXPECT_TRUE(c.global.run_detection);
  EXPECT_TRUE(c.global.run_recognition);
  // Detection and recognition each carry their own runtime record, and both must start out the
  // same.
  for (const OcrRuntimeConfig* r : {&c.det.runtime, &c.rec.runtime}) {
    // An absent count means "not set" and passes validation, whereas a count that is set to zero
    // is rejected.
    EXPECT_FALSE(r->intra_threads.has_value());
    EXPECT_FALSE(r->inter_threads.has_value());
    EXPECT_FALSE(r->worker_threads.has_value());
    EXPECT_TRUE(r->cpu_mem_arena);
    EXPECT_TRUE(r->mem_pattern);
  }
  EXPECT_FALSE(c.det.model_path.has_value());
  EXPECT_EQ(c.det.side_limit_mode, "min");
  EXPECT_EQ(c.det.limit_side_len, 736u);
  EXPECT_EQ(c.det.norm_mean, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(c.det.norm_std, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(c.det.thresh, 0.3f);
  EXPECT_EQ(c.det.box_thresh, 0.5f);
  EXPECT_EQ(c.det.max_candidates, 1000u);
  EXPECT_EQ(c.det.unclip_ratio, 1.6f);
  EXPECT_TRUE(c.det.dilate);
  EXPECT_EQ(c.det.box_score_mode, "fast");
  EXPECT_FALSE(c.rec.model_path.has_value());
  EXPECT_FALSE(c.rec.rec_keys_path.has_value());
  EXPECT_EQ(c.rec.rec_batch_num, 6u);
  EXPECT_EQ(c.rec.rec_img_shape, (std::array<std::size_t, 3>{3, 48, 320}));
}

// Starts from the defaults and checks both sides: the fields the service changes, and those it
// must leave alone, such as the whole global section and the recognizer's batch and shape.
TEST(OcrPipelineConfig, ServiceValuesOverwriteOnlyTheirFields) {
  const OcrPipelineConfig c = ocr_service_pipeline_config("/m/det.onnx", "/m/rec.onnx", "/m/dict.txt");
  for (const OcrRuntimeConfig* r : {&c.det.runtime, &c.rec.runtime}) {
    // Comparing with a filled optional also fails when the count is absent, so no separate
    // has_value check is needed.
    EXPECT_EQ(r->intra_threads, std::optional<std::size_t>(6));
    EXPECT_EQ(r->inter_threads, std::optional<std::size_t>(1));
    EXPECT_EQ(r->worker_threads, std::optional<std::size_t>(4));
    EXPECT_TRUE(r->cpu_mem_arena);
    // A plan kept per input shape only grows with images of new sizes.
    EXPECT_FALSE(r->mem_pattern);
  }
  EXPECT_EQ(c.det.model_path, std::optional<std::filesystem::path>("/m/det.onnx"));
  EXPECT_EQ(c.rec.model_path, std::optional<std::filesystem::path>("/m/rec.onnx"));
  EXPECT_EQ(c.rec.rec_keys_path, std::optional<std::filesystem::path>("/m/dict.txt"));
  // Mode and limit change together: the default pair is "min" with 736, the service pair "max"
  // with 960.
  EXPECT_EQ(c.det.side_limit_mode, "max");
  EXPECT_EQ(c.det.limit_side_len, 960u);
  EXPECT_EQ(c.det.max_candidates, 3000u);
  EXPECT_EQ(c.det.thresh, 0.2f);
  EXPECT_EQ(c.det.box_thresh, 0.45f);
  EXPECT_EQ(c.det.unclip_ratio, 1.4f);
  EXPECT_FALSE(c.det.dilate);
  EXPECT_EQ(c.det.box_score_mode, "fast");
  // The nearest f32 to each decimal value.
  EXPECT_EQ(c.det.norm_mean, (std::array<float, 3>{0.485f, 0.456f, 0.406f}));
  EXPECT_EQ(c.det.norm_std, (std::array<float, 3>{0.229f, 0.224f, 0.225f}));
  // Left at the engine defaults.
  EXPECT_EQ(c.global.min_height, 30u);
  EXPECT_EQ(c.global.max_side_len, 2400u);
  EXPECT_EQ(c.global.text_score, 0.5f);
  EXPECT_EQ(c.global.width_height_ratio, 8.0f);
  EXPECT_EQ(c.rec.rec_batch_num, 6u);
  EXPECT_EQ(c.rec.rec_img_shape, (std::array<std::size_t, 3>{3, 48, 320}));
}

// The default record has no model paths and still passes, so validation does not demand them.
TEST(OcrPipelineConfig, DefaultAndServiceRecordsPassValidation) {
  EXPECT_TRUE(validate_ocr_config(OcrPipelineConfig{}).ok());
  EXPECT_TRUE(validate_ocr_config(ocr_service_pipeline_config("d", "r", "k")).ok());
}

// One row of the table: change breaks or adjusts a valid config, and expected is the message
// without the "invalid configuration: " prefix.
struct ValidationCase {
  const char* name;
  // Each lambda has its own type, so std::function is what lets them share one array. Their auto&
  // parameter becomes OcrPipelineConfig& here.
  std::function<void(OcrPipelineConfig&)> change;
  const char* expected;  // nullptr: passes
};

// These sit at namespace scope so that the table's lambdas can use them without a capture.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Limits are tested on both sides: text_score 1 passes and 1.0000001f, the next float above it,
// fails; min_side_len 2400 equals the maximum and passes, 2401 fails. NaN is out of range for
// text_score but passes the ratio rule, so rewriting that check as !(ratio > 0) would break its
// case.
TEST(OcrPipelineConfig, EachRuleWithItsText) {
  const ValidationCase cases[] = {
      {"text score 0", [](auto& c) { c.global.text_score = 0.0f; }, nullptr},
      {"text score 1", [](auto& c) { c.global.text_score = 1.0f; }, nullptr},
      {"text score above 1", [](auto& c) { c.global.text_score = 1.0000001f; },
       "global.text_score must be in range [0, 1], got 1.0000001"},
      {"text score negative", [](auto& c) { c.global.text_score = -0.5f; },
       "global.text_score must be in range [0, 1], got -0.5"},
      {"text score NaN", [](auto& c) { c.global.text_score = kNaN; },
       "global.text_score must be in range [0, 1], got NaN"},
      {"min height 0", [](auto& c) { c.global.min_height = 0; }, "global.min_height must be greater than zero"},
      {"min side 0", [](auto& c) { c.global.min_side_len = 0; }, "global.min_side_len must be greater than zero"},
      {"max side 0", [](auto& c) { c.global.max_side_len = 0; }, "global.max_side_len must be greater than zero"},
      {"min side equal max", [](auto& c) { c.global.min_side_len = 2400; }, nullptr},
      {"min side above max", [](auto& c) { c.global.min_side_len = 2401; },
       "global.min_side_len (2401) must be <= global.max_side_len (2400)"},
      {"ratio 0", [](auto& c) { c.global.width_height_ratio = 0.0f; }, "global.width_height_ratio must be > 0"},
      {"ratio negative", [](auto& c) { c.global.width_height_ratio = -1.0f; },
       "global.width_height_ratio must be > 0"},
      {"ratio NaN is let through", [](auto& c) { c.global.width_height_ratio = kNaN; }, nullptr},
      {"limit side 0", [](auto& c) { c.det.limit_side_len = 0; }, "det.limit_side_len must be greater than zero"},
      {"thresh above 1", [](auto& c) { c.det.thresh = 2.5f; }, "det.thresh must be in range [0, 1], got 2.5"},
      {"thresh tiny negative", [](auto& c) { c.det.thresh = -1e-7f; },
       "det.thresh must be in range [0, 1], got -0.0000001"},
      {"box thresh huge", [](auto& c) { c.det.box_thresh = 1e20f; },
       "det.box_thresh must be in range [0, 1], got 100000000000000000000"},
      {"box thresh infinite", [](auto& c) { c.det.box_thresh = kInf; },
       "det.box_thresh must be in range [0, 1], got inf"},
      {"max candidates 0", [](auto& c) { c.det.max_candidates = 0; },
       "det.max_candidates must be greater than zero"},
      {"unclip 0", [](auto& c) { c.det.unclip_ratio = 0.0f; }, "det.unclip_ratio must be > 0"},
      {"unclip negative", [](auto& c) { c.det.unclip_ratio = -1.6f; }, "det.unclip_ratio must be > 0"},
      {"batch 0", [](auto& c) { c.rec.rec_batch_num = 0; }, "rec.rec_batch_num must be greater than zero"},
      {"channels 1", [](auto& c) { c.rec.rec_img_shape = {1, 48, 320}; },
       "rec.rec_img_shape must start with channel=3, got [1, 48, 320]"},
      {"height 0", [](auto& c) { c.rec.rec_img_shape = {3, 0, 320}; },
       "rec.rec_img_shape must not contain zero values, got [3, 0, 320]"},
      {"width 0", [](auto& c) { c.rec.rec_img_shape = {3, 48, 0}; },
       "rec.rec_img_shape must not contain zero values, got [3, 48, 0]"},
      {"channels checked before zeros", [](auto& c) { c.rec.rec_img_shape = {0, 0, 0}; },
       "rec.rec_img_shape must start with channel=3, got [0, 0, 0]"},
      {"runtime counts absent", [](auto& c) { c.det.runtime = {}; c.rec.runtime = {}; }, nullptr},
      {"det intra 0", [](auto& c) { c.det.runtime.intra_threads = 0; },
       "det.runtime.intra_threads must be greater than zero when set"},
      {"det inter 0", [](auto& c) { c.det.runtime.inter_threads = 0; },
       "det.runtime.inter_threads must be greater than zero when set"},
      {"det worker 0", [](auto& c) { c.det.runtime.worker_threads = 0; },
       "det.runtime.worker_threads must be greater than zero when set"},
      {"rec worker 0", [](auto& c) { c.rec.runtime.worker_threads = 0; },
       "rec.runtime.worker_threads must be greater than zero when set"},
      {"intra before inter before worker",
       [](auto& c) {
         // The counts are zeroed in the reverse of the reporting order, so the expected message
         // can only come from the order of the checks, not of the assignments.
         c.rec.runtime.worker_threads = 0;
         c.rec.runtime.inter_threads = 0;
         c.rec.runtime.intra_threads = 0;
       },
       "rec.runtime.intra_threads must be greater than zero when set"},
      {"inter before worker",
       [](auto& c) {
         c.det.runtime.worker_threads = 0;
         c.det.runtime.inter_threads = 0;
       },
       "det.runtime.inter_threads must be greater than zero when set"},
      {"det before rec",
       [](auto& c) {
         // The last detection count is set against the first recognition count: all detection
         // counts are checked before any recognition count.
         c.rec.runtime.intra_threads = 0;
         c.det.runtime.worker_threads = 0;
       },
       "det.runtime.worker_threads must be greater than zero when set"},
      {"min height hides bad thresh",
       [](auto& c) {
         // A thresh of 3 breaks its own range rule too, but the global section is checked first
         // and only one error is reported.
         c.det.thresh = 3.0f;
         c.global.min_height = 0;
       },
       "global.min_height must be greater than zero"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh config for each case keeps one change from leaking into the next. The side length
    // cases also rely on max_side_len still being the default 2400.
    OcrPipelineConfig config = ocr_service_pipeline_config("d", "r", "k");
    tc.change(config);
    // Copied after the change, so the comparison below sees only what validation itself does. For
    // "det intra 0" the count must still be 0 afterwards, not replaced by a usable value.
    const OcrPipelineConfig before = config;
    const OcrStatus result = validate_ocr_config(config);
    if (tc.expected == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().text();
    } else {
      // ASSERT leaves the test here, because the lines below read error(), which needs a failed
      // result.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), OcrEngineErrorKind::InvalidConfig);
      // message() is the bare rule text, while text() puts the prefix of the error kind in front
      // of it.
      EXPECT_EQ(result.error().message(), tc.expected);
      EXPECT_EQ(result.error().text(), std::string("invalid configuration: ") + tc.expected);
    }
    // Validation reads only.
    EXPECT_EQ(config.det.runtime.intra_threads, before.det.runtime.intra_threads);
    EXPECT_EQ(config.global.min_height, before.global.min_height);
  }
}

// Every rule broken at once, then repaired one by one: each step reports the next rule in order.
TEST(OcrPipelineConfig, FirstFailureWinsInOrder) {
  OcrPipelineConfig c;
  c.global.text_score = 2.0f;
  c.global.min_height = 0;
  // With both sides at 0 the rule "min <= max" holds, so it is not broken yet. The repairs below
  // set 50 and then 40, which breaks it, and a further step raises the maximum to 2400.
  c.global.min_side_len = 0;
  c.global.max_side_len = 0;
  c.global.width_height_ratio = 0.0f;
  c.det.limit_side_len = 0;
  c.det.thresh = -1.0f;
  c.det.box_thresh = -1.0f;
  c.det.max_candidates = 0;
  c.det.unclip_ratio = 0.0f;
  c.rec.rec_batch_num = 0;
  // Breaks two shape rules at once. Setting the channel to 3 leaves {3, 0, 320}, which then fails
  // the zero rule until the height becomes 48.
  c.rec.rec_img_shape = {4, 0, 320};
  c.det.runtime.intra_threads = 0;
  c.rec.runtime.intra_threads = 0;

  // Each pair holds the message expected before its repair runs. The lambdas capture c by
  // reference, so they mend the same record that the loop validates, and a new rule needs its step
  // at the matching place in this list.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"global.text_score must be in range [0, 1], got 2", [&] { c.global.text_score = 0.5f; }},
      {"global.min_height must be greater than zero", [&] { c.global.min_height = 30; }},
      {"global.min_side_len must be greater than zero", [&] { c.global.min_side_len = 50; }},
      {"global.max_side_len must be greater than zero", [&] { c.global.max_side_len = 40; }},
      {"global.min_side_len (50) must be <= global.max_side_len (40)", [&] { c.global.max_side_len = 2400; }},
      {"global.width_height_ratio must be > 0", [&] { c.global.width_height_ratio = 8.0f; }},
      {"det.limit_side_len must be greater than zero", [&] { c.det.limit_side_len = 960; }},
      {"det.thresh must be in range [0, 1], got -1", [&] { c.det.thresh = 0.3f; }},
      {"det.box_thresh must be in range [0, 1], got -1", [&] { c.det.box_thresh = 0.5f; }},
      {"det.max_candidates must be greater than zero", [&] { c.det.max_candidates = 1; }},
      {"det.unclip_ratio must be > 0", [&] { c.det.unclip_ratio = 1.6f; }},
      {"rec.rec_batch_num must be greater than zero", [&] { c.rec.rec_batch_num = 6; }},
      {"rec.rec_img_shape must start with channel=3, got [4, 0, 320]", [&] { c.rec.rec_img_shape[0] = 3; }},
      {"rec.rec_img_shape must not contain zero values, got [3, 0, 320]", [&] { c.rec.rec_img_shape[1] = 48; }},
      {"det.runtime.intra_threads must be greater than zero when set", [&] { c.det.runtime.intra_threads = 2; }},
      {"rec.runtime.intra_threads must be greater than zero when set", [&] { c.rec.runtime.intra_threads.reset(); }},
  };
  for (const auto& [expected, repair] : steps) {
    // Validation runs again from the start each time, so a repair that left an earlier rule broken
    // would show up as the wrong message in the next step.
    const OcrStatus result = validate_ocr_config(c);
    ASSERT_FALSE(result.ok()) << "expected: " << expected;
    EXPECT_EQ(result.error().message(), expected);
    // Runs after the check, since the expected message describes the state before the repair.
    repair();
  }
  // The repairs together must leave nothing broken. The last one clears the recognition count
  // instead of giving it a value, so an absent count is accepted here too.
  EXPECT_TRUE(validate_ocr_config(c).ok());
}

TEST(OcrPipelineConfig, ServingChecksStandAlone) {
  EXPECT_TRUE(check_unit_range("k", 0.0f).ok());
  // Negative zero compares equal to zero, so it is in range despite its sign.
  EXPECT_TRUE(check_unit_range("k", -0.0f).ok());
  // The key is copied into the message as given, which lets a caller outside the pipeline config
  // use its own name.
  EXPECT_EQ(check_unit_range("some.key", 1.5f).error().message(), "some.key must be in range [0, 1], got 1.5");
  OcrRuntimeConfig r;
  EXPECT_TRUE(check_runtime_threads("x", r).ok());
  r.inter_threads = 0;
  // The prefix is the whole path of the record; the check adds only a dot and the field name,
  // giving "x.runtime.inter_threads".
  const OcrStatus s = check_runtime_threads("x.runtime", r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), OcrEngineErrorKind::InvalidConfig);
  EXPECT_EQ(s.error().message(), "x.runtime.inter_threads must be greater than zero when set");
}

// Most kinds put a fixed prefix before their detail. Io and OnnxRuntime do not: their text is
// passed on as it is, or for an errno value made from the system's description and the number, as
// in "(os error 2)" for ENOENT.
TEST(OcrEngineError, TextOfEachKind) {
  const struct {
    OcrEngineError error;
    OcrEngineErrorKind kind;
    const char* text;
  } cases[] = {
      {OcrEngineError::invalid_config("bad"), OcrEngineErrorKind::InvalidConfig, "invalid configuration: bad"},
      {OcrEngineError::file_not_found("/x/det.onnx"), OcrEngineErrorKind::FileNotFound, "file not found: /x/det.onnx"},
      {OcrEngineError::invalid_image("empty"), OcrEngineErrorKind::InvalidImage, "invalid image: empty"},
      {OcrEngineError::invalid_input("shape"), OcrEngineErrorKind::InvalidInput, "invalid input: shape"},
      {OcrEngineError::decode_failed("character list is empty"), OcrEngineErrorKind::DecodeFailed,
       "decoding failed: character list is empty"},
      {OcrEngineError::io(ENOENT), OcrEngineErrorKind::Io, "No such file or directory (os error 2)"},
      {OcrEngineError::io_text("stream did not contain valid UTF-8"), OcrEngineErrorKind::Io,
       "stream did not contain valid UTF-8"},
      {OcrEngineError::onnx_runtime("Load model failed"), OcrEngineErrorKind::OnnxRuntime, "Load model failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(tc.error.kind(), tc.kind);
    EXPECT_EQ(tc.error.text(), tc.text);
  }
  // The errno value and the path stay available on their own, so callers need not parse them out
  // of the text.
  EXPECT_EQ(OcrEngineError::io(EACCES).os_error(), EACCES);
  EXPECT_EQ(OcrEngineError::file_not_found("/x/det.onnx").path(), std::filesystem::path("/x/det.onnx"));
}

// The text has the fewest digits that still identify the float, and never an exponent. 1e20f
// really holds 100000002004087734272, yet prints as 1 and twenty zeros; 1e-7f prints as 0.0000001.
// Whole values get no decimal point, so 2.0f is "2". The range messages above contain this text,
// so a change in format breaks them as well.
TEST(OcrPipelineConfig, ShortestDecimalText) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"}, {2.0f, "2"},       {0.5f, "0.5"},
      {0.45f, "0.45"},      {1.0000001f, "1.0000001"}, {123.25f, "123.25"}, {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"}, {16777216.0f, "16777216"}, {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_shortest_f32(value), text) << text;
}

}  // namespace
}  // namespace tova::ocr
