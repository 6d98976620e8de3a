/*
 * Applies one edit to one group of records and returns the group's id, with or without a fresh
 * list of all groups. apply_content_group_edit sends Create straight to the content tables; for
 * the other edits it loads the group, compares the revision, then looks for a content_groups row.
 * A group without that row stays with the legacy executor if as_legacy_mutation can express the
 * edit; otherwise change_content_group carries it out on the content tables or the member records.
 * Some checks run after the AI guard has already written, so a caller that receives an error has
 * to roll its transaction back.
 */
#include "records/content_groups/mutations.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app_services/ui_text_support.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "records/ai_scope.h"
#include "records/history/record_services.h"
#include "records/record_groups/executor.h"
#include "records/record_groups/favorites.h"
#include "records/record_groups/listing.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

using CM = ContentGroupMutation;

constexpr std::size_t kMaxContentGroupNameChars = 120;

// The group fields the AI change log files group edits under.
constexpr std::string_view kAiGroupFields = "field IN ('group','content_group','record')";

// Both C0 and DEL through C1 count: tab (0x09) and 0x85 are refused, space (0x20) and no-break
// space (0xA0) are not.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Picks the revision out of whichever alternative is held. Create has no such field and yields the
// static empty optional, which must outlive the call because the result is a reference.
const std::optional<std::string>& revision_of(const ContentGroupMutation& mutation) {
  return std::visit(
      [](const auto& alt) -> const std::optional<std::string>& {
        if constexpr (requires { alt.revision; }) {
          return alt.revision;
        } else {
          static const std::optional<std::string> none;
          return none;
        }
      },
      mutation.action);
}

// True for an empty list, so an empty Add or Reorder on a legacy group goes to the legacy executor
// instead of forcing a conversion.
bool all_of_kind(const std::vector<RecordRef>& refs, RecordKind kind) {
  return std::all_of(refs.begin(), refs.end(), [kind](const RecordRef& r) { return r.kind == kind; });
}

// Keeps the order, which Reorder depends on, but drops the kinds: use it only where all references
// share one kind.
std::vector<std::string> ids_of(const std::vector<RecordRef>& refs) {
  std::vector<std::string> ids;
  ids.reserve(refs.size());
  for (const RecordRef& ref : refs) ids.push_back(ref.id);
  return ids;
}

// Does nothing unless the intent flag is set. The marker wraps the full group id, so a group
// "content:ab" is noted as "group:content:ab". Callers pass only the records that are joining, not
// those already in the group.
Result<Unit, StorageError> note_member_intents(const db::Connection& conn, const std::vector<RecordRef>& members,
                                               std::string_view group_id) {
  if (!lan_mark_intent_flag()) return Unit{};
  const std::string marker = fmt::format("group:{}", group_id);
  for (const RecordRef& member : members) TOVA_CHECK(note_lan_mark_intent(conn, member.kind, member.id, marker));
  return Unit{};
}

// Lists on the same connection after the edit, so the result already shows the uncommitted change.
Result<ContentGroupMutationResult, StorageError> finish(const db::Connection& conn, std::string group_id) {
  TOVA_TRY(std::vector<ContentGroup> groups, list_unified_groups(conn));
  return ContentGroupMutationResult{std::move(group_id), std::move(groups)};
}

// A new group needs at least two records, none of them grouped yet, although Remove may later
// shrink it to one. Validation comes first so that the guard and the save only see existing,
// distinct records; the name is checked before the guard writes anything.
Result<std::string, StorageError> create_content_group(const db::Connection& conn, const CM::Create& m) {
  TOVA_CHECK(validate_content_group_members(conn, m.members, 2, true));
  TOVA_TRY(const std::string hex, random_group_id_hex());
  ContentGroup group;
  group.id = "content:" + hex;
  TOVA_TRY(group.name, validate_group_name(m.name));
  group.members = m.members;
  group.created_at_ms = clock().now_ms();
  TOVA_CHECK(guard_group_ai_changes(conn, group.members));
  TOVA_CHECK(save_content_group(conn, group));
  TOVA_CHECK(note_member_intents(conn, group.members, group.id));
  return std::move(group.id);
}

