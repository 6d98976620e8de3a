/*
 * Builds the SQL that finds, counts and reads batch candidates, and judges the records it gets
 * back. The OCR and paste tables share one set of statement templates, filled in from a small
 * description of each kind. A walk takes the high-water mark first, then fetches chunks of keys up
 * to it; each key is read in full and classified as due for a check or skipped with a reason. The
 * comparison at the end lets a writer find out whether a record is still the one that was read.
 */
#include "privacy_management/batch/candidates.h"

#include <string_view>

#include "privacy_management/rules/detection.h"
#include "storage/store.h"

namespace tova::privacy {

namespace {

// Pieces pasted into the statement texts as they are, so they must stay fixed literals. The first
// four are bare names; the others are whole expressions, and those that name a column expect the
// record table under the alias `r`.
struct KindSql {
  std::string_view table, pk, tag_table, time, live, text, incomplete, image_asset;
};

const KindSql& kind_sql(BatchKind kind) {
  static const KindSql ocr{"ocr_records",
                           "record_pk",
                           "ocr_record_tags",
                           "timestamp_ms",
                           "r.deleted_at_ms IS NULL",
                           "r.result",
                           "COALESCE(r.ocr_status='incomplete',0)",
                           "r.image_asset_file_pk"};
  // Paste items have no deleted or incomplete test, so the constants 1 and 0 stand in and keep the
  // shared templates valid. The asset is given just for image items; other kinds yield NULL, and
  // no asset enters their fingerprint.
  static const KindSql paste{"paste_items",
                             "item_pk",
                             "paste_item_tags",
                             "modified_at_ms",
                             "1",
                             "COALESCE(r.text_content,'')",
                             "0",
                             "CASE WHEN r.kind='image' THEN r.asset_file_pk ELSE NULL END"};
  return kind == BatchKind::Ocr ? ocr : paste;
}

// A correlated test: it works only inside a statement whose record table has the alias `r`. The
// tag table names its reference like the record's own key, so one name serves both sides.
std::string private_test(const KindSql& k) {
  std::string s = "EXISTS(SELECT 1 FROM ";
  s += k.tag_table;
  s += " rt JOIN tags t ON t.tag_pk=rt.tag_pk WHERE rt.";
  s += k.pk;
  s += "=r.";
  s += k.pk;
  s += " AND t.id='system:private')";
  return s;
}

std::string_view scope_test(BatchScope scope) {
  switch (scope) {
    case BatchScope::History:
      return "r.archived_month IS NULL";
    case BatchScope::Archive:
      return "r.archived_month IS NOT NULL";
    case BatchScope::All:
      break;
  }
  // A condition that is true for each row, so the result can always be placed between two ANDs.
  return "1";
}

// The statement texts are fixed per kind (and scope), so each is built once.
struct KindStatements {
  std::string has_private;
  // Index 0 is for records outside the archive, index 1 for archived ones, here and in `matching`.
  std::string available[2];
  std::string matching[2];
  std::string high_water;
  // Indexed by the numeric value of BatchScope.
  std::string chunk[3];
  std::string read;
};

KindStatements build_statements(BatchKind kind) {
  const auto& k = kind_sql(kind);
  const std::string priv = private_test(k);
  KindStatements s;
  // The join to the record table applies the live test, so a private tag left on a deleted OCR
  // record does not count. The filter plays no part here.
  s.has_private = std::string("SELECT EXISTS(SELECT 1 FROM tags t JOIN ") + std::string(k.tag_table) +
                  " rt ON rt.tag_pk=t.tag_pk JOIN " + std::string(k.table) + " r ON r." + std::string(k.pk) +
                  "=rt." + std::string(k.pk) + " WHERE t.id='system:private' AND " + std::string(k.live) + ")";
  const std::string_view archived[2] = {"IS NULL", "IS NOT NULL"};
  for (int i = 0; i < 2; ++i) {
    s.available[i] = std::string("SELECT count(*) FROM ") + std::string(k.table) + " r WHERE " + std::string(k.live) +
                     " AND r.archived_month " + std::string(archived[i]);
    // A bound that is NULL switches its test off. The window is half open: with start 1000 and end
    // 2000, times 1000 and 1999 match and 2000 does not. ?3 = 1 lets private records in.
    s.matching[i] = s.available[i] + " AND (?1 IS NULL OR r." + std::string(k.time) + ">=?1) AND (?2 IS NULL OR r." +
                    std::string(k.time) + "<?2) AND (?3 OR NOT " + priv + ")";
  }
  // An upper bound for the walk, so deleted rows may count towards it. An empty table gives 0
  // instead of NULL.
  s.high_water = std::string("SELECT COALESCE(max(") + std::string(k.pk) + "),0) FROM " + std::string(k.table);
  // This order has to agree with the enum's values, because fetch_batch_chunk uses the scope
  // itself as the index.
  const BatchScope scopes[3] = {BatchScope::History, BatchScope::Archive, BatchScope::All};
  for (int i = 0; i < 3; ++i) {
    // The walk continues after the last key seen (?1) and not at a row offset, so rows that drop
    // out between chunks cause no gaps; it relies on the ORDER BY. The LIMIT has the value of
    // kBatchChunkSize but is written out, so change both together.
    s.chunk[i] = std::string("SELECT r.") + std::string(k.pk) + ",r.id FROM " + std::string(k.table) + " r WHERE " +
                 std::string(k.live) + " AND r." + std::string(k.pk) + ">?1 AND r." + std::string(k.pk) +
                 "<=?2 AND " + std::string(scope_test(scopes[i])) + " AND (?3 IS NULL OR r." + std::string(k.time) +
                 ">=?3) AND (?4 IS NULL OR r." + std::string(k.time) + "<?4) AND (?5 OR NOT " + priv +
                 ") ORDER BY r." + std::string(k.pk) + " LIMIT 64";
  }
  const std::string text(k.text);
  // The cast to BLOB makes length() count bytes, not characters. With a limit of 131072, a text of
  // exactly that size is returned; one byte more gives '' and a 1 in the second column, so the
  // large text is not handed over.
  s.read = "SELECT CASE WHEN length(CAST(" + text + " AS BLOB))<=?3 THEN " + text + " ELSE '' END, length(CAST(" +
           text + " AS BLOB))>?3," + std::string(k.incomplete) + ",r." + std::string(k.time) +
           ",r.archived_month IS NOT NULL, " + std::string(k.image_asset) + "," + priv +
           ",json_extract(r.unknown_json,'$.privacyManagement'), (json_type(r.unknown_json,'$.clipboard_collection') "
           "IS NOT NULL OR COALESCE(json_extract(r.unknown_json,'$.lanSyncClipboardCollected'),0)=1) FROM " +
           std::string(k.table) + " r WHERE r." + std::string(k.pk) + "=?1 AND r.id=?2 AND " + std::string(k.live);
  return s;
}

const KindStatements& statements(BatchKind kind) {
  static const KindStatements ocr = build_statements(BatchKind::Ocr);
  static const KindStatements paste = build_statements(BatchKind::Paste);
  return kind == BatchKind::Ocr ? ocr : paste;
}

bool kind_in_filter(const BatchFilter& filter, BatchKind kind) {
  for (auto k : filter.kinds)
    if (k == kind) return true;
  return false;
}

db::SqlValue optional_ms(const std::optional<std::int64_t>& ms) {
  if (ms) return db::SqlValue(*ms);
  return db::SqlValue(nullptr);
}

Result<BatchCounts, StorageError> count_in_transaction(const db::Connection& conn, const BatchFilter& filter) {
  BatchCounts counts;
  // Bound in the order ?1 start, ?2 end, ?3 include_private that the `matching` texts expect.
  const std::vector<db::SqlValue> params = {optional_ms(filter.start_ms), optional_ms(filter.end_ms),
                                            db::SqlValue(std::int64_t{filter.include_private ? 1 : 0})};
  for (BatchKind kind : {BatchKind::Ocr, BatchKind::Paste}) {
    const auto& s = statements(kind);
    // One private record of either kind settles the answer, so the second query is skipped after a
    // hit.
    if (!counts.has_private) {
      TOVA_TRY(auto any, conn.query_i64(s.has_private));
      counts.has_private = any != 0;
    }
    const BatchScope scopes[2] = {BatchScope::History, BatchScope::Archive};
    for (int i = 0; i < 2; ++i) {
      TOVA_TRY(auto available, conn.query_i64(s.available[i]));
      counts.available_counts.push_back({kind, scopes[i], static_cast<std::uint64_t>(available)});
      TOVA_TRY(auto matching, conn.query_i64(s.matching[i], params));
      counts.counts.push_back({kind, scopes[i], static_cast<std::uint64_t>(matching)});
      // The lists cover both kinds and both scopes whatever the filter says; only the total
      // follows its kinds and scope. With 5 OCR matches in the history and 2 in the archive, an
      // OCR filter on the archive adds 2.
      if (kind_in_filter(filter, kind) && (filter.scope == BatchScope::All || filter.scope == scopes[i]))
        counts.total += static_cast<std::uint64_t>(matching);
    }
  }
  return counts;
}

}  // namespace

RecordKind record_kind_of(BatchKind kind) { return kind == BatchKind::Ocr ? RecordKind::Ocr : RecordKind::Paste; }

Result<BatchCounts, StorageError> count_batch_candidates(Storage& storage, const BatchFilter& filter,
                                                         bool model_enabled, bool model_ready) {
  auto counts = run_read_transaction(storage, [&](db::Connection& conn) { return count_in_transaction(conn, filter); });
  if (!counts) return counts;
  // The two model flags are passed through for the caller and do not affect the counts.
  counts->model_enabled = model_enabled;
  counts->model_ready = model_ready;
  return counts;
}

// Taken before the walk, it fixes the end: records added later under higher keys stay outside, so
// the walk cannot chase new arrivals.
Result<std::int64_t, StorageError> batch_high_water_mark(const db::Connection& conn, BatchKind kind) {
  return conn.query_i64(statements(kind).high_water);
}

Result<std::vector<BatchCandidate>, StorageError> fetch_batch_chunk(Storage& storage, BatchKind kind,
                                                                    std::int64_t cursor, std::int64_t high_water,
                                                                    const BatchFilter& filter) {
  // The guard must outlive the statement, which steps on its connection.
  TOVA_TRY(auto guard, lock_read_connection(storage));
  const db::Connection& conn = *guard;
  const auto& sql = statements(kind).chunk[static_cast<int>(filter.scope)];
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all({db::SqlValue(cursor), db::SqlValue(high_water), optional_ms(filter.start_ms),
                            optional_ms(filter.end_ms), db::SqlValue(std::int64_t{filter.include_private ? 1 : 0})}));
  std::vector<BatchCandidate> out;
  for (;;) {
    TOVA_TRY(bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto pk, stmt.get_i64(0));
    TOVA_TRY(auto id, stmt.get_text(1));
    out.push_back({pk, std::move(id)});
  }
  return out;
}

