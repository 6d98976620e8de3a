// Deleting a tag, guarded by the row version the UI last saw, and the two checks that renaming a
// tag shares: the read-only system tags and the stored row version.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// Refuses the system tags that can be neither renamed nor deleted (exact ids); every other id, the
// filter-only system tags included, passes.
Result<Unit, StorageError> check_system_tag_editable(std::string_view tag_id);
// The name the tag catalogue uses for the same check.
inline Result<Unit, StorageError> check_tag_writable(std::string_view tag_id) {
  return check_system_tag_editable(tag_id);
}

// The tag's row_version, or "未找到标签：{id}".
Result<std::int64_t, StorageError> read_tag_row_version(const db::Connection& conn, std::string_view tag_id);
// The name the tag catalogue uses for the same read.
inline Result<std::int64_t, StorageError> load_tag_row_version(const db::Connection& conn, std::string_view tag_id) {
  return read_tag_row_version(conn, tag_id);
}

// The work of `delete_tag` under the caller's storage read guard: the id and version checks before
// the writer is taken, then in one write transaction the version guard and the delete, whose
// cascades drop the tag's record links and source application rules.
Result<Unit, StorageError> delete_tag_tx(Storage& storage, std::string_view tag_id, std::int64_t expected_row_version);

}  // namespace tova
