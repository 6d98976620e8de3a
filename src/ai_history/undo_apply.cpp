// Writes an AI change's before value back into the record, tag, pin, group or suggestion it
// touched. Runs inside the resolve transaction under the "undo" source; the caller has already
// checked the heads, and a "AI_HISTORY_CONFLICT" from here is classified by the caller.

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "ai_history/resolve.h"
#include "automation/library/cleanup.h"
#include "automation/library/text_edit.h"
#include "automation/tools/permission.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/db.h"
#include "storage/record_kind.h"
#include "storage/record_removal.h"
#include "storage/record_rows.h"

namespace tova::ai_history {

namespace {

using db::SqlValue;

StorageError undo_code(const char* code) { return automation::history_error_code(code); }

std::int64_t undo_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value that is not an object and an object without the key both give a null pointer, so callers
// can probe a before value of unexpected shape without checking it first.
const json::Value* undo_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

// A member as SQL: a string, an integer that fits a signed 64-bit value, else NULL.
SqlValue undo_text_or_null(const json::Value& v, std::string_view key) {
  // A missing member, a JSON null and a value of another type all become SQL NULL. Restores
  // therefore clear a column the before value does not describe instead of keeping its current
  // content.
  const json::Value* m = undo_member(v, key);
  if (m && m->is_string()) return m->as_string();
  return nullptr;
}

// The JSON type keeps nonnegative and negative integers apart, so both are tried. Strings,
// fractions and other types give none.
std::optional<std::int64_t> undo_i64(const json::Value* m) {
  if (!m) return std::nullopt;
  if (m->is_uint()) {
    // Checked before the cast, since a larger value would turn negative: 9223372036854775807 is
    // accepted, 9223372036854775808 gives none.
    if (m->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(m->as_uint());
  }
  if (m->is_neg_int()) return m->as_neg_int();
  return std::nullopt;
}

SqlValue undo_int_or_null(const json::Value& v, std::string_view key) {
  if (auto i = undo_i64(undo_member(v, key))) return *i;
  return nullptr;
}

// The names are fixed literals, which is what lets callers format them into SQL text, where a
// table name cannot be a bound parameter. Kinds other than Ocr and Paste fall through to
// path_references.
std::string_view undo_record_table(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr: return "ocr_records";
    case RecordKind::Paste: return "paste_items";
    default: return "path_references";
  }
}

Result<Unit, StorageError> undo_tag_creation(const db::Connection& conn, std::string_view field,
                                             std::string_view tag_id, const json::Value& before) {
  // A creation has no earlier state, so its before value must be null; tags have no other field
  // that can be undone here.
  if (field != "record" || !before.is_null()) return err(undo_code("AI_HISTORY_CONFLICT"));
  // The tag counts as in use when one of the three link tables refers to it, or when a change with
  // the field key "tags:" plus its id still has undo_retained set. The second test keeps the tag
  // available for link changes that could still be undone and would need to link it again.
  TOVA_TRY(auto in_use,
           conn.query_i64("SELECT EXISTS(SELECT 1 FROM tags t WHERE id=?1 AND (EXISTS(SELECT 1 FROM ocr_record_tags "
                          "WHERE tag_pk=t.tag_pk) OR EXISTS(SELECT 1 FROM paste_item_tags WHERE tag_pk=t.tag_pk) OR "
                          "EXISTS(SELECT 1 FROM path_reference_tags WHERE tag_pk=t.tag_pk))) OR EXISTS(SELECT 1 FROM "
                          "ai_changes WHERE field_key='tags:' || ?1 AND undo_retained=1)",
                          {std::string(tag_id)}));
  if (in_use) return err(undo_code("AI_HISTORY_CONFLICT"));
  TOVA_CHECK(conn.execute("DELETE FROM tags WHERE id=?1", {std::string(tag_id)}));
  return Unit{};
}

// OCR records are only marked deleted, under a batch id built from the record id ("ai-undo-" plus
// the id), while paste items and path references lose their row.
Result<Unit, StorageError> undo_record_creation(const db::Connection& conn, const Storage& storage, RecordKind kind,
                                                std::string_view record_id, const json::Value& before) {
  if (!before.is_null()) return err(undo_code("AI_HISTORY_CONFLICT"));
  const std::string id(record_id);
  if (kind == RecordKind::Ocr) {
    // The deleted_at_ms IS NULL condition makes this a no-op for a record that is already deleted,
    // so its first deletion time and batch id survive and row_version is not raised again.
    TOVA_CHECK(conn.execute(
        "UPDATE ocr_records SET deleted_at_ms=?2,delete_batch_id=?3,row_version=row_version+1 WHERE id=?1 AND "
        "deleted_at_ms IS NULL",
        {id, undo_now_ms(), "ai-undo-" + id}));
  } else {
    // Must come before the DELETE, while the record's row is still there to be looked up.
    TOVA_CHECK(before_record_removed(conn, storage, kind, id));
    TOVA_CHECK(conn.execute(fmt::format("DELETE FROM {} WHERE id=?1", undo_record_table(kind)), {id}));
  }
  return Unit{};
}

Result<Unit, StorageError> undo_text(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                     const json::Value& before, std::string_view change_id) {
  const std::string id(record_id);
  if (kind == RecordKind::Ocr) {
    // The edit helper takes both the current and the wanted text, so the stored one is read first.
    // A NULL result is read as empty text, and so is a before value that is not a string.
    TOVA_TRY(auto current, conn.query_optional<std::string>(
                               "SELECT result FROM ocr_records WHERE id=?1", {id},
                               [](const db::Statement& s) -> Result<std::string, StorageError> {
                                 TOVA_TRY(auto text, s.get_opt_text(0));
                                 return text.value_or(std::string());
                               }));
    const std::string text = before.is_string() ? before.as_string() : std::string();
    return automation::apply_ocr_text_edit(conn, id, current.value_or(std::string()), text,
                                           "undo-" + std::string(change_id));
  }
  if (kind == RecordKind::Paste) {
    // The returned fragment is pasted straight in front of "asset_file_pk=", so it has to bring
    // its own trailing comma when it is not empty. The 2 matches the position of the text in the
    // parameter list below; keep the two in step when parameters are reordered.
    TOVA_TRY(const std::string text_set, paste_text_assignment(conn, db::SqlValue(id), undo_text_or_null(before, "text"), 2));
    TOVA_CHECK(conn.execute(
        "UPDATE paste_items SET " + text_set + "asset_file_pk=?3,filename=?4,byte_size=?5,line_count=?6,"
        "modified_at_ms=?7 WHERE id=?1",
        {id, undo_text_or_null(before, "text"), undo_int_or_null(before, "assetFilePk"),
         undo_text_or_null(before, "filename"), undo_int_or_null(before, "byteSize"),
         undo_int_or_null(before, "lineCount"), undo_int_or_null(before, "modifiedAtMs")}));
    return Unit{};
  }
  return err(undo_code("AI_HISTORY_CONFLICT"));
}

// The before value is a bool saying whether this single tag was linked, not a list of tags. The
// new list is therefore built from the record's present tags, and tags added or removed by others
// since then stay as they are.
Result<Unit, StorageError> undo_tag_link(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                         std::string_view field_key, const json::Value& before) {
  constexpr std::string_view kPrefix = "tags:";
  if (field_key.substr(0, kPrefix.size()) != kPrefix) return err(undo_code("AI_HISTORY_INVALID"));
  const std::string tag_id(field_key.substr(kPrefix.size()));
  TOVA_TRY(auto ids, record_tag_ids(conn, kind, record_id));
  const bool linked = before.is_bool() && before.as_bool();
  std::vector<std::string> next;
  bool present = false;
  for (const auto& id : ids) {
    if (id == tag_id) present = true;
    // With present tags a and b and the key "tags:b", a before value of false gives the list a.
    // With only a present and a before value of true, the loop keeps a and b is appended below.
    if (id != tag_id || linked) next.push_back(id);
  }
  // The tag is already linked as it was before, so the edit is skipped.
  if (linked && present) return Unit{};
  if (linked) next.push_back(tag_id);
  TOVA_TRY(auto edited, tags_pins::apply_record_tag_edit(conn, kind, record_id, next));
  (void)edited;
  return Unit{};
}

// The field key names the pin table itself, "pin:" plus its name. The scopes are tried in turn
// until one resolves to that table, so the table name used in the SQL comes from
// pin_table_for_scope and never from the stored key.
Result<Unit, StorageError> undo_pin(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                    std::string_view field_key, const json::Value& before) {
  std::optional<PinTable> found;
  for (std::string_view scope : {"history", "archive", "favorites"}) {
    TOVA_TRY(auto table, pin_table_for_scope(record_kind_name(kind), scope));
    if (field_key == "pin:" + std::string(table.pin_table)) {
      found = table;
      break;
    }
  }
  if (!found) return err(undo_code("AI_HISTORY_CONFLICT"));
  const std::string id(record_id);
  // Null means the record was not pinned, so its pin is removed. Pin rows are keyed by the key
  // column shared with the record table, hence the lookup from the record id.
  if (before.is_null()) {
    TOVA_CHECK(conn.execute(fmt::format("DELETE FROM {0} WHERE {2}=(SELECT {2} FROM {1} WHERE id=?1)",
                                        found->pin_table, found->record_table, found->key_column),
                            {id}));
    return Unit{};
  }
  // The limit applies only when a row would be added. At 9999 pins one more is allowed; at 10000 a
  // new pin is refused, but a record that is already pinned can still have its position and time
  // restored.
  TOVA_TRY(auto full, conn.query_i64(fmt::format("SELECT (SELECT count(*) FROM {0})>=?2 AND NOT EXISTS(SELECT 1 "
                                                 "FROM {0} p JOIN {1} r ON r.{2}=p.{2} WHERE r.id=?1)",
                                                 found->pin_table, found->record_table, found->key_column),
                                     {id, kMaxPinRowsForRestore}));
  if (full) return err(undo_code("AI_HISTORY_CONFLICT"));
  // Selecting from the record table translates the record id into its key in the same statement.
  // The upsert lets one statement serve both a pin that was removed and one that was merely moved.
  TOVA_CHECK(conn.execute(
      fmt::format("INSERT INTO {0}({2},position,pinned_at_ms) SELECT {2},?2,?3 FROM {1} WHERE id=?1 "
                  "ON CONFLICT({2}) DO UPDATE SET position=excluded.position,pinned_at_ms=excluded.pinned_at_ms",
                  found->pin_table, found->record_table, found->key_column),
      {id, undo_int_or_null(before, "position"), undo_int_or_null(before, "pinnedAtMs")}));
  return Unit{};
}

// The member name and the path go into the SQL as text, so callers must pass fixed names, as
// apply_undo_change does, and never text taken from a record. Only OCR rows also get a new
// row_version and update time.
Result<Unit, StorageError> undo_unknown_member(const db::Connection& conn, RecordKind kind,
                                               std::string_view record_id, std::string_view member,
                                               const json::Value& before) {
  const std::string path = fmt::format("$.{}", member);
  const std::string stamp =
      kind == RecordKind::Ocr
          ? ",row_version=row_version+1,updated_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)"
          : "";
  const std::string table(undo_record_table(kind));
  // Null stands for "the member was absent", so it is removed rather than stored as a JSON null.
  if (before.is_null()) {
    TOVA_CHECK(conn.execute(
        fmt::format("UPDATE {} SET unknown_json=json_remove(unknown_json,'{}'){} WHERE id=?1", table, path, stamp),
        {std::string(record_id)}));
  } else {
    // Wrapping the parameter in json() makes SQLite store the parsed value; without it, an object
    // or number would be saved as a quoted string.
    TOVA_CHECK(conn.execute(fmt::format("UPDATE {} SET unknown_json=json_set(unknown_json,'{}',json(?2)){} WHERE id=?1",
                                        table, path, stamp),
                            {std::string(record_id), json::to_compact(before)}));
  }
  return Unit{};
}

Result<Unit, StorageError> undo_archive(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                        const json::Value& before) {
  // Stays NULL, meaning not archived, unless the before value supplies a month. That is either a
  // plain string or, for OCR records only, an object with a "month" member.
  SqlValue month = nullptr;
  if (before.is_string()) {
    month = before.as_string();
  } else if (kind == RecordKind::Ocr) {
    month = undo_text_or_null(before, "month");
  }
  const std::string id(record_id);
  if (kind == RecordKind::Ocr) {
    TOVA_CHECK(conn.execute(
        "UPDATE ocr_records SET archived_month=?2,row_version=row_version+1,updated_at_ms=?3 WHERE id=?1",
        {id, month, undo_now_ms()}));
  } else {
    TOVA_CHECK(conn.execute(fmt::format("UPDATE {} SET archived_month=?2 WHERE id=?1", undo_record_table(kind)),
                            {id, month}));
  }
  return Unit{};
}

Result<Unit, StorageError> undo_cleanup(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                        const json::Value& before) {
  TOVA_TRY(auto code, automation::cleanup_kind_code(kind));
  const std::string kind_code(code);
  // Null means there was no suggestion before, so the present one is deleted. Otherwise the upsert
  // below writes back every stored column, whether the row still exists or not.
  if (before.is_null()) {
    TOVA_CHECK(conn.execute("DELETE FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2",
                            {kind_code, std::string(record_id)}));
    return Unit{};
  }
  TOVA_CHECK(conn.execute(
      "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) "
      "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(kind,record_id) DO UPDATE SET reason=excluded.reason,"
      "content_version=excluded.content_version,state=excluded.state,created_at_ms=excluded.created_at_ms",
      {kind_code, std::string(record_id), undo_text_or_null(before, "reason"),
       undo_text_or_null(before, "contentVersion"), undo_text_or_null(before, "state"),
       undo_int_or_null(before, "createdAtMs")}));
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> restore_content_group_membership(const db::Connection& conn, std::string_view kind,
                                                            std::string_view record_id, const json::Value& before) {
  const std::string k(kind), id(record_id);
  // The current group has to be read before the membership is deleted, since afterwards nothing
  // tells which group to tidy up at the end.
  TOVA_TRY(auto left, conn.query_optional<std::string>(
                          "SELECT group_id FROM content_group_members WHERE kind=?1 AND record_id=?2", {k, id},
                          [](const db::Statement& s) { return s.get_text(0); }));
  TOVA_CHECK(conn.execute("DELETE FROM content_group_members WHERE kind=?1 AND record_id=?2", {k, id}));
  if (!before.is_null()) {
    const json::Value* gid = undo_member(before, "id");
    const json::Value* name = undo_member(before, "name");
    const auto position = undo_i64(undo_member(before, "position"));
    // The membership has already been deleted at this point, so a malformed before value relies on
    // the surrounding transaction being rolled back. The id and name must be strings and the
    // position an integer of 0 or more.
    if (!gid || !gid->is_string() || !name || !name->is_string() || !position || *position < 0)
      return err(undo_code("AI_HISTORY_CONFLICT"));
    // The old group may have been dropped when its last member left, so it is created again if
    // needed. If it still exists, its name, creation time and legacy fields are set back to the
    // recorded ones, which affects its other members too.
    TOVA_CHECK(conn.execute(
        "INSERT INTO content_groups(id,name,created_at_ms,legacy_kind,legacy_id) VALUES(?1,?2,?3,?4,?5) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name,created_at_ms=excluded.created_at_ms,"
        "legacy_kind=excluded.legacy_kind,legacy_id=excluded.legacy_id",
        {gid->as_string(), name->as_string(), undo_int_or_null(before, "createdAtMs"),
         undo_text_or_null(before, "legacyKind"), undo_text_or_null(before, "legacyId")}));
    TOVA_CHECK(conn.execute("INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES(?1,?2,?3,?4)",
                            {k, id, gid->as_string(), *position}));
  }
  // Runs after the rejoin on purpose: if the record returns to the group it just left, the new
  // membership row keeps that group from being deleted as empty.
  if (left) {
    TOVA_CHECK(conn.execute(
        "DELETE FROM content_groups WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM content_group_members WHERE "
        "group_id=?1)",
        {*left}));
  }
  return Unit{};
}

Result<Unit, StorageError> apply_undo_change(const db::Connection& conn, const Storage& storage,
                                             std::string_view kind, std::string_view record_id, std::string_view field,
                                             std::string_view field_key, const json::Value& before,
                                             std::string_view change_id) {
  // For a tag change record_id holds a tag id, so it must branch off before the id is used against
  // the record tables.
  if (kind == "tag") return undo_tag_creation(conn, field, record_id, before);
  TOVA_TRY(auto record_kind, parse_record_kind(kind));
  // Handled ahead of the presence check, so undoing the creation of a record that is already gone
  // succeeds instead of ending in a conflict.
  if (field == "record") return undo_record_creation(conn, storage, record_kind, record_id, before);

  const std::string table(undo_record_table(record_kind));
  // The remaining fields need a live row. An UPDATE that matches no row still succeeds in SQLite,
  // so without this check an undo could report success while restoring nothing. A soft-deleted OCR
  // record counts as absent.
  TOVA_TRY(auto present,
           conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1{})", table,
                                      record_kind == RecordKind::Ocr ? " AND deleted_at_ms IS NULL" : ""),
                          {std::string(record_id)}));
  if (!present) return err(undo_code("AI_HISTORY_CONFLICT"));

  if (field == "text") return undo_text(conn, record_kind, record_id, before, change_id);
  if (field == "tags") return undo_tag_link(conn, record_kind, record_id, field_key, before);
  // A favorite is stored in one of two ways, and the field key tells which: a key starting with
  // "pin:" refers to a pin table, any other to the favoriteAtMs member of unknown_json.
  if (field == "pin" || (field == "favorite" && field_key.substr(0, 4) == "pin:"))
    return undo_pin(conn, record_kind, record_id, field_key, before);
  if (field == "favorite") return undo_unknown_member(conn, record_kind, record_id, "favoriteAtMs", before);
  if (field == "group")
    return undo_unknown_member(conn, record_kind, record_id,
                               record_kind == RecordKind::Ocr ? "imageGroup" : "recordGroup", before);
  if (field == "archive") return undo_archive(conn, record_kind, record_id, before);
  if (field == "cleanup") return undo_cleanup(conn, record_kind, record_id, before);
  if (field == "content_group") return restore_content_group_membership(conn, kind, record_id, before);
  return err(undo_code("AI_HISTORY_CONFLICT"));
}

}  // namespace tova::ai_history