// The same edit in the legacy form, when a legacy group can take it without changing generation.
std::optional<GroupMutation> as_legacy_mutation(const ContentGroupMutation& mutation, const ContentGroup& group) {
  using GM = GroupMutation;
  // The caller has to make sure that both legacy fields are present. An empty result means the
  // edit would mix kinds: adding a paste record to a legacy ocr group cannot be written in the
  // legacy form, so it falls through to change_content_group.
  const RecordKind kind = *group.legacy_kind;
  const std::string& id = *group.legacy_id;
  if (const auto* m = std::get_if<CM::Rename>(&mutation.action)) return GM{GM::Rename{id, m->name}};
  if (const auto* m = std::get_if<CM::Remove>(&mutation.action)) {
    if (m->member.kind != kind) return std::nullopt;
    return GM{GM::Remove{id, m->member.id}};
  }
  if (const auto* m = std::get_if<CM::Reorder>(&mutation.action)) {
    if (!all_of_kind(m->members, kind)) return std::nullopt;
    return GM{GM::Reorder{id, ids_of(m->members)}};
  }
  if (const auto* m = std::get_if<CM::Add>(&mutation.action)) {
    if (!all_of_kind(m->members, kind)) return std::nullopt;
    return GM{GM::Add{id, ids_of(m->members)}};
  }
  if (std::holds_alternative<CM::Dissolve>(mutation.action)) return GM{GM::Dissolve{id}};
  if (const auto* m = std::get_if<CM::Favorite>(&mutation.action)) return GM{GM::Favorite{id, m->favorite}};
  // Only Tags is left here. Create has been handled earlier by apply_content_group_edit; std::get
  // would throw on it.
  const auto& m = std::get<CM::Tags>(mutation.action);
  return GM{GM::Tags{id, ids_of(group.members), m.add_tag_ids, m.remove_tag_ids}};
}

// The edit on the content tables (a legacy group reaching this is converted by the save).
Result<Unit, StorageError> change_content_group(const db::Connection& conn, const ContentGroupMutation& mutation,
                                                ContentGroup group) {
  // Edits of the name, the membership, the order or the group's existence are guarded; Favorite
  // and Tags are not. Add also guards the joining records, before they are validated, so the list
  // may still hold repeats or unknown ids at this point.
  const bool guarded = std::holds_alternative<CM::Add>(mutation.action) ||
                       std::holds_alternative<CM::Rename>(mutation.action) ||
                       std::holds_alternative<CM::Remove>(mutation.action) ||
                       std::holds_alternative<CM::Reorder>(mutation.action) ||
                       std::holds_alternative<CM::Dissolve>(mutation.action);
  if (guarded) {
    std::vector<RecordRef> touched = group.members;
    if (const auto* m = std::get_if<CM::Add>(&mutation.action))
      touched.insert(touched.end(), m->members.begin(), m->members.end());
    TOVA_CHECK(guard_group_ai_changes(conn, touched));
  }

  if (const auto* m = std::get_if<CM::Rename>(&mutation.action)) {
    TOVA_TRY(group.name, validate_group_name(m->name));
    return save_content_group(conn, group);
  }
  if (const auto* m = std::get_if<CM::Remove>(&mutation.action)) {
    auto& members = group.members;
    const auto found = std::find(members.begin(), members.end(), m->member);
    // A record of another kind aimed at a legacy group also ends here, since as_legacy_mutation
    // declines it and the group does not hold it.
    if (found == members.end()) return err(coded_storage_error("image_group_members_changed"));
    if (members.size() == 1) return err(coded_storage_error("image_group_last_member"));
    members.erase(found);
    return save_content_group(conn, group);
  }
  if (const auto* m = std::get_if<CM::Reorder>(&mutation.action)) {
    // Grouped records are allowed because these already belong to this group. The check must
    // precede the comparison below: it rejects repeats, and without it [a, a] would match the set
    // {a, b} in both size and inclusion.
    TOVA_CHECK(validate_content_group_members(conn, m->members, 1, false));
    // Both lists are free of repeats, so equal sizes and inclusion make equal sets.
    const std::unordered_set<RecordRef> present(group.members.begin(), group.members.end());
    // With {a, b} present, [b, a] passes, [a] fails on size and [a, c] fails on inclusion.
    const bool same = m->members.size() == present.size() &&
                      std::all_of(m->members.begin(), m->members.end(),
                                  [&](const RecordRef& r) { return present.count(r) > 0; });
    if (!same) return err(coded_storage_error("image_group_members_changed"));
    group.members = m->members;
    return save_content_group(conn, group);
  }
  if (std::holds_alternative<CM::Dissolve>(mutation.action)) {
    // The member rows go with the group row.
    TOVA_CHECK(conn.execute("DELETE FROM content_groups WHERE id=?1", {db::SqlValue(group.id)}));
    return Unit{};
  }
  // Favorites and tags belong to the records, so each member is written on its own and nothing the
  // revision hashes changes.
  if (const auto* m = std::get_if<CM::Favorite>(&mutation.action)) {
    for (const RecordRef& member : group.members)
      TOVA_CHECK(set_record_favorite(conn, member.kind, member.id, m->favorite));
    return Unit{};
  }
  if (const auto* m = std::get_if<CM::Tags>(&mutation.action)) {
    TOVA_CHECK(check_group_tag_lists(m->add_tag_ids, m->remove_tag_ids));
    for (const RecordRef& member : group.members)
      TOVA_CHECK(edit_member_tags(conn, member.kind, {member.id}, m->add_tag_ids, m->remove_tag_ids));
    return Unit{};
  }
  const auto& m = std::get<CM::Add>(mutation.action);
  // Refusing grouped records also refuses those already in this group, so the append below cannot
  // create a repeat. The limit here covers only the joining list; the total is checked by the
  // save, so 995 members plus 10 new ones is refused there.
  TOVA_CHECK(validate_content_group_members(conn, m.members, 1, true));
  TOVA_CHECK(note_member_intents(conn, m.members, group.id));
  group.members.insert(group.members.end(), m.members.begin(), m.members.end());
  return save_content_group(conn, group);
}

}  // namespace

