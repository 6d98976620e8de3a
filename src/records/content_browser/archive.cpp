#include "records/content_browser/archive.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "records/history/record_services.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

const json::Record<DeferredLimit>& describe(json::Tag<DeferredLimit>) {
  static const auto& r = json::describe_record<DeferredLimit>("DeferredLimit", [](auto& r) {
    r.field("kind", &DeferredLimit::kind).required();
    r.field("count", &DeferredLimit::count).required();
    r.field("limit", &DeferredLimit::limit).required();
  });
  return r;
}

const json::Record<ContentArchiveResult>& describe(json::Tag<ContentArchiveResult>) {
  static const auto& r = json::describe_record<ContentArchiveResult>("ContentArchiveResult", [](auto& r) {
    r.field("changed", &ContentArchiveResult::changed).required();
    r.field("autoArchived", &ContentArchiveResult::auto_archived).required();
    r.field("deferred", &ContentArchiveResult::deferred).required();
    r.field("undoToken", &ContentArchiveResult::undo_token);
  });
  return r;
}

namespace {

using content_archive::Receipt;
using content_archive::Snapshot;
using db::SqlValue;

SqlValue text_or_null(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }
SqlValue int_or_null(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

Result<Unit, StorageError> check_selection(const std::vector<RecordRef>& references) {
  if (references.empty() || references.size() > kMaxContentArchiveReferences)
    return err(coded_storage_error("content_selection_invalid"));
  std::unordered_set<RecordRef> seen;
  seen.reserve(references.size());
  for (const RecordRef& ref : references)
    if (!seen.insert(ref).second) return err(coded_storage_error("content_selection_invalid"));
  return Unit{};
}

// 32 lower-case hex digits of 16 random bytes.
Result<std::string, StorageError> new_undo_token() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err(coded_storage_error("content_archive_failed"));
  return hex_lower(bytes, sizeof bytes);
}

// The record's first-seen time: its activity row's, else its own time column.
Result<std::int64_t, StorageError> first_seen_at(const db::Connection& conn, const RecordRef& ref) {
  const RecordKindFacts& facts = record_kind_facts(ref.kind);
  return conn.query_i64(
      fmt::format("SELECT COALESCE((SELECT a.created_at_ms FROM record_activity a WHERE a.kind=?2 AND "
                  "a.record_id=?1),{}) FROM {} WHERE id=?1",
                  record_kind_time_column(ref.kind), facts.table),
      {SqlValue(ref.id), SqlValue(std::string(facts.name))});
}

// Writes the record's new month; a restored image record also moves to the top of the sort order.
Result<Unit, StorageError> write_month(const db::Connection& conn, const RecordRef& ref,
                                       const std::optional<std::string>& month, std::int64_t now) {
  if (ref.kind == RecordKind::Ocr) {
    constexpr std::string_view kTopSortKey = ",sort_key=(SELECT COALESCE(MAX(sort_key),0)+1 FROM ocr_records)";
    const std::string_view sort = month ? std::string_view() : kTopSortKey;
    TOVA_TRY(const auto changed,
             conn.execute(fmt::format("UPDATE ocr_records SET archived_month=?2,row_version=row_version+1,"
                                      "updated_at_ms=?3{} WHERE id=?1 AND deleted_at_ms IS NULL",
                                      sort),
                          {SqlValue(ref.id), text_or_null(month), SqlValue(now)}));
    (void)changed;
    return Unit{};
  }
  TOVA_TRY(const auto changed,
           conn.execute(fmt::format("UPDATE {} SET archived_month=?2 WHERE id=?1", record_kind_table(ref.kind)),
                        {SqlValue(ref.id), text_or_null(month)}));
  (void)changed;
  return Unit{};
}

// A restored record takes `now` as its restore time and the next restore order. The update of its
// month has stamped it once already through the schema's trigger; this second stamp is the one
// that stays, with the call's own time.
Result<Unit, StorageError> stamp_restore(const db::Connection& conn, const RecordRef& ref, std::int64_t now) {
  const RecordKindFacts& facts = record_kind_facts(ref.kind);
  const SqlValue kind{std::string(facts.name)};
  TOVA_TRY(const std::int64_t made,
           conn.query_i64(fmt::format("SELECT {} FROM {} WHERE id=?1", record_kind_time_column(ref.kind), facts.table),
                          {SqlValue(ref.id)}));
  TOVA_TRY(const auto inserted,
           conn.execute("INSERT OR IGNORE INTO record_activity(kind,record_id,created_at_ms) VALUES(?1,?2,?3)",
                        {kind, SqlValue(ref.id), SqlValue(made)}));
  (void)inserted;
  TOVA_TRY(const auto stamped,
           conn.execute("UPDATE record_activity SET restored_at_ms=?3,restore_order=(SELECT "
                        "COALESCE(MAX(restore_order),0)+1 FROM record_activity) WHERE kind=?1 AND record_id=?2",
                        {kind, SqlValue(ref.id), SqlValue(now)}));
  (void)stamped;
  return Unit{};
}

// The retention pass after a restore: only the restored kinds are limited, the restored records
// are protected. Fills `auto_archived`, `deferred` and the matching `before` snapshots.
Result<Unit, StorageError> retain_after_restore(const db::Connection& conn, const RetentionSettings& settings,
                                                std::int64_t now, ContentArchiveResult& result,
                                                std::vector<Snapshot>& before) {
  RetentionSettings pass;
  pass.evaluated_at_ms = now;
  pass.archive_enabled = true;
  std::vector<RetentionRecordRef> protected_records;
  protected_records.reserve(result.changed.size());
  for (const RecordRef& ref : result.changed) {
    pass.rule(ref.kind) = settings.rule(ref.kind);
    protected_records.push_back(RetentionRecordRef{ref.kind, ref.id});
  }
  TOVA_TRY(auto archived, archive_records_past_retention(conn, pass, protected_records));
  for (const RecordKind kind : kAllRecordKinds)
    for (std::string& id : archived.ids(kind)) result.auto_archived.push_back(RecordRef{kind, std::move(id)});

  for (const RecordRef& ref : result.auto_archived) {
    TOVA_TRY(Snapshot snapshot, capture_content_snapshot(conn, ref));
    // Before the pass it was active.
    snapshot.month.reset();
    before.push_back(std::move(snapshot));
  }

  for (const RecordKind kind : kAllRecordKinds) {
    const RetentionRule& rule = pass.rule(kind);
    if (!rule.count_limit_enabled) continue;
    TOVA_TRY(const std::uint64_t count, count_remaining_units(conn, kind));
    if (count > rule.count_limit) result.deferred.push_back(DeferredLimit{kind, count, rule.count_limit});
  }
  return Unit{};
}

}  // namespace

