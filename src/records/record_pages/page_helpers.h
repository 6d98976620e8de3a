// What every record page body shares: the statement type the page builders produce, the key
// rows a page statement returns, the page result and its JSON form, the checked count, and the
// two search excerpt statements.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/record_pages/active_cursor.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// What a page builder is asked for: a keyset page of key rows, the count of the kind's own scope,
// or the count of the list as shown with pinned records first.
enum class PageStatementMode : std::uint8_t {
  KeyRows = 0,
  Count = 1,
  HistoryCount = 2,
};

// An SQL text with its parameter values (each an integer or a text), bound positionally to the
// `?` placeholders in their order of appearance.
struct PageStatement {
  std::string sql;
  std::vector<db::SqlValue> params;
};

// One row of a key-row statement: (id, sort value, primary key).
struct PageKeyRow {
  std::string id;
  std::int64_t sort_value = 0;
  std::int64_t primary_key = 0;
  bool operator==(const PageKeyRow&) const = default;
};

// The result of every page body.
struct HistoryPage {
  std::vector<json::Value> items;  // the owner's item objects, in page order
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
  std::map<std::string, std::int64_t> display_indices;  // by id, in byte order
};

// {"items", "nextCursor" (string or null), "total"} and, only when not empty, "displayIndices".
json::Value serialize_history_page(const HistoryPage& page);

// Runs a prepared page statement and collects its key rows in statement order; the first row that
// fails to read ends it with its error.
Result<std::vector<PageKeyRow>, StorageError> collect_page_key_rows(db::Statement& stmt);
// Prepares the statement on `conn`, binds its parameters and collects its key rows.
Result<std::vector<PageKeyRow>, StorageError> collect_page_key_rows(const db::Connection& conn,
                                                                    const PageStatement& statement);

// A count read from SQL as an unsigned count; a negative value is the integrity error
// "{label} 不是有效的非负计数：{value}".
Result<std::uint64_t, StorageError> checked_page_count(std::int64_t count, std::string_view label);

// The excerpt of the record's own text around the first match of the (trimmed) search, or none
// when the record is missing or its text does not contain the search. Runs inside the caller's
// transaction.
Result<std::optional<std::string>, StorageError> load_search_excerpt(const db::Connection& conn, RecordKind kind,
                                                                     std::string_view record_id,
                                                                     std::string_view search);

// The excerpt of the record's note around the first match of the (trimmed) search, only when the
// record's own text does not already contain it; none otherwise. Runs inside the caller's
// transaction.
Result<std::optional<std::string>, StorageError> search_note_excerpt_sql(const db::Connection& conn,
                                                                         RecordKind kind,
                                                                         std::string_view record_id,
                                                                         std::string_view search);

// The count statement's value (checked with `count_label`) and the key rows of one page, read in
// one deferred read transaction.
struct PageKeys {
  std::uint64_t total = 0;
  std::vector<PageKeyRow> rows;
};
Result<PageKeys, StorageError> read_page_keys(Storage& storage, const PageStatement& count,
                                              const PageStatement& rows, std::string_view count_label);
// The same keys from one statement that yields every row of the list's scope (id, order value,
// key; any order): the count is their number, the page the `limit` rows after `cursor` in
// descending (order value, key) order. For a search whose matches are found by a scan, which the
// count and the page statements would each run again.
Result<PageKeys, StorageError> read_page_keys_once(Storage& storage, const PageStatement& scope,
                                                   const std::optional<ActiveCursorPosition>& cursor,
                                                   std::int64_t limit);

// Runs a page body under the storage state's read guard, taken once here and passed down; the
// guard's and the body's errors become the texts the UI receives.
Result<HistoryPage, std::string> run_page_under_guard(const StorageState& state,
                                                      const std::function<Result<HistoryPage, StorageError>(Storage&)>& body);

// The search trimmed of white space; none when absent or blank.
std::optional<std::string> trimmed_search(const std::optional<std::string>& search);
// An item's "id" when it is an object with a string id.
const std::string* page_item_id(const json::Value& item);
// Sets each item's "searchNoteExcerpt" from `search_note_excerpt_sql` (removing a stale one), in
// one read transaction; items whose privacy review is pending get none. No search, no change.
Result<Unit, StorageError> attach_search_note_excerpts(Storage& storage, RecordKind kind,
                                                       const std::optional<std::string>& search,
                                                       std::vector<json::Value>& items);

// Every occurrence of `from` replaced in one pass; the inserted text is never scanned again.
std::string replace_all_once(std::string_view text, std::string_view from, std::string_view to);

// An archive month "YYYY-MM" (month 01..12); absent passes. Otherwise "无效的归档月份：{}".
Result<Unit, StorageError> validate_archive_month(std::optional<std::string_view> month);

// Whether `error` says that record `id` is gone: the page's own re-read names it "记录", an item
// loader names it by its kind ("粘贴内容记录", "文件引用"). A record deleted while its page is built
// is skipped, whichever step noticed.
bool is_record_gone_error(const StorageError& error, std::string_view id);

}  // namespace tova
