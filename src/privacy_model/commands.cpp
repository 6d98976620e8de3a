#include "privacy_model/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/text_util.h"
#include "core/runtime.h"
#include "platform/shell_plugins.h"
#include "privacy_model/download.h"
#include "privacy_model/release.h"
#include "privacy_model/retired_caches.h"
#include "privacy_model/status.h"

namespace tova::privacy_model {

namespace {

struct ModelCommandSeams {
  std::mutex mutex;
  commands_internal::DownloadRunner download;
  commands_internal::ModelChecker check;
  std::shared_ptr<ProcessLauncher> launcher;
};

ModelCommandSeams& model_command_seams() {
  static ModelCommandSeams seams;
  return seams;
}

commands_internal::DownloadRunner model_download_runner() {
  auto& seams = model_command_seams();
  std::lock_guard lock(seams.mutex);
  if (seams.download) return seams.download;
  return [](EventEmitter* app) { run_model_download(app); };
}

commands_internal::ModelChecker model_checker() {
  auto& seams = model_command_seams();
  std::lock_guard lock(seams.mutex);
  if (seams.check) return seams.check;
  return [](const PrivacyManagementSettings& settings, std::string_view text, const CancelFlag* cancel,
            const ModelCheckProgress& progress) { return run_privacy_model_check(settings, text, cancel, progress); };
}

std::shared_ptr<ProcessLauncher> folder_launcher() {
  auto& seams = model_command_seams();
  std::lock_guard lock(seams.mutex);
  return seams.launcher ? seams.launcher : system_launcher();
}

// Absent and null name the only provider; a text must be its name exactly.
Status<CommandError> check_model_provider(CallContext& ctx) {
  TOVA_TRY(auto provider, ctx.opt_arg<std::string>("provider"));
  if (provider && *provider != kPrivacyModelProvider) return err(CommandError(std::string(kInvalidProvider)));
  return Status<CommandError>(Unit{});
}

std::uint64_t pinned_model_total() {
  std::optional<PrivacyModelRelease> pins;
  if (auto executable = running_executable_path()) {
    if (auto release = read_privacy_model_release(executable->parent_path())) pins = std::move(*release);
  }
  return model_total_bytes(pins);
}

// Owns the claim on the running flag until the download task has run: a task the pool drops unrun,
// or one that ends by an exception, would otherwise leave every later prepare "busy".
class ModelDownloadClaim {
 public:
  ModelDownloadClaim() = default;
  ModelDownloadClaim(const ModelDownloadClaim&) = delete;
  ModelDownloadClaim& operator=(const ModelDownloadClaim&) = delete;
  ~ModelDownloadClaim() {
    if (!finished_) MODEL_DOWNLOAD_RUNNING.store(false, std::memory_order_release);
  }
  // The download cleared the flag itself.
  void finished() { finished_ = true; }

