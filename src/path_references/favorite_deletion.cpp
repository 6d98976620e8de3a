#include "path_references/favorite_deletion.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/command_registry.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "core/json.h"
#include "path_references/commands.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/record_kind.h"
#include "storage/record_removal.h"
#include "storage/record_rows.h"

namespace tova {

namespace {

StorageError path_reference_not_found(const std::string& record_id) {
  return StorageError::not_found(std::string(record_kind_label(RecordKind::PathRef)), record_id);
}

// Only a positive integer counts as a favourite time: a text or real left by another writer is
// replaced, and the reference then becomes a favourite again (with its LAN intent).
constexpr std::string_view kHoldsFavoriteTimeSql =
    "json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(unknown_json, '$.favoriteAtMs') > 0";

Result<Unit, StorageError> apply_path_reference_favorite(const db::Connection& conn, const std::string& record_id,
                                                         bool favorite, std::int64_t now_ms) {
  // A missing row reads as "not a favourite"; the write below finds out that it is missing.
  TOVA_TRY(const auto was_favorite,
           conn.query_optional<std::int64_t>(
               fmt::format("SELECT COALESCE({}, 0) FROM path_references WHERE id = ?1", kHoldsFavoriteTimeSql),
               {db::SqlValue(record_id)}, [](const db::Statement& s) { return s.get_i64(0); }));
  const bool already = was_favorite.value_or(0) != 0;

  std::int64_t changed = 0;
  if (favorite) {
    // An earlier favourite time stays, so the reference keeps its place on the favourites page.
    TOVA_TRY(changed, conn.execute(fmt::format("UPDATE path_references SET unknown_json = json_set(unknown_json, "
                                               "'$.favoriteAtMs', CASE WHEN {0} THEN json_extract(unknown_json, "
                                               "'$.favoriteAtMs') ELSE ?2 END) WHERE id = ?1",
                                               kHoldsFavoriteTimeSql),
                                   {db::SqlValue(record_id), db::SqlValue(now_ms)}));
  } else {
    TOVA_TRY(changed, conn.execute("UPDATE path_references SET unknown_json = json_remove(unknown_json, "
                                   "'$.favoriteAtMs') WHERE id = ?1 AND ?2 > 0",
                                   {db::SqlValue(record_id), db::SqlValue(now_ms)}));
  }
  if (changed == 0) return err(path_reference_not_found(record_id));

  if (favorite) {
    if (!already && lan_mark_intent_flag())
      TOVA_CHECK(note_lan_mark_intent(conn, RecordKind::PathRef, record_id, "favorite"));
  } else {
    TOVA_CHECK(conn.execute("DELETE FROM path_reference_favorite_pins WHERE path_ref_pk = "
                            "(SELECT path_ref_pk FROM path_references WHERE id = ?1)",
                            {db::SqlValue(record_id)}));
  }
  return Unit{};
}

}  // namespace

Result<PathReferenceDto, StorageError> set_path_reference_favorite_tx(
    Storage& storage, const std::string& record_id, bool favorite,
    const std::vector<std::string>& approved_change_ids) {
  // The user's own edit: approved AI changes come from the request, never from a context that an
  // earlier task left on this pool thread.
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = approved_change_ids;
  AiWriteContextGuard write_context{std::move(context)};
  LanMarkIntentScope lan_marks;

  const std::int64_t now_ms = clock().now_ms();
  TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& conn) {
    return apply_path_reference_favorite(conn, record_id, favorite, now_ms);
  }));
  // Read back after the commit: a change another writer made meanwhile shows in the answer.
  TOVA_TRY(auto row, load_path_reference(storage, record_id));
  if (!row) return err(path_reference_not_found(record_id));
  return load_path_reference_item(storage, *row);
}

Result<Unit, StorageError> delete_path_reference_tx(Storage& storage, const std::string& record_id,
                                                    bool delete_backup) {
  // Not a review-bearing edit: the default source, so no context left on the thread is borrowed.
  AiWriteContextGuard write_context{AiWriteContext{}};

  if (trim_white_space(record_id).empty()) return err(StorageError::invalid_data("文件引用 id 不能为空"));
  const std::int64_t now_ms = clock().now_ms();
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const auto found, conn.query_optional<std::optional<std::int64_t>>(
                                   "SELECT backup_asset_file_pk FROM path_references WHERE id = ?1",
                                   {db::SqlValue(record_id)}, [](const db::Statement& s) { return s.get_opt_i64(0); }));
    if (!found) return err(path_reference_not_found(record_id));
    const std::optional<std::int64_t> backup = *found;

    // Kept before the row goes, so the copy is never unreferenced and unretained at once; a copy
    // the collector has already started to move makes the whole deletion fail.
    if (backup && !delete_backup) TOVA_CHECK(retain_asset_file(conn, *backup, kPathReferenceDeleteWithoutBackupReason));

    TOVA_CHECK(before_record_removed(conn, storage, RecordKind::PathRef, record_id));
    TOVA_TRY(const std::int64_t deleted,
             conn.execute("DELETE FROM path_references WHERE id = ?1", {db::SqlValue(record_id)}));
    if (deleted != 1)
      return err(StorageError::integrity(fmt::format("删除文件引用 {} 时受影响行数为 {}", record_id, deleted)));

    // An external backup is not ours to delete, and a copy another record still uses stays.
    if (backup && delete_backup) TOVA_CHECK(release_asset_file_if_unreferenced(conn, *backup, now_ms));
    return Unit{};
  });
}

void register_path_reference_favorite_deletion_commands(CommandRegistry& registry) {
  bind_favorite_command(registry, "set_path_reference_favorite",
                        [](Storage& storage, const std::string& id, bool favorite,
                           const std::vector<std::string>& approved) -> Result<json::Value, StorageError> {
                          TOVA_TRY(auto item, set_path_reference_favorite_tx(storage, id, favorite, approved));
                          return path_reference_item_json(item);
                        });

  registry.bind("delete_path_reference", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto id, ctx.arg<std::string>("id"));
    TOVA_TRY(const bool delete_backup, ctx.arg<bool>("deleteBackup"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryWrite,
                               [id = std::move(id), delete_backup](Storage& storage) -> Result<json::Value, std::string> {
                                 auto deleted = delete_path_reference_tx(storage, id, delete_backup);
                                 if (!deleted) return err(deleted.error().display());
                                 return json::Value(nullptr);
                               });
  });
}

}  // namespace tova
