#include "cleanup/clipboard_execute.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cleanup/write_frame.h"
#include "core/clock.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/gc.h"
#include "storage/record_removal.h"

namespace tova {

namespace {

using db::SqlValue;

constexpr const char* kKeepFileReason = "clipboard_cleanup_keep_file";

bool still_allowed(const CleanupCandidate& fresh, const CleanupCandidate& planned, const ClipboardCleanupPlan& plan) {
  if (fresh.fingerprint != planned.fingerprint) return false;
  if (fresh.is_favorite && !plan.include_favorites) return false;
  if (fresh.is_pinned && !plan.include_pinned) return false;
  if (fresh.is_archived && !plan.include_archived) return false;
  return true;
}

StorageResult<ClipboardCleanupOutcome> apply_in_transaction(const db::Connection& conn, const Storage& storage,
                                                            const ClipboardCleanupPlan& plan,
                                                            const std::filesystem::path& data_dir,
                                                            const DeleteImmediatelyFlags& flags) {
  ClipboardCleanupOutcome outcome;
  std::vector<CleanupCandidate> verified;
  for (const auto& planned : plan.records) {
    TOVA_TRY(auto rows, select_clipboard_cleanup_candidates(conn, planned.kind, plan.from_timestamp,
                                                            plan.before_timestamp, planned.id));
    if (rows.empty() || !still_allowed(rows.front(), planned, plan)) continue;
    verified.push_back(std::move(rows.front()));
  }

  TOVA_TRY(auto files, plan_clipboard_cleanup_files(conn, data_dir, verified, flags));

  // A file goes only when its row is exactly as the preview saw it.
  std::set<std::int64_t> deleting;
  for (const std::int64_t file : files.delete_files) {
    auto stored = plan.files.find(file);
    if (stored == plan.files.end()) continue;
    auto now = read_asset_file_snapshot(conn, file);
    if (now && *now == stored->second) deleting.insert(file);
  }
  for (const std::int64_t file : files.managed_files)
    if (!deleting.count(file)) files.keep_files.insert(file);
  for (const std::int64_t file : files.keep_files) TOVA_CHECK(retain_asset_file(conn, file, kKeepFileReason));

  for (const auto& record : verified) {
    TOVA_CHECK(before_record_removed(conn, storage, record.kind, record.id));
    TOVA_TRY(std::int64_t changed,
             conn.execute(fmt::format("DELETE FROM {} WHERE id = ?1", record_kind_table(record.kind)),
                          {SqlValue(record.id)}));
    (void)changed;
    ++outcome.counts.of(record.kind);
    outcome.removed_ids.of(record.kind).push_back(record.id);
  }

  const std::int64_t now_ms = clock().now_ms();
  for (const std::int64_t source : files.annotated_sources) {
    TOVA_TRY(bool removed, delete_annotations_for_asset(conn, source, now_ms));
    (void)removed;
  }
  for (const std::int64_t file : deleting) {
    TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, file));
    if (references != 0) continue;
    TOVA_TRY(const bool queued, enqueue_asset_file_gc(conn, file, now_ms, now_ms));
    if (queued) outcome.queued.push_back(file);
  }

  outcome.skipped_count = plan.records.size() - verified.size();
  outcome.files.kept_files = files.managed_files.size() - outcome.queued.size();
  return outcome;
}

}  // namespace

StorageResult<ClipboardCleanupOutcome> apply_clipboard_cleanup_plan(Storage& storage, const ClipboardCleanupPlan& plan,
                                                                    const std::filesystem::path& data_dir,
                                                                    const DeleteImmediatelyFlags& flags) {
  return run_write_transaction(storage,
                               [&](db::Connection& conn) {
                                 return apply_in_transaction(conn, storage, plan, data_dir, flags);
                               });
}

void collect_clipboard_cleanup_files(const StorageWriteGuard& exclusive, const std::vector<std::int64_t>& queued,
                                     CleanupFileTally& tally) {
  if (queued.empty()) return;
  AssetGcReport report;
  auto pass = run_asset_gc_pass(report, exclusive, clock().now_ms(), static_cast<std::uint32_t>(queued.size()), queued);
  if (!pass) {
    tally.file_errors.push_back(pass.error().display());
    return;
  }
  const std::uint64_t deleted = report.removed_asset_file_pks.size();
  const std::uint64_t failed = report.failures.size();
  tally.deleted_files = deleted;
  const std::uint64_t total = queued.size();
  if (total > deleted + failed) tally.kept_files += total - deleted - failed;
  for (const auto& failure : report.failures) tally.file_errors.push_back(failure.error);
}

Result<json::Value, std::string> run_clipboard_cleanup_execution(const StorageState& state, const std::string& token) {
  // No clipboard item is saved while collected records go away.
  std::lock_guard content(content_save_lock());
  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  const DeleteImmediatelyFlags flags = delete_immediately_flags(*settings);

  return with_cleanup_write_guard(
      state, [&](const StorageWriteGuard& exclusive, Storage& storage) -> Result<json::Value, std::string> {
        ClipboardCleanupOutcome outcome;
        {
          auto& registry = clipboard_cleanup_plans();
          PoisonLock lock(registry.mutex);
          if (registry.mutex.poisoned()) return err(StorageError::invalid_data("清理预览状态不可用").display());
          auto found = registry.plans.find(token);
          if (found == registry.plans.end()) return err(coded_storage_error(kClipboardCleanupPreviewExpired).display());
          const ClipboardCleanupPlan& plan = found->second;
          // An expired plan stays for the next preview's purge, so a retry fails the same way.
          if (clipboard_cleanup_plan_expired(plan.created, clock().monotonic()))
            return err(coded_storage_error(kClipboardCleanupPreviewExpired).display());
          auto database_path = resolve_clipboard_cleanup_database_path(storage);
          if (!database_path) return err(database_path.error().display());
          if (*database_path != plan.database_path)
            return err(coded_storage_error(kClipboardCleanupStorageChanged).display());
          if (flags != plan.flags) return err(coded_storage_error(kClipboardCleanupSettingsChanged).display());
          auto data_dir = clipboard_cleanup_data_directory(*database_path);
          if (!data_dir) return err(data_dir.error().display());
          auto applied = apply_clipboard_cleanup_plan(storage, plan, *data_dir, flags);
          if (!applied) return err(applied.error().display());
          outcome = std::move(applied).value();
          // A token runs once.
          registry.plans.erase(found);
        }
        collect_clipboard_cleanup_files(exclusive, outcome.queued, outcome.files);
        ClipboardCleanupExecutionAnswer answer;
        answer.counts = outcome.counts;
        answer.removed_ids = std::move(outcome.removed_ids);
        answer.skipped_count = outcome.skipped_count;
        answer.deleted_files = outcome.files.deleted_files;
        answer.kept_files = outcome.files.kept_files;
        answer.file_errors = std::move(outcome.files.file_errors);
        return json::encode(answer);
      });
}

}  // namespace tova
