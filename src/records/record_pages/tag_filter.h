// The tag-id filter of a page query: its normalised form, and its predicate appended to a page
// statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

inline constexpr std::size_t kMaxTagFilterIds = 32;

// Absent gives an empty list. At most 32 ids (counted as given); each id is trimmed of White_Space
// and must not end up empty; the result is sorted in byte order without duplicates.
Result<std::vector<std::string>, StorageError> normalize_tag_filter(
    const std::optional<std::vector<std::string>>& tag_ids);

// With tag ids, appends " AND " and the tag predicate of the record kind text ("ocr" or
// "favorite": image records as r; "paste": paste items as p; "path_ref": path references as p)
// and the predicate's parameters. No tag ids change nothing; an unknown kind text fails with
// "未知的标签记录类型：<text>".
Result<Unit, StorageError> append_tag_filter_sql(std::string& sql, std::vector<db::SqlValue>& params,
                                                 const std::vector<std::string>& tag_ids, std::string_view kind);

}  // namespace tova
