/*
 * Keeps one row per synced record in SQLite, with a stamp and a digest for the parts it holds.
 * Triggers on the record tables note local writes in lan_sync_dirty. Rows are brought up to date
 * in memory, by stamp_changed_parts for local values or take_received_parts for received ones;
 * save_ledger_row then stores a row that differs under the next sequence number, which readers use
 * to ask for what is new. The functions open no transaction themselves, so grouping writes is left
 * to the caller.
 */
#include "lan_sync/ledger/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/crypto.h"
#include "core/json_record.h"

namespace tova::lan_sync {

// --- The stored form of a row's parts -----------------------------------------------------------

struct LedgerStoredPart {
  std::int64_t at = 0;
  std::string by;
  std::string digest;
};

}  // namespace tova::lan_sync

// A stored part is the array [at, by, digest]: a ledger holds one per part of every synced record,
// and the keys of an object would be most of its size.
namespace tova::json {
template <>
struct Codec<lan_sync::LedgerStoredPart> {
  static Status<> read(const Value& v, lan_sync::LedgerStoredPart& out) {
    if (!v.is_array() || v.as_array().size() != 3) return err(invalid_type(v, "a stored part [at, by, digest]"));
    const Array& items = v.as_array();
    TOVA_TRY(out.at, read_i64(items[0]));
    TOVA_TRY(out.by, read_string(items[1]));
    TOVA_TRY(out.digest, read_string(items[2]));
    return ok_status();
  }
  static Value write(const lan_sync::LedgerStoredPart& part) {
    return Value(Array{Value(static_cast<long long>(part.at)), Value(part.by), Value(part.digest)});
  }
  // Writes the same array as write() straight into the text, for example [1700,"d1","ab"]. A
  // change to the order or number of items must be made in read, write and append together.
  static void append(std::string& out, const lan_sync::LedgerStoredPart& part) {
    out += '[';
    detail::append_integer(out, part.at);
    out += ',';
    append_quoted(out, part.by);
    out += ',';
    append_quoted(out, part.digest);
    out += ']';
  }
};
}  // namespace tova::json

