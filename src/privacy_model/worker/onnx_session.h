// The privacy model in ONNX Runtime: the worker's one session, run once per window with the three
// 64-bit integer inputs by name and the "logits" output read back as 32-bit floats with its shape.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "privacy_model/worker/inference.h"

namespace tova::ocr {
class OnnxEnvironment;
}  // namespace tova::ocr

namespace tova::privacy_model {

// The name of the worker process's ONNX Runtime environment.
inline constexpr std::string_view kWorkerEnvironmentName = "tovaline-privacy";
inline constexpr std::string_view kLogitsOutputName = "logits";

// Intra-op threads for `processors` usable processors: half of them, at least 1 and at most 4 (0,
// processors unknown, gives 1).
unsigned privacy_intra_op_threads(unsigned processors);

// Loads ONNX Runtime from `library` (once per process) under `environment_name` and creates the
// environment. The error is the runtime's text, for diagnosis only.
Result<std::shared_ptr<ocr::OnnxEnvironment>> load_privacy_runtime(const std::filesystem::path& library,
                                                                  std::string_view environment_name = kWorkerEnvironmentName);

class OnnxPrivacySession final : public PrivacySession {
 public:
  // A session of the model file on the processor: `intra_op_threads` intra-op threads, one inter-op
  // thread, every graph optimisation. External weights are read from the model's folder.
  static Result<std::unique_ptr<OnnxPrivacySession>> open(std::shared_ptr<ocr::OnnxEnvironment> environment,
                                                          const std::filesystem::path& model_file,
                                                          unsigned intra_op_threads);
  ~OnnxPrivacySession() override;
  OnnxPrivacySession(const OnnxPrivacySession&) = delete;
  OnnxPrivacySession& operator=(const OnnxPrivacySession&) = delete;

  // Runs the ids as "input_ids" with "attention_mask" all 1 and "token_type_ids" all 0, each
  // [1, ids]; the "logits" output whatever its shape, which the caller checks.
  Result<LogitsTensor> run(const std::vector<std::int64_t>& input_ids) override;

  struct Native;

 private:
  explicit OnnxPrivacySession(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace tova::privacy_model
