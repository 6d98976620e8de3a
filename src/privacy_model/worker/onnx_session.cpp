/*
 * Turns the ids of one token window into a tensor of logits by calling ONNX Runtime through its C
 * function table. load_privacy_runtime has to succeed first, because opening a session needs both
 * that table and the environment it returns. The opened session keeps the environment, the runtime
 * session and a CPU memory description together, and run borrows them for each window. Failures
 * come back as text errors, and runtime objects sit in owners that release them on early returns
 * too.
 */
#include "privacy_model/worker/onnx_session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/ort_api.h"

namespace tova::privacy_model {

namespace {

namespace ortc = ocr::ortc;

constexpr int kElementInt64 = 7;
// The runtime pairs names with tensors by position, so this order must match the buffers array in
// run.
constexpr const char* kInputNames[] = {"input_ids", "attention_mask", "token_type_ids"};

// Releases a runtime object when the scope ends.
template <typename T, void (*ortc::OrtApiTable::*Release)(T*)>
struct OnnxSessionOwned {
  // Null until a creating call fills it through &p; after a failed creation there is nothing to
  // release.
  T* p = nullptr;
  OnnxSessionOwned() = default;
  OnnxSessionOwned(const OnnxSessionOwned&) = delete;
  OnnxSessionOwned& operator=(const OnnxSessionOwned&) = delete;
  ~OnnxSessionOwned() {
    if (p) (ortc::api()->*Release)(p);
  }
  T* release() { return std::exchange(p, nullptr); }
};

// Expects a status that reports a failure. The text is for diagnosis only: predict_privacy_labels
// replaces it with its fixed code, and worker_load keeps just the fact of failure.
Err<std::string> onnx_session_failure(std::string_view what, ortc::Status status) {
  std::string message;
  ortc::failed(status, &message);
  return err(fmt::format("{}: {}", what, message));
}

}  // namespace

// The destructor body runs before the members are destroyed, so the session is released while the
// environment is still held. Either pointer may be null when open gave up halfway.
struct OnnxPrivacySession::Native {
  std::shared_ptr<ocr::OnnxEnvironment> environment;  // outlives the session
  ortc::OrtSession* session = nullptr;
  ortc::OrtMemoryInfo* memory = nullptr;
  ~Native() {
    if (session) ortc::api()->ReleaseSession(session);
    if (memory) ortc::api()->ReleaseMemoryInfo(memory);
  }
};

// Half the processors, held to 1 to 4: 0 (mask unreadable) and 1 give 1, 6 gives 3, 16 gives 4.
unsigned privacy_intra_op_threads(unsigned processors) { return std::clamp(processors / 2, 1u, 4u); }

Result<std::shared_ptr<ocr::OnnxEnvironment>> load_privacy_runtime(const std::filesystem::path& library,
                                                                  std::string_view environment_name) {
  TOVA_CHECK(ocr::ensure_onnx_runtime(library, environment_name));
  return ocr::create_onnx_environment();
}

OnnxPrivacySession::OnnxPrivacySession(std::unique_ptr<Native> native) : native_(std::move(native)) {}
// Defined here because destroying native_ needs the complete Native type.
OnnxPrivacySession::~OnnxPrivacySession() = default;

Result<std::unique_ptr<OnnxPrivacySession>> OnnxPrivacySession::open(std::shared_ptr<ocr::OnnxEnvironment> environment,
                                                                     const std::filesystem::path& model_file,
                                                                     unsigned intra_op_threads) {
  const auto* t = ortc::api();
  if (!t || !environment) return err(std::string("ONNX Runtime is not loaded"));
  OnnxSessionOwned<ortc::OrtSessionOptions, &ortc::OrtApiTable::ReleaseSessionOptions> options;
  if (auto s = t->CreateSessionOptions(&options.p)) return onnx_session_failure("session options", s);
  // Zero would leave the thread count to the runtime, so at least 1 is passed.
  if (auto s = t->SetIntraOpNumThreads(options.p, static_cast<int>(std::max(intra_op_threads, 1u))))
    return onnx_session_failure("intra-op threads", s);
  if (auto s = t->SetInterOpNumThreads(options.p, 1)) return onnx_session_failure("inter-op threads", s);
  if (auto s = t->SetSessionGraphOptimizationLevel(options.p, ortc::kGraphOptimizationAll))
    return onnx_session_failure("graph optimisation level", s);

  // Native owns each object from the moment it is created: if the memory description fails, the
  // session already opened is released.
  auto native = std::make_unique<Native>();
  native->environment = std::move(environment);
  if (auto s = t->CreateSession(native->environment->native(), model_file.c_str(), options.p, &native->session))
    return onnx_session_failure("model", s);
  if (auto s = t->CreateCpuMemoryInfo(ortc::kArenaAllocator, ortc::kMemTypeDefault, &native->memory))
    return onnx_session_failure("memory info", s);
  return std::unique_ptr<OnnxPrivacySession>(new OnnxPrivacySession(std::move(native)));
}

Result<LogitsTensor> OnnxPrivacySession::run(const std::vector<std::int64_t>& input_ids) {
  const auto* t = ortc::api();
  if (input_ids.empty()) return err(std::string("no ids to run"));
  std::vector<std::int64_t> ids = input_ids;  // the runtime takes mutable buffers
  std::vector<std::int64_t> mask(ids.size(), 1);
  std::vector<std::int64_t> types(ids.size(), 0);
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(ids.size())};
  std::vector<std::int64_t>* buffers[] = {&ids, &mask, &types};