namespace tova::lan_sync {
namespace {

using db::SqlValue;

struct StoredParts {
  std::optional<LedgerStoredPart> content;
  std::optional<LedgerStoredPart> image;
  std::optional<LedgerStoredPart> annotation;
  std::optional<LedgerStoredPart> favorite;
  std::optional<LedgerStoredPart> note;
  std::optional<LedgerStoredPart> tags;
  std::optional<LedgerStoredPart> group;
  std::optional<LedgerStoredPart> pins;
  std::string versions;
  bool collected = false;
};

// Maps a part's index to its member, so the order must be that of kSyncParts and LedgerRow::parts.
// Two members swapped here would store one part's stamp and digest under another part's name.
constexpr std::array<std::optional<LedgerStoredPart> StoredParts::*, kSyncPartCount> kStoredMembers = {
    &StoredParts::content, &StoredParts::image, &StoredParts::annotation, &StoredParts::favorite,
    &StoredParts::note,    &StoredParts::tags,  &StoredParts::group,      &StoredParts::pins};

const json::Record<StoredParts>& describe(json::Tag<StoredParts>) {
  static const auto& r = json::describe_record<StoredParts>("StoredParts", [](auto& r) {
    for (std::size_t i = 0; i < kSyncPartCount; ++i)
      r.field(sync_part_name(kSyncParts[i]), kStoredMembers[i]).omit_empty();
    r.field("versions", &StoredParts::versions).omit_empty();
    r.field("collected", &StoredParts::collected).omit_empty();
  });
  return r;
}

std::string encode_parts(const LedgerRow& row) {
  StoredParts stored;
  for (std::size_t i = 0; i < kSyncPartCount; ++i) {
    if (!row.parts[i]) continue;
    stored.*kStoredMembers[i] = LedgerStoredPart{row.parts[i]->stamp.at_ms, row.parts[i]->stamp.device, row.parts[i]->digest};
  }
  stored.versions = row.versions;
  stored.collected = row.collected;
  return json::encode_text(stored);
}

// Fills only the parts found in the text and leaves the others as they were, so it expects a row
// with empty parts, as map_row gives it.
Result<Unit, StorageError> decode_parts(std::string_view text, LedgerRow& row) {
  auto value = json::parse(text);
  if (!value) return err(StorageError::invalid_data("同步记录账本内容无效"));
  auto stored = json::decode<StoredParts>(*value);
  if (!stored) return err(StorageError::invalid_data("同步记录账本内容无效"));
  for (std::size_t i = 0; i < kSyncPartCount; ++i) {
    const std::optional<LedgerStoredPart>& part = (*stored).*kStoredMembers[i];
    if (part) row.parts[i] = LedgerPart{PartStamp{part->at, part->by}, part->digest};
  }
  row.versions = std::move(stored->versions);
  row.collected = stored->collected;
  return Unit{};
}

// --- Schema -----------------------------------------------------------------------------------

constexpr std::string_view kLedgerTables =
    "CREATE TABLE IF NOT EXISTS lan_sync_ledger (\n"
    "  row_pk INTEGER PRIMARY KEY,\n"
    "  wire_key TEXT NOT NULL UNIQUE,\n"
    "  kind INTEGER NOT NULL,\n"
    "  record_table INTEGER NOT NULL,\n"
    "  local_id TEXT NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  state INTEGER NOT NULL,\n"
    "  parts TEXT NOT NULL\n"
    ") STRICT;\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_lan_sync_ledger_local ON lan_sync_ledger(record_table, local_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_lan_sync_ledger_seq ON lan_sync_ledger(seq);\n"
    "CREATE INDEX IF NOT EXISTS idx_lan_sync_ledger_wanted ON lan_sync_ledger(state) WHERE state = 2;\n"
    "CREATE TABLE IF NOT EXISTS lan_sync_dirty (\n"
    "  record_table INTEGER NOT NULL,\n"
    "  local_id TEXT NOT NULL,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  created INTEGER NOT NULL,\n"
    "  PRIMARY KEY(record_table, local_id)\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS lan_sync_state (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) STRICT,\n"
    "  WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS lan_sync_marks (\n"
    "  epoch TEXT PRIMARY KEY NOT NULL,\n"
    "  device_id TEXT NOT NULL,\n"
    "  received INTEGER NOT NULL,\n"
    "  confirmed INTEGER NOT NULL,\n"
    "  saved_ms INTEGER NOT NULL\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS lan_sync_kept_wants (\n"
    "  wire_key TEXT PRIMARY KEY NOT NULL,\n"
    "  kind INTEGER NOT NULL,\n"
    "  version TEXT NOT NULL,\n"
    "  saved_ms INTEGER NOT NULL\n"
    ") STRICT, WITHOUT ROWID;\n"
    "INSERT OR IGNORE INTO lan_sync_state VALUES ('seq', '0');\n"
    "INSERT OR IGNORE INTO lan_sync_state VALUES ('epoch', lower(hex(randomblob(16))));\n";

// One record table as the noting triggers see it.
struct NotedTable {
  int number;                // LedgerTable
  std::string_view kind;     // the kind word of record_notes
  std::string_view records;  // the record table
  std::string_view key;      // its integer key column
  std::string_view tags;     // its tag link table
  std::array<std::string_view, 3> pins;
};

// The triggers write the first value to lan_sync_dirty and clear_ledger_note looks rows up by the
// number of a LedgerTable, so the two must stay equal. The record_notes trigger repeats the same
// 0, 1 and 2 in its CASE.
constexpr std::array<NotedTable, 3> kNotedTables = {{
    {0, "ocr", "ocr_records", "record_pk", "ocr_record_tags", {"history_pins", "favorite_pins", "ocr_archive_pins"}},
    {1, "paste", "paste_items", "item_pk", "paste_item_tags", {"paste_pins", "paste_favorite_pins", "paste_archive_pins"}},
    {2, "path_ref", "path_references", "path_ref_pk", "path_reference_tags",
     {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"}},
}};

// The note of one record: its last write's time; a creation stays noted as one until taken.
constexpr std::string_view kNoteUpsert =
    " ON CONFLICT(record_table, local_id) DO UPDATE SET at_ms = excluded.at_ms,"
    " created = MAX(created, excluded.created)";
constexpr std::string_view kNow = "CAST(unixepoch('subsec') * 1000 AS INTEGER)";

// Builds the SQL that notes a record when a write touches it or something attached to it, such as
// a pin, a tag or an annotation. A note names the record, not what changed, and repeated writes
// fold into one row through kNoteUpsert.
std::string noting_triggers() {
  std::string sql;
  for (const NotedTable& t : kNotedTables) {
    // Only INSERT notes a creation. An insert followed by an update keeps created at MAX(1, 0) = 1
    // and takes the update's time. DELETE reads OLD because no NEW row exists then.
    for (auto [op, row, created] : {std::tuple{"INSERT", "NEW", 1}, std::tuple{"UPDATE", "NEW", 0},
                                    std::tuple{"DELETE", "OLD", 0}}) {
      sql += fmt::format(
          "CREATE TRIGGER IF NOT EXISTS lan_sync_note_{0}_{1} AFTER {1} ON main.{0} BEGIN\n"
          "  INSERT INTO lan_sync_dirty VALUES ({2}, {3}.id, {4}, {5}){6};\nEND;\n",
          t.records, op, t.number, row, kNow, created, kNoteUpsert);
    }
    const std::array<std::string_view, 4> links = {t.pins[0], t.pins[1], t.pins[2], t.tags};
    for (std::string_view link : links) {
      // A link row holds the record's integer key, so the id is looked up in the record table; if
      // the record is already gone, the SELECT finds no row and notes nothing. The WHERE also lets
      // SQLite read the ON CONFLICT after it as an upsert and not as a join condition.
      for (auto [op, row] : {std::pair{"INSERT", "NEW"}, std::pair{"DELETE", "OLD"}}) {
        sql += fmt::format(
            "CREATE TRIGGER IF NOT EXISTS lan_sync_note_{0}_{1} AFTER {1} ON main.{0} BEGIN\n"
            "  INSERT INTO lan_sync_dirty SELECT {2}, id, {3}, 0 FROM {4} WHERE {5} = {6}.{5}{7};\nEND;\n",
            link, op, t.number, kNow, t.records, t.key, row, kNoteUpsert);
      }
    }
  }
  // The WHEN keeps out notes of other kinds, which the ELSE of the CASE would otherwise count as
  // path references.
  for (auto [op, row] : {std::pair{"INSERT", "NEW"}, std::pair{"UPDATE", "NEW"}, std::pair{"DELETE", "OLD"}}) {
    sql += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS lan_sync_note_record_notes_{0} AFTER {0} ON main.record_notes\n"
        "  WHEN {1}.kind IN ('ocr', 'paste', 'path_ref') BEGIN\n"
        "  INSERT INTO lan_sync_dirty VALUES (CASE {1}.kind WHEN 'ocr' THEN 0 WHEN 'paste' THEN 1 ELSE 2 END,\n"
        "    {1}.record_id, {2}, 0){3};\nEND;\n",
        op, row, kNow, kNoteUpsert);
    // An annotation document points to an image file, so one write notes each image record that
    // uses that file.
    sql += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS lan_sync_note_annotation_documents_{0} AFTER {0} ON main.annotation_documents\n"
        "  BEGIN\n"
        "  INSERT INTO lan_sync_dirty SELECT 0, id, {2}, 0 FROM ocr_records\n"
        "    WHERE image_asset_file_pk = {1}.source_asset_file_pk{3};\nEND;\n",
        op, row, kNow, kNoteUpsert);
  }
  for (auto [op, row] : {std::pair{"INSERT", "NEW"}, std::pair{"DELETE", "OLD"}}) {
    sql += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS lan_sync_note_ocr_versions_{0} AFTER {0} ON main.ocr_versions BEGIN\n"
        "  INSERT INTO lan_sync_dirty SELECT 0, id, {2}, 0 FROM ocr_records WHERE record_pk = {1}.record_pk{3};\n"
        "END;\n",
        op, row, kNow, kNoteUpsert);
  }
  // A rename touches no link row, so this trigger follows the tag's links in all three tables, and
  // one rename may note many records. Its body holds one INSERT per table, which is why END is
  // added after the loop.
  sql += "CREATE TRIGGER IF NOT EXISTS lan_sync_note_tags_rename AFTER UPDATE OF name ON main.tags BEGIN\n";
  for (const NotedTable& t : kNotedTables) {
    sql += fmt::format(
        "  INSERT INTO lan_sync_dirty SELECT {0}, r.id, {1}, 0 FROM {2} r JOIN {3} l ON l.{4} = r.{4}\n"
        "    WHERE l.tag_pk = NEW.tag_pk{5};\n",
        t.number, kNow, t.records, t.tags, t.key, kNoteUpsert);
  }
  sql += "END;\n";
  return sql;
}

Result<std::string, StorageError> read_state_value(const db::Connection& conn, std::string_view name) {
  TOVA_TRY(const std::optional<std::string> value,
           conn.query_optional<std::string>("SELECT value FROM lan_sync_state WHERE name = ?1",
                                            {SqlValue(std::string(name))},
                                            [](const db::Statement& s) { return s.get_text(0); }));
  return value.value_or("");
}

Result<Unit, StorageError> write_state_value(const db::Connection& conn, std::string_view name, std::string value) {
  TOVA_CHECK(conn.execute("INSERT INTO lan_sync_state VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET value = ?2",
                          {SqlValue(std::string(name)), SqlValue(std::move(value))}));
  return Unit{};
}

// map_row reads these columns by position, 0 to 5, so the order here and there must change
// together.
constexpr std::string_view kRowColumns = "wire_key, kind, local_id, seq, state, parts";

// Kind and state are tested against their ranges before the casts, so an unknown number in the
// table becomes an error instead of an enum value that no code expects.
Result<LedgerRow, StorageError> map_row(const db::Statement& s) {
  LedgerRow row;
  TOVA_TRY(row.wire_key, s.get_text(0));
  TOVA_TRY(const std::int64_t kind, s.get_i64(1));
  if (kind < 0 || kind > 3) return err(StorageError::invalid_data("同步记录账本内容无效"));
  row.kind = static_cast<SyncRecordKind>(kind);
  TOVA_TRY(row.local_id, s.get_text(2));
  TOVA_TRY(row.seq, s.get_i64(3));
  TOVA_TRY(const std::int64_t state, s.get_i64(4));
  if (state < 0 || state > 2) return err(StorageError::invalid_data("同步记录账本内容无效"));
  row.state = static_cast<LedgerState>(state);
  TOVA_TRY(const std::string parts, s.get_text(5));
  TOVA_CHECK(decode_parts(parts, row));
  return row;
}

Result<std::vector<LedgerRow>, StorageError> read_rows(const db::Connection& conn, std::string_view sql,
                                                       const std::vector<SqlValue>& params) {
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(params));
  std::vector<LedgerRow> rows;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(LedgerRow row, map_row(stmt));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

LedgerTable ledger_table_of(RecordKind kind) {
  switch (kind) {
    case RecordKind::Paste:
      return LedgerTable::Paste;
    case RecordKind::PathRef:
      return LedgerTable::Path;
    case RecordKind::Ocr:
      break;
  }
  return LedgerTable::Image;
}

// Both snippet kinds map to one table, so under the unique index on table and local id a text and
// an image snippet cannot share an id.
LedgerTable ledger_table_of(SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage:
      return LedgerTable::Paste;
    case SyncRecordKind::PathFile:
      return LedgerTable::Path;
    case SyncRecordKind::Ocr:
      break;
  }
  return LedgerTable::Image;
}

