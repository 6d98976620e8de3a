/*
 * Opens ONNX models through the runtime's C function table and runs them on the caller's floats.
 * open_model_session needs the runtime loaded and an environment created, and it lets through only
 * models with a single float input of rank 4 and a first output of the rank its stage needs.
 * run_model_session relies on those checks, asks for the first output alone and returns it without
 * copying. Runtime failures come back as OcrEngineError values, and runtime objects are held by
 * owners that release them on early returns too.
 */
#include "ocr_engine/pipeline/sessions.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/processors.h"
#include "ocr_engine/pipeline/characters.h"
#include "ocr_engine/pipeline/ort_api.h"

namespace tova::ocr {
namespace {

using ortc::api;

// Total time spent inside the runtime's Run, over all sessions. Atomic because batches may run at
// once; overlapping runs add up, so two parallel runs of 10 ms count as 20.
std::atomic<std::uint64_t> g_run_nanoseconds{0};
using ortc::failed;

std::string onnx_type_name(int type) {
  switch (type) {
    case 1: return "Tensor";
    case 2: return "Sequence";
    case 3: return "Map";
    case 4: return "Opaque";
    case 5: return "SparseTensor";
    case 6: return "Optional";
    default: return "Unknown";
  }
}

std::string element_type_name(int type) {
  // Indexed by the runtime's numeric element type, so the order of the names must not change. Type
  // 1 gives Float32; 17 lies past the end and gives ElementType(17).
  static constexpr const char* kNames[] = {"Undefined", "Float32", "Uint8",  "Int8",   "Uint16",    "Int16",
                                           "Int32",     "Int64",   "String", "Bool",   "Float16",   "Float64",
                                           "Uint32",    "Uint64",  "Complex64", "Complex128", "Bfloat16"};
  if (type >= 0 && type < static_cast<int>(std::size(kNames))) return kNames[type];
  return fmt::format("ElementType({})", type);
}

// Releases a runtime object when the scope ends.
template <typename T, void (*ortc::OrtApiTable::*Release)(T*)>
struct Owned {
  // Runtime calls fill this in through `&x.p`. It stays null when nothing was created, and the
  // destructor then does nothing. An owner must not be copied, as both copies would release the
  // same object.
  T* p = nullptr;
  ~Owned() {
    if (p) (api()->*Release)(p);
  }
};

// Meant for a status already known to be an error; it turns the runtime's message into the
// engine's error type.
OcrEngineError runtime_error(ortc::Status status) {
  std::string message;
  failed(status, &message);
  return OcrEngineError::onnx_runtime(message);
}

// Reads the description of input or output `index`.
OcrResult<OcrValueInfo> describe_value(ortc::OrtSession* session, std::size_t index, bool input) {
  // The runtime returns a null status on success, so each `if (auto s = ...)` below is entered on
  // failure only.
  const auto* t = api();
  ortc::OrtAllocator* allocator = nullptr;
  if (auto s = t->GetAllocatorWithDefaultOptions(&allocator)) return err(runtime_error(s));
  OcrValueInfo info;
  char* name = nullptr;
  if (auto s = input ? t->SessionGetInputName(session, index, allocator, &name)
                     : t->SessionGetOutputName(session, index, allocator, &name))
    return err(runtime_error(s));
  // Copied into the string before the runtime's buffer is freed on the next line.
  info.name = name;
  // The name is already in hand, so a failure to free it is ignored rather than failing the
  // description.
  failed(t->AllocatorFree(allocator, name), nullptr);
  Owned<ortc::OrtTypeInfo, &ortc::OrtApiTable::ReleaseTypeInfo> type_info;
  if (auto s = input ? t->SessionGetInputTypeInfo(session, index, &type_info.p)
                     : t->SessionGetOutputTypeInfo(session, index, &type_info.p))
    return err(runtime_error(s));
  int onnx_type = 0;
  if (auto s = t->GetOnnxTypeFromTypeInfo(type_info.p, &onnx_type)) return err(runtime_error(s));
  info.is_tensor = onnx_type == ortc::kOnnxTypeTensor;
  info.type_text = onnx_type_name(onnx_type);
  // Rank and element type exist only for tensors; for other kinds both fields keep their defaults
  // and `type_text` holds the kind's name.
  if (info.is_tensor) {
    const ortc::OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by the type info
    if (auto s = t->CastTypeInfoToTensorInfo(type_info.p, &tensor)) return err(runtime_error(s));
    if (auto s = t->GetTensorElementType(tensor, &info.element_type)) return err(runtime_error(s));
    if (auto s = t->GetDimensionsCount(tensor, &info.rank)) return err(runtime_error(s));
    info.type_text = fmt::format("Tensor<{}>", element_type_name(info.element_type));
  }
  return info;
}

// Tests for a tensor first, because describe_value fills in rank and element type only for tensors
// and the later messages would otherwise report defaults. Each message names the value and the
// model.
OcrStatus check_tensor(const OcrValueInfo& info, std::string_view kind, std::size_t rank, const std::string& label) {
  if (!info.is_tensor)
    return err(OcrEngineError::invalid_config(fmt::format("model {} `{}` must be a tensor, got `{}` (model={})", kind,
                                                          info.name, info.type_text, label)));
  if (info.rank != rank)
    return err(OcrEngineError::invalid_config(fmt::format("model {} `{}` rank mismatch: expected {}, got {} (type={}, model={})",
                                                          kind, info.name, rank, info.rank, info.type_text, label)));
  if (info.element_type != ortc::kElementFloat)
    return err(OcrEngineError::invalid_config(fmt::format("model {} `{}` dtype mismatch: expected Float32, got {} (model={})",
                                                          kind, info.name, element_type_name(info.element_type), label)));
  return Unit{};
}

// The custom metadata key `character`; any failure counts as no list.
std::optional<std::vector<std::string>> read_embedded_characters(ortc::OrtSession* session, OcrStatus& error) {
  // Failures fall in two groups: when the metadata itself cannot be read, `error` is set and
  // opening the model fails; when the allocator or the key lookup fails, or the key is absent, the
  // result is just no list.
  const auto* t = api();
  Owned<ortc::OrtModelMetadata, &ortc::OrtApiTable::ReleaseModelMetadata> metadata;
  if (auto s = t->SessionGetModelMetadata(session, &metadata.p)) {
    error = err(runtime_error(s));
    return std::nullopt;
  }
  ortc::OrtAllocator* allocator = nullptr;
  if (failed(t->GetAllocatorWithDefaultOptions(&allocator), nullptr)) return std::nullopt;
  char* value = nullptr;
  // The lookup succeeds with a null value when the model has no such key, hence the second test.
  if (failed(t->ModelMetadataLookupCustomMetadataMap(metadata.p, allocator, "character", &value), nullptr) || !value)
    return std::nullopt;
  // Copied first, since the runtime's buffer is freed before the text is parsed.
  std::string text(value);
  failed(t->AllocatorFree(allocator, value), nullptr);
  return parse_embedded_characters(text);
}

}  // namespace

std::uint64_t session_run_nanoseconds() { return g_run_nanoseconds.load(); }

OcrSessionHandle::~OcrSessionHandle() {
  // The check lets a handle without a session be destroyed without calling into the runtime table.
  if (session_) api()->ReleaseSession(session_);
}

// Builds the options, creates the session, then compares the model's declared inputs and outputs
// with what the stage needs, so an unsuitable model fails here and not in the middle of a run.
OcrResult<OcrModelSession> open_model_session(const std::filesystem::path& model_path, const OcrRuntimeConfig& runtime,
                                              bool detector) {
  const auto* t = api();
  // Has to be the first check: every call below goes through this table.
  if (!t) return err(OcrEngineError::onnx_runtime("ONNX Runtime is not loaded"));
  auto env = current_onnx_environment();
  if (!env) return err(OcrEngineError::onnx_runtime("ONNX Runtime environment is not created"));
  Owned<ortc::OrtSessionOptions, &ortc::OrtApiTable::ReleaseSessionOptions> options;
  if (auto s = t->CreateSessionOptions(&options.p)) return err(runtime_error(s));
  // Setting an option is reported as a configuration error with the name of the step, unlike the
  // later runtime calls, which report runtime errors.
  auto step = [](std::string_view what, ortc::Status s) -> OcrStatus {
    std::string message;
    if (failed(s, &message)) return err(OcrEngineError::invalid_config(fmt::format("failed to {}: {}", what, message)));
    return Unit{};
  };
  TOVA_CHECK(step("set graph optimization level", t->SetSessionGraphOptimizationLevel(options.p, ortc::kGraphOptimizationAll)));
  // The configured counts are upper bounds: held to the processors this process may use.
  if (runtime.intra_threads && *runtime.intra_threads != 0)
    TOVA_CHECK(step("set intra-op thread count",
                    t->SetIntraOpNumThreads(options.p, static_cast<int>(threads_for(*runtime.intra_threads)))));
  // As with the intra-op count, an absent or zero value skips the call and leaves the runtime's
  // default.
  if (runtime.inter_threads && *runtime.inter_threads != 0)
    TOVA_CHECK(step("set inter-op thread count",
                    t->SetInterOpNumThreads(options.p, static_cast<int>(threads_for(*runtime.inter_threads)))));
  TOVA_CHECK(step("register CPU execution provider",
                  runtime.cpu_mem_arena ? t->EnableCpuMemArena(options.p) : t->DisableCpuMemArena(options.p)));
  TOVA_CHECK(step("set memory pattern",
                  runtime.mem_pattern ? t->EnableMemPattern(options.p) : t->DisableMemPattern(options.p)));

  // Looks for the file before the runtime does, so a wrong path gives a plain message.
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0)
    return err(OcrEngineError::onnx_runtime(fmt::format("File at `{}` does not exist", model_path.string())));
  ortc::OrtSession* raw = nullptr;
  if (auto s = t->CreateSession(env->native(), model_path.c_str(), options.p, &raw)) return err(runtime_error(s));
  OcrModelSession model;
  // The handle takes over the raw session straight after creation; every later return, errors
  // included, then releases it. `raw` stays usable below because `model` keeps the handle alive.
  model.session = std::make_shared<OcrSessionHandle>(raw, env);
  model.model_label = model_path.string();
  const std::string& label = model.model_label;

