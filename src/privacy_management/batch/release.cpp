/*
 * Turns "batch_pending" marks into "model_pending" ones, for a single job's tokens or for all of
 * them. For each record kind it first collects the matching rows with SQL, then reads each state
 * again through the state reader, changes it and writes it back on the same connection. The
 * start-up entry point wraps this in its own write transaction, while other callers bring theirs.
 */
#include "privacy_management/batch/release.h"

#include <string_view>
#include <vector>

#include "privacy_management/batch/release_sql.h"
#include "privacy_management/state/state.h"
#include "storage/store.h"

namespace tova::privacy {

namespace batch_release {

namespace {

// The text is carried along because the new state needs its hash.
struct HeldRecord {
  std::string id;
  std::string text;
};

// Pairs a query with the kind that the state functions need for its rows; each query returns the
// id first and the text second.
struct KindTable {
  RecordKind kind;
  std::string_view select;
};

// Every record of either batch kind (soft-deleted OCR records too: a restored one must not keep a
// mark nobody will finish) whose state still reads "batch_pending"; `?1` narrows to one job's
// tokens, null takes them all.
constexpr KindTable kHeldTables[] = {
    {RecordKind::Ocr,
     "SELECT r.id, r.result FROM ocr_records r "
     "WHERE json_extract(r.unknown_json,'$.privacyManagement.reason')='batch_pending' "
     "AND (?1 IS NULL OR substr(json_extract(r.unknown_json,'$.privacyManagement.token'),1,length(?1))=?1) "
     "ORDER BY r.record_pk"},
    {RecordKind::Paste,
     "SELECT r.id, COALESCE(r.text_content,'') FROM paste_items r "
     "WHERE json_extract(r.unknown_json,'$.privacyManagement.reason')='batch_pending' "
     "AND (?1 IS NULL OR substr(json_extract(r.unknown_json,'$.privacyManagement.token'),1,length(?1))=?1) "
     "ORDER BY r.item_pk"},
};

// Reads all rows before returning, so the query is finished before the caller starts to update the
// same tables.
Result<std::vector<HeldRecord>, StorageError> held_records(const db::Connection& conn, std::string_view select,
                                                           const std::optional<std::string>& token_prefix) {
  TOVA_TRY(auto stmt, conn.prepare(select));
  // An empty prefix option is bound as null, which switches the token condition off.
  if (auto b = stmt.bind(1, token_prefix); !b) return err(std::move(b).error());
  std::vector<HeldRecord> out;
  for (;;) {
    TOVA_TRY(bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto id, stmt.get_text(0));
    TOVA_TRY(auto text, stmt.get_text(1));
    out.push_back({std::move(id), std::move(text)});
  }
  return out;
}

}  // namespace

// Takes the state by value and changes three fields; the others pass through as they were. Without
// the token the record no longer belongs to any run.
Metadata model_pending_from(Metadata state, std::string_view text) {
  state.reason = "model_pending";
  state.token.reset();
  state.content_hash = privacy_text_hash(text);
  return state;
}

// The first error ends the work and is returned, leaving earlier writes to the caller's
// transaction.
Result<ReleasedRecords, StorageError> release_held_batch_pending(const db::Connection& conn,
                                                                 const std::optional<std::string>& token_prefix) {
  ReleasedRecords released;
  for (const auto& table : kHeldTables) {
    TOVA_TRY(auto records, held_records(conn, table.select, token_prefix));
    for (const auto& record : records) {
      // The strict reader decides: a state the query saw but that does not read is left alone.
      TOVA_TRY(auto state, read_record_privacy_state(conn, table.kind, record.id));
      if (state.reason != "batch_pending") continue;
      // rfind from position 0 tests only the start of the token: prefix "ab" accepts "abc" but not
      // "cab". A state without a token never matches a given prefix.
      if (token_prefix && (!state.token || state.token->rfind(*token_prefix, 0) != 0)) continue;
      auto next = model_pending_from(std::move(state), record.text);
      TOVA_CHECK(write_record_privacy_state(conn, table.kind, record.id, std::optional<Metadata>(std::move(next))));
      // Listed only after the write succeeded, so the result names just the records that were
      // changed.
      released.emplace_back(table.kind, record.id);
    }
  }
  return released;
}

}  // namespace batch_release

Result<std::uint64_t> release_stale_batch_pending(const StorageState& storage) {
  // The guard stays alive until the function returns, and so covers the whole transaction.
  auto guard = read_storage_state(storage);
  if (!guard) return err(std::move(guard).error());
  auto released = run_write_transaction(**guard, [](db::Connection& conn) {
    // No prefix: at start-up a mark from any job is left over from an earlier process.
    return batch_release::release_held_batch_pending(conn, std::nullopt);
  });
  if (!released) return err(released.error().display());
  return static_cast<std::uint64_t>(released->size());
}

}  // namespace tova::privacy