SyncStamps LedgerRow::stamps() const {
  SyncStamps out;
  for (SyncPart part : kSyncParts)
    if (const auto& held = (*this)[part]) out[part] = held->stamp;
  return out;
}

// Condenses the row's stamped state into a short text for comparison. A stamped part adds a line
// of its name and, say, "=1700:d1", followed by "#" and the digest where the part's value is
// compared. Sequence, state and local id stay out, so two devices with the same stamps can reach
// the same version. The result is the first 16 hex digits of the hash, which is 64 bits.
std::string ledger_row_version(const LedgerRow& row) {
  std::string text;
  for (SyncPart part : kSyncParts) {
    const auto& held = row[part];
    // Unstamped parts are skipped, so holding a part without a stamp and not holding it at all
    // give the same version.
    if (!held || is_unstamped(held->stamp)) continue;
    text += fmt::format("{}={}:{}", sync_part_name(part), held->stamp.at_ms, held->stamp.device);
    if (part_value_compared(part)) text += "#" + held->digest;
    text += '\n';
  }
  text += "versions=" + row.versions;
  return sha256_hex_of(text).substr(0, 16);
}

// Compares the record's current digests with those held and gives a new stamp to the parts that
// differ. A part without a current digest is left alone and keeps its old stamp. A change of
// versions or collected alone updates the row but still returns false.
bool stamp_changed_parts(LedgerRow& row, const PartDigests& digests, const std::string& device, std::int64_t at_ms) {
  bool stamped = false;
  for (SyncPart part : kSyncParts) {
    const std::optional<std::string>& digest = digests[part];
    std::optional<LedgerPart>& held = row[part];
    if (!digest) continue;
    if (held && held->digest == *digest) continue;
    // A part seen for the first time with its default value is held unstamped, since there is no
    // edit to claim; a later change from that value gets a real stamp.
    if (!held && default_part_digest(part) == *digest) {
      held = LedgerPart{PartStamp{}, *digest};
      continue;
    }
    // The new stamp must be later than the held one even when the clock is behind: held at 2000,
    // an at_ms of 1500 gives 2001 and one of 2500 gives 2500.
    const std::int64_t at = held ? std::max(at_ms, held->stamp.at_ms + 1) : at_ms;
    held = LedgerPart{PartStamp{at, device}, *digest};
    stamped = true;
  }
  row.versions = digests.versions;
  row.collected = digests.collected;
  return stamped;
}