Result<std::optional<BatchRecord>, StorageError> read_batch_record(const db::Connection& conn, BatchKind kind,
                                                                   std::int64_t pk, const std::string& id) {
  // Key and id must both match and the record must be live, otherwise the answer is none. The
  // connection comes from the caller, so a writer can repeat the read within its own transaction.
  return conn.query_optional<BatchRecord>(
      statements(kind).read, {db::SqlValue(pk), db::SqlValue(id), db::SqlValue(kBatchTextLimit)},
      [&](const db::Statement& row) -> Result<BatchRecord, StorageError> {
        BatchRecord r;
        r.kind = kind;
        r.pk = pk;
        r.id = id;
        TOVA_TRY(auto text, row.get_opt_text(0));
        r.text = text.value_or("");
        TOVA_TRY(auto too_large, row.get_opt_i64(1));
        // A NULL text has a NULL length, which reads as not too large; the text itself becomes
        // empty.
        r.too_large = too_large.value_or(0) != 0;
        TOVA_TRY(auto incomplete, row.get_opt_i64(2));
        r.incomplete = incomplete.value_or(0) != 0;
        TOVA_TRY(auto time, row.get_opt_i64(3));
        r.time_ms = time.value_or(0);
        TOVA_TRY(auto archived, row.get_i64(4));
        r.archived = archived != 0;
        TOVA_TRY(auto asset, row.get_opt_i64(5));
        r.image_asset = asset;
        TOVA_TRY(auto is_private, row.get_i64(6));
        r.is_private = is_private != 0;
        // A state that is missing or does not read is the empty state.
        if (!row.column_is_null(7) && row.column_type(7) == db::ColumnType::Text) {
          auto state = read_privacy_state_json(row.column_text(7));
          if (state) r.state = std::move(state).value();
        }
        TOVA_TRY(auto clipboard_marked, row.get_i64(8));
        // A stored source wins. Without one, paste items, records marked as collected from the
        // clipboard and ids with one of the two prefixes count as clipboard: an OCR record
        // "paste-17" gives "clipboard", while "a17" without a mark gives "screenshot".
        if (!r.state.source.empty()) {
          r.source = r.state.source;
        } else if (kind == BatchKind::Paste || clipboard_marked != 0 || id.rfind("paste-", 0) == 0 ||
                   id.rfind("clipboard-", 0) == 0) {
          r.source = "clipboard";
        } else {
          r.source = "screenshot";
        }
        return r;
      });
}

