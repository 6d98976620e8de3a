#include "privacy_model/status.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tova::privacy_model {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> status_text_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A file's share of the bytes on disk: its identity's size held to the pinned size, 0 when it is
// absent, not a regular file or cannot be examined.
std::uint64_t status_file_bytes(const fs::path& path, std::uint64_t pinned_size) {
  auto identity = read_file_identity(path);
  if (!identity) return 0;
  return std::min(identity->size, pinned_size);
}

std::optional<PrivacyModelRelease> status_pins_for(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  auto release = read_privacy_model_release(executable->parent_path());
  if (!release) return std::nullopt;
  return std::move(*release);
}

}  // namespace

const json::Record<PrivacyModelStatus>& describe(json::Tag<PrivacyModelStatus>) {
  static const auto& r = json::describe_record<PrivacyModelStatus>("PrivacyModelStatus", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
    r.field("provider", &PrivacyModelStatus::provider).required();
    r.field("phase", &PrivacyModelStatus::phase).required();
    r.field("runtime_available", &PrivacyModelStatus::runtime_available).required();
    r.field("downloaded_bytes", &PrivacyModelStatus::downloaded_bytes).required();
    r.field("total_bytes", &PrivacyModelStatus::total_bytes).required();
    r.field("error", &PrivacyModelStatus::error).required();
    r.field("download_source", &PrivacyModelStatus::download_source).required();
  });
  return r;
}

std::uint64_t model_total_bytes(const std::optional<PrivacyModelRelease>& pins) {
  return pins ? pins->total_size() : 0;
}

PrivacyModelStatus build_model_status(std::uint64_t total_bytes, std::string_view phase, std::uint64_t downloaded_bytes,
                                      std::optional<std::string_view> error, bool runtime_available,
                                      std::optional<std::string_view> download_source) {
  PrivacyModelStatus status;
  status.provider = std::string(kPrivacyModelProvider);
  status.phase = std::string(phase);
  status.runtime_available = runtime_available;
  status.downloaded_bytes = std::min(downloaded_bytes, total_bytes);
  status.total_bytes = total_bytes;
  status.error = status_text_of(error);
  status.download_source = status_text_of(download_source);
  return status;
}

bool runtime_available_after_failure(std::string_view error_code) {
  return error_code != kRuntimeFailed && error_code != kUnsupportedPlatform && error_code != kRuntimeMissing;
}

void ModelStatusSlot::store(PrivacyModelStatus status) noexcept {
  // The earlier status leaves the slot into this local and is freed after the lock is released.
  std::optional<PrivacyModelStatus> earlier;
  {
    PoisonLock lock(mutex_);
    earlier = std::exchange(value_, std::move(status));
  }
}

Result<std::optional<PrivacyModelStatus>> ModelStatusSlot::load() {
  PoisonLock lock(mutex_);
  if (mutex_.poisoned()) return err(std::string(kStorageUnavailable));
  return value_;
}

void poison_model_status_slot(ModelStatusSlot& slot) { slot.mutex_.mark_poisoned(); }

void publish_model_status(EventEmitter* app, const PrivacyModelStatus& status) {
  PrivacyModelStatus copy;
  try {
    copy = status;
  } catch (...) {
    return;  // out of memory: nothing can be stored, and publishing never fails
  }
  LAST_MODEL_STATUS.store(std::move(copy));
  if (!app) return;
  try {
    app->emit(kPrivacyModelStatusEvent, json::encode(status));
  } catch (...) {
    // A status that cannot be sent now is sent with the next publication; the slot has it already.
  }
}

namespace {
// Orders a download's end against the next claim (see publish_final_model_status).
std::mutex g_download_transitions;
}  // namespace

