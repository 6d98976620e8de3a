// The list keys the store keeps beside the records: after every kind of write, each record's keys
// are what the lists' own expressions give for it, the counts are those of the keys, and a store
// without them (or with some of them dropped) gets them back, filled, at its next open.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/record_pages/statements.h"
#include "records/tags_pins/system_tag_filters.h"
#include "seed.h"
#include "storage/db.h"
#include "storage/list_keys.h"
#include "storage/record_marks.h"
#include "storage/store.h"

namespace tova {
namespace {

using testing::SeedStore;

// Runs a statement and gives each row as one line with its columns joined by "|", so that two
// queries can be compared as lists of text. A failing statement is recorded with its SQL and
// yields the rows read so far.
std::vector<std::string> rows_of(const db::Connection& conn, const std::string& sql) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << "\n" << (stmt.ok() ? "" : stmt.error().display());
  // EXPECT_TRUE does not return, so the failed statement must be left here before it is stepped.
  if (!stmt.ok()) return rows;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more.ok()) << sql << "\n" << (more.ok() ? "" : more.error().display());
    if (!more.ok() || !*more) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) line += "|";
      // NULL is spelled out to keep it apart from an empty text.
      line += stmt->column_is_null(c) ? "NULL" : stmt->column_text(c);
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// Each record's keys as the lists' statements compute them, in the column order of the table.
std::string reference_keys_sql() {
  // Builds one SELECT per kind joined by UNION ALL. It reads the records and the tables beside
  // them but not record_list_keys, so it also works on a store whose keys have been dropped.
  std::string sql;
  for (const RecordKind kind : kAllRecordKinds) {
    const RecordKindFacts& f = record_kind_facts(kind);
    // The restore time wins, then the activity row's creation time, then the record's own time. In
    // the seed, p1 has 901 and 8001 and gives 8001, p5 has 905 alone and gives 905, and p0 has no
    // row and gives its own 1000.
    const std::string activity = fmt::format(
        "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE a.kind='{}' AND "
        "a.record_id=r.id),r.{})",
        f.name, f.time_column);
    const std::string entered = activity_time_sql(kind, "r.");
    // Unlike the activity, this passes over the restore time: p1 gives 901 here.
    const std::string seen = fmt::format(
        "COALESCE((SELECT a.created_at_ms FROM record_activity a WHERE a.kind='{}' AND a.record_id=r.id),r.{})", f.name,
        f.time_column);
    // The columns must line up across the union, so path references, which hold no file key,
    // supply the literal NULL.
    std::string_view asset_file = "NULL";
    if (kind == RecordKind::Ocr) asset_file = "r.image_asset_file_pk";
    if (kind == RecordKind::Paste) asset_file = "r.asset_file_pk";
    // Paste items are ordered and stamped by activity. Image records are ordered by sort_key but
    // keep activity as their stamp, and path references use the entered time for both.
    std::string list_order = activity;
    std::string stamp = activity;
    if (kind == RecordKind::Ocr) list_order = "r.sort_key";
    if (kind == RecordKind::PathRef) list_order = stamp = entered;
    // The marks as the tag filter of each system tag alone decides them.
    std::string marks = "0";
    // Each tag pairs with one bit, and the bits are joined with "|", so a record may hold several
    // marks in one integer.
    const std::pair<const char*, std::int64_t> bits[] = {
        {"system:note", kMarkNote},         {"system:paste-versions", kMarkPasteVersions},
        {"system:ai-cleanup", kMarkAiCleanup}, {"system:sync", kMarkSync},
        {"system:transfer", kMarkTransfer}, {"system:clipboard", kMarkClipboard},
        {"system:group", kMarkGroup}};
    for (const auto& [tag, bit] : bits) {
      // The filter builder wants a place for bound values, but rows_of binds none, so this query
      // relies on these filters adding no parameters.
      std::vector<db::SqlValue> unused;
      // The result is dereferenced unchecked: a filter must exist for each of the seven tags under
      // each kind.
      marks += fmt::format(" | CASE WHEN {} THEN {} ELSE 0 END",
                           *system_tag_filter_sql(kind, "r", {tag}, unused), bit);
    }
    if (!sql.empty()) sql += " UNION ALL ";
    // A favourite must be a JSON integer above zero, so "5000", 5000.5, -3 and 0 give NULL. An
    // integer too large for 64 bits is extracted as a real, and the CAST brings it down to
    // 9223372036854775807. The live column is a constant 1 for kinds other than images, which
    // alone have a deletion time here.
    sql += fmt::format(
        "SELECT '{0}', r.{1}, r.id, r.archived_month IS NOT NULL, {2}, {3}, {4}, {5}, {6}, "
        "COALESCE((SELECT a.restore_order FROM record_activity a WHERE a.kind='{0}' AND a.record_id=r.id),0), "
        "CASE WHEN json_type(r.unknown_json,'$.favoriteAtMs')='integer' AND json_extract(r.unknown_json,"
        "'$.favoriteAtMs')>0 THEN CAST(json_extract(r.unknown_json,'$.favoriteAtMs') AS INTEGER) END, {7}, {8}, "
        "{10}, {11}, {12} FROM {9} r",
        f.name, f.key_column, kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1", activity, entered,
        list_order, stamp, content_group_key_sql(kind, "r"), marks, f.table, seen, asset_file,
        kind == RecordKind::PathRef ? "r.original_path" : "NULL");
  }
  // The ORDER BY applies to the whole union, by kind and then key, matching the order in which the
  // stored rows are read.
  return sql + " ORDER BY 1, 2";
}

