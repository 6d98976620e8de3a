// One page of the content browser's listing: the display units of a query in unit order, each
// with its representative record, with totals over the listing and per-kind counts of the scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_browser/items.h"
#include "records/content_browser/query.h"
#include "records/record_pages/statements.h"
#include "storage/errors.h"

namespace tova {

class Storage;

struct ContentPageItem {
  std::string key;
  std::optional<std::string> group_id;
  ContentItem record;
  std::vector<RecordRef> matching_members;  // member order
  std::vector<RecordRef> pinned_members;    // those pinned in the scope, same order
  bool pinned = false;
};
const json::Record<ContentPageItem>& describe(json::Tag<ContentPageItem>);

struct ContentPage {
  std::vector<ContentPageItem> items;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
  std::uint64_t record_count = 0;
  std::uint64_t pinned_count = 0;
  std::vector<RecordKind> available_kinds;
  std::uint64_t archived_count = 0;
  std::uint64_t favorite_count = 0;
};
const json::Record<ContentPage>& describe(json::Tag<ContentPage>);

// The page of `query`, read in one read transaction; "content_query_invalid" for a query or
// cursor refused before any connection is taken. `keys` picks the statements: those of the list
// keys, or the computed ones they are checked against (the same page).
Result<ContentPage, StorageError> query_content_page(Storage& storage, const ContentQuery& query,
                                                     KeyForm keys = KeyForm::ListKeys);

}  // namespace tova
