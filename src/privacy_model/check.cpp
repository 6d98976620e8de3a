#include "privacy_model/check.h"

#include <utility>

#include "privacy_model/release.h"
#include "privacy_model/status.h"
#include "privacy_model/worker/inference.h"
#include "privacy_model/worker/protocol.h"

namespace tova::privacy_model {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCheckInvalidProvider = "privacy_model_invalid_provider";
constexpr std::string_view kCheckDisabled = "privacy_model_disabled";

Err<std::string> check_error(std::string_view code) { return err(std::string(code)); }

// The installation as last verified, or now verified: the three model files, then the runtime
// library. The digests are read only when an identity differs from the memo's.
Result<VerifiedInstall> verified_install(const fs::path& folder, const PrivacyModelRelease& pins,
                                         const fs::path& runtime, const CancelFlag* cancel,
                                         const check_internal::CheckSources& sources) {
  TOVA_TRY(auto files, snapshot_model_files(folder, pins));
  TOVA_TRY(auto runtime_identity, read_file_identity(runtime));
  VerifiedInstall current;
  for (std::size_t i = 0; i < kModelFileCount; ++i) current[i] = std::move(files[i]);
  current[kModelFileCount] = std::move(runtime_identity);
  {
    auto memo = lock_verified_install_memo();
    if (memo.poisoned) return check_error(kVerificationFailed);
    if (*memo.guard && **memo.guard == current) return current;
  }

  if (sources.before_verification) sources.before_verification();
  TOVA_CHECK(verify_model_files(folder, pins, cancel));
  TOVA_CHECK(check_runtime_library_arch(runtime));
  TOVA_TRY(auto again, snapshot_model_files(folder, pins));
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    if (again[i] != current[i]) return check_error(kVerificationFailed);
  }
  TOVA_TRY(auto runtime_again, read_file_identity(runtime));
  if (runtime_again != current[kModelFileCount]) return check_error(kVerificationFailed);

  auto memo = lock_verified_install_memo();
  if (memo.poisoned) return check_error(kVerificationFailed);
  *memo.guard = current;
  return current;
}

// Everything between the accepted request and the worker: the model folder, the runtime library,
// the verification and the snapshot the worker is started with.
Result<LaunchSnapshot> prepare_model_check(const std::optional<PrivacyModelRelease>& pins, const CancelFlag* cancel,
                                           const ModelCheckProgress& progress,
                                           const check_internal::CheckSources& sources) {
  if (progress) progress(0);
  if (auto cancelled = model_cancel_error(cancel)) return err(std::move(*cancelled));
  if (MODEL_DOWNLOAD_RUNNING.load()) return check_error(kPrivacyModelNotReady);
  // The pins come from the executable's folder; without the executable there are none to read.
  if (!sources.executable) return check_error(kRuntimeMissing);
  if (!pins) return check_error(kPrivacyModelNotReady);
  TOVA_TRY(auto folder, privacy_model_cache_dir(*pins));
  if (!is_privacy_model_installed(folder, *pins)) return check_error(kPrivacyModelNotReady);
  const fs::path& executable = *sources.executable;
  TOVA_TRY(auto runtime, locate_privacy_runtime_library(executable));
  TOVA_TRY(auto install, verified_install(folder, *pins, runtime, cancel, sources));
  TOVA_TRY(auto executable_identity, read_executable_identity(executable));

  LaunchSnapshot snapshot;
  snapshot.executable_path = executable;
  snapshot.executable_identity = std::move(executable_identity);
  snapshot.model_file_path = folder / kModelGraphFile;
  snapshot.model_file_identity = std::move(install[0]);
  for (std::size_t i = 0; i < snapshot.other_identities.size(); ++i) {
    snapshot.other_identities[i] = std::move(install[i + 1]);
  }
  snapshot.runtime_library_path = std::move(runtime);
  if (!worker_files_unchanged(snapshot)) return check_error(kPrivacyModelNotReady);
  return snapshot;
}

// A failed preparation: the code as the caller sees it, a failed verification stored as the
// model's status (published to no window), and the worker released unless a check is using it.
std::string model_check_failure(std::string code, const std::optional<PrivacyModelRelease>& pins,
                                const CancelFlag* cancel) {
  if (code == kCancelled) code = std::string(kPrivacyModelCancelled);
  if (code == kVerificationFailed) {
    publish_model_status(nullptr, build_model_status(model_total_bytes(pins), kPhaseError, 0, kVerificationFailed,
                                                     /*runtime_available=*/true, std::nullopt));
  }
  // A failing scan or test must not cancel a batch under way: a worker in use is left alone.
  if (!cancel) release_privacy_worker_if_free();
  if (auto cancelled = model_cancel_error(cancel)) code = std::move(*cancelled);
  return code;
}

}  // namespace

Result<ModelCheckResult> check_internal::run_privacy_model_check(const PrivacyManagementSettings& settings,
                                                                 std::string_view text, const CancelFlag* cancel,
                                                                 const ModelCheckProgress& progress,
                                                                 const CheckSources& sources) {
  if (auto cancelled = model_cancel_error(cancel)) return err(std::move(*cancelled));
  const std::uint64_t generation = current_worker_generation();
  if (settings.model_provider != kPrivacyModelProvider) return check_error(kCheckInvalidProvider);
  if (text.size() > kMaxTextBytes) return check_error(kInputTooLarge);
  if (is_blank_text(text)) return check_error(kNoText);
  if (!settings.model_enabled) return check_error(kCheckDisabled);

  std::optional<PrivacyModelRelease> pins;
  if (sources.executable) {
    if (auto read = read_privacy_model_release(sources.executable->parent_path())) pins = std::move(*read);
  }
  auto snapshot = prepare_model_check(pins, cancel, progress, sources);
  if (!snapshot) return err(model_check_failure(std::move(snapshot.error()), pins, cancel));

  if (auto cancelled = model_cancel_error(cancel)) return err(std::move(*cancelled));
  return run_privacy_worker_check(text, *snapshot, generation, cancel, progress);
}

Result<ModelCheckResult> run_privacy_model_check(const PrivacyManagementSettings& settings, std::string_view text,
                                                 const CancelFlag* cancel, const ModelCheckProgress& progress) {
  return check_internal::run_privacy_model_check(settings, text, cancel, progress,
                                                 check_internal::CheckSources{running_executable_path(), {}});
}

}  // namespace tova::privacy_model
