/*
 * Marks or unmarks one record as a favourite by editing `favoriteAtMs` in its unknown_json. Image
 * records are handed to the history code; for the others the old state is read first, then the
 * JSON is updated, and last either the favourite pin is deleted or an intent is noted.
 */
#include "records/record_groups/favorites.h"

#include <fmt/format.h>

#include <string>

#include "core/clock.h"
#include "records/history/favorites.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"

namespace tova {

namespace {

// The one favourite test: `favoriteAtMs` is a JSON integer above 0. A text or real value is no
// favourite, whatever SQLite's mixed-type comparison would say.
constexpr std::string_view kIsFavoriteSql =
    "json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(unknown_json, '$.favoriteAtMs') > 0";

}  // namespace

Result<Unit, StorageError> set_record_favorite(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                               bool favorite) {
  if (kind == RecordKind::Ocr) {
    TOVA_TRY(const auto record_pk, apply_history_favorite(conn, record_id, favorite));
    (void)record_pk;
    return Unit{};
  }
  TOVA_TRY(const PinTable table, pin_table_for_scope(record_kind_name(kind), "favorites"));
  const db::SqlValue id{std::string(record_id)};

  // Read before the UPDATE, because afterwards a new favourite looks the same as an old one.
  // COALESCE turns the NULL of a missing key into 0.
  TOVA_TRY(const std::int64_t was_favorite,
           conn.query_i64(fmt::format("SELECT COALESCE({},0) FROM {} WHERE id=?1", kIsFavoriteSql, table.record_table),
                          {id}));

  // Both statements take the clock as ?2; the clearing one only as a guard.
  const std::string update =
      favorite ? fmt::format("UPDATE {0} SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', "
                             "CASE WHEN {1} THEN json_extract(unknown_json, '$.favoriteAtMs') ELSE ?2 END) "
                             "WHERE id = ?1",
                             table.record_table, kIsFavoriteSql)
               : fmt::format("UPDATE {} SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') "
                             "WHERE id = ?1 AND ?2 > 0",
                             table.record_table);
  TOVA_TRY(const std::int64_t changed, conn.execute(update, {id, db::SqlValue(clock().now_ms())}));
  // Clearing a record that was no favourite still counts as one changed row, so it succeeds.
  if (changed != 1) return err(coded_storage_error("image_group_record_unavailable"));

  if (!favorite) {
    TOVA_TRY(const std::int64_t unpinned,
             conn.execute(fmt::format("DELETE FROM {0} WHERE {1}=(SELECT {1} FROM {2} WHERE id=?1)", table.pin_table,
                                      table.key_column, table.record_table),
                          {id}));
    (void)unpinned;
    return Unit{};
  }
  // Only a real change from unmarked to marked notes an intent; marking again does not.
  if (was_favorite == 0 && lan_mark_intent_flag()) TOVA_CHECK(note_lan_mark_intent(conn, kind, record_id, "favorite"));
  return Unit{};
}

}  // namespace tova