Result<ContentGroupMutationResult, StorageError> apply_content_group_mutation(const db::Connection& conn,
                                                                              const ContentGroupMutation& mutation) {
  TOVA_TRY(std::string group_id, apply_content_group_edit(conn, mutation));
  return finish(conn, std::move(group_id));
}

Result<std::string, StorageError> apply_content_group_edit(const db::Connection& conn,
                                                          const ContentGroupMutation& mutation) {
  if (const auto* create = std::get_if<CM::Create>(&mutation.action)) return create_content_group(conn, *create);

  // No kind is hinted, so a legacy group is found only by its full "legacy:<kind>:<id>" form, not
  // by its bare legacy id.
  TOVA_TRY(std::optional<ContentGroup> loaded, load_group_member_records(conn, request_group_id(mutation), std::nullopt));
  if (!loaded) return err(coded_storage_error("image_group_not_found"));
  ContentGroup group = std::move(*loaded);
  const std::optional<std::string>& revision = revision_of(mutation);
  if (revision && *revision != group.revision) return err(coded_storage_error("image_group_members_changed"));

  // The id alone does not tell the generation, because a converted group keeps its "legacy:" id.
  // Only a row in content_groups proves that the group has moved.
  TOVA_TRY(const std::int64_t stored,
           conn.query_i64("SELECT EXISTS(SELECT 1 FROM content_groups WHERE id=?1)", {db::SqlValue(group.id)}));
  if (stored == 0) {
    if (!group.legacy_kind || !group.legacy_id) return err(image_group_missing_error());
    if (const std::optional<GroupMutation> legacy = as_legacy_mutation(mutation, group)) {
      // No count limit: a legacy edit made here never reports deferred units.
      TOVA_CHECK(apply_group_mutation(conn, *group.legacy_kind, *legacy, RetentionSettings{}));
      return std::move(group.id);
    }
  }
  // Copied before the group is moved into the call, since the id is still needed for the result.
  std::string group_id = group.id;
  TOVA_CHECK(change_content_group(conn, mutation, std::move(group)));
  return group_id;
}

Result<std::optional<ContentGroup>, StorageError> load_group_member_records(const db::Connection& conn,
                                                                            const std::string& group_id,
                                                                            std::optional<RecordKind> kind) {
  using Out = std::optional<ContentGroup>;
  // The content tables come first, so a converted group is found there under its old id before the
  // legacy records are asked.
  TOVA_TRY(std::vector<ContentGroup> content, load_content_groups(conn, group_id, kind));
  for (ContentGroup& group : content)
    if (group.id == group_id) return Out{std::move(group)};
  // Otherwise the group continuing the hinted kind's legacy group of this legacy id.
  if (!content.empty()) return Out{std::move(content.front())};

  for (const RecordKind candidate : kAllRecordKinds) {
    const std::string prefix = fmt::format("legacy:{}:", record_kind_name(candidate));
    std::string legacy_id;
    // "legacy:ocr:abc" gives "abc" for the ocr candidate; a bare "abc" is tried only for the
    // hinted kind, and other candidates are skipped.
    if (group_id.starts_with(prefix))
      legacy_id = group_id.substr(prefix.size());
    else if (kind == candidate)
      legacy_id = group_id;
    else
      continue;
    TOVA_TRY(std::vector<GroupSummaryDto> legacy, query_legacy_groups(conn, candidate, legacy_id));
    if (!legacy.empty()) return Out{legacy_group_as_content_group(candidate, std::move(legacy.front()))};
  }
  return Out{};
}