 private:
  bool finished_ = false;
};

CommandResult prepare_model(CallContext& ctx) {
  TOVA_CHECK(check_model_provider(ctx));
  EventEmitter* app = &events();
  const auto preparing = build_model_status(pinned_model_total(), kPhasePreparing, 0, std::nullopt, true, std::nullopt);
  if (!claim_model_download(app, preparing, [] { MODEL_DOWNLOAD_CANCEL.store(false, std::memory_order_release); }))
    return err(CommandError(std::string(kPrivacyModelBusy)));
  auto claim = std::make_shared<ModelDownloadClaim>();
  auto task = [claim, app, run = model_download_runner()] {
    run(app);
    claim->finished();
  };
  if (Runtime* runtime = ctx.runtime()) {
    runtime->spawn_blocking(std::move(task));
  } else {
    task();
  }
  return Reply(json::Value(nullptr));
}

CommandResult cancel_model(CallContext& ctx) {
  TOVA_CHECK(check_model_provider(ctx));
  MODEL_DOWNLOAD_CANCEL.store(true, std::memory_order_release);
  return Reply(json::Value(nullptr));
}

CommandResult model_status(CallContext& ctx) {
  TOVA_CHECK(check_model_provider(ctx));
  return run_blocking_or_fail(
      ctx,
      []() -> CommandResult {
        auto status = model_status_snapshot();
        if (!status) return err(CommandError(std::move(status).error()));
        return Reply(json::encode(*status));
      },
      std::string(kStorageUnavailable));
}

CommandResult test_model(CallContext& ctx) {
  TOVA_TRY(auto settings, ctx.arg<PrivacyManagementSettings>("config"));
  return run_blocking_or_fail(
      ctx,
      [settings = std::move(settings), check = model_checker()]() -> CommandResult {
        auto result = check(settings, kPrivacyModelSampleText, nullptr, [](int) {});
        if (!result) return err(CommandError(std::move(result).error()));
        const auto& categories = result->categories;
        if (std::find(categories.begin(), categories.end(), kSampleCategory) == categories.end())
          return err(CommandError(std::string(kSampleNotDetected)));
        json::Array list;
        for (const auto& category : categories) list.push_back(json::Value(category));
        json::Object answer;
        answer.set("categories", json::Value(std::move(list)));
        return Reply(json::Value(std::move(answer)));
      },
      std::string(kPrivacyModelUnavailable));
}

CommandResult list_caches(CallContext& ctx) {
  return run_blocking_or_fail(
      ctx,
      []() -> CommandResult {
        auto entries = list_retired_caches();
        if (!entries) return err(CommandError(std::move(entries).error()));
        json::Array list;
        for (const auto& entry : *entries) list.push_back(json::encode(entry));
        return Reply(json::Value(std::move(list)));
      },
      std::string(kCleanupUnavailable));
}

CommandResult open_cache(CallContext& ctx) {
  TOVA_TRY(auto id, ctx.arg<std::string>("id"));
  return run_blocking_or_fail(
      ctx,
      [id = std::move(id)]() -> CommandResult {
        auto folder = resolve_retired_cache_for_open(id);
        if (!folder) return err(CommandError(std::move(folder).error()));
        // The opener's own message is not the UI's business; only whether it worked.
        bool opened = false;
        try {
          opened = open_folder_blocking(lossy_utf8(folder->native())).ok();
        } catch (...) {
          opened = false;
        }
        if (!opened) return err(CommandError(std::string(kCleanupOpenFailed)));
        return Reply(json::Value(nullptr));
      },
      std::string(kCleanupUnavailable));
}

CommandResult remove_cache(CallContext& ctx) {
  TOVA_TRY(auto id, ctx.arg<std::string>("id"));
  TOVA_TRY(auto token, ctx.arg<std::string>("token"));
  return run_blocking_or_fail(
      ctx,
      [id = std::move(id), token = std::move(token)]() -> CommandResult {
        auto removed = remove_retired_cache(id, token);
        if (!removed) return err(CommandError(std::move(removed).error()));
        return Reply(json::Value(nullptr));
      },
      std::string(kCleanupFailed));
}

}  // namespace

Status<> open_folder_blocking(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err(fmt::format("folder does not exist: {}", folder));
  return folder_launcher()->launch(std::string(kOpenerProgram), {folder});
}

void register_privacy_model_commands(CommandRegistry& registry) {
  registry.bind("privacy_model_prepare", prepare_model);
  registry.bind("privacy_model_cancel", cancel_model);
  registry.bind("privacy_model_status", model_status);
  registry.bind("privacy_management_test_model", test_model);
  registry.bind("privacy_retired_model_caches", list_caches);
  registry.bind("privacy_open_retired_model_folder", open_cache);
  registry.bind("privacy_remove_retired_model", remove_cache);
}

namespace commands_internal {

void set_download_runner(DownloadRunner runner) {
  auto& seams = model_command_seams();
  std::lock_guard lock(seams.mutex);
  seams.download = std::move(runner);
}

void set_model_checker(ModelChecker checker) {
  auto& seams = model_command_seams();
  std::lock_guard lock(seams.mutex);
  seams.check = std::move(checker);
}

void set_folder_launcher(std::shared_ptr<ProcessLauncher> launcher) {
  auto& seams = model_command_seams();
  std::lock_guard lock(seams.mutex);
  seams.launcher = std::move(launcher);
}

}  // namespace commands_internal

}  // namespace tova::privacy_model
