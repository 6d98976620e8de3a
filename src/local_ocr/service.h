// The local OCR service: the one OCR engine of the process, its status, the search and checks of
// its shipped resources, its start and its shut-down.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/pipeline.h"
#include "core/poison.h"

namespace tova {

inline constexpr std::string_view kLocalOcrModelName = "PP-OCRv6 Small";
inline constexpr std::string_view kLocalOcrModelFolder = "ppocrv6-small";

// Digests of the shipped model files (PP-OCRv4 weights under the folder's names; the two models as
// tools/fold_ocr_model.py writes them from the packaged ones).
inline constexpr std::string_view kDetModelSha256 = "3d5c55615bdcad02c7d49fc99426ea76cd991c91743b193e162ccdca88adb1e8";
inline constexpr std::string_view kRecModelSha256 = "7c69641103ef2512417caa0b8e978952511713f1d5a2b4b16bf70c99217162d1";
inline constexpr std::string_view kDictionarySha256 = "28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7";
// Lines of the shipped character list (the recogniser has two more classes: blank and space).
inline constexpr std::size_t kDictionaryLines = 6623;

enum class LocalOcrPhase : std::uint8_t { Cold, Loading, Ready, Error };
const json::Enum<LocalOcrPhase>& describe(json::Tag<LocalOcrPhase>);

struct LocalOcrStatus {
  LocalOcrPhase phase = LocalOcrPhase::Cold;
  std::string model = std::string(kLocalOcrModelName);
  std::optional<std::string> message;
  bool operator==(const LocalOcrStatus&) const = default;
};
const json::Record<LocalOcrStatus>& describe(json::Tag<LocalOcrStatus>);

// How long the engine may go unused before its sessions are let go. They hold some hundreds of
// megabytes of the runtime's buffers that no later run needs; building them again costs the next
// run a few hundred milliseconds.
inline constexpr std::chrono::seconds kLocalOcrIdleRelease{30};

// The engine slot: no pipeline until initialised; the environment stays once acquired.
struct LocalOcrRuntime {
  std::optional<ocr::OcrPipeline> pipeline;
  std::shared_ptr<ocr::OnnxEnvironment> environment;
  // The configuration of a pipeline let go while idle: the engine still counts as ready, and the
  // next run builds the pipeline again from it.
  std::optional<ocr::OcrPipelineConfig> released_config;
  // When the last run ended (or the pipeline was built).
  std::chrono::steady_clock::time_point last_used{};
};

// The runtime lock over the slot; the slot is absent only after shut-down.
struct LocalOcrRuntimeCell {
  PoisonMutex lock;
  std::optional<LocalOcrRuntime> slot = LocalOcrRuntime{};
};

struct LocalOcrStatusCell {
  PoisonSharedMutex lock;
  LocalOcrStatus status;
};

// Each part is shared so a blocking task can outlive the command that started it.
struct LocalOcrState {
  std::shared_ptr<LocalOcrRuntimeCell> runtime = std::make_shared<LocalOcrRuntimeCell>();
  std::shared_ptr<LocalOcrStatusCell> status = std::make_shared<LocalOcrStatusCell>();
  std::shared_ptr<PoisonMutex> init_lock = std::make_shared<PoisonMutex>();
};

struct OcrResourcePaths {
  std::filesystem::path model_dir;
  std::filesystem::path det_model;
  std::filesystem::path rec_model;
  std::filesystem::path dictionary;
  std::filesystem::path onnx_runtime_library;
};

// The status as reported: a poisoned status lock reads as phase error with its message.
LocalOcrStatus local_ocr_status(const LocalOcrStatusCell& status);
// Replaces the whole status; a poisoned lock keeps the old one.
void set_local_ocr_status(LocalOcrStatusCell& status, LocalOcrStatus value);

// Where the runtime library may lie for resource directory R, in search order: the `lib` folder
// beside R (left out when R has no parent), R/ocr, R/resources/ocr.
std::vector<std::filesystem::path> onnx_runtime_library_candidates(const std::optional<std::filesystem::path>& resource_dir);
// The first complete model folder and the first runtime candidate that is a file.
Result<OcrResourcePaths, std::string> resolve_local_ocr_resources(const std::optional<std::filesystem::path>& resource_dir);

Result<Unit, std::string> verify_resource_sha256(const std::filesystem::path& path, std::string_view expected);
// Pieces between line feeds; a final line feed starts no piece.
std::size_t count_dictionary_lines(std::string_view text);

// The process's one environment for this engine: "local OCR environment is already owned by
// another runtime" while one is owned, "local OCR runtime has shut down" after the shut-down mark.
Result<std::shared_ptr<ocr::OnnxEnvironment>, std::string> acquire_ocr_environment();
// owned → shut down; the other states stay.
void mark_ocr_environment_shut_down();

ocr::OcrPipelineConfig build_local_ocr_config(const OcrResourcePaths& paths);

// The initialisation task: checks, loads and builds once per process; sets the status on the way.
Result<LocalOcrStatus, std::string> run_local_ocr_initialization(const OcrResourcePaths& paths, LocalOcrRuntimeCell& runtime,
                                                                 LocalOcrStatusCell& status, PoisonMutex& init_lock);

// The pipeline to run, under the runtime lock the caller holds: the built one, or one built again
// from the configuration of a pipeline let go while idle; null when none was ever initialised.
Result<ocr::OcrPipeline*, std::string> pipeline_for_run(LocalOcrRuntime& slot);
// Lets the pipeline go when no run used it for `idle` (kLocalOcrIdleRelease) at `now`, keeping its
// configuration, and hands the freed memory back to the system. Waits for a run in progress (the
// runtime lock). True when it let the pipeline go.
bool release_idle_local_ocr(LocalOcrRuntimeCell& runtime, std::chrono::steady_clock::time_point now,
                            std::chrono::steady_clock::duration idle = kLocalOcrIdleRelease);

// At exit: drops the engine and marks the service shut down.
void shutdown_local_ocr(LocalOcrState& state);

}  // namespace tova