// Takes over the received stamps and settles the other parts by local digests. The order matters:
// taken and first-seen parts are filled in before stamp_changed_parts runs, which then stamps only
// parts already held whose value differs.
void take_received_parts(LedgerRow& row, const SyncStamps& taken, const PartDigests& digests,
                         const std::string& device, std::int64_t at_ms) {
  PartDigests moved = digests;
  for (SyncPart part : kSyncParts) {
    const std::optional<std::string>& digest = digests[part];
    std::optional<LedgerPart>& held = row[part];
    if (const auto& stamp = taken[part]) {
      // The received stamp is paired with the digest of the value as it now stands here, so a
      // later comparison with the same value finds no local edit and does not stamp the part
      // again.
      held = LedgerPart{*stamp, digest.value_or("")};
      moved[part].reset();
    } else if (!held && digest) {
      // A value with no history here is recorded unstamped, even if it is not the default, so
      // receiving another part does not present it as a fresh edit.
      held = LedgerPart{PartStamp{}, *digest};
    }
  }
  stamp_changed_parts(row, moved, device, at_ms);
}

// Can be run again: IF NOT EXISTS and OR IGNORE leave the sequence, the epoch and existing
// triggers as they are. For the same reason, altered trigger text under an old name does not
// replace the trigger in the database. The record tables must exist first, as CREATE TRIGGER needs
// its table.
Result<Unit, StorageError> ensure_sync_ledger(const db::Connection& conn) {
  TOVA_CHECK(conn.execute_batch(kLedgerTables));
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& triggers = *new std::string(noting_triggers());
  TOVA_CHECK(conn.execute_batch(triggers));
  return Unit{};
}

