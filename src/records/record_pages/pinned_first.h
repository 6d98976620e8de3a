// Pinned-first pages of every record kind: a slice of the cached pinned ordering of the whole
// filtered list, paged by a PinnedCursor (compact JSON in URL-safe unpadded base64) that holds a
// position in the ordering, so it stays valid across writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/pinned_order.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

struct PinnedCursor {
  std::string query;  // "pins-v4:{scope}:{query hash}"
  std::int64_t position = 0;
  std::int64_t timestamp = 0;
  std::int64_t restoration = 0;
  std::int64_t pk = 0;
};
// Keys query, position, timestamp, restoration, pk, each exactly once, no other key; the five
// values as an array in that order are accepted too.
const json::Record<PinnedCursor>& describe(json::Tag<PinnedCursor>);

inline constexpr std::size_t kPinnedCursorMaxBytes = 4096;

// The decoded bytes of a cursor as a PinnedCursor, or the JSON error.
Result<PinnedCursor> parse_pinned_cursor(std::string_view json_bytes);
// Compact JSON, keys in order.
std::string write_pinned_cursor(const PinnedCursor& cursor);
// The cursor as a page sends it: its JSON in URL-safe base64 without padding.
std::string encode_pinned_cursor(const PinnedCursor& cursor);
// Whether `row` comes at or before the cursor in an ordering (pin_position ascending, then stamp,
// restoration and pk descending); a row equal to the cursor counts as before it.
bool pinned_row_at_or_before(const PinnedOrderRow& row, const PinnedCursor& cursor);
// Sets (id, index); an existing id gets the new index.
void insert_display_index(std::map<std::string, std::int64_t>& indices, std::string id, std::int64_t index);

// What a page kind orders by.
struct PinnedFirstParams {
  std::string_view record_kind;      // "ocr", "paste", "path_ref"
  std::string_view scope;            // "history" or "favorites"
  std::string_view sort_expression;
  PageStatementMode base_mode;       // the mode of the kind's page statement
};
// Every kind except "favorite"; another kind fails with "未知的置顶查询类型".
Result<PinnedFirstParams, StorageError> pinned_first_params(std::string_view page_kind);

struct PinnedFirstPage {
  std::vector<PinnedOrderRow> rows;  // the page, in ordering order
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;  // rows of the whole ordering
  std::map<std::string, std::int64_t> display_indices;  // of the page's rows
};

// An ordering named explicitly, for lists whose kind pinned_first_params does not know (the
// archive pages): the record kind, the scope the cache and ordering see, the stamp expression,
// the filter statement (a "SELECT count(*)" statement) and the identity its cursors carry.
struct PinnedSliceSpec {
  std::string_view record_kind;
  std::string_view scope;
  std::string_view sort_expression;
  const PageStatement& base;
  std::string_view pinned_query;
  std::uint32_t limit = 0;
};
// The slice after `cursor` of that ordering, at most spec.limit rows; the refusals below.
Result<PinnedFirstPage, StorageError> build_pinned_slice(const PinnedSliceSpec& spec,
                                                         const std::optional<std::string>& cursor, Storage& storage);

// The slice after `cursor` (a PinnedCursor text) of the query's pinned ordering, at most
// query.limit rows. Refusals: "置顶分页游标过长", "无效的置顶分页游标",
// "置顶分页筛选已变化，请重新加载", "未知的置顶查询类型". A list without a search or a tag filter,
// and an active paste list searched in the full-text class, is read from its list keys
// (pinned_keys.h), any other from the cached ordering of the whole list.
Result<PinnedFirstPage, StorageError> build_pinned_first_page(const ActivePageQuery& query,
                                                              const std::optional<std::string>& cursor,
                                                              Storage& storage);
// The same page always cut from the cached ordering of the whole list: the form of the lists with
// a search or a tag filter, and the reference the keyed form is checked against.
Result<PinnedFirstPage, StorageError> build_pinned_first_page_from_ordering(const ActivePageQuery& query,
                                                                            const std::optional<std::string>& cursor,
                                                                            Storage& storage);

}  // namespace tova
