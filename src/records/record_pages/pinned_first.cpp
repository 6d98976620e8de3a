/*
 * Answers one page request by trying two routes in order: a read from list keys, then a slice of
 * the cached ordering of the whole list. Both start from the ordering parameters of the page kind
 * and bind cursors to the same scope-and-hash text, so a cursor issued by one route can be resumed
 * by the other. Cursors are decoded and checked before a route reads rows, and the shared row
 * comparison decides where the next slice starts.
 */
#include "records/record_pages/pinned_first.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/pinned_keys.h"
#include "records/record_pages/statements.h"

namespace tova {

namespace {

// A record without the JSON field yields NULL here, since json_extract returns NULL for a missing
// path and CAST keeps it.
constexpr std::string_view kFavoriteSortExpression = "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)";
constexpr std::int64_t kLowestPinPosition = -1000000;

// The ordering turns the filter's count statement into its projection: the computed form.
Result<PageStatement, StorageError> base_statement(const ActivePageQuery& query, const PinnedFirstParams& params) {
  constexpr KeyForm kComputed = KeyForm::Computed;
  // The last return takes every record kind other than "ocr" and "paste", so a new kind in
  // pinned_first_params needs its own branch here or it will page path references.
  if (params.record_kind == "ocr") return ocr_page_sql(query, params.base_mode, SearchForm::KeyDriven, kComputed);
  if (params.record_kind == "paste") return paste_page_sql(query, params.base_mode, SearchForm::KeyDriven, kComputed);
  return path_ref_page_sql(query, params.base_mode, kComputed);
}

Result<PinnedCursor, StorageError> read_cursor(std::string_view text, std::string_view pinned_query) {
  // Checked on the encoded text, before decoding, so the size of the input bounds the decoding
  // work; exactly 4096 bytes still pass.
  if (text.size() > kPinnedCursorMaxBytes) return err(StorageError::invalid_data("置顶分页游标过长"));
  auto bytes = base64::decode(text, base64::DecodeOptions{base64::Alphabet::UrlSafe, false});
  if (!bytes) return err(StorageError::invalid_data("无效的置顶分页游标"));
  auto cursor = parse_pinned_cursor(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!cursor) return err(StorageError::invalid_data("无效的置顶分页游标"));
  // The stored query text ties a cursor to one scope and filter hash; resuming it under another
  // filter would cut the wrong list at a meaningless place. Timestamp and restoration carry no
  // range check.
  if (cursor->query != pinned_query || cursor->position < kLowestPinPosition || cursor->pk < 1)
    return err(StorageError::invalid_data("置顶分页筛选已变化，请重新加载"));
  return std::move(cursor).value();
}

}  // namespace

const json::Record<PinnedCursor>& describe(json::Tag<PinnedCursor>) {
  static const auto& r = json::describe_record<PinnedCursor>("PinnedCursor", [](auto& r) {
    // Positional input is matched by the order of these field calls, so swapping two of them would
    // change the meaning of cursors sent as arrays.
    r.field("query", &PinnedCursor::query).required();
    r.field("position", &PinnedCursor::position).required();
    r.field("timestamp", &PinnedCursor::timestamp).required();
    r.field("restoration", &PinnedCursor::restoration).required();
    r.field("pk", &PinnedCursor::pk).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(true);
  });
  return r;
}

Result<PinnedCursor> parse_pinned_cursor(std::string_view json_bytes) {
  return json::decode_text<PinnedCursor>(json_bytes);
}

std::string write_pinned_cursor(const PinnedCursor& cursor) { return json::encode_text(cursor); }

std::string encode_pinned_cursor(const PinnedCursor& cursor) {
  // The alphabet has to match the one read_cursor decodes with, or issued cursors would be refused
  // on return.
  return base64::encode(write_pinned_cursor(cursor), base64::Alphabet::UrlSafe);
}

bool pinned_row_at_or_before(const PinnedOrderRow& row, const PinnedCursor& cursor) {
  // Mirrors the sort order of the rows, with only the position ascending. For a cursor at position
  // -2, timestamp 500, restoration 0, pk 7, a row equal but for pk 9 was already shown (9 >= 7),
  // while pk 3 belongs to the next page.
  if (row.pin_position != cursor.position) return row.pin_position < cursor.position;
  if (row.stamp != cursor.timestamp) return row.stamp > cursor.timestamp;
  if (row.restoration != cursor.restoration) return row.restoration > cursor.restoration;
  return row.pk >= cursor.pk;
}

void insert_display_index(std::map<std::string, std::int64_t>& indices, std::string id, std::int64_t index) {
  indices.insert_or_assign(std::move(id), index);
}

Result<PinnedFirstParams, StorageError> pinned_first_params(std::string_view page_kind) {
  using M = PageStatementMode;
  if (page_kind == page_kind::kOcr || page_kind == page_kind::kOcrAll)
    return PinnedFirstParams{"ocr", "history", "r.sort_key", M::HistoryCount};
  if (page_kind == page_kind::kPaste || page_kind == page_kind::kPasteAll)
    return PinnedFirstParams{"paste", "history", "p.modified_at_ms", M::HistoryCount};
  if (page_kind == page_kind::kPathRef || page_kind == page_kind::kPathRefAll)
    return PinnedFirstParams{"path_ref", "history", "p.created_at_ms", M::HistoryCount};
  if (page_kind == page_kind::kPasteFavorite)
    return PinnedFirstParams{"paste", "favorites", kFavoriteSortExpression, M::Count};
  if (page_kind == page_kind::kPathFavorite)
    return PinnedFirstParams{"path_ref", "favorites", kFavoriteSortExpression, M::Count};
  // The "favorite" kind ends here too, although keyed_pinned_list accepts it, so
  // build_pinned_first_page refuses it before looking at keys.
  return err(StorageError::invalid_data("未知的置顶查询类型"));
}

Result<PinnedFirstPage, StorageError> build_pinned_slice(const PinnedSliceSpec& spec,
                                                         const std::optional<std::string>& cursor, Storage& storage) {
  std::optional<PinnedCursor> after;
  if (cursor) {
    TOVA_TRY(after, read_cursor(*cursor, spec.pinned_query));
  }

  // The iterators below point into this ordering, so the handle must stay alive until the rows are
  // copied.
  TOVA_TRY(const SharedPinnedOrder order,
           cached_pinned_order(storage, spec.record_kind, spec.scope, spec.sort_expression, spec.base));

  // The binary search needs the ordering sorted as pinned_row_at_or_before compares. The cursor's
  // own row need not exist any more: the search lands on the first row after its place.
  const auto begin = after ? std::partition_point(order->begin(), order->end(),
                                                  [&](const PinnedOrderRow& row) { return pinned_row_at_or_before(row, *after); })
                           : order->begin();
  const std::size_t available = static_cast<std::size_t>(order->end() - begin);
  const std::size_t limit = spec.limit;

  PinnedFirstPage page;
  page.total = order->size();
  page.rows.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(available, limit)));
  // With 120 rows, limit 50 and 100 rows behind the cursor, 20 are available and no cursor is
  // issued; exactly 50 available issues none either. The emptiness test keeps a limit of 0 from
  // reaching back() on an empty vector.
  if (available > limit && !page.rows.empty()) {
    const PinnedOrderRow& last = page.rows.back();
    page.next_cursor = encode_pinned_cursor(
        PinnedCursor{std::string(spec.pinned_query), last.pin_position, last.stamp, last.restoration, last.pk});
  }
  // These numbers come from the ordering of the whole list, so they do not restart on each page.
  for (const auto& row : page.rows) insert_display_index(page.display_indices, row.id, row.display_index);
  return page;
}