  OnnxSessionOwned<ortc::OrtValue, &ortc::OrtApiTable::ReleaseValue> inputs[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // The tensor borrows the buffer instead of copying it, so ids, mask and types are declared
    // before inputs and outlive them. The length is in bytes: 512 ids make 4096.
    if (auto s = t->CreateTensorWithDataAsOrtValue(native_->memory, buffers[i]->data(),
                                                   buffers[i]->size() * sizeof(std::int64_t), shape, 2, kElementInt64,
                                                   &inputs[i].p))
      return onnx_session_failure("input tensor", s);
  }
  const ortc::OrtValue* input_values[] = {inputs[0].p, inputs[1].p, inputs[2].p};
  const char* output_names[] = {kLogitsOutputName.data()};
  OnnxSessionOwned<ortc::OrtValue, &ortc::OrtApiTable::ReleaseValue> output;
  // A null output pointer makes the runtime allocate the tensor, which the guard then releases.
  if (auto s = t->Run(native_->session, nullptr, kInputNames, input_values, 3, output_names, 1, &output.p))
    return onnx_session_failure("run", s);
  if (!output.p) return err(std::string("the model gave no logits"));

  OnnxSessionOwned<ortc::OrtTensorTypeAndShapeInfo, &ortc::OrtApiTable::ReleaseTensorTypeAndShapeInfo> info;
  if (auto s = t->GetTensorTypeAndShape(output.p, &info.p)) return onnx_session_failure("logits are no tensor", s);
  int element = 0;
  if (auto s = t->GetTensorElementType(info.p, &element)) return onnx_session_failure("logits type", s);
  // Must come before the copy below, which takes the raw bytes as floats.
  if (element != ortc::kElementFloat) return err(fmt::format("logits of element type {}, not 32-bit floats", element));
  std::size_t rank = 0;
  if (auto s = t->GetDimensionsCount(info.p, &rank)) return onnx_session_failure("logits rank", s);
  LogitsTensor logits;
  logits.shape.resize(rank);
  if (rank > 0)
    if (auto s = t->GetDimensions(info.p, logits.shape.data(), rank)) return onnx_session_failure("logits shape", s);
  // Starts at 1 so that a rank of 0, a scalar, yields one value. Whether the shape suits the
  // window is left to predict_privacy_labels.
  std::size_t count = 1;
  for (std::int64_t d : logits.shape) {
    if (d < 0) return err(std::string("logits of an unknown dimension"));
    const auto size = static_cast<std::size_t>(d);
    // Dividing keeps count * size * sizeof(float) from wrapping: with a 64-bit size_t, count 2^32
    // and size 2^31 are refused, as the limit there is 2^31 - 1. The zero test avoids dividing by
    // zero; an empty dimension makes count 0.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / sizeof(float) / size)
      return err(std::string("logits too large"));
    count *= size;
  }
  void* data = nullptr;
  // The data belongs to output and goes with it on return, hence the copy.
  if (auto s = t->GetTensorMutableData(output.p, &data)) return onnx_session_failure("logits data", s);
  logits.values.resize(count);
  if (count > 0) {
    if (!data) return err(std::string("logits without data"));
    std::memcpy(logits.values.data(), data, count * sizeof(float));
  }
  return logits;
}

}  // namespace tova::privacy_model
