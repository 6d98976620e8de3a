#include "cleanup/clear_missing.h"

#include <unordered_set>
#include <utility>

#include "cleanup/inventory.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace {

using db::SqlValue;

StorageError entry_changed() { return coded_storage_error("CLEANUP_MISSING_ENTRY_CHANGED"); }
StorageError entry_in_use() { return coded_storage_error("CLEANUP_MISSING_ENTRY_IN_USE"); }

// The two checks' directory handles, returned out of the transaction so that they stay open until
// it has committed.
struct HeldChecks {
  MissingCheck before_purge;
  MissingCheck before_delete;
};

Result<HeldChecks, StorageError> clear_one(const db::Connection& conn, const std::filesystem::path& root,
                                           const CleanupSelection& selection) {
  const std::int64_t now_ms = clock().now_ms();
  const std::int64_t cutoff = now_ms - kCleanupGraceMs;
  TOVA_TRY(auto inventory, load_cleanup_inventory(conn, root, now_ms));
  const CleanupEntry* entry = nullptr;
  for (const auto& e : inventory.entries)
    if (e.asset_file_pk == selection.id) {
      entry = &e;
      break;
    }
  if (!entry) return err(entry_changed());
  if (inventory.in_use.count(selection.id) || !inventory.releasable.count(selection.id) ||
      inventory.annotation_files.count(selection.id))
    return err(entry_in_use());

  TOVA_TRY(auto first, check_missing_entry(root, *entry));
  if (first.token != selection.token) return err(entry_changed());

  // Image records in the trash that still point at the missing file go with it.
  TOVA_CHECK(conn.execute("DELETE FROM ocr_records WHERE image_asset_file_pk = ?1 AND deleted_at_ms <= ?2",
                          {SqlValue(entry->asset_file_pk), SqlValue(cutoff)}));
  TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, entry->asset_file_pk));
  if (references != 0) return err(entry_in_use());

  // Checked again after the purge: the state at deletion time must still be the one the user saw.
  TOVA_TRY(auto second, check_missing_entry(root, *entry));
  if (second.token != selection.token) return err(entry_changed());

  TOVA_CHECK(conn.execute("DELETE FROM asset_files WHERE asset_file_pk = ?1", {SqlValue(entry->asset_file_pk)}));
  TOVA_CHECK(conn.execute(
      "DELETE FROM assets WHERE asset_pk = ?1 AND NOT EXISTS(SELECT 1 FROM asset_files WHERE asset_pk = ?1)",
      {SqlValue(entry->asset_pk)}));
  return HeldChecks{std::move(first), std::move(second)};
}

}  // namespace

const json::Record<ClearMissingOutcome>& describe(json::Tag<ClearMissingOutcome>) {
  static const auto& r = json::describe_record<ClearMissingOutcome>("ClearMissingOutcome", [](auto& r) {
    r.field("clearedIds", &ClearMissingOutcome::cleared_ids);
    r.field("failures", &ClearMissingOutcome::failures);
  });
  return r;
}

Result<ClearMissingOutcome, StorageError> clear_missing_cleanup_entries(const StorageWriteGuard& exclusive,
                                                                        const std::vector<CleanupSelection>& selections) {
  if (selections.empty() || selections.size() > kCleanupSelectionLimit)
    return err(coded_storage_error("CLEANUP_INVALID_SELECTION"));
  Storage& storage = *exclusive;
  TOVA_TRY(const auto root, cleanup_storage_root(storage));

  ClearMissingOutcome outcome;
  std::unordered_set<std::int64_t> processed;
  for (const auto& selection : selections) {
    if (!processed.insert(selection.id).second) continue;
    auto held = run_write_transaction(
        storage, [&](db::Connection& conn) { return clear_one(conn, root, selection); });
    if (held) {
      outcome.cleared_ids.push_back(selection.id);
    } else {
      outcome.failures.push_back(CleanupItemFailure{selection.id, held.error().display()});
    }
    // The held directory handles close here, after the commit or the rollback.
  }
  return outcome;
}

}  // namespace tova
