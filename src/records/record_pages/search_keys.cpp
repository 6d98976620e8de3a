/*
 * Finds the keys for one page of a paste search, together with a total, in a single read
 * transaction. The search text is first turned into a set of matching record keys, and the page is
 * then built in one of two ways. Either every match is looked up in the list keys and the results
 * are sorted, or the list is walked in page order and each entry is tested against the set until
 * the page is full. A cost estimate picks the way unless the caller forces one through MatchRead.
 * Both ways use the same descending order and the same cursor rule.
 */
#include "records/record_pages/search_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "records/record_pages/statements.h"
#include "storage/list_keys.h"
#include "storage/store.h"

namespace tova {

namespace {

using db::SqlValue;

// The keys spread over at most this many times their number (plus a margin) get a bit set.
constexpr std::int64_t kMatchedDenseSpread = 64;
// With 10 keys the widest spread given a bit set is 64 * 10 + 65536 = 66176, which takes at most
// 1035 words of 64 bits.
constexpr std::int64_t kMatchedDenseMargin = 1 << 16;

// What one step of each read costs, in walked index entries: a lookup of one record's keys is a
// search of the keys' tree from its root, a walk reads the next entry of a leaf.
constexpr std::uint64_t kMatchedLookupCost = 15;

// The column order is tied to read_matched_key_row, which reads these by index 0 to 6, so a change
// here needs the same change there.
constexpr std::string_view kMatchedKeyColumns =
    "k.record_pk, k.record_id, k.archived, k.live, k.list_order, k.stamp, k.restoration";

Result<MatchedKeyRow, StorageError> read_matched_key_row(const db::Statement& s) {
  MatchedKeyRow row;
  TOVA_TRY(row.pk, s.get_i64(0));
  TOVA_TRY(row.id, s.get_text(1));
  TOVA_TRY(const std::int64_t archived, s.get_i64(2));
  TOVA_TRY(const std::int64_t live, s.get_i64(3));
  row.archived = archived != 0;
  row.live = live != 0;
  TOVA_TRY(row.list_order, s.get_i64(4));
  TOVA_TRY(row.stamp, s.get_i64(5));
  TOVA_TRY(row.restoration, s.get_i64(6));
  return row;
}

// Appends the first column of each row to `out` without clearing it, so several queries can gather
// into one vector. Duplicates stay in until MatchedKeys removes them.
Result<Unit, StorageError> collect_matched_keys(const db::Connection& conn, std::string_view sql,
                                        const std::vector<SqlValue>& params, std::vector<std::int64_t>& out) {
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(params));
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    out.push_back(stmt.column_int64(0));
  }
  return Unit{};
}

}  // namespace

// Sorts and deduplicates, since one record can match by its text, its name and a note at once. If
// `bits_` stays empty while `keys_` is not, contains falls back to binary search.
MatchedKeys::MatchedKeys(std::vector<std::int64_t> keys) : keys_(std::move(keys)) {
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  if (keys_.empty()) return;
  const std::int64_t low = keys_.front();
  const std::int64_t high = keys_.back();
  // Keys are positive row ids; a spread that overflows or is far wider than the set is searched.
  if (low < 0 || high - low > kMatchedDenseSpread * static_cast<std::int64_t>(keys_.size()) + kMatchedDenseMargin) return;
  // One bit per key, counted from the lowest. Keys 100, 165 and 230 give base 100 and 130 / 64 + 1
  // = 3 words; key 165 has offset 65 and so sets bit 1 of word 1.
  base_ = low;
  bits_.assign(static_cast<std::size_t>((high - low) / 64 + 1), 0);
  for (const std::int64_t k : keys_) bits_[static_cast<std::size_t>((k - low) / 64)] |= std::uint64_t{1} << ((k - low) % 64);
}

bool MatchedKeys::contains(std::int64_t pk) const {
  if (keys_.empty()) return false;
  if (bits_.empty()) return std::binary_search(keys_.begin(), keys_.end(), pk);
  // Must come before the indexing below: a key outside the range would give a negative offset or a
  // word past the end of `bits_`.
  if (pk < base_ || pk > keys_.back()) return false;
  const std::int64_t offset = pk - base_;
  return (bits_[static_cast<std::size_t>(offset / 64)] >> (offset % 64)) & 1u;
}

