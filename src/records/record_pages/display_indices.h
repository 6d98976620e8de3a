// Display indices of image records: the number of each record's display unit within its whole
// filtered list (a group counts once; pinned and unpinned units numbered apart, from the bottom),
// for a list of ids. The numbers are read from the list's pinned ordering, which the record page
// cache keeps, so asking after the list's pinned-first page evaluates nothing again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// `filter` counts exactly the records of the list (a text beginning with "SELECT count(*)"); scope
// "history", "favorites" or "archive"; `stamp_expression` over alias r (unused under "history").
// Ids outside the list are absent; an empty id list reads nothing.
Result<std::map<std::string, std::int64_t>, StorageError> query_display_indices(
    Storage& storage, std::string_view scope, const PageStatement& filter, std::string_view stamp_expression,
    const std::vector<std::string>& record_ids);

// The display indices of image records in the list of a prepared query (kind "ocr", "ocr_all" or
// "favorite"): read from the list keys when the list has no search and no tag filter, else as
// query_display_indices gives them for `filter` (the list's count statement), `scope` and
// `stamp_expression`.
Result<std::map<std::string, std::int64_t>, StorageError> list_display_indices(
    Storage& storage, const ActivePageQuery& query, std::string_view scope, const PageStatement& filter,
    std::string_view stamp_expression, const std::vector<std::string>& record_ids);

// The one-statement form that numbers the whole list and keeps the requested ids: the filter's
// parameters, then the ids as a compact JSON array. It gives the same rows as the cached ordering
// and is kept to check that.
Result<PageStatement, StorageError> display_indices_statement(std::string_view scope, const PageStatement& filter,
                                                              std::string_view stamp_expression,
                                                              const std::vector<std::string>& record_ids);

}  // namespace tova