// The columns follow those of reference_keys_sql() one for one; a column added to one query must
// take the same place in the other.
constexpr std::string_view kStoredKeys =
    "SELECT kind, record_pk, record_id, archived, live, activity, entered, list_order, stamp, restoration, "
    "favorite, group_key, marks, seen, asset_file, path FROM record_list_keys ORDER BY 1, 2";
// A count may be left standing at zero when its last record goes, but GROUP BY gives no row for an
// empty group, so zeros are left out before comparing.
constexpr std::string_view kStoredCounts =
    "SELECT kind, archived, live, favorite, marks, records FROM record_list_counts WHERE records <> 0 "
    "ORDER BY 1, 2, 3, 4, 5";
// The favourite time is reduced to a yes or no here, because the counts group by whether a record
// is a favourite and not by when.
constexpr std::string_view kCountedKeys =
    "SELECT kind, archived, live, favorite IS NOT NULL, marks, count(*) FROM record_list_keys GROUP BY 1, 2, 3, 4, 5 "
    "ORDER BY 1, 2, 3, 4, 5";

// The records the storage statistics count, per kind and UTC hour, from the records themselves.
std::string reference_hours_sql() {
  // Both branches of the CASE round towards minus infinity, where plain integer division would
  // round towards zero. For -3600001 the second gives (3599999 + 3600001) / 3600000 = 2, so hour
  // -2; for -1 it gives hour -1.
  std::string sql;
  struct Counted {
    const char* kind;
    const char* table;
    const char* time;
    const char* counted;
  };
  // An image record counts while it is not deleted and has either some text or the status no_text;
  // the other two kinds count unconditionally. The time range is half open, and records outside it
  // belong to no hour.
  for (const Counted& c : {Counted{"ocr", "ocr_records", "created_at_ms",
                                   "deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text')"},
                           Counted{"paste", "paste_items", "modified_at_ms", "1"},
                           Counted{"path_ref", "path_references", "created_at_ms", "1"}}) {
    if (!sql.empty()) sql += " UNION ALL ";
    // The hour rounded down, by the sign (a form apart from the store's).
    sql += fmt::format("SELECT '{0}', CASE WHEN {1} >= 0 THEN {1} / 3600000 ELSE -((3599999 - {1}) / 3600000) END "
                       "AS h, count(*) FROM {2} WHERE {3} AND "
                       "{1} >= {4} AND {1} < {5} GROUP BY h",
                       c.kind, c.time, c.table, c.counted, kListHoursFirstMs, kListHoursEndMs);
  }
  return sql + " ORDER BY 1, 2";
}

// Each record's tag rows as its user tags' links and the bits of its marks give them, with the keys
// they copy (those are compared with the records' own apart).
std::string reference_tags_sql() {
  // The table holds two sorts of rows: a user tag has mark 0 and its tag key, while a system mark
  // has its bit and tag 0. A record with marks 5 and one user tag so gives three rows, for the
  // tag, bit 1 and bit 4.
  std::string sql;
  for (const RecordKind kind : kAllRecordKinds) {
    const RecordKindFacts& f = record_kind_facts(kind);
    // The inner join drops a link whose record key has no row among the keys, so a link left
    // behind by its record must have no stored row either.
    sql += fmt::format(
        "SELECT k.kind, k.record_pk, 0, l.tag_pk, k.archived, k.live, k.list_order, k.favorite, k.entered, k.restoration, k.record_id FROM {0} l JOIN "
        "record_list_keys k ON k.kind = '{1}' AND k.record_pk = l.{2} UNION ALL ",
        f.tag_table, f.name, f.key_column);
  }
  // Each part built in the loop ends with UNION ALL, which this last SELECT completes. The copied
  // columns come from the stored keys, so an error there shows in the comparison of the keys and
  // not here.
  return sql + "SELECT k.kind, k.record_pk, b.bit, 0, k.archived, k.live, k.list_order, k.favorite, k.entered, k.restoration, k.record_id FROM "
               "record_list_keys k JOIN (SELECT 1 AS bit UNION ALL SELECT 2 UNION ALL SELECT 4 UNION ALL SELECT 8 "
               "UNION ALL SELECT 16 UNION ALL SELECT 32 UNION ALL SELECT 64) b ON k.marks & b.bit <> 0 "
               "ORDER BY 1, 2, 3, 4";
}

constexpr std::string_view kStoredTags =
    "SELECT kind, record_pk, mark, tag, archived, live, list_order, favorite, entered, restoration, record_id "
    "FROM record_list_tags ORDER BY 1, 2, 3, 4";
// As with the record counts, rows that have sunk to zero are left out.
constexpr std::string_view kStoredTagCounts =
    "SELECT kind, tag, archived, live, favorite, records FROM record_list_tag_counts WHERE records <> 0 "
    "ORDER BY 1, 2, 3, 4, 5";
// Counts are kept for user tags alone, hence mark = 0; system marks are already part of the
// grouping in record_list_counts.
constexpr std::string_view kCountedTags =
    "SELECT kind, tag, archived, live, favorite IS NOT NULL, count(*) FROM record_list_tags WHERE mark = 0 "
    "GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5";