Result<ContentArchiveResult, StorageError> set_content_archive(Storage& storage, const RetentionSettings& settings,
                                                               const std::vector<RecordRef>& references,
                                                               bool archived) {
  TOVA_CHECK(check_selection(references));
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<ContentArchiveResult, StorageError> {
    const std::int64_t now = clock().now_ms();
    ContentArchiveResult result;
    std::vector<Snapshot> before;

    // From the last reference to the first, so the first one restored ends with the highest
    // restore order and shows on top, the others below it in the order given.
    for (auto it = references.rbegin(); it != references.rend(); ++it) {
      const RecordRef& ref = *it;
      TOVA_TRY(Snapshot snapshot, capture_content_snapshot(conn, ref));
      if (snapshot.month.has_value() == archived) continue;
      std::optional<std::string> month;
      if (archived) {
        TOVA_TRY(const std::int64_t first_seen, first_seen_at(conn, ref));
        month = retention_archive_month(first_seen, now);
      }
      TOVA_CHECK(write_month(conn, ref, month, now));
      if (!archived) TOVA_CHECK(stamp_restore(conn, ref, now));
      before.push_back(std::move(snapshot));
      result.changed.push_back(ref);
    }
    std::reverse(result.changed.begin(), result.changed.end());
    std::reverse(before.begin(), before.end());

    if (!archived && !result.changed.empty() && settings.archive_enabled)
      TOVA_CHECK(retain_after_restore(conn, settings, now, result, before));

    if (before.empty()) return result;

    Receipt receipt;
    receipt.after.reserve(before.size());
    for (const Snapshot& snapshot : before) {
      TOVA_TRY(Snapshot current, capture_content_snapshot(conn, snapshot.reference));
      receipt.after.push_back(std::move(current));
    }
    receipt.before = std::move(before);

    TOVA_TRY(std::string token, new_undo_token());
    TOVA_TRY(const auto purged,
             conn.execute("DELETE FROM content_archive_undo WHERE expires_at_ms<?1", {SqlValue(now)}));
    (void)purged;
    TOVA_TRY(const auto inserted,
             conn.execute("INSERT INTO content_archive_undo(id,receipt,expires_at_ms) VALUES(?1,?2,?3)",
                          {SqlValue(token), SqlValue(serialize_content_archive_receipt(receipt)),
                           SqlValue(now + kContentArchiveUndoLifetimeMs)}));
    (void)inserted;
    result.undo_token = std::move(token);
    return result;
  });
}

