#include "records/content_groups/group_store.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "records/record_groups/executor.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

namespace {

// The members joined with their records: a missing record or a trashed image leaves all three
// record columns NULL and the row out.
constexpr std::string_view kLoadGroupsSql = R"SQL(
SELECT g.id, g.name, g.created_at_ms, g.legacy_kind, g.legacy_id, m.kind, m.record_id,
  CASE WHEN json_type(COALESCE(o.unknown_json, p.unknown_json, f.unknown_json, '{{}}'), '$.favoriteAtMs') = 'integer'
    AND COALESCE(json_extract(COALESCE(o.unknown_json, p.unknown_json, f.unknown_json, '{{}}'), '$.favoriteAtMs'), 0) > 0
  THEN 1 ELSE 0 END
FROM content_groups g
JOIN content_group_members m ON m.group_id = g.id
LEFT JOIN ocr_records o ON m.kind = 'ocr' AND o.id = m.record_id AND o.deleted_at_ms IS NULL
LEFT JOIN paste_items p ON m.kind = 'paste' AND p.id = m.record_id
LEFT JOIN path_references f ON m.kind = 'path_ref' AND f.id = m.record_id
WHERE {} AND (o.id IS NOT NULL OR p.id IS NOT NULL OR f.id IS NOT NULL)
ORDER BY g.id, m.position, m.kind, m.record_id)SQL";

std::string_view load_filter(const std::optional<std::string>& group_id, std::optional<RecordKind> kind) {
  if (!group_id) return "(?1 IS NULL AND ?2 IS NULL)";
  if (!kind) return "g.id = ?1 AND ?2 IS NULL";
  return "(g.id = ?1 OR (g.legacy_kind = ?2 AND g.legacy_id = ?1))";
}

std::optional<std::string> kind_param(std::optional<RecordKind> kind) {
  if (!kind) return std::nullopt;
  return std::string(record_kind_name(*kind));
}

}  // namespace

Result<std::vector<ContentGroup>, StorageError> load_content_groups(const db::Connection& conn,
                                                                    const std::optional<std::string>& group_id,
                                                                    std::optional<RecordKind> kind) {
  TOVA_TRY(auto stmt, conn.prepare(fmt::format(kLoadGroupsSql, load_filter(group_id, kind))));
  TOVA_CHECK(stmt.bind(1, group_id));
  TOVA_CHECK(stmt.bind(2, kind_param(kind)));
  std::map<std::string, ContentGroup> groups;
  while (true) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(std::string id, stmt.get_text(0));
    TOVA_TRY(const auto legacy_kind_text, stmt.get_opt_text(3));
    std::optional<RecordKind> legacy_kind;
    if (legacy_kind_text) {
      TOVA_TRY(legacy_kind, parse_record_kind(*legacy_kind_text));
    }
    auto found = groups.find(id);
    if (found == groups.end()) {
      ContentGroup group;
      group.id = id;
      TOVA_TRY(group.name, stmt.get_text(1));
      TOVA_TRY(group.created_at_ms, stmt.get_opt_i64(2));
      TOVA_TRY(group.legacy_id, stmt.get_opt_text(4));
      group.legacy_kind = legacy_kind;
      found = groups.emplace(std::move(id), std::move(group)).first;
    }
    TOVA_TRY(const auto member_kind_text, stmt.get_text(5));
    TOVA_TRY(const RecordKind member_kind, parse_record_kind(member_kind_text));
    TOVA_TRY(std::string record_id, stmt.get_text(6));
    TOVA_TRY(const std::int64_t favorite, stmt.get_i64(7));
    RecordRef ref{member_kind, std::move(record_id)};
    ContentGroup& group = found->second;
    if (favorite != 0) {
      ++group.favorite_count;
      group.favorite_members.insert(ref);
    }
    group.members.push_back(std::move(ref));
  }
  std::vector<ContentGroup> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) out.push_back(compute_group_revision(std::move(group)));
  return out;
}

