// Display indices of image records: the number of each record's display unit within its whole
// filtered list (a group counts once; pinned and unpinned units numbered apart, from the bottom),
// for a list of ids, in one statement.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// `filter` counts exactly the records of the list (a text beginning with "SELECT count(*)"); scope
// "history", "favorites" or "archive"; `stamp_expression` over alias r (unused under "history").
// Ids outside the list are absent; an empty id list reads nothing.
Result<std::map<std::string, std::int64_t>, StorageError> query_display_indices(
    Storage& storage, std::string_view scope, const PageStatement& filter, std::string_view stamp_expression,
    const std::vector<std::string>& record_ids);

}  // namespace tova