Result<PinnedFirstPage, StorageError> build_pinned_first_page_from_ordering(const ActivePageQuery& query,
                                                                            const std::optional<std::string>& cursor,
                                                                            Storage& storage) {
  TOVA_TRY(const PinnedFirstParams params, pinned_first_params(query.kind));
  TOVA_TRY(const PageStatement base, base_statement(query, params));
  // Keep this text identical to the two in build_pinned_first_page, or a cursor from a keyed page
  // would be refused when the next page falls back to the ordering.
  const std::string pinned_query = fmt::format("pins-v4:{}:{}", params.scope, query.query_hash);
  return build_pinned_slice(
      PinnedSliceSpec{params.record_kind, params.scope, params.sort_expression, base, pinned_query, query.limit},
      cursor, storage);
}

Result<PinnedFirstPage, StorageError> build_pinned_first_page(const ActivePageQuery& query,
                                                              const std::optional<std::string>& cursor,
                                                              Storage& storage) {
  TOVA_TRY(const PinnedFirstParams params, pinned_first_params(query.kind));
  if (const auto keyed = keyed_pinned_list(query)) {
    const std::string pinned_query = fmt::format("pins-v4:{}:{}", params.scope, query.query_hash);
    std::optional<PinnedCursor> after;
    if (cursor) {
      TOVA_TRY(after, read_cursor(*cursor, pinned_query));
    }
    TOVA_TRY(auto page, keyed_pinned_page(storage, *keyed, after, query.limit, pinned_query));
    // An empty optional means the keys cannot answer for this list, and control falls through to
    // the ordering with the same cursor. A page without rows is still an answer and is returned.
    if (page) return std::move(*page);
  } else if (const auto searched = keyed_search_pinned_list(query)) {
    const std::string pinned_query = fmt::format("pins-v4:{}:{}", params.scope, query.query_hash);
    std::optional<PinnedCursor> after;
    if (cursor) {
      TOVA_TRY(after, read_cursor(*cursor, pinned_query));
    }
    // Dereferencing the search is valid because keyed_search_pinned_list gives a list only when
    // the query has one.
    TOVA_TRY(auto page, keyed_search_pinned_page(storage, *searched, *query.search, after, query.limit, pinned_query));
    if (page) return std::move(*page);
  }
  return build_pinned_first_page_from_ordering(query, cursor, storage);
}

}  // namespace tova