// Checks the derived tables in layers: the keys against the records, the tags against links and
// keys, the counts against the stored rows they sum up, and the hours against the records again.
// The text in "after" names the write that came before.
void expect_current(SeedStore& store, const std::string& after) {
  const db::Connection& conn = store.storage().writer().conn;
  const auto stored = rows_of(conn, std::string(kStoredKeys));
  EXPECT_EQ(stored, rows_of(conn, reference_keys_sql())) << "after " << after;
  const auto tags = rows_of(conn, std::string(kStoredTags));
  EXPECT_EQ(tags, rows_of(conn, reference_tags_sql())) << "after " << after;
  // Two empty results would compare equal, so the tags, the keys and the hours must each also have
  // rows.
  EXPECT_FALSE(tags.empty());
  EXPECT_EQ(rows_of(conn, std::string(kStoredTagCounts)), rows_of(conn, std::string(kCountedTags)))
      << "after " << after;
  EXPECT_EQ(rows_of(conn, std::string(kStoredCounts)), rows_of(conn, std::string(kCountedKeys))) << "after " << after;
  EXPECT_FALSE(stored.empty());
  // No filter on zero here: an hour whose last record leaves must lose its row, since the
  // reference has none for it.
  const auto hours = rows_of(conn, "SELECT kind, hour, records FROM record_list_hours ORDER BY 1, 2");
  EXPECT_EQ(hours, rows_of(conn, reference_hours_sql())) << "after " << after;
  EXPECT_FALSE(hours.empty());
}

// Records of every kind with the traits the keys read: restored activity, favourites (also stamps
// that are texts, reals, negative, zero or too large), legacy and content groups, archived and
// deleted rows, import marks, files (image records with and without one).
void seed(SeedStore& store) {
  // One file is shared by the image records, so that deleting its row later touches many of them
  // at once.
  const std::int64_t image = store.add_asset_file({.managed_path = std::string("assets/ocr/one.png")});
  store.add_group("g1", 5);
  store.add_group("g2", std::nullopt);
  const std::int64_t t1 = store.add_tag("t1", "one");
  const std::int64_t t2 = store.add_tag("t2", "two");
  // Thirteen forms of the JSON column. Besides proper members they include the wrong types, an
  // array in place of an object, and group marks with and without a creation time.
  const char* stamps[] = {R"({"favoriteAtMs":5000})",          R"({"favoriteAtMs":"5000"})",
                          R"({"favoriteAtMs":5000.5})",        R"({"favoriteAtMs":-3})",
                          R"({"favoriteAtMs":0})",             R"({"favoriteAtMs":99999999999999999999999})",
                          R"({"lastImportedAtMs":7000})",      R"({"lastImportedAtMs":"7001x"})",
                          R"({"lastImportedAtMs":6999.9})",    "[1,2]",
                          R"({"recordGroup":{"id":"lg1","createdAtMs":3}})",
                          R"({"imageGroup":{"id":"lg2"},"favoriteAtMs":12})", R"({"recordGroup":{"id":7}})"};
  // Twenty-six rounds take each of the thirteen forms twice per kind, while the other traits
  // repeat with different periods. Form 0, for example, falls on i = 0, which is archived, and on
  // i = 13, which is not but is a deleted image.
  for (int i = 0; i < 26; ++i) {
    const std::string n = std::to_string(i);
    const std::string json = stamps[i % 13];
    // Rounds 0, 5, 10, 15, 20 and 25 are archived.
    const std::optional<std::string> month = i % 5 == 0 ? std::optional<std::string>("2024-01") : std::nullopt;
    // The divisions make ties on purpose-built values: images 2 and 3 share sort key 11, and
    // pastes 3, 4 and 5 share time 1001. Images in rounds divisible by 3 have no file, and rounds
    // 6, 13 and 20 are deleted.
    const std::int64_t pks[] = {
        store.add_image({.id = "i" + n, .timestamp_ms = 1000 + i, .result = "t", .sort_key = 10 + i / 2,
                         .archived_month = month,
                         .image_asset_file_pk = i % 3 ? std::optional<std::int64_t>(image) : std::nullopt,
                         .deleted_at_ms = i % 7 == 6 ? std::optional<std::int64_t>(9) : std::nullopt,
                         .unknown_json = json}),
        store.add_paste({.id = "p" + n, .text = "t", .modified_at_ms = 1000 + i / 3, .archived_month = month,
                         .unknown_json = json}),
        store.add_path_ref(
            {.id = "f" + n, .created_at_ms = 1000 + i / 3, .archived_month = month, .unknown_json = json})};
    const std::string ids[] = {"i" + n, "p" + n, "f" + n};
    const char* kinds[] = {"ocr", "paste", "path_ref"};
    for (int k = 0; k < 3; ++k) {
      // Rounds 9 and 21 carry both tags, and many rounds carry none, so a record can have no tag
      // rows, one or several.
      if (i % 3 == 0 || i == 14 || i == 15) store.tag(kinds[k], pks[k], t1);
      if (i % 4 == 1) store.tag(kinds[k], pks[k], t2);
      // Activity rows exist for rounds 1, 5, 9 and so on up to 25, but just 1, 9, 17 and 25 have a
      // restore time; the rest fall back to 900 + i.
      if (i % 4 == 1) store.set_activity(kinds[k], ids[k], 900 + i, i % 8 == 1 ? std::optional<std::int64_t>(8000 + i) : std::nullopt, i);
      // Rounds 2 and 14 join g1, rounds 8 and 20 join g2, for each of the three kinds.
      if (i % 6 == 2) store.add_group_member(kinds[k], ids[k], i % 12 == 2 ? "g1" : "g2", i);
    }
  }
}

