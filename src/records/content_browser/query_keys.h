// The content browser's page and counts read through the list keys kept beside the records, so
// that their cost follows the page rather than the library. They answer what the computed
// statements of query.h answer (those stay, as the reference the tests hold these to).
//
// A page without a filter that narrows it to a few records by an index of its own is read in
// three parts: the grouped records (few; a group's unit needs all its matching members), the
// records pinned in the scope (few), and, walked from the cursor through the list keys in unit
// order, the first `limit` + 1 other matching records of each kind. Its totals then come from
// the counts the store keeps. A page that only a few stored tags narrow is read the same way, its
// other records walked from the cursor through each tag's rows in unit order, its totals from the
// kept counts of its tag (of several tags or within a time range, from a count of their rows). A
// page that a month, other tags or a search narrows reads only the records those select through
// their own indexes (the archive month, the tag links, the full-text index, the notes), and its
// totals from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "records/content_browser/query.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// The page of `query` after `cursor`, in the columns of content_page_sql, for a query
// build_content_kind_sql accepts.
Result<ContentSql, StorageError> keyed_content_page_sql(const ContentQuery& query,
                                                       const std::optional<ContentCursor>& cursor);

// The groups' creation times for the page statement, as content_group_times_sql gives them for the
// groups the page's `base` names, read through the group keys instead of every record.
std::string keyed_group_times_sql(std::string_view scope);

// One row: the kind's records in `scope`, those of them archived, and its favourites among the
// scope's favourite set (the per-kind counts of the page), from the kept counts.
Result<std::string, StorageError> keyed_kind_counts_sql(RecordKind kind, std::string_view scope);

}  // namespace tova
