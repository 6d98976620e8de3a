/*
 * Holds the service's preset, the factories of the error type, the number formatting for messages,
 * and the configuration checks. The checks run in a fixed order and stop at the first failure,
 * which travels back as an InvalidConfig error. Factories store the bare message; text() adds the
 * prefix for the kind only when the error is shown, so messages passed in should not carry it.
 */
#include "ocr_engine/pipeline/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace tova::ocr {

// Starts from the record's defaults and overrides the det and rec parts. config.global is left
// alone, so text_score stays 0.5 and max_side_len 2400. The result is not validated here.
OcrPipelineConfig ocr_service_pipeline_config(const std::filesystem::path& det_model,
                                              const std::filesystem::path& rec_model,
                                              const std::filesystem::path& rec_keys) {
  OcrPipelineConfig config;
  // Goes through pointers so that both models' records are changed in place and get identical
  // session settings.
  for (OcrRuntimeConfig* runtime : {&config.det.runtime, &config.rec.runtime}) {
    runtime->intra_threads = 6;
    runtime->inter_threads = 1;
    runtime->worker_threads = 4;
    runtime->cpu_mem_arena = true;
    // No memory patterns: the runtime keeps a buffer plan for every input shape it has seen, and
    // the shapes differ with nearly every image and every batch of text lines, so the plans only
    // grew (some 130 MB more after a few dozen screenshots). The arena stays: without it the
    // buffers of the sessions' many threads scatter over the allocator's heaps and are held there.
    runtime->mem_pattern = false;
  }
  config.det.model_path = det_model;
  // The length and the mode below replace the default pair 736 and "min"; they belong together, so
  // change them as a pair.
  config.det.limit_side_len = 960;
  config.det.side_limit_mode = "max";
  config.det.max_candidates = 3000;
  config.det.thresh = 0.2f;
  config.det.box_thresh = 0.45f;
  config.det.unclip_ratio = 1.4f;
  config.det.dilate = false;
  config.det.box_score_mode = "fast";
  config.det.norm_mean = {0.485f, 0.456f, 0.406f};
  config.det.norm_std = {0.229f, 0.224f, 0.225f};
  config.rec.model_path = rec_model;
  config.rec.rec_keys_path = rec_keys;
  // The batch size and the shape below equal the record's defaults. Setting them here keeps the
  // preset steady if those defaults change.
  config.rec.rec_batch_num = 6;
  config.rec.rec_img_shape = {3, 48, 320};
  return config;
}

OcrEngineError OcrEngineError::invalid_config(std::string message) {
  return OcrEngineError(OcrEngineErrorKind::InvalidConfig, std::move(message));
}

OcrEngineError OcrEngineError::file_not_found(std::filesystem::path path) {
  // The text is made before the path is moved away on the next line. It may be lossy for names
  // that are not UTF-8, while path_ keeps the exact name.
  OcrEngineError e(OcrEngineErrorKind::FileNotFound, lossy_utf8(path.native()));
  e.path_ = std::move(path);
  return e;
}

OcrEngineError OcrEngineError::invalid_image(std::string message) {
  return OcrEngineError(OcrEngineErrorKind::InvalidImage, std::move(message));
}

OcrEngineError OcrEngineError::invalid_input(std::string message) {
  return OcrEngineError(OcrEngineErrorKind::InvalidInput, std::move(message));
}

OcrEngineError OcrEngineError::decode_failed(std::string message) {
  return OcrEngineError(OcrEngineErrorKind::DecodeFailed, std::move(message));
}

OcrEngineError OcrEngineError::io(int os_error) {
  OcrEngineError e(OcrEngineErrorKind::Io, os_error_text(os_error));
  // Keeps the number beside its text, so a caller can tell one system failure from another without
  // parsing the message.
  e.os_error_ = os_error;
  return e;
}

OcrEngineError OcrEngineError::io_text(std::string text) {
  // os_error_ stays 0, which sets this apart from an error made from an errno.
  return OcrEngineError(OcrEngineErrorKind::Io, std::move(text));
}

OcrEngineError OcrEngineError::onnx_runtime(std::string message) {
  return OcrEngineError(OcrEngineErrorKind::OnnxRuntime, std::move(message));
}

std::string OcrEngineError::text() const {
  switch (kind_) {
    case OcrEngineErrorKind::InvalidConfig: return "invalid configuration: " + message_;
    case OcrEngineErrorKind::FileNotFound: return "file not found: " + message_;
    case OcrEngineErrorKind::InvalidImage: return "invalid image: " + message_;
    case OcrEngineErrorKind::InvalidInput: return "invalid input: " + message_;
    case OcrEngineErrorKind::DecodeFailed: return "decoding failed: " + message_;
    case OcrEngineErrorKind::Io:
    case OcrEngineErrorKind::OnnxRuntime: return message_;
  }
  // Reached only when kind_ holds a value that matches no case.
  return message_;
}

