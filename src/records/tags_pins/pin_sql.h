// Pin tables per record kind and scope, and the history-scope key condition the page statements
// embed. Pure text builders: nothing here touches the database.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// The tables behind one (kind, scope) pair. The key column is the record table's integer primary
// key and also the pin table's key.
struct PinTable {
  std::string_view record_table;
  std::string_view pin_table;
  std::string_view key_column;
};

// kind "ocr", "paste" or "path_ref"; scope "history", "favorites" or "archive" (exact, case
// sensitive). Any other pair fails with invalid data "未知的置顶类型或范围".
Result<PinTable, StorageError> pin_table_for_scope(std::string_view kind, std::string_view scope);

// A condition over `alias` (one letter, no dot) that holds for records that are live (not
// archived and, for image records, not deleted) or pinned in the history scope.
Result<std::string, StorageError> history_pinned_keys_sql(RecordKind kind, std::string_view alias);

}  // namespace tova
