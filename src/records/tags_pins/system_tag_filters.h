// Tag filters as SQL text: one predicate over one record table for a selection of user and system
// tag ids (the per-tag conditions are the store's, storage/record_marks.h). Pure text builders;
// the caller's statement binds the parameters they append.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/record_kind.h"
#include "storage/record_marks.h"

namespace tova {

// The predicate "record matches any selected tag" over the table named `alias`, or nothing when
// the selection yields no condition. Appends one text value per user tag to `params`; the
// predicate's placeholders are anonymous, so it must be placed after the values already there.
// Ids are used as given: a repeated id repeats its condition.
std::optional<std::string> system_tag_filter_sql(RecordKind kind, std::string_view alias,
                                                 const std::vector<std::string>& tag_ids,
                                                 std::vector<db::SqlValue>& params);

}  // namespace tova
