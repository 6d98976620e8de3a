// Reading every row of a query before the selection writes anything on the same connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::lan_sync {

// Each row mapped by `map` (a function of the statement giving Result<T, StorageError>).
template <typename T, typename Map>
Result<std::vector<T>, StorageError> read_all_rows(const db::Connection& conn, std::string_view sql,
                                                   const std::vector<db::SqlValue>& params, Map&& map) {
  TOVA_TRY(auto rows, conn.prepare(sql));
  TOVA_CHECK(rows.bind_all(params));
  std::vector<T> out;
  while (true) {
    TOVA_TRY(const bool more, rows.step());
    if (!more) break;
    TOVA_TRY(T value, map(rows));
    out.push_back(std::move(value));
  }
  return out;
}

// One row of a change table (temp.tovaline_lan_records, _pastes, _paths).
struct ChangeRow {
  std::string id;
  bool created = false;
};

// "SELECT id, created FROM temp.<table>" in full.
inline Result<std::vector<ChangeRow>, StorageError> read_change_rows(const db::Connection& conn,
                                                                     std::string_view sql) {
  return read_all_rows<ChangeRow>(conn, sql, {}, [](const db::Statement& row) -> Result<ChangeRow, StorageError> {
    ChangeRow out;
    TOVA_TRY(out.id, row.get_text(0));
    TOVA_TRY(const std::int64_t created, row.get_i64(1));
    out.created = created == 1;
    return out;
  });
}

// The first column of every row as text.
inline Result<std::vector<std::string>, StorageError> read_text_rows(const db::Connection& conn, std::string_view sql,
                                                                     const std::vector<db::SqlValue>& params) {
  return read_all_rows<std::string>(conn, sql, params, [](const db::Statement& row) { return row.get_text(0); });
}

}  // namespace tova::lan_sync
