/*
 * Sets boolean flags in a record's JSON column, one UPDATE per flag; a transfer sets the sync flag
 * first and stops if that fails.
 */
#include "records/lan_marks.h"

#include <fmt/format.h>

#include <string>

namespace tova {

namespace {

// The table name comes from the kind's fixed facts, never from input.
Result<Unit, StorageError> set_true(const db::Connection& conn, RecordKind kind, std::string_view key,
                                    std::string_view record_id) {
  // `json_set` adds or replaces this one key and keeps the others. `json('true')` stores a JSON
  // boolean, which `is_lan_transfer_received` requires. The key becomes part of the SQL text, so
  // callers must pass fixed literals.
  const std::string sql =
      fmt::format("UPDATE {} SET unknown_json = json_set(unknown_json, '$.{}', json('true')) WHERE id = ?1",
                  record_kind_table(kind), key);
  TOVA_CHECK(conn.execute(sql, {db::SqlValue(std::string(record_id))}));
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> mark_lan_sync_received(const db::Connection& conn, RecordKind kind,
                                                  std::string_view record_id) {
  return set_true(conn, kind, "lanSyncReceived", record_id);
}

Result<Unit, StorageError> mark_lan_transfer_received(const db::Connection& conn, RecordKind kind,
                                                      std::string_view record_id) {
  TOVA_CHECK(mark_lan_sync_received(conn, kind, record_id));
  return set_true(conn, kind, "lanTransferReceived", record_id);
}

}  // namespace tova