  std::size_t input_count = 0, output_count = 0;
  if (auto s = t->SessionGetInputCount(raw, &input_count)) return err(runtime_error(s));
  if (auto s = t->SessionGetOutputCount(raw, &output_count)) return err(runtime_error(s));
  // run_model_session passes exactly one input tensor, so a model that wants more could not be
  // run.
  if (input_count != 1)
    return err(OcrEngineError::invalid_config(
        fmt::format("recognition model must expose exactly one input, got {} (model={})", input_count, label)));
  if (output_count < 1)
    return err(OcrEngineError::invalid_config(
        fmt::format("recognition model must expose at least one output (model={})", label)));
  for (std::size_t i = 0; i < input_count; ++i) {
    auto info = describe_value(raw, i, true);
    if (!info) return err(std::move(info).error());
    model.inputs.push_back(std::move(info).value());
  }
  for (std::size_t i = 0; i < output_count; ++i) {
    auto info = describe_value(raw, i, false);
    if (!info) return err(std::move(info).error());
    model.outputs.push_back(std::move(info).value());
  }
  // The count checks above make index 0 valid in both lists. Extra outputs are allowed and not
  // checked, since a run asks for the first one only: rank 4 for the detector's map, rank 3 for
  // the recogniser's scores.
  TOVA_CHECK(check_tensor(model.inputs[0], "input", 4, label));
  TOVA_CHECK(check_tensor(model.outputs[0], "output", detector ? 4 : 3, label));
  for (const auto& o : model.outputs) model.output_names.push_back(o.name);