// The rows beside the records that the keys' marks read, and the row flags of the others: notes
// (one empty), cleanup suggestions (one kept), text versions, LAN and clipboard marks.
void add_marked(SeedStore& store) {
  // Rounds 20 to 25 receive the marks. i20 is a deleted image, so a mark is also held by a record
  // that is not live.
  store.add_note("ocr", "i20", "a note");
  store.add_note("paste", "p20", "");
  store.add_note("path_ref", "f21", "note");
  const char* suggestion = "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, "
                           "created_at_ms) VALUES (?1, ?2, 'r', 'v', ?3, 1)";
  // Kind, id and state are bound; p22 and p23 differ in the state alone, one kept and one merely
  // suggested.
  store.exec(suggestion, {db::SqlValue("ocr"), db::SqlValue("i22"), db::SqlValue("suggested")});
  store.exec(suggestion, {db::SqlValue("paste"), db::SqlValue("p22"), db::SqlValue("kept")});
  store.exec(suggestion, {db::SqlValue("paste"), db::SqlValue("p23"), db::SqlValue("suggested")});
  // Versions refer to their item by its integer key, so the row is inserted by selecting that key
  // through the id.
  store.exec("INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) SELECT 'v20', item_pk, "
             "1, 1, 'v' FROM paste_items WHERE id = 'p24'");
  // The last argument is JSON text, so "true" becomes a boolean and "{}" an object, not strings.
  store.set_unknown_member("paste_items", "p21", "lanSyncReceived", "true");
  store.set_unknown_member("ocr_records", "i21", "lanTransferReceived", "true");
  store.set_unknown_member("path_references", "f22", "clipboard_collection", "{}");
  // A mark may also follow from the shape of the id, so these two records are renamed and given no
  // member.
  store.exec("UPDATE paste_items SET id='lan-live-" + std::string(64, 'c') + "' WHERE id='p25'");
  store.exec("UPDATE ocr_records SET id='clipboard-image-4-5-6' WHERE id='i25'");
}

