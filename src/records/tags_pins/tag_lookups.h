// Reads of the tag tables: whether a record named by the UI exists, the tag list with usage counts
// completed by the system entries, and the two counts behind the derived entries. A record's tag
// ids come from `record_tag_ids` (records/history/record_services.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// The kind's label in not-found and blank-id texts: "图片处理记录", "粘贴内容记录" or "文件引用".
std::string_view record_kind_label(RecordKind kind);

// Nothing when a row of the kind's table has this id (soft-deleted and archived rows included),
// else the not-found error "未找到{label}：{id}". Runs on the caller's connection.
Result<Unit, StorageError> ensure_record_exists(const db::Connection& conn, RecordKind kind,
                                                std::string_view record_id);
// The name the tag catalogue uses for the same check.
inline Result<Unit, StorageError> load_record_tag_ids(const db::Connection& conn, RecordKind kind,
                                                      std::string_view record_id) {
  return ensure_record_exists(conn, kind, record_id);
}

// One entry of the tag list; sent to the UI as {id, name, rowVersion, usageCount}.
struct TagUsage {
  std::string id;
  std::string name;
  std::int64_t row_version = 1;
  std::int64_t usage_count = 0;
  bool operator==(const TagUsage&) const = default;
};
const json::Record<TagUsage>& describe(json::Tag<TagUsage>);

// Every stored tag with the number of its links, by name key; the private tag named "Private"
// (appended when it has no row); then the four derived system tags with their counts. Holds one
// pooled read connection for the whole run; the caller holds the storage read guard.
Result<std::vector<TagUsage>, StorageError> list_tags_with_usage(Storage& storage);

// The counts of the Notes and Version history tags in that list: the live records of `kind` with a
// note that is not empty, and the text paste items with saved versions. Their cost follows the
// notes and the versions, not the records.
std::string live_noted_records_count_sql(RecordKind kind);
extern const std::string_view kPasteItemsWithVersionsCountSql;

// Cleanup suggestions in state "suggested" whose record still exists (image records not
// soft-deleted).
Result<std::int64_t, StorageError> count_pending_cleanup_suggestions(const db::Connection& conn);
// Archived records of the three kinds; soft-deleted image records are not counted.
Result<std::int64_t, StorageError> count_archived_records(const db::Connection& conn);

}  // namespace tova