  OcrStatus metadata_error = Unit{};
  model.embedded_characters = read_embedded_characters(raw, metadata_error);
  // Only unreadable metadata stops the model here; a model with no embedded list still opens, with
  // `embedded_characters` empty.
  TOVA_CHECK(metadata_error);
  return model;
}

// Wraps the input, runs the model and returns the first output with its shape. `expected_rank` is
// checked on the actual result, so callers may index that many dimensions without looking again.
OcrResult<OcrTensorOutput> run_model_session(const OcrModelSession& model, std::span<const float> input,
                                             std::span<const std::int64_t> shape, const OnnxRunOptions* run_options,
                                             std::size_t expected_rank) {
  const auto* t = api();
  const std::string& label = model.model_label;
  if (model.output_names.empty())
    return err(OcrEngineError::decode_failed(fmt::format("ONNX session has no output names (model={})", label)));
  Owned<ortc::OrtMemoryInfo, &ortc::OrtApiTable::ReleaseMemoryInfo> memory;
  if (auto s = t->CreateCpuMemoryInfo(ortc::kArenaAllocator, ortc::kMemTypeDefault, &memory.p)) return err(runtime_error(s));
  Owned<ortc::OrtValue, &ortc::OrtApiTable::ReleaseValue> tensor;
  // The tensor wraps the caller's memory without copying it, so `input` must stay alive and
  // unchanged until Run returns. The const_cast only satisfies the C signature, as the memory is
  // used as an input.
  if (auto s = t->CreateTensorWithDataAsOrtValue(memory.p, const_cast<float*>(input.data()), input.size_bytes(),
                                                 shape.data(), shape.size(), ortc::kElementFloat, &tensor.p))
    return err(runtime_error(s));
  const char* input_name = model.inputs[0].name.c_str();
  const char* output_name = model.output_names[0].c_str();
  const ortc::OrtValue* inputs[] = {tensor.p};
  ortc::OrtValue* output = nullptr;
  const auto run_start = std::chrono::steady_clock::now();
  struct RunClock {
    std::chrono::steady_clock::time_point start;
    ~RunClock() {
      // Done in a destructor so that a Run that fails and returns early is counted too.
      g_run_nanoseconds += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }
  };
  std::optional<RunClock> clock(RunClock{run_start});
  // Null run options mean the runtime's defaults.
  if (auto s = t->Run(model.session->native(), run_options ? run_options->native() : nullptr, &input_name, inputs, 1,
                      &output_name, 1, &output))
    return err(runtime_error(s));
  // Stops the clock here, so that reading the result is not counted as run time.
  clock.reset();
  if (!output)
    return err(OcrEngineError::decode_failed(fmt::format("ONNX session output `{}` not found in run results (model={})",
                                                         model.output_names[0], label)));
  // From here the output is released by its last holder, either on an error return below or when
  // the returned data is dropped.
  std::shared_ptr<ortc::OrtValue> value(output, [](ortc::OrtValue* v) { api()->ReleaseValue(v); });
  auto extract_error = [&](ortc::Status s) {
    std::string message;
    failed(s, &message);
    return OcrEngineError::decode_failed(
        fmt::format("failed to extract output `{}` as f32 tensor (model={}): {}", model.output_names[0], label, message));
  };
  Owned<ortc::OrtTensorTypeAndShapeInfo, &ortc::OrtApiTable::ReleaseTensorTypeAndShapeInfo> info;
  if (auto s = t->GetTensorTypeAndShape(output, &info.p)) return err(extract_error(s));
  int element = 0;
  if (auto s = t->GetTensorElementType(info.p, &element)) return err(extract_error(s));
  // Checked on the value itself before its memory is read as floats; the check at opening saw only
  // the declared type.
  if (element != ortc::kElementFloat)
    return err(OcrEngineError::decode_failed(fmt::format("failed to extract output `{}` as f32 tensor (model={}): element type is {}",
                                                         model.output_names[0], label, element_type_name(element))));
  std::size_t rank = 0;
  if (auto s = t->GetDimensionsCount(info.p, &rank)) return err(extract_error(s));
  OcrTensorOutput out;
  // Sized first, because GetDimensions writes `rank` entries into this buffer.
  out.shape.resize(rank);
  if (auto s = t->GetDimensions(info.p, out.shape.data(), rank)) return err(extract_error(s));
  if (rank != expected_rank)
    return err(OcrEngineError::decode_failed(fmt::format("unexpected output rank for model {}: expected rank{}: got {} dimensions {}",
                                                         label, expected_rank, rank, out.shape)));
  std::size_t count = 1;
  // A dimension of zero or less makes the whole count 0, so it cannot turn into a huge unsigned
  // number. A [1, 1, 640, 960] output gives 614400.
  for (auto d : out.shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  void* data = nullptr;
  if (auto s = t->GetTensorMutableData(output, &data)) return err(extract_error(s));
  out.element_count = count;
  // Shares ownership with `value` but points at the floats inside it, so the runtime's output
  // lives as long as any copy of `data` and nothing is copied.
  out.data = std::shared_ptr<const float>(value, static_cast<const float*>(data));
  return out;
}

}  // namespace tova::ocr
