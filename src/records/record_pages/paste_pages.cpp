/*
 * Answers one page of a paste list in two stages: a key query yields ids, total and next cursor,
 * then each id is read again and turned into a JSON item. The two entry points at the end prepare
 * the query and hand it to run_paste_body, which picks the pinned-first, filtered or plain page
 * under the storage guard and lays search excerpts over the result. An item can change between the
 * stages, so load_kept_item decides for each id whether it still belongs, and a page may hold
 * fewer items than keys. The plain statements number their placeholders by hand, in step with the
 * parameter list.
 */
#include "records/record_pages/paste_pages.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/text_util.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/search_keys.h"
#include "records/record_pages/statements.h"

namespace tova {

namespace {

constexpr std::string_view kPasteCountLabel = "paste active filtered count";

// The activity time that stands for every "p.modified_at_ms" of the plain statements: the last
// restore, else the creation recorded for the item, else its modification time.
constexpr std::string_view kPasteActivityTime =
    "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a "
    "WHERE a.kind='paste' AND a.record_id=p.id),p.modified_at_ms)";

// Decides the match condition of the plain statements and how many values are bound before the
// cursor: None binds nothing, Substring one, FullText two, or the source's own list when the
// search is key-driven.
enum class SearchMode { None, Substring, FullText };

// An empty search counts as no search, so the match condition and its parameter are left out
// altogether instead of testing each row against an empty text.
SearchMode search_mode(const std::optional<std::string>& search) {
  if (!search || search->empty()) return SearchMode::None;
  return uses_full_text_search(*search) ? SearchMode::FullText : SearchMode::Substring;
}

// Which rows a page keeps once their item has been read again.
enum class KeepRule {
  Live,      // plain pages and filtered "paste": not archived
  All,       // filtered "paste_all": any row
  Favorite,  // filtered "paste_favorite": a favourite time
  Pinned,    // pinned-first pages: any row, a row gone since the ordering skipped
};

// The switch is tested on top of the rule: under All with only_favorites an archived favourite
// stays and an item without a favourite time goes. Tags and search text are not tested again, so
// for those the answer of the key query stands.
bool row_kept(const PasteItemRow& row, KeepRule rule, bool only_favorites) {
  if (rule == KeepRule::Live && row.archived_month) return false;
  if (rule == KeepRule::Favorite && !favorite_at_ms(row.unknown_json)) return false;
  if (only_favorites && !favorite_at_ms(row.unknown_json)) return false;
  return true;
}

// Reads the item of one key again and loads it, or nothing when the rule of the page skips it. A
// skipped key leaves no gap in the list; the caller's total and cursor stay as the key rows gave
// them.
Result<std::optional<json::Value>, StorageError> load_kept_item(Storage& storage, const std::string& id,
                                                                KeepRule rule, bool only_favorites,
                                                                const PasteItemLoader& load_item) {
  auto fetched = fetch_paste_item(storage, id);
  if (!fetched) {
    // Only a pinned-first page treats a record-gone error as a skip, since its ids come from an
    // ordering that may be older than the row. Under the other rules the same error goes up and
    // ends the page.
    if (rule == KeepRule::Pinned && is_record_gone_error(fetched.error(), id)) return std::optional<json::Value>{};
    return err(std::move(fetched).error());
  }
  // An empty result of the fetch is a skip under every rule, unlike an error.
  if (!*fetched || !row_kept(**fetched, rule, only_favorites)) return std::optional<json::Value>{};
  auto item = load_item(storage, std::move(**fetched));
  if (!item) {
    // The row can also vanish after the fetch above, while the loader reads the rest of the item,
    // so the same test is needed a second time.
    if (rule == KeepRule::Pinned && is_record_gone_error(item.error(), id)) return std::optional<json::Value>{};
    return err(std::move(item).error());
  }
  return std::optional<json::Value>(std::move(*item));
}

// Keeps the order of the keys and leaves skipped ones out, so the result can be shorter than
// `rows`, even empty. The first error discards the items loaded so far.
Result<std::vector<json::Value>, StorageError> load_key_row_items(Storage& storage,
                                                                  const std::vector<PageKeyRow>& rows,
                                                                  KeepRule rule, bool only_favorites,
                                                                  const PasteItemLoader& load_item) {
  std::vector<json::Value> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    TOVA_TRY(auto item, load_kept_item(storage, row.id, rule, only_favorites, load_item));
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

// Kinds other than the two named fall to Live, the rule that drops archived rows.
KeepRule filtered_rule(std::string_view kind) {
  if (kind == page_kind::kPasteAll) return KeepRule::All;
  if (kind == page_kind::kPasteFavorite) return KeepRule::Favorite;
  return KeepRule::Live;
}

}  // namespace

// Tries the list-key statements first and otherwise writes its own. There `next` is the number of
// the first free placeholder: a substring search with a cursor binds the text as ?1, the cursor as
// ?2 and ?3 and the limit as ?4. Whoever adds a parameter must move `next` by the same amount, or
// the later numbers point at the wrong values.
Result<PlainPasteStatements, StorageError> plain_paste_statements(const ActivePageQuery& query, SearchForm form,
                                                                  KeyForm keys) {
  if (keys == KeyForm::ListKeys) {
    TOVA_TRY(auto count, keyed_page_sql(RecordKind::Paste, query, PageStatementMode::Count));
    TOVA_TRY(auto rows, keyed_page_sql(RecordKind::Paste, query, PageStatementMode::KeyRows));
    // Both statements must exist. If either is absent the pair is dropped, so the count and the
    // rows come from the same form of query and describe the same set.
    if (count && rows) return PlainPasteStatements{std::move(*count), std::move(*rows), std::nullopt};
  }
  const SearchMode mode = search_mode(query.search);
  // The key-driven form exists for full-text searches only; asking for it with a short or absent
  // search changes nothing.
  const bool key_driven = mode == SearchMode::FullText && form == SearchForm::KeyDriven;
  // A page of 50 asks for 51 keys, so that the extra one can show whether more rows follow.
  const std::int64_t limit_plus_one = static_cast<std::int64_t>(query.limit) + 1;
  if (static_cast<std::uint64_t>(query.limit) >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return err(StorageError::invalid_data("active paste limit 超出 i64"));

  std::string match;
  std::string note_match;
  std::vector<db::SqlValue> search_params;
  int next = 1;
  switch (mode) {
    case SearchMode::None:
      break;
    case SearchMode::Substring:
      // The text, file name, id and note are all compared with the one value ?1. The marker
      // @note_match@ holds the place of the note condition until the statement is put together.
      match =
          "instr(lower(COALESCE(p.text_content, '')), lower(?1)) > 0 OR instr(lower(p.filename), lower(?1)) > 0 "
          "OR instr(lower(p.id), lower(?1)) > 0 OR @note_match@";
      note_match =
          "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='paste' AND n.record_id=p.id "
          "AND instr(lower(n.content), lower(?1)) > 0)";
      search_params = {db::SqlValue(*query.search)};
      next = 2;
      break;
    case SearchMode::FullText:
      // The full-text candidates as one set: a correlated EXISTS would run the trigram query once
      // per row of the scope (tens of seconds on 100,000 items) for the same rows.
      match =
          "p.item_pk IN (SELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ?1) "
          "OR instr(lower(p.filename), lower(?2)) > 0 OR instr(lower(p.id), lower(?2)) > 0 OR @note_match@";
      note_match =
          "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='paste' AND n.record_id=p.id "
          "AND instr(lower(n.content), lower(?2)) > 0)";
      // Two forms of the same search: the phrase is query syntax for MATCH alone, while the instr
      // tests need the text as it was given. The cursor or limit therefore starts at ?3.
      search_params = {db::SqlValue(full_text_phrase(*query.search)), db::SqlValue(*query.search)};
      next = 3;
      break;
  }

  PlainPasteStatements out;
  if (key_driven) {
    // The few matching items are read first and only they are sorted by activity time; the
    // source's five placeholders take the numbers 1 to 5.
    const std::string source = search_matches_source_sql(RecordKind::Paste);
    // Replaces the two values set by the switch, because the source numbers its placeholders from
    // ?1 for itself. With its five values `next` becomes 6, so a cursor takes ?6 and ?7 and the
    // limit ?8.
    search_params = search_matches_params(RecordKind::Paste, *query.search);
    next = static_cast<int>(search_params.size()) + 1;
    out.count.sql = "SELECT count(*) " + source + " WHERE p.archived_month IS NULL";
    out.count.params = search_params;
    // Carries neither cursor nor limit: the statement lists the whole scope, and its reader is
    // given both separately.
    out.scope = PageStatement{
        replace_all_once("SELECT p.id, p.modified_at_ms, p.item_pk " + source + " WHERE p.archived_month IS NULL",
                         "p.modified_at_ms", kPasteActivityTime),
        search_params};
    // The source already restricts the rows to the matches. Left in place, the condition would be
    // added to the row statement below, where ?1 and ?2 now belong to the source.
    match.clear();
  } else if (mode == SearchMode::None) {
    // INDEXED BY is a demand and not a hint: SQLite refuses to prepare the statement if the index
    // is missing or cannot be used. A change to that index has to be checked against these
    // statements.
    out.count.sql = "SELECT count(*) FROM paste_items INDEXED BY idx_paste_active_time WHERE archived_month IS NULL";
  } else {
    out.count.sql =
        "SELECT count(*) FROM paste_items p INDEXED BY idx_paste_active_time WHERE p.archived_month IS NULL AND (" +
        match + ")";
    out.count.sql = replace_all_once(out.count.sql, "@note_match@", note_match);
    out.count.params = search_params;
  }

  std::string rows = "SELECT p.id, p.modified_at_ms, p.item_pk ";
  rows += key_driven ? search_matches_source_sql(RecordKind::Paste)
                     : std::string("FROM paste_items p INDEXED BY idx_paste_active_time");
  rows += " WHERE p.archived_month IS NULL";
  // The parentheses matter because the condition is a chain of ORs. Without them AND would bind to
  // its first term alone, and archived items matching a later term would come through.
  if (!match.empty()) rows += " AND (" + match + ")";
  out.rows.params = search_params;
  if (query.cursor) {
    // Strictly below the cursor in the same two columns as the descending sort. After a cursor of
    // (500, 12) come items with time 500 and a key under 12, then those with an earlier time; the
    // key keeps items of equal time from being repeated or lost.
    rows += fmt::format(" AND (p.modified_at_ms, p.item_pk) < (?{}, ?{})", next, next + 1);
    out.rows.params.emplace_back(query.cursor->sort_value);
    out.rows.params.emplace_back(query.cursor->primary_key);
    next += 2;
  }
  rows += fmt::format(" ORDER BY p.modified_at_ms DESC, p.item_pk DESC LIMIT ?{}", next);
  out.rows.params.emplace_back(limit_plus_one);
  rows = replace_all_once(rows, "@note_match@", note_match);
  // Done on the finished text, so the selected value, the cursor comparison and the sort all use
  // the same activity time; changing only some of them would make pages overlap or skip. The
  // inserted expression itself contains "p.modified_at_ms", so the replacement must be a single
  // pass that does not look at its own output.
  out.rows.sql = replace_all_once(rows, "p.modified_at_ms", kPasteActivityTime);
  return out;
}

Result<HistoryPage, StorageError> query_plain_paste_page(Storage& storage, const ActivePageQuery& query,
                                                         const PasteItemLoader& load_item) {
  PageKeys read;
  if (query.search && uses_full_text_search(*query.search)) {
    // The matches as a set of keys and the list keys walked or looked up: the rows of the
    // key-driven statements below without reading or sorting every match.
    TOVA_TRY(read, read_plain_paste_search_keys(storage, query));
    HistoryPage page;
    // The cursor is settled before any item is loaded, because the loading below takes every key
    // still in read.rows and up to one more than the page limit was asked for.
    TOVA_TRY(page.next_cursor, next_active_cursor(read.rows, query));
    TOVA_TRY(page.items, load_key_row_items(storage, read.rows, KeepRule::Live, false, load_item));
    page.total = read.total;
    return page;
  }
  TOVA_TRY(const auto statements, plain_paste_statements(query));
  if (statements.scope) {
    TOVA_TRY(read, read_page_keys_once(storage, *statements.scope, query.cursor,
                                       static_cast<std::int64_t>(query.limit) + 1));
  } else {
    TOVA_TRY(read, read_page_keys(storage, statements.count, statements.rows, kPasteCountLabel));
  }
  HistoryPage page;
  TOVA_TRY(page.next_cursor, next_active_cursor(read.rows, query));
  // The favourites test is off because run_paste_body sends a query with that switch to the
  // filtered page.
  TOVA_TRY(page.items, load_key_row_items(storage, read.rows, KeepRule::Live, false, load_item));
  page.total = read.total;
  return page;
}

Result<HistoryPage, StorageError> query_filtered_paste_page(Storage& storage, const ActivePageQuery& query,
                                                            const PasteItemLoader& load_item) {
  // Both statements are built from the same query, differing only in mode, so the total counts the
  // set that the key rows are cut from.
  TOVA_TRY(const auto count, paste_page_sql(query, PageStatementMode::Count));
  TOVA_TRY(const auto rows, paste_page_sql(query, PageStatementMode::KeyRows));
  TOVA_TRY(auto read, read_page_keys(storage, count, rows, kPasteCountLabel));
  HistoryPage page;
  TOVA_TRY(page.next_cursor, next_active_cursor(read.rows, query));
  // Rule and switch are both passed on: on a "paste_all" page with only_favorites, an item that
  // lost its favourite time since the key query is dropped although the rule alone would keep it.
  TOVA_TRY(page.items,
           load_key_row_items(storage, read.rows, filtered_rule(query.kind), query.only_favorites, load_item));
  page.total = read.total;
  return page;
}

// The cursor comes as its own argument because the entry points keep a pinned-first cursor out of
// the prepared query.
Result<HistoryPage, StorageError> query_pinned_paste_page(Storage& storage, const ActivePageQuery& query,
                                                          const std::optional<std::string>& cursor,
                                                          const PasteItemLoader& load_item) {
  TOVA_TRY(auto slice, build_pinned_first_page(query, cursor, storage));
  HistoryPage page;
  page.next_cursor = std::move(slice.next_cursor);
  page.total = slice.total;
  page.items.reserve(slice.rows.size());
  for (const auto& row : slice.rows) {
    TOVA_TRY(auto item, load_kept_item(storage, row.id, KeepRule::Pinned, false, load_item));
    if (!item) continue;
    // The index comes from the ordering and not from the place in the page: if the rows have
    // indices 10, 11 and 12 and the second is gone, the two items show 10 and 12.
    page.display_indices[row.id] = row.display_index;
    page.items.push_back(std::move(*item));
  }
  return page;
}

// Takes the page by value and gives it back unchanged when the search is absent or only white
// space. An item that is not an object or has no text id is passed over, and an item without an
// excerpt keeps the preview from its loader.
Result<HistoryPage, StorageError> attach_paste_search_excerpts(HistoryPage page, Storage& storage,
                                                               const std::optional<std::string>& search) {
  if (!search) return page;
  const std::string trimmed(trim_white_space(*search));
  if (trimmed.empty()) return page;

  // One read transaction covers the text excerpts of the whole page. The note excerpts follow
  // after it has ended, and they receive the search untrimmed.
  TOVA_CHECK(run_read_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    for (auto& item : page.items) {
      if (!item.is_object()) continue;
      const json::Value* id = item.get("id");
      if (!id || !id->is_string()) continue;
      TOVA_TRY(auto excerpt, load_search_excerpt(conn, RecordKind::Paste, id->as_string(), trimmed));
      if (excerpt) item.as_object().set("preview", json::Value(std::move(*excerpt)));
    }
    return Unit{};
  }));
  TOVA_CHECK(attach_search_note_excerpts(storage, RecordKind::Paste, search, page.items));
  return page;
}

namespace {

// A failed preparation is answered as text before the guard is taken.
Result<HistoryPage, std::string> run_paste_body(const StorageState& state, Result<ActivePageQuery, StorageError> prepared,
                                                bool pinned_first, bool plain_allowed,
                                                const std::optional<std::string>& cursor,
                                                const PasteItemLoader& load_item) {
  if (!prepared) return err(prepared.error().display());
  const ActivePageQuery& query = *prepared;
  // The plain statements know only a search and "not archived", so a query that asks for archived
  // items, tags, favourites or groups must take the filtered page. This choice counts only when
  // pinned_first is off.
  const bool filtered = !plain_allowed || query.kind == page_kind::kPasteAll || !query.tag_ids.empty() ||
                        query.only_favorites || query.groups_only;
  return run_page_under_guard(state, [&](Storage& storage) -> Result<HistoryPage, StorageError> {
    TOVA_TRY(auto page, pinned_first ? query_pinned_paste_page(storage, query, cursor, load_item)
                        : filtered   ? query_filtered_paste_page(storage, query, load_item)
                                     : query_plain_paste_page(storage, query, load_item));
    return attach_paste_search_excerpts(std::move(page), storage, query.search);
  });
}

}  // namespace

Result<HistoryPage, std::string> query_active_paste_page(const StorageState& state, const ActivePastePageArgs& args,
                                                         const PasteItemLoader& load_item) {
  // Including archived items is expressed through the kind alone, which later selects both the
  // statements and the rule for keeping rows.
  const std::string_view kind = args.include_archived ? page_kind::kPasteAll : page_kind::kPaste;
  // A pinned-first cursor is read by the pinned procedure, never by the keyset preparation.
  const std::optional<std::string> keyset_cursor = args.pinned_first ? std::nullopt : args.cursor;
  return run_paste_body(state,
                        prepare_history_page_query(kind, args.search, args.tag_ids, args.only_favorites,
                                                   args.groups_only, keyset_cursor, args.limit),
                        args.pinned_first, true, args.cursor, load_item);
}

Result<HistoryPage, std::string> query_favorite_paste_page(const StorageState& state,
                                                           const FavoritePastePageArgs& args,
                                                           const PasteItemLoader& load_item) {
  const std::optional<std::string> keyset_cursor = args.pinned_first ? std::nullopt : args.cursor;
  // Passing false for plain_allowed is essential: the test in run_paste_body does not look for the
  // favourite kind, so a favourites query without tags would otherwise get the plain page, which
  // lists items that are no favourites.
  return run_paste_body(state,
                        prepare_active_page_query(page_kind::kPasteFavorite, args.search, std::nullopt, std::nullopt,
                                                  args.tag_ids, keyset_cursor, args.limit),
                        args.pinned_first, false, args.cursor, load_item);
}

}  // namespace tova