Result<bool, StorageError> sync_ledger_exists(const db::Connection& conn) {
  // The connection's parsed schema answers without a scan of sqlite_schema: every applied change
  // asks.
  return conn.has_table(std::string(kLedgerTable));
}

Result<Unit, StorageError> set_ledger_identity(const db::Connection& conn, const LedgerIdentity& identity) {
  TOVA_CHECK(write_state_value(conn, "device", identity.device_id));
  TOVA_CHECK(write_state_value(conn, "peer", identity.peer_id));
  TOVA_CHECK(write_state_value(conn, "new_records", identity.new_records ? "1" : "0"));
  return Unit{};
}

// Gives nothing when the ledger was not created, or when the device or peer id is missing or
// empty. The table test comes first because reading lan_sync_state without it would be an SQL
// error. For new_records, anything but "1" reads as false.
Result<std::optional<LedgerIdentity>, StorageError> read_ledger_identity(const db::Connection& conn) {
  TOVA_TRY(const bool exists, sync_ledger_exists(conn));
  if (!exists) return std::optional<LedgerIdentity>{};
  LedgerIdentity identity;
  TOVA_TRY(identity.device_id, read_state_value(conn, "device"));
  TOVA_TRY(identity.peer_id, read_state_value(conn, "peer"));
  TOVA_TRY(const std::string new_records, read_state_value(conn, "new_records"));
  identity.new_records = new_records == "1";
  if (identity.device_id.empty() || identity.peer_id.empty()) return std::optional<LedgerIdentity>{};
  return std::optional<LedgerIdentity>(std::move(identity));
}