Result<Unit, StorageError> undo_content_archive(Storage& storage, std::string_view token) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    // A receipt is still good in the millisecond of its expiry.
    TOVA_TRY(const auto text,
             conn.query_optional<std::string>(
                 "SELECT receipt FROM content_archive_undo WHERE id=?1 AND expires_at_ms>=?2",
                 {SqlValue(std::string(token)), SqlValue(clock().now_ms())},
                 [](const db::Statement& s) -> Result<std::string, StorageError> { return s.get_text(0); }));
    if (!text) return err(coded_storage_error("content_archive_undo_expired"));
    TOVA_TRY(const Receipt receipt, parse_content_archive_receipt(*text));

    // Every record must still be exactly as the move left it; nothing is written before that.
    for (const Snapshot& expected : receipt.after) {
      TOVA_TRY(const Snapshot current, capture_content_snapshot(conn, expected.reference));
      if (current.proof != expected.proof) return err(coded_storage_error("content_archive_changed"));
    }

    for (const Snapshot& snapshot : receipt.before) {
      const RecordRef& ref = snapshot.reference;
      const std::string kind(record_kind_name(ref.kind));
      if (ref.kind == RecordKind::Ocr) {
        TOVA_TRY(const auto changed,
                 conn.execute("UPDATE ocr_records SET archived_month=?2,sort_key=?3,row_version=row_version+1,"
                              "updated_at_ms=?4 WHERE id=?1",
                              {SqlValue(ref.id), text_or_null(snapshot.month), int_or_null(snapshot.sort),
                               SqlValue(clock().now_ms())}));
        (void)changed;
      } else {
        TOVA_TRY(const auto changed,
                 conn.execute(fmt::format("UPDATE {} SET archived_month=?2 WHERE id=?1", record_kind_table(ref.kind)),
                              {SqlValue(ref.id), text_or_null(snapshot.month)}));
        (void)changed;
      }
      // The update's triggers may have made or stamped the activity row; it ends as the snapshot
      // holds it.
      if (snapshot.activity) {
        const auto& a = *snapshot.activity;
        TOVA_TRY(const auto written,
                 conn.execute("INSERT INTO record_activity(kind,record_id,created_at_ms,restored_at_ms,restore_order) "
                              "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(kind,record_id) DO UPDATE SET "
                              "created_at_ms=excluded.created_at_ms,restored_at_ms=excluded.restored_at_ms,"
                              "restore_order=excluded.restore_order",
                              {SqlValue(kind), SqlValue(ref.id), SqlValue(a.created), int_or_null(a.restored),
                               SqlValue(a.order)}));
        (void)written;
      } else {
        TOVA_TRY(const auto removed, conn.execute("DELETE FROM record_activity WHERE kind=?1 AND record_id=?2",
                                                  {SqlValue(kind), SqlValue(ref.id)}));
        (void)removed;
      }
    }

    TOVA_TRY(const auto consumed,
             conn.execute("DELETE FROM content_archive_undo WHERE id=?1", {SqlValue(std::string(token))}));
    (void)consumed;
    return Unit{};
  });
}

}  // namespace tova