std::string group_revision_text(const ContentGroup& group) {
  std::string text = "[";
  json::encode_into(text, group.id);
  text += ',';
  json::encode_into(text, group.name);
  text += ',';
  json::encode_into(text, group.members);
  text += ',';
  json::encode_into(text, group.created_at_ms);
  text += ']';
  return text;
}

ContentGroup compute_group_revision(ContentGroup group) {
  group.revision = sha256_hex_of(group_revision_text(group));
  return group;
}

Result<Unit, StorageError> save_content_group(const db::Connection& conn, const ContentGroup& group) {
  if (group.members.size() > kMaxContentGroupMembers)
    return err(coded_storage_error("image_group_invalid_members"));
  const db::SqlValue group_id(group.id);

  // Rows of trashed images stay where they are; every other row is written again below.
  TOVA_CHECK(conn.execute(
      "DELETE FROM content_group_members WHERE group_id = ?1 AND NOT (kind = 'ocr' AND NOT EXISTS("
      "SELECT 1 FROM ocr_records o WHERE o.id = content_group_members.record_id AND o.deleted_at_ms IS NULL))",
      {group_id}));
  const std::optional<std::string> legacy_kind = kind_param(group.legacy_kind);
  TOVA_CHECK(conn.execute(
      "INSERT INTO content_groups(id, name, created_at_ms, legacy_kind, legacy_id) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name",
      {group_id, db::SqlValue(group.name),
       group.created_at_ms ? db::SqlValue(*group.created_at_ms) : db::SqlValue(nullptr),
       legacy_kind ? db::SqlValue(*legacy_kind) : db::SqlValue(nullptr),
       group.legacy_id ? db::SqlValue(*group.legacy_id) : db::SqlValue(nullptr)}));

  // The trashed images of a continued legacy image group come along at their legacy positions.
  if (group.legacy_kind == RecordKind::Ocr && group.legacy_id) {
    TOVA_CHECK(conn.execute(
        "INSERT OR IGNORE INTO content_group_members(kind, record_id, group_id, position) "
        "SELECT 'ocr', id, ?1, COALESCE(json_extract(unknown_json, '$.imageGroup.position'), 0) "
        "FROM ocr_records WHERE deleted_at_ms IS NOT NULL AND json_extract(unknown_json, '$.imageGroup.id') = ?2",
        {group_id, db::SqlValue(*group.legacy_id)}));
  }

  std::set<std::int64_t> reserved;
  {
    TOVA_TRY(auto stmt, conn.prepare("SELECT position FROM content_group_members WHERE group_id = ?1"));
    TOVA_CHECK(stmt.bind(1, group.id));
    while (true) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(const std::int64_t position, stmt.get_i64(0));
      reserved.insert(position);
    }
  }

  std::int64_t position = 0;
  for (const RecordRef& member : group.members) {
    while (reserved.count(position)) ++position;
    TOVA_CHECK(conn.execute(
        "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (?1, ?2, ?3, ?4)",
        {db::SqlValue(std::string(record_kind_name(member.kind))), db::SqlValue(member.id), group_id,
         db::SqlValue(position)}));
    ++position;
    // A content member keeps no legacy group object.
    TOVA_CHECK(conn.execute(fmt::format("UPDATE {} SET unknown_json = json_remove(unknown_json, '$.{}') WHERE id = ?1",
                                        record_kind_table(member.kind), record_kind_group_field(member.kind)),
                            {db::SqlValue(member.id)}));
  }
  return Unit{};
}

Result<std::string, StorageError> record_group_snapshot_json(const db::Connection& conn, RecordKind kind,
                                                             std::string_view record_id) {
  return conn.query_text(
      "SELECT COALESCE(json_group_array(json_array(m.kind, m.record_id, m.position, g.name) "
      "ORDER BY m.position, m.kind, m.record_id), '[]') "
      "FROM content_group_members m JOIN content_groups g ON g.id = m.group_id "
      "WHERE m.group_id = (SELECT group_id FROM content_group_members WHERE kind = ?1 AND record_id = ?2)",
      {db::SqlValue(std::string(record_kind_name(kind))), db::SqlValue(std::string(record_id))});
}

}  // namespace tova
