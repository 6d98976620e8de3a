// The two model sessions of the engine and the checks that a model has the one input and the
// outputs the engine can feed and read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/pipeline/onnx_runtime.h"

namespace tova::ocr {

namespace ortc {
struct OrtSession;
}

// A value description as the runtime reports it.
struct OcrValueInfo {
  std::string name;
  bool is_tensor = false;
  std::string type_text;   // "Tensor<Float32>", "Sequence", ...
  int element_type = 0;    // the runtime's element type code (tensors)
  std::size_t rank = 0;    // tensors
};

// A session handle, released when its last holder drops it (the environment outlives it).
class OcrSessionHandle {
 public:
  OcrSessionHandle(ortc::OrtSession* session, std::shared_ptr<OnnxEnvironment> env)
      : session_(session), env_(std::move(env)) {}
  ~OcrSessionHandle();
  OcrSessionHandle(const OcrSessionHandle&) = delete;
  OcrSessionHandle& operator=(const OcrSessionHandle&) = delete;
  ortc::OrtSession* native() const { return session_; }

 private:
  ortc::OrtSession* session_;
  std::shared_ptr<OnnxEnvironment> env_;
};

struct OcrModelSession {
  std::shared_ptr<OcrSessionHandle> session;
  std::vector<OcrValueInfo> inputs;
  std::vector<OcrValueInfo> outputs;
  std::vector<std::string> output_names;
  std::string model_label;
  std::optional<std::vector<std::string>> embedded_characters;
};

// The first output of one session run as a float tensor, owned until dropped.
struct OcrTensorOutput {
  std::vector<std::int64_t> shape;
  std::shared_ptr<const float> data;  // keeps the runtime's value alive
  std::size_t element_count = 0;
};

// Opens one model with the session settings of `runtime`; `detector` picks the expected output
// rank (4, else 3).
OcrResult<OcrModelSession> open_model_session(const std::filesystem::path& model_path, const OcrRuntimeConfig& runtime,
                                              bool detector);

// Runs `session` on one float tensor under `run_options` (may be null) and takes its first output,
// which must be a float tensor of `expected_rank` dimensions. `rank_word` is "rank4" or "rank3".
OcrResult<OcrTensorOutput> run_model_session(const OcrModelSession& session, std::span<const float> input,
                                             std::span<const std::int64_t> shape, const OnnxRunOptions* run_options,
                                             std::size_t expected_rank);

// Nanoseconds spent inside the runtime's session runs by this process so far (the share of a
// recognition that is model time, for measurements).
std::uint64_t session_run_nanoseconds();

}  // namespace tova::ocr