Result<Unit, StorageError> validate_content_group_members(const db::Connection& conn,
                                                          const std::vector<RecordRef>& members,
                                                          std::size_t minimum, bool refuse_grouped) {
  if (!is_valid_member_list(members, minimum, [](const RecordRef& r) -> std::string_view { return r.id; }))
    return err(coded_storage_error("image_group_invalid_members"));
  for (const RecordRef& member : members) {
    const db::SqlValue id(member.id);
    // An ocr query has three outcomes: no row when missing or trashed, 0 when the image is absent,
    // 1 when usable. For the other kinds an existing row is enough.
    const std::string available_sql =
        member.kind == RecordKind::Ocr
            ? std::string("SELECT image_asset_file_pk IS NOT NULL FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL")
            : fmt::format("SELECT 1 FROM {} WHERE id=?1", record_kind_table(member.kind));
    TOVA_TRY(const std::optional<std::int64_t> available,
             conn.query_optional<std::int64_t>(available_sql, {id},
                                               [](const db::Statement& s) { return s.get_i64(0); }));
    if (!available || *available == 0) return err(coded_storage_error("image_group_record_unavailable"));
    if (!refuse_grouped) continue;
    // The record's content group id, else "legacy:<kind>:" and the id of its legacy group object.
    const std::string_view name = record_kind_name(member.kind);
    const std::string_view field = record_kind_group_field(member.kind);
    // A member row wins over the legacy object. A legacy id that is not JSON text falls out of the
    // CASE as NULL, so the record counts as ungrouped. The row itself is known to exist from the
    // check above.
    const std::string grouped_sql = fmt::format(
        "SELECT COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='{0}' AND m.record_id={1}id),\n"
        "CASE WHEN json_type({1}unknown_json,'$.{2}.id')='text' THEN 'legacy:{0}:' || "
        "json_extract({1}unknown_json,'$.{2}.id') END) IS NOT NULL FROM {3} WHERE id=?1",
        name, "", field, record_kind_table(member.kind));
    TOVA_TRY(const std::int64_t grouped, conn.query_i64(grouped_sql, {id}));
    if (grouped != 0) return err(coded_storage_error("image_group_already_grouped"));
  }
  return Unit{};
}

Result<std::string, StorageError> validate_group_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::size_t chars = 0;
  // next_scalar moves pos forward, so chars counts scalar values, not bytes: 120 two-byte letters
  // fill 240 bytes and still pass. A name that trims to nothing leaves chars at 0.
  for (std::size_t pos = 0; pos < trimmed.size(); ++chars)
    if (is_control(ui_text_detail::next_scalar(trimmed, pos))) return err(coded_storage_error("image_group_invalid_name"));
  if (chars == 0 || chars > kMaxContentGroupNameChars) return err(coded_storage_error("image_group_invalid_name"));
  return std::string(trimmed);
}

Result<Unit, StorageError> guard_group_ai_changes(const db::Connection& conn, const std::vector<RecordRef>& members) {
  TOVA_TRY(const std::string source, conn.query_text("SELECT source FROM ai_write_context WHERE singleton=1"));
  if (source == kWriteSourceUndo || source == kWriteSourceAi) return Unit{};
  const std::string pending_sql = fmt::format(
      "SELECT EXISTS(SELECT 1 FROM ai_changes WHERE kind=?1 AND record_id=?2 AND {} AND status='pending' "
      "AND id NOT IN (SELECT value FROM json_each((SELECT approved_json FROM ai_write_context WHERE singleton=1))))",
      kAiGroupFields);
  // Only pending rows change status; rows already decided keep theirs and just lose their retained
  // undo.
  const std::string retire_sql = fmt::format(
      "UPDATE ai_changes SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END, "
      "undo_retained=0, reason='manual', resolved_at_ms=?3 "
      "WHERE kind=?1 AND record_id=?2 AND {} AND undo_retained=1",
      kAiGroupFields);
  // Each member is checked and retired in turn, so a refusal at the third leaves the first two
  // retired until the caller rolls back. A record listed twice does no harm: its rows no longer
  // match undo_retained=1.
  for (const RecordRef& member : members) {
    const db::SqlValue kind(std::string(record_kind_name(member.kind)));
    const db::SqlValue id(member.id);
    TOVA_TRY(const std::int64_t pending, conn.query_i64(pending_sql, {kind, id}));
    if (source == kWriteSourceManual && pending != 0) return err(coded_storage_error("AI_REVIEW_REQUIRED"));
    TOVA_CHECK(conn.execute(retire_sql, {kind, id, db::SqlValue(clock().now_ms())}));
  }
  return Unit{};
}

}  // namespace tova
