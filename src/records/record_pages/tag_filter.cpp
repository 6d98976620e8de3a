#include "records/record_pages/tag_filter.h"

#include <algorithm>

#include "core/text_util.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/record_kind.h"

namespace tova {

Result<std::vector<std::string>, StorageError> normalize_tag_filter(
    const std::optional<std::vector<std::string>>& tag_ids) {
  if (!tag_ids) return std::vector<std::string>{};
  // The bound applies before any work that depends on the list's size.
  if (tag_ids->size() > kMaxTagFilterIds) {
    return err(StorageError::invalid_data("标签筛选一次最多包含 32 个标签"));
  }
  std::vector<std::string> out;
  out.reserve(tag_ids->size());
  for (const std::string& id : *tag_ids) {
    const std::string_view trimmed = trim_white_space(id);
    if (trimmed.empty()) return err(StorageError::invalid_data("标签筛选不能包含空 id"));
    out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Unit, StorageError> append_tag_filter_sql(std::string& sql, std::vector<db::SqlValue>& params,
                                                 const std::vector<std::string>& tag_ids, std::string_view kind) {
  if (tag_ids.empty()) return Unit{};
  RecordKind record_kind;
  std::string_view alias;
  if (kind == "ocr" || kind == "favorite") {
    record_kind = RecordKind::Ocr;
    alias = "r";
  } else if (kind == "paste") {
    record_kind = RecordKind::Paste;
    alias = "p";
  } else if (kind == "path_ref") {
    record_kind = RecordKind::PathRef;
    alias = "p";
  } else {
    return err(StorageError::invalid_data("未知的标签记录类型：" + std::string(kind)));
  }
  std::optional<std::string> predicate = system_tag_filter_sql(record_kind, alias, tag_ids, params);
  if (predicate) sql.append(" AND ").append(*predicate);
  return Unit{};
}

}  // namespace tova