// Mirrors the scope and time tests of the chunk statement, including the exclusive end; keep them
// in step. The kind is not tested.
bool batch_record_in_filter(const BatchRecord& record, const BatchFilter& filter) {
  if (filter.scope == BatchScope::History && record.archived) return false;
  if (filter.scope == BatchScope::Archive && !record.archived) return false;
  if (filter.start_ms && record.time_ms < *filter.start_ms) return false;
  if (filter.end_ms && record.time_ms >= *filter.end_ms) return false;
  return true;
}

std::string batch_record_fingerprint(const BatchRecord& record) {
  return privacy_content_fingerprint(privacy_text_hash(record.text), record.image_asset);
}

// None means the record is due for a check. The order decides which reason is reported: a private
// record the filter leaves out is AlreadyPrivate even if it is also too large.
std::optional<BatchSkipReason> classify_batch_record(const BatchRecord& record, const BatchFilter& filter) {
  if (!batch_record_in_filter(record, filter)) return BatchSkipReason::Changed;
  if (record.is_private) {
    if (!filter.include_private) return BatchSkipReason::AlreadyPrivate;
    if (record.too_large) return BatchSkipReason::TooLarge;
  } else {
    // Comes before the hash comparison because an oversized record was read with an empty text,
    // and its fingerprint would not describe the real content.
    if (record.too_large) return BatchSkipReason::TooLarge;
    // A dismissal holds for the content it was made on: once the text or image asset changes, the
    // fingerprint differs and the record is checked again.
    if (record.state.reason == "dismissed" && record.state.content_hash &&
        *record.state.content_hash == batch_record_fingerprint(record))
      return BatchSkipReason::Dismissed;
  }
  if (record.incomplete) return BatchSkipReason::Incomplete;
  if (is_blank_privacy_text(record.text)) return BatchSkipReason::NoText;
  // While the text still has the awaited hash it counts as no text, even though it is not blank; a
  // different text is let through.
  if (record.state.awaiting_text_hash && *record.state.awaiting_text_hash == privacy_text_hash(record.text))
    return BatchSkipReason::NoText;
  return std::nullopt;
}

// Time, archive flag and source are left out: the writer tests the first two against the filter on
// its fresh read. The state is included, so a new pending token alone makes two reads differ.
bool same_batch_record(const BatchRecord& first, const BatchRecord& second) {
  return first.pk == second.pk && first.id == second.id && first.text == second.text &&
         first.too_large == second.too_large && first.incomplete == second.incomplete &&
         first.image_asset == second.image_asset && first.is_private == second.is_private &&
         first.state == second.state;
}

}  // namespace tova::privacy