void publish_final_model_status(EventEmitter* app, const PrivacyModelStatus& status) {
  std::lock_guard lock(g_download_transitions);
  publish_model_status(nullptr, status);
  MODEL_DOWNLOAD_RUNNING.store(false, std::memory_order_release);
  if (!app) return;
  try {
    app->emit(kPrivacyModelStatusEvent, json::encode(status));
  } catch (...) {
    // As for any publication: the slot has it already.
  }
}

bool claim_model_download(EventEmitter* app, const PrivacyModelStatus& preparing, const std::function<void()>& claimed) {
  std::lock_guard lock(g_download_transitions);
  bool idle = false;
  if (!MODEL_DOWNLOAD_RUNNING.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
  if (claimed) claimed();
  publish_model_status(app, preparing);
  return true;
}

std::uint64_t downloaded_model_bytes(const fs::path& folder, const std::optional<PrivacyModelRelease>& pins) {
  if (!pins) return 0;
  std::uint64_t total = 0;
  for (const PrivacyModelFile& file : pins->files) {
    const std::uint64_t finished = status_file_bytes(folder / file.name, file.size);
    const std::uint64_t partial = status_file_bytes(folder / (file.name + std::string(kPartialFileSuffix)), file.size);
    total += std::max(finished, partial);
  }
  return total;
}

namespace status_internal {

Result<PrivacyModelStatus> model_status_snapshot(const SnapshotSources& sources) {
  TOVA_TRY(auto published, sources.slot->load());
  // The pins only give the total here; the model folder follows from them below.
  const std::optional<PrivacyModelRelease> pins = status_pins_for(sources.executable);
  const std::uint64_t total = model_total_bytes(pins);
  if (MODEL_DOWNLOAD_RUNNING.load()) {
    // The folder is the download's until it ends: show what it published, nothing else.
    if (published) return std::move(*published);
    return build_model_status(total, kPhasePreparing, 0, std::nullopt, false, std::nullopt);
  }

  // Without pins there is no model folder to look at: nothing is on disk and nothing is installed.
  std::optional<fs::path> folder;
  std::uint64_t on_disk = 0;
  if (pins) {
    TOVA_TRY(auto resolved, privacy_model_cache_dir(*pins));
    TOVA_CHECK(check_model_folder_links(resolved));
    on_disk = downloaded_model_bytes(resolved, pins);
    folder = std::move(resolved);
  }

  auto runtime = locate_privacy_runtime_library(sources.executable);
  if (!runtime) return build_model_status(total, kPhaseError, on_disk, runtime.error(), false, std::nullopt);

  // A failure published while the runtime was usable stays the status until the next publication.
  if (published && published->runtime_available &&
      (published->phase == kPhaseError || published->phase == kPhaseCancelled)) {
    published->downloaded_bytes = std::min(on_disk, published->total_bytes);
    return std::move(*published);
  }

  const bool installed = folder && is_privacy_model_installed(*folder, *pins);
  return build_model_status(total, installed ? kPhaseReady : kPhaseNotInstalled, on_disk, std::nullopt, true,
                            std::nullopt);
}

bool privacy_model_is_ready(std::string_view provider, const SnapshotSources& sources) {
  if (provider != kPrivacyModelProvider) return false;
  auto status = model_status_snapshot(sources);
  return status && status->phase == kPhaseReady && status->runtime_available;
}

}  // namespace status_internal

namespace {
status_internal::SnapshotSources status_running_sources() {
  return status_internal::SnapshotSources{&LAST_MODEL_STATUS, running_executable_path()};
}
}  // namespace

Result<PrivacyModelStatus> model_status_snapshot() {
  return status_internal::model_status_snapshot(status_running_sources());
}

bool privacy_model_is_ready(std::string_view provider) {
  if (provider != kPrivacyModelProvider) return false;
  return status_internal::privacy_model_is_ready(provider, status_running_sources());
}

std::optional<std::string> model_cancel_error(const CancelFlag* cancel) {
  if (cancel && cancel->load()) return std::string(kPrivacyModelCancelled);
  return std::nullopt;
}

}  // namespace tova::privacy_model
