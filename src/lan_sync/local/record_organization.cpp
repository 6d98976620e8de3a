#include "lan_sync/local/record_organization.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/json_record.h"
#include "records/tags_pins/pin_sql.h"
#include "storage/record_kind.h"
#include "storage/record_marks.h"

namespace tova::lan_sync {
namespace organization_detail {

// The legacy group object a record keeps in its unknown_json, as sync reads it: object or array
// form, other members ignored, a repeated member refused.
struct LegacyGroup {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
};

const json::Record<LegacyGroup>& describe(json::Tag<LegacyGroup>) {
  using G = LegacyGroup;
  static const auto& r = json::describe_record<G>("LegacyGroup", [](auto& r) {
    r.field("id", &G::id).required();
    r.field("name", &G::name).required();
    r.field("position", &G::position).required();
    r.field("createdAtMs", &G::created_at_ms).omit_empty();
  });
  return r;
}

// The row and tag statements of one kind, built once from the kind's fixed table facts.
struct KindStatements {
  std::string row;
  std::string tags;
};

KindStatements make_statements(RecordKind kind) {
  const std::string_view table = record_kind_table(kind);
  const std::string_view key = record_kind_key_column(kind);
  return KindStatements{
      fmt::format("SELECT {0} , json_extract(unknown_json, '$.{1}'),\n"
                  "        ({2} OR COALESCE(json_type(unknown_json, '$.lanSyncClipboardCollected')='true', 0))\n"
                  "        FROM {3} WHERE id=?1",
                  key, record_kind_group_field(kind), clipboard_collected_sql(kind, table), table),
      fmt::format("SELECT t.name FROM tags t JOIN {0} rt ON rt.tag_pk=t.tag_pk\n"
                  "        WHERE rt.{1}=?1 AND t.id NOT LIKE 'system:%' ORDER BY t.name_key, t.id",
                  record_kind_tag_table(kind), key)};
}

const KindStatements& statements_for(RecordKind kind) {
  static const std::array<KindStatements, 3> all{make_statements(RecordKind::Ocr), make_statements(RecordKind::Paste),
                                                 make_statements(RecordKind::PathRef)};
  return all[static_cast<int>(kind)];
}

// No group for anything but a well-formed group object; why it is not is of no use to sync.
std::optional<RecordGroupPart> read_legacy_group(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto group = json::decode<LegacyGroup>(*value);
  if (!group) return std::nullopt;
  return RecordGroupPart{std::move(group->id), std::move(group->name), group->position, group->created_at_ms};
}

struct OrganizationRow {
  std::int64_t key = 0;
  std::optional<std::string> group_json;
  bool collected = false;
};

}  // namespace organization_detail

Result<RecordOrganizationPart, StorageError> read_record_organization(const db::Connection& conn,
                                                                      OrganizedRecordKind kind,
                                                                      std::string_view record_id) {
  using namespace organization_detail;
  const auto record_kind = static_cast<RecordKind>(static_cast<int>(kind));
  const KindStatements& statements = statements_for(record_kind);

  TOVA_TRY(auto row, conn.query_optional<OrganizationRow>(
                         statements.row, {db::SqlValue(std::string(record_id))},
                         [](const db::Statement& st) -> Result<OrganizationRow, StorageError> {
                           OrganizationRow r;
                           TOVA_TRY(r.key, st.get_i64(0));
                           TOVA_TRY(r.group_json, st.get_opt_text(1));
                           TOVA_TRY(const std::int64_t collected, st.get_i64(2));
                           r.collected = collected != 0;
                           return r;
                         }));
  RecordOrganizationPart state;
  state.note = std::string();
  if (!row) return state;

  state.group = read_legacy_group(row->group_json);
  state.clipboard_collected = row->collected;

  TOVA_TRY(auto tags_stmt, conn.prepare(statements.tags));
  TOVA_CHECK(tags_stmt.bind(1, row->key));
  while (true) {
    TOVA_TRY(const bool has_row, tags_stmt.step());
    if (!has_row) break;
    TOVA_TRY(std::string name, tags_stmt.get_text(0));
    state.tags.push_back(std::move(name));
  }

  const std::array<std::pair<std::string_view, bool*>, 3> pins{{{"history", &state.pinned_history},
                                                                  {"favorites", &state.pinned_favorites},
                                                                  {"archive", &state.pinned_archive}}};
  for (const auto& [scope, flag] : pins) {
    TOVA_TRY(const PinTable table, pin_table_for_scope(record_kind_name(record_kind), scope));
    const std::string sql =
        fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {}=?1)", table.pin_table, table.key_column);
    TOVA_TRY(const std::int64_t pinned, conn.query_i64(sql, {db::SqlValue(row->key)}));
    *flag = pinned != 0;
  }

  TOVA_TRY(auto note, conn.query_optional<std::string>(
                          "SELECT content FROM record_notes WHERE kind=?1 AND record_id=?2",
                          {db::SqlValue(std::string(record_kind_name(record_kind))),
                           db::SqlValue(std::string(record_id))},
                          [](const db::Statement& st) { return st.get_text(0); }));
  if (note) state.note = std::move(*note);
  return state;
}

}  // namespace tova::lan_sync