Result<std::string, StorageError> ledger_epoch(const db::Connection& conn) { return read_state_value(conn, "epoch"); }

Result<std::int64_t, StorageError> ledger_sequence(const db::Connection& conn) {
  return conn.query_i64("SELECT CAST(value AS INTEGER) FROM lan_sync_state WHERE name = 'seq'");
}

Result<std::optional<LedgerRow>, StorageError> read_ledger_row(const db::Connection& conn, std::string_view wire_key) {
  TOVA_TRY(std::vector<LedgerRow> rows,
           read_rows(conn, fmt::format("SELECT {} FROM lan_sync_ledger WHERE wire_key = ?1", kRowColumns),
                     {SqlValue(std::string(wire_key))}));
  if (rows.empty()) return std::optional<LedgerRow>{};
  return std::optional<LedgerRow>(std::move(rows.front()));
}

Result<std::optional<LedgerRow>, StorageError> read_ledger_row_of(const db::Connection& conn, LedgerTable table,
                                                                  std::string_view local_id) {
  TOVA_TRY(std::vector<LedgerRow> rows,
           read_rows(conn,
                     fmt::format("SELECT {} FROM lan_sync_ledger WHERE record_table = ?1 AND local_id = ?2", kRowColumns),
                     {SqlValue(static_cast<std::int64_t>(table)), SqlValue(std::string(local_id))}));
  if (rows.empty()) return std::optional<LedgerRow>{};
  return std::optional<LedgerRow>(std::move(rows.front()));
}

Result<bool, StorageError> save_ledger_row(const db::Connection& conn, LedgerRow& row) {
  TOVA_TRY(const std::optional<LedgerRow> stored, read_ledger_row(conn, row.wire_key));
  return save_ledger_row(conn, row, stored ? &*stored : nullptr);
}

// `stored` must be the row now in the table for this wire key, or null when there is none, since
// the test for a change relies on it. A row that differs in nothing but seq returns false without
// a write, so it does not come up again in ledger_rows_after.
Result<bool, StorageError> save_ledger_row(const db::Connection& conn, LedgerRow& row, const LedgerRow* stored) {
  if (stored) {
    LedgerRow same = row;
    same.seq = stored->seq;
    if (same == *stored) {
      row.seq = stored->seq;
      return false;
    }
  }
  // Raises the counter and reads it back in one statement: '41' becomes 42, and the row takes 42.
  // If the insert below then fails outside a transaction, 42 stays unused, and readers asking for
  // seq > ?1 pass over the gap.
  TOVA_TRY(const std::int64_t seq,
           conn.query_i64("UPDATE lan_sync_state SET value = CAST(value AS INTEGER) + 1 WHERE name = 'seq' "
                          "RETURNING CAST(value AS INTEGER)"));
  row.seq = seq;
  // The upsert covers only a repeated wire key. A second wire key for the same table and local id
  // breaks the unique index and comes back as an error.
  TOVA_CHECK(conn.execute(
      "INSERT INTO lan_sync_ledger (wire_key, kind, record_table, local_id, seq, state, parts)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(wire_key) DO UPDATE SET kind = ?2, record_table = ?3,\n"
      "  local_id = ?4, seq = ?5, state = ?6, parts = ?7",
      {SqlValue(row.wire_key), SqlValue(static_cast<std::int64_t>(row.kind)),
       SqlValue(static_cast<std::int64_t>(ledger_table_of(row.kind))), SqlValue(row.local_id), SqlValue(seq),
       SqlValue(static_cast<std::int64_t>(row.state)), SqlValue(encode_parts(row))}));
  return true;
}

