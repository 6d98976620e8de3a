// The retention commands: the preview of what the settings (or one changed setting) would archive,
// the enforcing runs, and the save of a changed setting together with its effect.
#include <optional>
#include <utility>
#include <vector>

#include "records/archive/commands.h"
#include "records/archive/retention_save.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/retention.h"

namespace tova {

namespace {

struct ArchiveOldHistoryResult {
  std::uint64_t archived = 0;
  std::uint64_t remaining = 0;
};
const json::Record<ArchiveOldHistoryResult>& describe(json::Tag<ArchiveOldHistoryResult>) {
  static const auto& r = json::describe_record<ArchiveOldHistoryResult>("ArchiveOldHistoryResult", [](auto& r) {
    r.field("archived", &ArchiveOldHistoryResult::archived);
    r.field("remaining", &ArchiveOldHistoryResult::remaining);
  });
  return r;
}

Result<json::Value, std::string> outcome_json(Result<RetentionOutcome, std::string> outcome) {
  if (!outcome) return err(std::move(outcome).error());
  return json::encode(*outcome);
}

Result<json::Value, std::string> preview(const StorageState& state, const std::optional<RetentionChange>& candidate) {
  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  // The candidate is laid over a copy that is dropped afterwards: a preview saves nothing.
  RetentionSettingsKeys keys = retention_keys_from_settings(*settings);
  const RetentionSettings policy =
      candidate ? apply_retention_change(keys, *candidate) : retention_settings_from_keys(keys, kAllRetentionCountKinds);
  TOVA_TRY(auto guard, read_storage_state(state));
  auto outcome = preview_retention(*guard, policy);
  if (!outcome) return err(outcome.error().display());
  return json::encode(*outcome);
}

}  // namespace

void register_archive_retention_commands(CommandRegistry& registry) {
  registry.bind("preview_history_retention", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto candidate, ctx.opt_arg<RetentionChange>("candidate"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::StorageMaintenance,
        [candidate = std::move(candidate)](const StorageState& state) { return preview(state, candidate); });
  });

  registry.bind("enforce_history_count_limit", [](CallContext& ctx) -> CommandResult {
    return run_history_command_with_state(ctx, AppDiagnosticOperation::StorageMaintenance,
                                          [](const StorageState& state) {
                                            return outcome_json(run_retention_transaction(
                                                state, retention_count_kind(RecordKind::Ocr), std::nullopt));
                                          });
  });

  registry.bind("enforce_history_retention", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto apply_image_count, ctx.opt_arg<bool>("applyImageCount"));
    TOVA_TRY(auto apply_count_kinds, ctx.opt_arg<std::vector<RecordKind>>("applyCountKinds"));
    TOVA_TRY(auto expected, ctx.opt_arg<RetentionExpectation>("expectedArchived"));
    TOVA_TRY(auto candidate, ctx.opt_arg<RetentionChange>("candidate"));
    RetentionCountKinds kinds = retention_count_kinds(apply_count_kinds.value_or(std::vector<RecordKind>{}));
    if (apply_image_count.value_or(false)) kinds |= retention_count_kind(RecordKind::Ocr);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::StorageMaintenance,
        [kinds, expected, candidate = std::move(candidate)](const StorageState& state) -> Result<json::Value, std::string> {
          if (!candidate) return outcome_json(run_retention_transaction(state, kinds, expected));
          // A changed setting is only saved against the preview the user confirmed.
          if (!expected) return err(std::string("RETENTION_PREVIEW_REQUIRED"));
          return outcome_json(save_retention_change(state, *candidate, *expected));
        });
  });

  registry.bind("archive_old_history", [](CallContext& ctx) -> CommandResult {
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::StorageMaintenance, [](const StorageState& state) -> Result<json::Value, std::string> {
          TOVA_TRY(const auto outcome, run_retention_transaction(state, 0, std::nullopt));
          ArchiveOldHistoryResult result;
          result.archived = outcome.ocr_archived + outcome.paste_archived + outcome.path_ref_archived;
          result.remaining = outcome.ocr_remaining;
          return json::encode(result);
        });
  });
}

}  // namespace tova
