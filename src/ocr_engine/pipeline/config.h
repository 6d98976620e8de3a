// The engine's configuration record, its validation and the engine's one error type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::ocr {

// Session settings of one model. An absent count leaves the runtime's (or the pool's) default.
struct OcrRuntimeConfig {
  std::optional<std::size_t> intra_threads;
  std::optional<std::size_t> inter_threads;
  std::optional<std::size_t> worker_threads;
  bool cpu_mem_arena = true;
  // The runtime's planned buffers per input shape: each new shape keeps a plan of its own.
  bool mem_pattern = true;
};

struct OcrGlobalConfig {
  std::size_t min_height = 30;
  std::size_t max_side_len = 2400;
  std::size_t min_side_len = 30;
  float text_score = 0.5f;
  float width_height_ratio = 8.0f;
  bool run_detection = true;
  bool run_recognition = true;
};

struct OcrDetConfig {
  OcrRuntimeConfig runtime;
  std::optional<std::filesystem::path> model_path;
  std::string side_limit_mode = "min";
  std::size_t limit_side_len = 736;
  std::array<float, 3> norm_mean{0.5f, 0.5f, 0.5f};  // index 0 is the first (blue) plane
  std::array<float, 3> norm_std{0.5f, 0.5f, 0.5f};
  float thresh = 0.3f;
  float box_thresh = 0.5f;
  std::size_t max_candidates = 1000;
  float unclip_ratio = 1.6f;
  bool dilate = true;
  std::string box_score_mode = "fast";
};

struct OcrRecConfig {
  OcrRuntimeConfig runtime;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> rec_keys_path;
  std::size_t rec_batch_num = 6;
  std::array<std::size_t, 3> rec_img_shape{3, 48, 320};  // channels, height, minimum width
};

// Default-constructed, it holds the engine defaults.
struct OcrPipelineConfig {
  OcrGlobalConfig global;
  OcrDetConfig det;
  OcrRecConfig rec;
};

// The values the local OCR service runs the engine with, over the three files of its model folder.
OcrPipelineConfig ocr_service_pipeline_config(const std::filesystem::path& det_model,
                                              const std::filesystem::path& rec_model,
                                              const std::filesystem::path& rec_keys);

enum class OcrEngineErrorKind : std::uint8_t {
  InvalidConfig,
  FileNotFound,
  InvalidImage,
  InvalidInput,
  DecodeFailed,
  Io,
  OnnxRuntime,
};

// The engine's one error type. text() is what a caller shows.
class OcrEngineError {
 public:
  static OcrEngineError invalid_config(std::string message);
  static OcrEngineError file_not_found(std::filesystem::path path);
  static OcrEngineError invalid_image(std::string message);
  static OcrEngineError invalid_input(std::string message);
  static OcrEngineError decode_failed(std::string message);
  // An operating-system failure, shown as the system's text for the errno value.
  static OcrEngineError io(int os_error);
  // An I/O failure that carries its own text and no errno (such as a stream that is not UTF-8).
  static OcrEngineError io_text(std::string text);
  // A runtime failure, shown as the runtime's message alone.
  static OcrEngineError onnx_runtime(std::string message);

  OcrEngineErrorKind kind() const { return kind_; }
  // The carried message: the message, the I/O or runtime text, or the path as text.
  const std::string& message() const { return message_; }
  // The missing path of FileNotFound (empty otherwise).
  const std::filesystem::path& path() const { return path_; }
  // The errno of an Io error made from one, else 0.
  int os_error() const { return os_error_; }
  std::string text() const;

 private:
  OcrEngineError(OcrEngineErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  OcrEngineErrorKind kind_;
  std::string message_;
  std::filesystem::path path_;
  int os_error_ = 0;
};

template <typename T>
using OcrResult = Result<T, OcrEngineError>;
using OcrStatus = Result<Unit, OcrEngineError>;

// An f32 as the shortest decimal text that reads back as the same value, never in exponent form
// ("1.0000001", "2", "-0.0000001"); NaN as "NaN", infinities as "inf" and "-inf".
std::string format_shortest_f32(float value);
// A shape as a bracketed list: "[1, 48, 320]".
std::string format_shape(const std::array<std::size_t, 3>& shape);

// `value` within [0, 1] (NaN fails): "<key> must be in range [0, 1], got <value>".
OcrStatus check_unit_range(std::string_view key, float value);
// Each present count of `runtime` not 0, intra, then inter, then worker threads.
OcrStatus check_runtime_threads(std::string_view prefix, const OcrRuntimeConfig& runtime);
// The first failing rule, always InvalidConfig; the record is not changed.
OcrStatus validate_ocr_config(const OcrPipelineConfig& config);

}  // namespace tova::ocr