// Pages through changes: the seq of the last row returned is the next after_seq. A row saved again
// moves to a higher number, so a reader meets it in its newest form; earlier forms are not kept.
Result<std::vector<LedgerRow>, StorageError> ledger_rows_after(const db::Connection& conn, std::int64_t after_seq,
                                                               std::size_t limit) {
  return read_rows(conn, fmt::format("SELECT {} FROM lan_sync_ledger WHERE seq > ?1 ORDER BY seq LIMIT ?2", kRowColumns),
                   {SqlValue(after_seq), SqlValue(static_cast<std::int64_t>(limit))});
}

// State 2 is written out in the SQL instead of bound, which lets SQLite match the query to the
// partial index on that state.
Result<std::vector<LedgerRow>, StorageError> wanted_ledger_rows(const db::Connection& conn, std::size_t limit) {
  return read_rows(conn, fmt::format("SELECT {} FROM lan_sync_ledger WHERE state = 2 ORDER BY seq LIMIT ?1", kRowColumns),
                   {SqlValue(static_cast<std::int64_t>(limit))});
}

// A database without the ledger answers false instead of failing, and EXISTS stops at the first
// waiting row.
Result<bool, StorageError> ledger_waits_for_records(const db::Connection& conn) {
  if (!conn.has_table(std::string(kLedgerTable))) return false;
  TOVA_TRY(const std::int64_t waiting, conn.query_i64("SELECT EXISTS(SELECT 1 FROM lan_sync_ledger WHERE state = 2)"));
  return waiting != 0;
}

Result<Unit, StorageError> clear_ledger_note(const db::Connection& conn, LedgerTable table, std::string_view local_id) {
  TOVA_CHECK(conn.execute("DELETE FROM lan_sync_dirty WHERE record_table = ?1 AND local_id = ?2",
                          {SqlValue(static_cast<std::int64_t>(table)), SqlValue(std::string(local_id))}));
  return Unit{};
}

// An epoch without a saved mark is no error: it gives a mark with that epoch and the other fields
// at their defaults.
Result<LedgerMark, StorageError> read_ledger_mark(const db::Connection& conn, std::string_view epoch) {
  LedgerMark mark;
  mark.epoch = std::string(epoch);
  TOVA_TRY(const std::optional<LedgerMark> stored,
           conn.query_optional<LedgerMark>(
               "SELECT device_id, received, confirmed FROM lan_sync_marks WHERE epoch = ?1",
               {SqlValue(std::string(epoch))}, [&](const db::Statement& s) -> Result<LedgerMark, StorageError> {
                 LedgerMark found = mark;
                 TOVA_TRY(found.device_id, s.get_text(0));
                 TOVA_TRY(found.received, s.get_i64(1));
                 TOVA_TRY(found.confirmed, s.get_i64(2));
                 return found;
               }));
  return stored.value_or(mark);
}

// The latest saved come first, so a small limit keeps the most recent marks; epoch settles equal
// times and makes the order repeatable.
Result<std::vector<LedgerMark>, StorageError> list_ledger_marks(const db::Connection& conn, std::size_t limit) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT epoch, device_id, received, confirmed FROM lan_sync_marks "
                                   "ORDER BY saved_ms DESC, epoch LIMIT ?1"));
  TOVA_CHECK(stmt.bind(1, static_cast<std::int64_t>(limit)));
  std::vector<LedgerMark> marks;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    LedgerMark mark;
    TOVA_TRY(mark.epoch, stmt.get_text(0));
    TOVA_TRY(mark.device_id, stmt.get_text(1));
    TOVA_TRY(mark.received, stmt.get_i64(2));
    TOVA_TRY(mark.confirmed, stmt.get_i64(3));
    marks.push_back(std::move(mark));
  }
  return marks;
}