Result<MatchedKeys, StorageError> read_paste_search_matches(const db::Connection& conn, std::string_view search) {
  const std::string phrase = full_text_phrase(search);
  const std::string pattern = contains_like_pattern(search);
  std::vector<std::int64_t> keys;
  TOVA_CHECK(collect_matched_keys(conn, "SELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ?1",
                          {SqlValue(phrase)}, keys));
  TOVA_CHECK(collect_matched_keys(conn, kPasteNameMatchKeys, {SqlValue(phrase), SqlValue(pattern), SqlValue(pattern)}, keys));
  // Notes refer to a record by its text id, so the join supplies the integer key; in SQLite, CROSS
  // JOIN keeps the notes as the outer loop. instr compares literally, so % and _ in the search are
  // no wildcards here.
  TOVA_CHECK(collect_matched_keys(conn,
                          "SELECT noted.item_pk FROM record_notes n CROSS JOIN paste_items noted ON noted.id = "
                          "n.record_id WHERE n.kind='paste' AND instr(lower(n.content), lower(?1)) > 0",
                          {SqlValue(std::string(search))}, keys));
  return MatchedKeys(std::move(keys));
}

// Returns rows in ascending key order, not page order. A match without a list key row is skipped,
// so the result can be shorter than `matches`.
Result<std::vector<MatchedKeyRow>, StorageError> lookup_matched_keys(const db::Connection& conn,
                                                                       const MatchedKeys& matches) {
  TOVA_TRY(auto stmt, conn.prepare(fmt::format(
                          "SELECT {} FROM record_list_keys k WHERE k.kind = 'paste' AND k.record_pk = ?1", kMatchedKeyColumns)));
  std::vector<MatchedKeyRow> rows;
  rows.reserve(matches.size());
  for (const std::int64_t pk : matches.sorted()) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before each bind.
    stmt.reset();
    TOVA_CHECK(stmt.bind(1, pk));
    TOVA_TRY(const bool found, stmt.step());
    if (!found) continue;
    TOVA_TRY(auto row, read_matched_key_row(stmt));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::uint64_t, StorageError> count_archived_matches(const db::Connection& conn, const MatchedKeys& matches,
                                                          MatchRead read) {
  if (matches.size() == 0) return std::uint64_t{0};
  TOVA_TRY(const std::int64_t archived, conn.query_i64(list_count_sql(RecordKind::Paste, 1, -1)));
  std::uint64_t n = 0;
  // Under Cheapest, 1000 matches mean a walk over up to 15000 archived entries and lookups beyond
  // that. WalkLookingUpArchived forces the lookups, and any other value forces the walk.
  const bool walk = read == MatchRead::Cheapest
                        ? static_cast<std::uint64_t>(archived) <= kMatchedLookupCost * matches.size()
                        : read != MatchRead::WalkLookingUpArchived;
  if (walk) {
    // INDEXED BY makes the prepare fail if the index is missing or unusable, instead of quietly
    // running with another plan.
    TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT k.record_pk FROM record_list_keys k INDEXED BY {} WHERE "
                                                 "k.kind = 'paste' AND k.archived = 1 AND k.live = 1",
                                                 kListKeysStampIndex)));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      if (matches.contains(stmt.column_int64(0))) ++n;
    }
    return n;
  }
  TOVA_TRY(const auto rows, lookup_matched_keys(conn, matches));
  for (const auto& row : rows)
    if (row.archived && row.live) ++n;
  return n;
}

// Example with 10000 listed, 200 archived and 51 wanted: 100 matches cost 1500 to look up against
// 5100 + 200 to walk, so they are looked up. 5000 matches cost 75000 against 102 + 200, so the
// list is walked.
bool matches_looked_up(std::size_t matches, std::uint64_t listed, std::uint64_t archived, std::size_t wanted,
                       MatchRead read) {
  if (read != MatchRead::Cheapest) return read == MatchRead::Lookup;
  // Also keeps the division below from dividing by zero.
  if (matches == 0) return true;
  // A walk reads about `wanted` entries per match share of the list, and the archived side to count.
  const double walk = static_cast<double>(wanted) * static_cast<double>(listed) / static_cast<double>(matches) +
                      static_cast<double>(std::min<std::uint64_t>(archived, kMatchedLookupCost * matches));
  return static_cast<double>(kMatchedLookupCost * matches) <= walk;
}

