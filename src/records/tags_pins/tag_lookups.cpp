/*
 * Answers the read queries behind the tag list and the check that a record exists. A single
 * connection from the storage's read pool serves every query of the list: the stored tags come
 * first, then the private entry when no row supplied it, then the derived entries, whose numbers
 * come from the notes, versions, suggestions and archive columns instead of tag links. The
 * counting functions take a connection or return SQL text, so the list can run them all on that
 * one connection. Nothing here writes, and the first failing query ends the call with its error.
 */
#include "records/tags_pins/tag_lookups.h"

#include <fmt/format.h>

#include <utility>

#include "records/tags_pins/system_tag_filters.h"

namespace tova {

std::string_view record_kind_label(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "图片处理记录";
    case RecordKind::Paste:
      return "粘贴内容记录";
    case RecordKind::PathRef:
      return "文件引用";
  }
  // Reached only by a value outside the three enumerators, since each case above returns; such a
  // value gets the image label.
  return "图片处理记录";
}

Result<Unit, StorageError> ensure_record_exists(const db::Connection& conn, RecordKind kind,
                                                std::string_view record_id) {
  // The table name is formatted in because SQL cannot bind an identifier, while the id is bound as
  // a value. EXISTS yields one row holding 0 or 1 even for an unknown id, so a missing record
  // shows up as 0 and not as a query error.
  TOVA_TRY(const std::int64_t exists,
           conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id = ?1)", record_kind_table(kind)),
                          {db::SqlValue(std::string(record_id))}));
  if (exists == 0) return err(StorageError::not_found(std::string(record_kind_label(kind)), std::string(record_id)));
  return Unit{};
}

const json::Record<TagUsage>& describe(json::Tag<TagUsage>) {
  using T = TagUsage;
  // Built on the first call and kept for the life of the program, which is why returning a
  // reference to it is sound.
  static const auto& r = json::describe_record<T>("TagUsage", [](auto& r) {
    r.field("id", &T::id).required();
    r.field("name", &T::name).required();
    r.field("rowVersion", &T::row_version).required();
    r.field("usageCount", &T::usage_count).required();
  });
  return r;
}

Result<std::int64_t, StorageError> count_pending_cleanup_suggestions(const db::Connection& conn) {
  // Only suggestions of kind 'ocr' and 'paste' can match; one of another kind is never counted,
  // whatever its state.
  return conn.query_i64(
      "SELECT count(*) FROM ai_cleanup_suggestions s WHERE "
      "s.state='suggested' AND ("
      "(s.kind='ocr' AND EXISTS(SELECT 1 FROM ocr_records r "
      "WHERE r.id=s.record_id AND r.deleted_at_ms IS NULL)) "
      "OR (s.kind='paste' AND EXISTS(SELECT 1 FROM "
      "paste_items p WHERE p.id=s.record_id)))");
}

Result<std::int64_t, StorageError> count_archived_records(const db::Connection& conn) {
  // The three sub-counts can be added directly because count(*) gives 0 and not NULL for an empty
  // table.
  return conn.query_i64(
      "SELECT (SELECT count(*) FROM ocr_records WHERE archived_month IS NOT "
      "NULL AND deleted_at_ms IS NULL) + "
      "(SELECT count(*) FROM paste_items WHERE archived_month IS NOT NULL) + "
      "(SELECT count(*) FROM path_references WHERE archived_month IS NOT "
      "NULL)");
}

// The two counts below start from the notes and the versions rather than test every record, so
// they cost what there is of those, not what there is of the library. They count what the tags'
// filters select: a note is keyed by kind and record id and a record's id is unique, so each live
// record with a note that is not empty is counted once.
std::string live_noted_records_count_sql(RecordKind kind) {
  // The alias is put only in front of the condition's first word, so the kind's condition has to
  // be a single one that starts with a bare column name. A kind without a condition adds nothing,
  // and all its rows count as live.
  const auto live = record_kind_live_condition(kind);
  return fmt::format(
      "SELECT count(*) FROM record_notes rn WHERE rn.kind='{}' AND rn.content<>'' AND "
      "EXISTS(SELECT 1 FROM {} r WHERE r.id=rn.record_id{})",
      record_kind_name(kind), record_kind_table(kind), live ? fmt::format(" AND r.{}", *live) : std::string());
}

// DISTINCT comes before the join so that an item counts once however many versions it has: three
// versions of one item and one of another give 2, not 4.
const std::string_view kPasteItemsWithVersionsCountSql =
    "SELECT count(*) FROM (SELECT DISTINCT item_pk FROM paste_text_versions) v "
    "JOIN paste_items r ON r.item_pk=v.item_pk WHERE r.kind='text'";

Result<std::vector<TagUsage>, StorageError> list_tags_with_usage(Storage& storage) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  std::vector<TagUsage> out;
  // Each link table is counted in its own subquery, because joining them would multiply the rows:
  // a tag on 2 images and 3 pastes gives 5 here, while a join would give 6. Only links are looked
  // at, so the link of a soft-deleted image still counts, unlike in the derived entries below.
  TOVA_TRY(auto stmt, conn->prepare("SELECT t.id, t.name, t.row_version, (SELECT count(*) "
                                    "FROM ocr_record_tags ort WHERE "
                                    "ort.tag_pk = t.tag_pk) + (SELECT count(*) FROM "
                                    "paste_item_tags pit WHERE pit.tag_pk = "
                                    "t.tag_pk) + (SELECT count(*) FROM "
                                    "path_reference_tags prt WHERE prt.tag_pk = t.tag_pk) "
                                    "FROM tags t ORDER BY t.name_key, t.tag_pk"));
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TagUsage tag;
    TOVA_TRY(tag.id, stmt.get_text(0));
    TOVA_TRY(tag.name, stmt.get_text(1));
    TOVA_TRY(tag.row_version, stmt.get_i64(2));
    TOVA_TRY(tag.usage_count, stmt.get_i64(3));
    out.push_back(std::move(tag));
  }

  bool has_private = false;
  // Only the returned copy is renamed; the stored row keeps its name, and the entry stays where
  // its stored name key sorted it.
  for (TagUsage& tag : out) {
    if (tag.id != "system:private") continue;
    tag.name = "Private";
    has_private = true;
  }
  if (!has_private) out.push_back({"system:private", "Private", 1, 0});

  TOVA_TRY(const std::int64_t cleanup, count_pending_cleanup_suggestions(*conn));
  out.push_back({"system:ai-cleanup", "AI suggests cleanup", 1, cleanup});

  std::int64_t notes = 0;
  // One query per kind, since a note's record has to be looked up in the table of its own kind.
  for (const RecordKind kind : kAllRecordKinds) {
    TOVA_TRY(const std::int64_t n, conn->query_i64(live_noted_records_count_sql(kind)));
    notes += n;
  }
  out.push_back({"system:note", "Notes", 1, notes});

  TOVA_TRY(const std::int64_t versions, conn->query_i64(std::string(kPasteItemsWithVersionsCountSql)));
  out.push_back({"system:paste-versions", "Version history", 1, versions});

  TOVA_TRY(const std::int64_t archived, count_archived_records(*conn));
  out.push_back({"system:archive", "Archived", 1, archived});
  return out;
}

}  // namespace tova