TEST(ListKeys, FollowEveryWriteOfRecordsActivityAndGroups) {
  SeedStore store;
  seed(store);
  expect_current(store, "seeding");

  // Each entry is a name and a write. The writes run in this order on one store and build on one
  // another, so a new entry must allow for what the earlier ones did to the record it picks.
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"favourite set and taken off",
       [&] {
         // p3 was seeded with -3, which is no favourite, and becomes one at 4000.
         store.set_unknown_member("paste_items", "p3", "favoriteAtMs", "4000");
         // i0 goes the other way: 5000 is replaced by a text, which does not count. f0 loses its
         // whole JSON instead.
         store.set_unknown_member("ocr_records", "i0", "favoriteAtMs", "\"x\"");
         store.exec("UPDATE path_references SET unknown_json='{}' WHERE id='f0'");
       }},
      {"archived and brought back",
       [&] {
         // p1 enters the archive, while f5 and i10 were seeded in it, as 5 and 10 are multiples of
         // 5.
         store.archive("paste_items", "p1", "2024-02");
         store.unarchive("path_references", "f5");
         store.unarchive("ocr_records", "i10");
       }},
      {"times and sort keys changed",
       [&] {
         // Pastes take their order from this time unless an activity row overrides it; p2 and p4
         // have none, so 1000 becomes 1050 and 1001 becomes 1051.
         store.exec("UPDATE paste_items SET modified_at_ms=modified_at_ms+50 WHERE id IN ('p2','p4')");
         store.exec("UPDATE ocr_records SET sort_key=99, timestamp_ms=5 WHERE id='i4'");
         // f9 has an activity row restored at 8009, so its activity and seen keys must stay
         // although the record's own time changes.
         store.exec("UPDATE path_references SET created_at_ms=1 WHERE id='f9'");
       }},
      {"statistics times and what counts changed",
       [&] {
         // One millisecond before the start of hour -1, so the record belongs to hour -2; division
         // towards zero would put it in -1.
         store.exec("UPDATE ocr_records SET created_at_ms = -3600001 WHERE id = 'i2'");
         store.exec("UPDATE ocr_records SET created_at_ms = created_at_ms + 3600000 WHERE id = 'i3'");
         // With no text and a NULL status the condition is not true, so i7 leaves the count of its
         // hour.
         store.exec("UPDATE ocr_records SET result = '', ocr_status = NULL WHERE id = 'i7'");
         // i8 has no text either, but no_text keeps it counted.
         store.exec("UPDATE ocr_records SET result = '', ocr_status = 'no_text' WHERE id = 'i8'");
         // This writes the value already there; the count must not move for an update that changes
         // nothing.
         store.exec("UPDATE ocr_records SET result = '' WHERE id = 'i8'");
         // i9 keeps its text, so the new status alone does not take it out.
         store.exec("UPDATE ocr_records SET ocr_status = 'done' WHERE id = 'i9'");
         // The largest 64-bit time lies at or beyond the exclusive end of the range, so it falls
         // in no hour; a record leaving the range must be taken off its old hour.
         store.exec("UPDATE ocr_records SET created_at_ms = 9223372036854775807 WHERE id = 'i11'");
         store.exec("UPDATE paste_items SET modified_at_ms = -9223372036854775808 WHERE id = 'p5'");
         // f6 and f7 sit a millisecond apart across an hour's edge: the first is the last of hour
         // 70389551, the second opens hour 70389552.
         store.exec("UPDATE path_references SET created_at_ms = 253402387199999 WHERE id = 'f6'");
         store.exec("UPDATE path_references SET created_at_ms = 253402387200000 WHERE id = 'f7'");
         // The same on the negative side: -210866846400000 is the first millisecond of hour
         // -58574124, and f10, one earlier, would belong to the hour before it.
         store.exec("UPDATE path_references SET created_at_ms = -210866846400000 WHERE id = 'f8'");
         store.exec("UPDATE path_references SET created_at_ms = -210866846400001 WHERE id = 'f10'");
       }},
      {"soft deletion and its undo",
       [&] {
         // A soft deletion keeps the row among the keys with live set to 0 but takes the record
         // out of its hour. i6 was seeded as deleted and takes the reverse way.
         store.exec("UPDATE ocr_records SET deleted_at_ms=77 WHERE id='i1'");
         store.exec("UPDATE ocr_records SET deleted_at_ms=NULL WHERE id='i6'");
       }},
      {"activity added, changed and removed",
       [&] {
         // p8 had no activity row and gains one; f1 had a restore time of 8001, which is now
         // removed, so its activity falls to 100.
         store.set_activity("paste", "p8", 100, 9000, 50);
         store.set_activity("path_ref", "f1", 100, std::nullopt, 0);
         // Renaming the row's record id to one that no record has leaves i5 without activity, so
         // it goes back to its own time. Deleting p9's row has the same effect.
         store.exec("UPDATE record_activity SET record_id='i-gone' WHERE kind='ocr' AND record_id='i5'");
         store.exec("DELETE FROM record_activity WHERE kind='paste' AND record_id='p9'");
       }},
      {"an activity row that changes only when the record was first seen",
       [&] {
         // p18 was made at 1006: restored then, its order 0, first seen earlier.
         store.exec("DELETE FROM record_activity WHERE kind='paste' AND record_id='p18'");
         // Activity is 1006 and the restoration 0 with or without this row. The seen key alone
         // tells the difference, going from 1006 to 500, so an update that watched just the other
         // two would leave it stale.
         store.set_activity("paste", "p18", 500, 1006, 0);
       }},
      {"group membership added, moved and ended",
       [&] {
         store.add_group_member("paste", "p11", "g1", 1);
         // i8 was seeded in g2 and moves to g1 by an update of the membership, with no write to
         // the record itself.
         store.exec("UPDATE content_group_members SET group_id='g1' WHERE kind='ocr' AND record_id='i8'");
         // The membership passes from a path reference to a paste item in one update, so both the
         // old and the new record need their keys worked out again.
         store.exec("UPDATE content_group_members SET kind='paste', record_id='p12' WHERE kind='path_ref' AND "
                    "record_id='f14'");
         // The group goes while records such as p8 and p20 still belong to it.
         store.exec("DELETE FROM content_groups WHERE id='g2'");
       }},
      {"files changed, and a file's row removed under its records",
       [&] {
         const std::int64_t other = store.add_asset_file({.managed_path = std::string("assets/ocr/two.png")});
         // i2 exchanges one file for another, while i3, divisible by 3, had none before.
         store.exec("UPDATE ocr_records SET image_asset_file_pk=?1 WHERE id IN ('i2','i3')", {other});
         store.exec("UPDATE paste_items SET asset_file_pk=?1 WHERE id='p5'", {other});
         store.exec("UPDATE path_references SET original_path='/moved' WHERE id='f7'");
         // SQLite applies a foreign key's action just when this setting is on. Deleting the file's
         // row must then reach the keys of the images that still point to it, such as i1.
         store.exec("PRAGMA foreign_keys=ON");
         store.exec("DELETE FROM asset_files WHERE managed_path='assets/ocr/one.png'");
       }},
      {"import marks set, changed and taken off",
       [&] {
         // p4 gains an import time, f6 and i6 change the 7000 they were seeded with, and f19,
         // which has the same form since 19 % 13 is 6, loses it.
         store.set_unknown_member("paste_items", "p4", "lastImportedAtMs", "99999");
         store.set_unknown_member("path_references", "f6", "lastImportedAtMs", "99999");
         store.set_unknown_member("ocr_records", "i6", "lastImportedAtMs", "88888");
         store.exec("UPDATE path_references SET unknown_json='{}' WHERE id='f19'");
       }},
      {"a legacy group mark set",
       [&] { store.set_unknown_member("paste_items", "p13", "recordGroup", R"({"id":"lg9"})"); }},
      {"records renamed, replaced and deleted",
       [&] {
         // p14 carries a user tag, and the tag rows copy the record id, so a rename has to reach
         // them as well as the keys.
         store.exec("UPDATE paste_items SET id='p14-renamed' WHERE id='p14'");
         // REPLACE removes the old f15 without firing delete triggers, unless recursive_triggers
         // is on, so its keys, tags and counts must not wait for such a trigger. The old row was
         // archived and tagged; the new one is neither.
         store.exec("INSERT OR REPLACE INTO path_references(id, original_path, filename, byte_size, created_at_ms, "
                    "unknown_json) VALUES ('f15', '/x', 'x', 1, 4242, '{\"favoriteAtMs\":1}')");
         store.remove("ocr_records", "i12");
         store.remove("paste_items", "p16");
       }},
      {"notes written, emptied and removed",
       [&] {
         // i2 gains a note and loses it again within this step, so its marks must end where they
         // began.
         store.add_note("ocr", "i2", "a note");
         store.add_note("paste", "p2", "");
         store.add_note("path_ref", "f3", "note");
         // f3 gets a note with text that is then emptied in place, which may change the mark
         // without a row being added or removed.
         store.exec("UPDATE record_notes SET content='' WHERE kind='path_ref' AND record_id='f3'");
         store.add_note("path_ref", "f4", "kept");
         store.exec("DELETE FROM record_notes WHERE kind='ocr' AND record_id='i2'");
       }},
      {"cleanup suggestions made, kept and withdrawn",
       [&] {
         const char* sql = "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, "
                           "created_at_ms) VALUES (?1, ?2, 'r', 'v', ?3, 1)";
         store.exec(sql, {db::SqlValue("ocr"), db::SqlValue("i3"), db::SqlValue("suggested")});
         store.exec(sql, {db::SqlValue("paste"), db::SqlValue("p5"), db::SqlValue("suggested")});
         store.exec(sql, {db::SqlValue("paste"), db::SqlValue("p6"), db::SqlValue("kept")});
         // The row stays and its state alone changes, so inserts and deletes are not enough to
         // follow the mark.
         store.exec("UPDATE ai_cleanup_suggestions SET state='kept' WHERE kind='paste' AND record_id='p5'");
         // i3's suggestion is withdrawn by deleting the row, with the image record itself
         // untouched.
         store.exec("DELETE FROM ai_cleanup_suggestions WHERE kind='ocr'");
       }},
      {"text versions saved and an item turned into an image",
       [&] {
         // Versions hang on the integer key, which the seed does not hand out, so it is looked up
         // by id.
         const std::int64_t pk7 = store.query_i64("SELECT item_pk FROM paste_items WHERE id='p7'");
         const std::int64_t pk8 = store.query_i64("SELECT item_pk FROM paste_items WHERE id='p8'");
         const char* sql = "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) "
                           "VALUES (?1, ?2, ?3, 1, 'v')";
         store.exec(sql, {db::SqlValue("v1"), db::SqlValue(pk7), db::SqlValue(std::int64_t{1})});
         store.exec(sql, {db::SqlValue("v2"), db::SqlValue(pk8), db::SqlValue(std::int64_t{1})});
         // p8 keeps its version but changes kind, so the version mark has to be decided anew from
         // a write to the item.
         store.exec("UPDATE paste_items SET kind='image' WHERE id='p8'");
         // p7 loses its one version, which was added three statements earlier.
         store.exec("DELETE FROM paste_text_versions WHERE id='v1'");
       }},
      {"LAN and clipboard flags and ids",
       [&] {
         store.set_unknown_member("paste_items", "p17", "lanSyncReceived", "true");
         store.set_unknown_member("ocr_records", "i17", "lanTransferReceived", "true");
         store.set_unknown_member("path_references", "f17", "clipboard_collection", "{}");
         // p18 receives two members in turn. The comparison runs after both, against the tag
         // filter's verdict on the pair.
         store.set_unknown_member("paste_items", "p18", "clipboard_collection", "{}");
         store.set_unknown_member("paste_items", "p18", "clipboard_collection_manual", "true");
         // The id itself decides here, so a rename must refresh the marks and not just the copied
         // id.
         store.exec("UPDATE paste_items SET id='lan-live-" + std::string(64, 'a') + "' WHERE id='p19'");
         store.exec("UPDATE ocr_records SET id='clipboard-image-1-2-3' WHERE id='i19'");
       }},
      {"members named with escapes",
       [&] {
         store.exec(R"(UPDATE paste_items SET unknown_json='{"lan\u0053yncReceived":true}' WHERE id='p10')");
         store.exec(R"(UPDATE path_references SET unknown_json='{"record\u0047roup":{"id":"lg5"}}' WHERE id='f11')");
         store.exec(R"(UPDATE ocr_records SET unknown_json='{"last\u0049mportedAtMs":99999}' WHERE id='i11')");
       }},
      {"tags linked, moved and unlinked, and a tag removed",
       [&] {
         const std::int64_t t3 = store.add_tag("t3", "three");
         store.tag("paste", store.query_i64("SELECT item_pk FROM paste_items WHERE id='p2'"), t3);
         store.tag("ocr", store.query_i64("SELECT record_pk FROM ocr_records WHERE id='i2'"), t3);
         // f5 was linked to t2, since 5 % 4 is 1; the update changes the tag of an existing link,
         // so one tag's count falls and the other's rises.
         store.exec("UPDATE path_reference_tags SET tag_pk=?1 WHERE tag_pk=(SELECT tag_pk FROM tags WHERE id='t2') "
                    "AND path_ref_pk=(SELECT path_ref_pk FROM path_references WHERE id='f5')",
                    {t3});
         // Here the link keeps its tag and changes its record, from i3 to i4, which had no tag
         // before.
         store.exec("UPDATE ocr_record_tags SET record_pk=(SELECT record_pk FROM ocr_records WHERE id='i4') WHERE "
                    "record_pk=(SELECT record_pk FROM ocr_records WHERE id='i3')");
         store.exec("DELETE FROM paste_item_tags WHERE item_pk=(SELECT item_pk FROM paste_items WHERE id='p9')");
         store.exec("PRAGMA foreign_keys=ON");
         // With foreign keys on, the links to t2 are dealt with by the schema's action and not by
         // a statement of this test, and the tag rows and counts have to follow that too.
         store.exec("DELETE FROM tags WHERE id='t2'");
       }},
      {"tagged records' keys changed, one's links following it",
       [&] {
         // Enforcement is off so that an item's key can change while its links still name the old
         // one.
         store.exec("PRAGMA foreign_keys=OFF");
         store.exec("UPDATE paste_items SET item_pk=item_pk+1000 WHERE id IN ('p21', 'p24')");
         // p21's links follow: the subquery reads its new key and takes 1000 off to find the old
         // one. p24's link is left on the old key, so that record must end with no user tag rows.
         store.exec("UPDATE paste_item_tags SET item_pk=item_pk+1000 WHERE item_pk=(SELECT item_pk-1000 FROM "
                    "paste_items WHERE id='p21')");
         store.exec("PRAGMA foreign_keys=ON");
       }},
      {"records added", [&] {
         store.add_paste({.id = "p-new", .text = "t", .modified_at_ms = 3, .unknown_json = R"({"favoriteAtMs":2})"});
         // Sort key 1 lies below those of the seed, which start at 10.
         store.add_image({.id = "i-new", .timestamp_ms = 2, .result = "t", .sort_key = 1});
       }},
  };
  // Comparing after each write, and not once at the end, ties a difference to the write that
  // caused it.
  for (const auto& [what, write] : writes) {
    write();
    expect_current(store, what);
  }
}