Result<PageKeys, StorageError> read_plain_paste_search_keys(Storage& storage, const ActivePageQuery& query,
                                                           MatchRead read) {
  if (!query.search) return err(StorageError::invalid_data("paste search page without a search"));
  // One row past the limit is asked for, so the result can hold limit + 1 rows.
  const std::size_t wanted = static_cast<std::size_t>(query.limit) + 1;
  // The matches, counts and list keys are read in one transaction so that they describe the same
  // state of the database.
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<PageKeys, StorageError> {
    TOVA_TRY(const MatchedKeys matches, read_paste_search_matches(conn, *query.search));
    TOVA_TRY(const std::int64_t listed, conn.query_i64(list_count_sql(RecordKind::Paste, 0, -1)));
    TOVA_TRY(const std::int64_t archived, conn.query_i64(list_count_sql(RecordKind::Paste, 1, -1)));
    PageKeys out;
    // Keeps what comes strictly after the cursor in descending order. After cursor (500, 7), the
    // pairs (500, 6) and (499, 90) stay, while (500, 7) and (500, 8) are dropped.
    const auto after_cursor = [&](std::int64_t order, std::int64_t pk) {
      if (!query.cursor) return true;
      return order != query.cursor->sort_value ? order < query.cursor->sort_value : pk < query.cursor->primary_key;
    };
    if (matches_looked_up(matches.size(), static_cast<std::uint64_t>(listed), static_cast<std::uint64_t>(archived),
                          wanted, read)) {
      TOVA_TRY(auto rows, lookup_matched_keys(conn, matches));
      std::erase_if(rows, [](const MatchedKeyRow& r) { return r.archived || !r.live; });
      // Taken before the cursor filter, so the total covers the whole search and not just what is
      // left after the cursor.
      out.total = rows.size();
      std::erase_if(rows, [&](const MatchedKeyRow& r) { return !after_cursor(r.list_order, r.pk); });
      const auto before = [](const MatchedKeyRow& a, const MatchedKeyRow& b) {
        return a.list_order != b.list_order ? a.list_order > b.list_order : a.pk > b.pk;
      };
      const std::size_t kept = std::min(wanted, rows.size());
      // Only the first `kept` rows need to be in order; the rest are cut off by the resize.
      std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), before);
      rows.resize(kept);
      for (auto& r : rows) out.rows.push_back(PageKeyRow{std::move(r.id), r.list_order, r.pk});
      return out;
    }
    TOVA_TRY(const std::uint64_t archived_matches, count_archived_matches(conn, matches, read));
    out.total = matches.size() - archived_matches;
    std::string sql = fmt::format(
        "SELECT k.record_pk, k.record_id, k.list_order FROM record_list_keys k INDEXED BY {} WHERE k.kind = 'paste' "
        "AND k.kind <> 'ocr' AND k.archived = 0 AND k.live = 1",
        kListKeysOrderIndex);
    std::vector<SqlValue> params;
    if (query.cursor) {
      // The row value comparison is the SQL form of `after_cursor`; its two placeholders exist
      // only with a cursor, so `params` stays empty otherwise.
      sql += " AND (k.list_order, k.record_pk) < (?1, ?2)";
      params = {SqlValue(query.cursor->sort_value), SqlValue(query.cursor->primary_key)};
    }
    sql += " ORDER BY k.list_order DESC, k.record_pk DESC";
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    // Stops as soon as the page is full, so common matches end the walk early, while rare ones can
    // take it to the end of the list.
    while (out.rows.size() < wanted) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      const std::int64_t pk = stmt.column_int64(0);
      if (!matches.contains(pk)) continue;
      TOVA_TRY(std::string id, stmt.get_text(1));
      TOVA_TRY(const std::int64_t order, stmt.get_i64(2));
      out.rows.push_back(PageKeyRow{std::move(id), order, pk});
    }
    return out;
  });
}

}  // namespace tova
