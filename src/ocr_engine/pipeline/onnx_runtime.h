// ONNX Runtime, loaded at run time: the one load of the library per process, the process's
// environment, and per-run options through which a run can be stopped from another thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::ocr {

namespace ortc {
struct OrtEnv;
struct OrtRunOptions;
}  // namespace ortc

// SHA-256 of the ONNX Runtime library the build ships; the loader refuses any other bytes.
inline constexpr std::string_view kOnnxRuntimeLibrarySha256 =
    "ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23";

// The name under which the local OCR engine creates its environment.
inline constexpr std::string_view kDefaultOnnxEnvironmentName = "default";

// Loads the library once per process. The first caller's path is opened, hashed and loaded through
// one descriptor (so the checked bytes are the loaded bytes), and the first caller's environment
// name is committed for every environment created afterwards; every caller, the first included,
// gets that first outcome, and a failed load is never retried. Failure texts: "failed to load ONNX
// Runtime: " and the cause; "ONNX Runtime environment was initialized before the local OCR runtime".
Result<Unit, std::string> ensure_onnx_runtime(const std::filesystem::path& library,
                                              std::string_view environment_name = kDefaultOnnxEnvironmentName);

// True once a load succeeded.
bool onnx_runtime_loaded();

// The runtime's version text, empty before a load.
std::string onnx_runtime_version();

// The process's ONNX Runtime environment: shared, released with its last holder.
class OnnxEnvironment {
 public:
  explicit OnnxEnvironment(ortc::OrtEnv* env) : env_(env) {}
  ~OnnxEnvironment();
  OnnxEnvironment(const OnnxEnvironment&) = delete;
  OnnxEnvironment& operator=(const OnnxEnvironment&) = delete;
  ortc::OrtEnv* native() const { return env_; }

 private:
  ortc::OrtEnv* env_;
};

// Creates an environment from the committed settings (the name given to the load); the model sessions opened
// afterwards use the newest one, while it is alive. Fails with the runtime's message (or "ONNX Runtime is
// not loaded").
Result<std::shared_ptr<OnnxEnvironment>, std::string> create_onnx_environment();
std::shared_ptr<OnnxEnvironment> current_onnx_environment();

// Options of one session run. terminate() may come from any thread: the run it belongs to stops
// at its next check, and a run that starts with terminated options stops at once.
class OnnxRunOptions {
 public:
  // Fails with the runtime's message.
  static Result<std::shared_ptr<OnnxRunOptions>, std::string> create();
  explicit OnnxRunOptions(ortc::OrtRunOptions* options) : options_(options) {}
  ~OnnxRunOptions();
  OnnxRunOptions(const OnnxRunOptions&) = delete;
  OnnxRunOptions& operator=(const OnnxRunOptions&) = delete;
  // The runtime's answer to the request is not needed: a failed request changes nothing we track.
  void terminate() const;
  ortc::OrtRunOptions* native() const { return options_; }

 private:
  ortc::OrtRunOptions* options_;
};

}  // namespace tova::ocr