TEST(ListKeys, AStoreWithoutThemOrWithSomeDroppedGetsThemBackFilledAtOpen) {
  auto storage_dir = std::make_unique<SeedStore>();
  seed(*storage_dir);
  add_marked(*storage_dir);
  expect_current(*storage_dir, "seeding");
  // Every mark is held by some record of the store.
  EXPECT_EQ(storage_dir->query_i64("SELECT count(DISTINCT m.bit) FROM record_list_keys k, (SELECT 1 AS bit UNION ALL "
                                   "SELECT 2 UNION ALL SELECT 4 UNION ALL SELECT 8 UNION ALL SELECT 16 UNION ALL "
                                   "SELECT 32 UNION ALL SELECT 64) m WHERE k.marks & m.bit <> 0"),
            7);

  // A null sql stands for dropping the whole set through drop_list_keys(). The damages are done in
  // turn to one store, so each reopening must repair it fully before the next.
  struct Damage {
    const char* what;
    const char* sql;
  } damages[] = {
      {"everything dropped", nullptr},
      {"an index dropped", "DROP INDEX idx_record_list_keys_units"},
      {"an index of the pinned-first lists dropped", "DROP INDEX idx_record_list_keys_stamp_favorite"},
      {"the retention index dropped", "DROP INDEX idx_record_list_keys_retention"},
      {"the index on the image records dropped", "DROP INDEX idx_record_list_ocr_counted"},
      {"the index on the image records of an older form",
       "DROP INDEX idx_record_list_ocr_counted; "
       "CREATE INDEX idx_record_list_ocr_counted ON ocr_records(created_at_ms)"},
      {"a trigger dropped, then a write it missed",
       "DROP TRIGGER record_list_keys_paste_update; UPDATE paste_items SET modified_at_ms=1 WHERE id='p2'"},
      {"a trigger of an older form", "DROP TRIGGER record_list_counts_insert; CREATE TRIGGER record_list_counts_insert "
                                     "AFTER INSERT ON record_list_keys BEGIN SELECT 1; END"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    {
      // The reference is held for this block alone and taken again after reopen(), which opens the
      // store anew.
      const db::Connection& conn = storage_dir->storage().writer().conn;
      if (damage.sql == nullptr) {
        ASSERT_TRUE(drop_list_keys(conn).ok());
      } else {
        ASSERT_TRUE(conn.execute_batch(damage.sql).ok());
      }
    }
    storage_dir->reopen();
    // For the dropped trigger this needs more than the trigger's return: p2's time became 1 while
    // nothing was watching, so its rows must be computed again from the record.
    expect_current(*storage_dir, damage.what);
    EXPECT_EQ(storage_dir->query_i64("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN "
                                     "('idx_record_list_keys_stamp', 'idx_record_list_keys_stamp_favorite', "
                                     "'idx_record_list_keys_favorite')"),
              3);
    const db::Connection& conn = storage_dir->storage().writer().conn;
    // Both indexes are partial. The damage of an older form leaves an index of the right name but
    // without a WHERE, which a check by name alone would accept.
    for (const std::string_view index : {kListKeysRetentionIndex, kListKeysOcrCountedIndex})
      EXPECT_EQ(rows_of(conn, fmt::format("SELECT sql LIKE '%WHERE%' FROM sqlite_schema WHERE type = 'index' AND "
                                          "name = '{}'",
                                          index)),
                std::vector<std::string>{"1"})
          << index;
  }
}

// The additions are made in the open's one transaction: an upgrade that fails half way (here a
// table squatting on the name of one of the indexes) leaves the store as it was, and the next open
// upgrades it.
TEST(ListKeys, AnUpgradeThatFailsLeavesTheStoreAsItWas) {
  auto store = std::make_unique<SeedStore>();
  seed(*store);
  const std::filesystem::path dir = store->data_dir();
  {
    const db::Connection& conn = store->storage().writer().conn;
    ASSERT_TRUE(drop_list_keys(conn).ok());
    // SQLite keeps tables and indexes in one namespace, so creating the index of this name fails
    // once the upgrade gets to it.
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE idx_record_list_keys_group(x)").ok());
  }
  // The keys' table is gone by now, so the expected rows are computed from the records.
  const auto records_before = rows_of(store->storage().writer().conn, reference_keys_sql());
  store->close();
  {
    auto failed = open_storage(dir);
    ASSERT_FALSE(failed.ok());
  }
  {
    // A plain connection is used to look at the file, because open_storage() would attempt the
    // upgrade again.
    auto conn = db::Connection::open((dir / kDatabaseFileName).native(), db::Connection::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    // The squatting table escapes this search: its name does not begin with record_list, and it is
    // not an index. The list must therefore be empty if the rollback was complete.
    EXPECT_EQ(rows_of(*conn, "SELECT name FROM sqlite_schema WHERE name LIKE 'record_list%' OR "
                             "(type = 'index' AND name LIKE 'idx_record_list%')"),
              std::vector<std::string>{});
    EXPECT_EQ(rows_of(*conn, reference_keys_sql()), records_before);
    ASSERT_TRUE(conn->execute_batch("DROP TABLE idx_record_list_keys_group").ok());
  }
  store->reopen();
  // The stored rows equal those computed before the failure, so the later upgrade filled the table
  // and the failed one changed no record.
  EXPECT_EQ(rows_of(store->storage().writer().conn, std::string(kStoredKeys)), records_before);
}

// The build of the keys at open writes its pages once, to the file itself (that one transaction
// runs with the rollback journal), and leaves the store as it runs: in WAL mode, at the open's
// synchronous setting. A file another connection holds open is built through the log as before,
// and a build that fails leaves the file in WAL mode as it was.
TEST(ListKeys, AnUpgradeAtOpenWritesTheFileOnceAndKeepsItsJournalAndDurability) {
  struct Case {
    const char* what;
    bool synchronous_full;
    bool held_open;
    bool fails;
  } cases[] = {
      {"synchronous NORMAL", false, false, false},
      {"synchronous FULL", true, false, false},
      {"another connection holds the file", false, true, false},
      {"the build fails", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_unique<SeedStore>();
    seed(*store);
    add_marked(*store);
    const std::filesystem::path file = store->data_dir() / kDatabaseFileName;
    // SQLite names its write-ahead log and its rollback journal after the database file with these
    // suffixes.
    const std::filesystem::path log = file.native() + "-wal";
    const std::filesystem::path journal = file.native() + "-journal";
    // The error_code form does not throw, and a log that does not exist counts as size 0, the same
    // as an empty one.
    const auto log_size = [&log] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(log, ec);
      return ec ? std::uintmax_t{0} : size;
    };
    {
      const db::Connection& conn = store->storage().writer().conn;
      ASSERT_TRUE(drop_list_keys(conn).ok());
      if (c.fails) ASSERT_TRUE(conn.execute_batch("CREATE TABLE idx_record_list_keys_group(x)").ok());
    }
    const auto records_before = rows_of(store->storage().writer().conn, reference_keys_sql());
    // Closing first leaves the file free, so that the holder below is the one other connection in
    // the cases that want one.
    store->close();
    std::optional<db::Connection> holder;
    if (c.held_open) {
      auto conn = db::Connection::open(file.native(), db::Connection::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(conn.ok());
      holder = std::move(conn).value();
      // Opening alone does not touch the file, as SQLite waits for the first statement. This read
      // makes the holder a real user of the database, and 26 is the number of seeded paste items.
      ASSERT_EQ(holder->query_i64("SELECT count(*) FROM paste_items").value_or(0), 26);
    }
    StorageOpenOptions options;
    options.synchronous_full = c.synchronous_full;
    {
      auto opened = open_storage(store->data_dir(), options);
      ASSERT_EQ(opened.ok(), !c.fails);
      // A journal left on disk would be taken for an unfinished transaction at the next open, so
      // it must be gone after success and failure alike.
      EXPECT_FALSE(std::filesystem::exists(journal));
      if (opened.ok()) {
        const db::Connection& writer = (*opened)->writer().conn;
        EXPECT_EQ(writer.query_text("PRAGMA journal_mode").value_or(""), "wal");
        // SQLite reports NORMAL as 1 and FULL as 2.
        EXPECT_EQ(writer.query_i64("PRAGMA synchronous").value_or(-1), c.synchronous_full ? 2 : 1);
        // Measured before any further write: a build made in the file leaves the log empty or
        // missing, while one made beside another connection has filled it.
        EXPECT_EQ(log_size() > 0, c.held_open);
        ASSERT_TRUE(writer.execute_batch("UPDATE paste_items SET modified_at_ms = modified_at_ms + 1 WHERE id = 'p3'").ok());
        // An ordinary write must land in the log, which shows that the connection really works in
        // WAL mode again and does not just report it.
        EXPECT_GT(log_size(), 0u);
      }
    }
    // The holder is let go before the store is opened again below.
    holder.reset();
    if (c.fails) {
      // After the failed build the file is read directly. The records must be unchanged, and the
      // mode must be WAL although the build had switched to a rollback journal.
      auto conn = db::Connection::open(file.native(), db::Connection::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(conn.ok());
      EXPECT_EQ(rows_of(*conn, reference_keys_sql()), records_before);
      EXPECT_EQ(conn->query_text("PRAGMA journal_mode").value_or(""), "wal");
      ASSERT_TRUE(conn->execute_batch("DROP TABLE idx_record_list_keys_group").ok());
    }
    // With the obstacle removed this open completes the failed case's build; for the others it
    // must find the keys in order and keep them so, including p3's changed time.
    store->reopen();
    expect_current(*store, c.what);
  }
}

}  // namespace
}  // namespace tova