// Replaces the stored numbers as given, also by smaller ones, so a rule that they only grow has to
// be kept by the caller. Saving again renews saved_ms and moves the mark forward in
// list_ledger_marks.
Result<Unit, StorageError> save_ledger_mark(const db::Connection& conn, const LedgerMark& mark) {
  TOVA_CHECK(conn.execute(
      "INSERT INTO lan_sync_marks VALUES (?1, ?2, ?3, ?4, CAST(unixepoch('subsec') * 1000 AS INTEGER))\n"
      "  ON CONFLICT(epoch) DO UPDATE SET device_id = ?2, received = ?3, confirmed = ?4, saved_ms = excluded.saved_ms",
      {SqlValue(mark.epoch), SqlValue(mark.device_id), SqlValue(mark.received), SqlValue(mark.confirmed)}));
  return Unit{};
}

// Oldest first, the same order in which keep_want makes room. The table has no column for deleted,
// so it is set on each entry here.
Result<std::vector<LedgerEntry>, StorageError> read_kept_wants(const db::Connection& conn, std::size_t limit) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT wire_key, kind, version FROM lan_sync_kept_wants "
                                   "ORDER BY saved_ms, wire_key LIMIT ?1"));
  TOVA_CHECK(stmt.bind(1, static_cast<std::int64_t>(limit)));
  std::vector<LedgerEntry> wants;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    LedgerEntry want;
    TOVA_TRY(want.key, stmt.get_text(0));
    TOVA_TRY(const std::int64_t kind, stmt.get_i64(1));
    if (kind < 0 || kind > 3) return err(StorageError::invalid_data("同步记录账本内容无效"));
    want.kind = static_cast<SyncRecordKind>(kind);
    TOVA_TRY(want.version, stmt.get_text(2));
    want.deleted = true;
    wants.push_back(std::move(want));
  }
  return wants;
}

// The delete takes a row only when the table is full and the key is new; a key already kept just
// updates its own row and pushes no other out. It must run before the insert, after which the new
// key would count as kept and nothing would be removed.
Result<Unit, StorageError> keep_want(const db::Connection& conn, const LedgerEntry& want) {
  // A full table makes room by its oldest want, the likeliest to be one nobody can answer.
  TOVA_CHECK(conn.execute(
      "DELETE FROM lan_sync_kept_wants\n"
      "  WHERE wire_key = (SELECT wire_key FROM lan_sync_kept_wants ORDER BY saved_ms, wire_key LIMIT 1)\n"
      "  AND (SELECT COUNT(*) FROM lan_sync_kept_wants) >= ?2\n"
      "  AND NOT EXISTS (SELECT 1 FROM lan_sync_kept_wants WHERE wire_key = ?1)",
      {SqlValue(want.key), SqlValue(static_cast<std::int64_t>(kMaxKeptWants))}));
  // On a repeated key saved_ms is left out of the update, so the want keeps its first time and
  // with it its place in the order of removal.
  TOVA_CHECK(conn.execute(
      "INSERT INTO lan_sync_kept_wants VALUES (?1, ?2, ?3, CAST(unixepoch('subsec') * 1000 AS INTEGER))\n"
      "  ON CONFLICT(wire_key) DO UPDATE SET kind = ?2, version = ?3",
      {SqlValue(want.key), SqlValue(static_cast<std::int64_t>(want.kind)), SqlValue(want.version)}));
  return Unit{};
}

Result<Unit, StorageError> drop_kept_want(const db::Connection& conn, std::string_view wire_key) {
  TOVA_CHECK(conn.execute("DELETE FROM lan_sync_kept_wants WHERE wire_key = ?1", {SqlValue(std::string(wire_key))}));
  return Unit{};
}

}  // namespace tova::lan_sync