// Takes the shortest digits from to_chars, then places the decimal point by hand. Not-a-number and
// infinities leave first, as they have no digits or exponent to split.
std::string format_shortest_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in exponent form ("d.ddde±XX"), then laid out without exponent.
  char buf[64];
  // Without a precision argument to_chars picks the fewest digits that read back as the same
  // float, and it ignores the locale.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  // Collects the digits without their point, so "1.25e+01" becomes "125" with exponent 1.
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // atoi accepts the sign and the leading zero: "-07" gives -7.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign is already in out, so negative zero comes out as "-0".
  if (digits == "0") return out + "0";
  // The decimal point sits after digit number exponent + 1.
  const long point = static_cast<long>(exponent) + 1;
  // Values below 1 need zeros after the point: 0.05 is "5e-02", so point is -1, one zero is added
  // and the result is "0.05".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole numbers are padded up to the point: 1200 has digits "12" and point 4, so two zeros
    // follow and no decimal point is written.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "125" with point 2 gives "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_shape(const std::array<std::size_t, 3>& shape) {
  return fmt::format("[{}, {}, {}]", shape[0], shape[1], shape[2]);
}

OcrStatus check_unit_range(std::string_view key, float value) {
  // Written as a test for acceptance, so NaN, for which both comparisons are false, falls through
  // to the error. Both ends are allowed.
  if (value >= 0.0f && value <= 1.0f) return Unit{};
  return err(OcrEngineError::invalid_config(
      fmt::format("{} must be in range [0, 1], got {}", key, format_shortest_f32(value))));
}

OcrStatus check_runtime_threads(std::string_view prefix, const OcrRuntimeConfig& runtime) {
  // Holds pointers to the optionals, so nothing is copied; the order of the rows decides which
  // zero is reported first.
  const std::pair<const char*, const std::optional<std::size_t>*> counts[] = {
      {"intra_threads", &runtime.intra_threads},
      {"inter_threads", &runtime.inter_threads},
      {"worker_threads", &runtime.worker_threads},
  };
  for (const auto& [field, count] : counts) {
    // An absent count passes. With prefix "det.runtime" and inter_threads set to 0, the message
    // names "det.runtime.inter_threads".
    if (count->has_value() && **count == 0)
      return err(OcrEngineError::invalid_config(
          fmt::format("{}.{} must be greater than zero when set", prefix, field)));
  }
  return Unit{};
}

namespace {

OcrStatus fail(std::string message) { return err(OcrEngineError::invalid_config(std::move(message))); }

}  // namespace

// Looks at global, then det, then rec, and the two runtime records last, so a configuration with
// several mistakes reports only the earliest in that order.
OcrStatus validate_ocr_config(const OcrPipelineConfig& config) {
  const OcrGlobalConfig& g = config.global;
  const OcrDetConfig& det = config.det;
  const OcrRecConfig& rec = config.rec;

  TOVA_CHECK(check_unit_range("global.text_score", g.text_score));
  // The sizes and counts are unsigned, so zero is the only value these lower-bound tests need to
  // catch.
  if (g.min_height == 0) return fail("global.min_height must be greater than zero");
  if (g.min_side_len == 0) return fail("global.min_side_len must be greater than zero");
  if (g.max_side_len == 0) return fail("global.max_side_len must be greater than zero");
  // Equal limits are fine. Lowering only max_side_len to 20 fails here, because min_side_len is
  // still 30 by default.
  if (g.min_side_len > g.max_side_len)
    return fail(fmt::format("global.min_side_len ({}) must be <= global.max_side_len ({})", g.min_side_len,
                            g.max_side_len));
  // Written as "<= 0" on purpose: a NaN ratio is let through.
  if (g.width_height_ratio <= 0.0f) return fail("global.width_height_ratio must be > 0");
  if (det.limit_side_len == 0) return fail("det.limit_side_len must be greater than zero");
  TOVA_CHECK(check_unit_range("det.thresh", det.thresh));
  TOVA_CHECK(check_unit_range("det.box_thresh", det.box_thresh));
  if (det.max_candidates == 0) return fail("det.max_candidates must be greater than zero");
  if (det.unclip_ratio <= 0.0f) return fail("det.unclip_ratio must be > 0");
  if (rec.rec_batch_num == 0) return fail("rec.rec_batch_num must be greater than zero");
  if (rec.rec_img_shape[0] != 3)
    return fail("rec.rec_img_shape must start with channel=3, got " + format_shape(rec.rec_img_shape));
  // The channel entry is already known to be 3, so only height and width are tested: [3, 0, 320]
  // fails here.
  if (rec.rec_img_shape[1] == 0 || rec.rec_img_shape[2] == 0)
    return fail("rec.rec_img_shape must not contain zero values, got " + format_shape(rec.rec_img_shape));
  // The prefix tells the two models apart in the message, as both records have the same field
  // names.
  TOVA_CHECK(check_runtime_threads("det.runtime", det.runtime));
  TOVA_CHECK(check_runtime_threads("rec.runtime", rec.runtime));
  return Unit{};
}

}  // namespace tova::ocr
