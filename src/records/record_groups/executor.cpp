/*
 * Turns one group request into updates of member records and answers with the kind's groups as
 * they stand afterwards. apply_group_mutation chooses the branch, legacy or content; each branch
 * starts from a fresh listing, applies the request and then reloads through load_kind_groups on
 * the same connection, so the result already shows changes that are not yet committed. A legacy
 * group has no row of its own: its name and order live in the members' JSON, so changing either
 * rewrites the members. Several steps write record by record and can fail halfway, so they rely on
 * the enclosing transaction, which apply_group_mutation_tx supplies, to undo a partial change.
 */
#include "records/record_groups/executor.h"

#include <openssl/rand.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app_services/ui_text_support.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "records/content_groups/mutations.h"
#include "records/history/record_services.h"
#include "records/record_groups/favorites.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

const json::Record<GroupMutationResult>& describe(json::Tag<GroupMutationResult>) {
  using R = GroupMutationResult;
  static const auto& r = json::describe_record<R>("GroupMutationResult", [](auto& r) {
    r.field("groups", &R::groups).required();
    // Not marked required, because it is often empty: the content branch and the legacy steps
    // without a recheck leave it unset.
    r.field("deferredImageCount", &R::deferred_image_count);
  });
  return r;
}

namespace {

constexpr std::size_t kMaxGroupNameChars = 80;
// Besides the private tag, a legacy group's tag request names at most this many tags per list.
constexpr std::size_t kMaxLegacyGroupTagIds = 32;

// The usable-record condition of the kind: an image record needs its image file.
std::string_view usable_condition(RecordKind kind) {
  return kind == RecordKind::Ocr ? "image_asset_file_pk IS NOT NULL" : "1";
}

// The kind's display units when a retention mode other than "keep" limits the kind's count and
// the units exceed the limit; otherwise none.
Result<std::optional<std::uint64_t>, StorageError> deferred_unit_count(const db::Connection& conn, RecordKind kind,
                                                                       const RetentionSettings& retention) {
  const RetentionRule& rule = retention.rule(kind);
  // Both switches must be on for a limit to count; with either one off the units are not even
  // counted.
  if (!retention.archive_enabled || !rule.count_limit_enabled) return std::optional<std::uint64_t>{};
  TOVA_TRY(const std::uint64_t units, count_remaining_units(conn, kind));
  // The limit itself is still allowed: with a limit of 100, 100 units give none and 101 units give
  // 101. The value returned is the full unit count, not the excess.
  if (units > rule.count_limit) return std::optional<std::uint64_t>{units};
  return std::optional<std::uint64_t>{};
}

// Both lists name the same ids; repetitions collapse.
bool same_id_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The views point into the argument vectors, which outlive both sets. Since {a, a, b} equals {a,
  // b} here, a caller that must refuse repetitions has to check for them separately.
  const std::unordered_set<std::string_view> sa(a.begin(), a.end());
  const std::unordered_set<std::string_view> sb(b.begin(), b.end());
  return sa == sb;
}

// Counts entries, not distinct ids: an ordinary tag listed twice counts twice, while the private
// tag never counts.
std::size_t count_other_than_private(const std::vector<std::string>& tag_ids) {
  return static_cast<std::size_t>(std::count_if(tag_ids.begin(), tag_ids.end(),
                                                [](const std::string& id) { return id != kPrivateTagId; }));
}

// Notes one intent per record with the marker "group:" followed by the group id, so group ab gives
// "group:ab". It does nothing unless lan_mark_intent_flag() is set. Legacy Create and Add call it,
// for the records that join; the other legacy steps do not.
Result<Unit, StorageError> note_group_intents(const db::Connection& conn, RecordKind kind,
                                              const std::vector<std::string>& record_ids, std::string_view group_id) {
  if (!lan_mark_intent_flag()) return Unit{};
  const std::string marker = fmt::format("group:{}", group_id);
  for (const std::string& id : record_ids) TOVA_CHECK(note_lan_mark_intent(conn, kind, id, marker));
  return Unit{};
}

// ----- legacy steps -----

Result<Unit, StorageError> legacy_create(const db::Connection& conn, RecordKind kind, const GroupMutation::Create& m,
                                         const std::vector<GroupSummaryDto>& groups) {
  // A new group needs two members, although Remove may later shrink a group to one. No row is
  // written until the members, the random id and the name have all passed, and this order decides
  // which error a request with several problems gets.
  TOVA_CHECK(validate_group_member_ids(m.record_ids, 2));
  TOVA_CHECK(check_records_groupable(conn, kind, m.record_ids, groups));
  TOVA_TRY(std::string id, random_group_id_hex());
  TOVA_TRY(std::string name, normalize_group_name(m.name));
  // The id is copied rather than moved because the intents below still need it. The favourite
  // count of 0 never reaches a record: the stored object holds only id, name, position and
  // creation time.
  const GroupSummaryDto group{id, std::move(name), m.record_ids, 0, clock().now_ms()};
  TOVA_CHECK(write_legacy_group_json(conn, kind, group));
  return note_group_intents(conn, kind, m.record_ids, id);
}

// The alternative's own steps on a copy of the listed group.
Result<Unit, StorageError> legacy_change(const db::Connection& conn, RecordKind kind, const GroupMutation& mutation,
                                         const std::vector<GroupSummaryDto>& groups, GroupSummaryDto group) {
  // Table and field names cannot be bound as SQL parameters, so they are formatted into the
  // statements below; record and group ids are bound.
  const std::string_view table = record_kind_table(kind);
  const std::string_view field = record_kind_group_field(kind);
  if (const auto* m = std::get_if<GroupMutation::Add>(&mutation.action)) {
    // A record already in this very group is refused like any other grouped record.
    TOVA_CHECK(check_records_groupable(conn, kind, m->record_ids, groups));
    // Only the joining records get an intent, so this uses the request's list and not the merged
    // one.
    TOVA_CHECK(note_group_intents(conn, kind, m->record_ids, group.id));
    // New members go to the end, so [a, b] plus [c] is written as positions 0, 1, 2. The size
    // limit is tested on the merged list inside write_legacy_group_json: 999 members plus 2 is
    // refused there, after the intents were noted, and the rollback has to remove those.
    group.record_ids.insert(group.record_ids.end(), m->record_ids.begin(), m->record_ids.end());
    return write_legacy_group_json(conn, kind, group);
  }
  if (const auto* m = std::get_if<GroupMutation::Rename>(&mutation.action)) {
    // The group here is a copy, so the new name does not touch the listing. Each member carries
    // the name, hence the full rewrite.
    TOVA_TRY(group.name, normalize_group_name(m->name));
    return write_legacy_group_json(conn, kind, group);
  }
  if (const auto* m = std::get_if<GroupMutation::Remove>(&mutation.action)) {
    auto& ids = group.record_ids;
    // Membership is tested before size, so an id from outside a one-member group is reported as
    // changed members and not as the last member.
    if (std::find(ids.begin(), ids.end(), m->record_id) == ids.end())
      return err(coded_storage_error("image_group_members_changed"));
    if (ids.size() < 2) return err(coded_storage_error("image_group_last_member"));
    // No live-row condition: a trashed image record loses the object as well.
    TOVA_CHECK(conn.execute(fmt::format("UPDATE {} SET unknown_json = json_remove(unknown_json, '$.{}') WHERE id = ?1",
                                        table, field),
                            {db::SqlValue(m->record_id)}));
    // The id must leave the list before the rewrite, or the object just removed from the record
    // would be written back. The rewrite also closes the gap: [a, b, c] without b becomes a at 0
    // and c at 1.
    ids.erase(std::remove(ids.begin(), ids.end(), m->record_id), ids.end());
    return write_legacy_group_json(conn, kind, group);
  }
  if (const auto* m = std::get_if<GroupMutation::Reorder>(&mutation.action)) {
    // This refuses repeated ids, which the set comparison after it would let through: [a, a, b]
    // matches the members {a, b}, but would write a twice.
    TOVA_CHECK(validate_group_member_ids(m->record_ids, 1));
    if (!same_id_set(m->record_ids, group.record_ids)) return err(coded_storage_error("image_group_members_changed"));
    group.record_ids = m->record_ids;
    return write_legacy_group_json(conn, kind, group);
  }
  if (std::holds_alternative<GroupMutation::Dissolve>(mutation.action)) {
    // Every record carrying the group, trashed image records included.
    TOVA_CHECK(conn.execute(fmt::format("UPDATE {0} SET unknown_json = json_remove(unknown_json, '$.{1}') "
                                        "WHERE json_extract(unknown_json, '$.{1}.id') = ?1",
                                        table, field),
                            {db::SqlValue(group.id)}));
    return Unit{};
  }
  if (const auto* m = std::get_if<GroupMutation::Favorite>(&mutation.action)) {
    // Stops at the first record that fails; members already changed are left to the caller's
    // rollback.
    for (const std::string& id : group.record_ids) TOVA_CHECK(set_record_favorite(conn, kind, id, m->favorite));
    return Unit{};
  }
  const auto& m = std::get<GroupMutation::Tags>(mutation.action);
  // The request states which members it was made for. If the group has gained or lost one since,
  // the tags would reach the wrong records, so the request is refused; the order of the ids does
  // not matter.
  if (!same_id_set(m.expected_record_ids, group.record_ids))
    return err(coded_storage_error("image_group_members_changed"));
  TOVA_CHECK(check_group_tag_lists(m.add_tag_ids, m.remove_tag_ids));
  // Stricter than check_group_tag_lists, which accepts 33 entries of any sort. Here 32 ordinary
  // tags plus the private one pass, while 33 ordinary tags are refused.
  if (count_other_than_private(m.add_tag_ids) > kMaxLegacyGroupTagIds ||
      count_other_than_private(m.remove_tag_ids) > kMaxLegacyGroupTagIds)
    return err(coded_storage_error("image_group_save_failed"));
  return edit_member_tags(conn, kind, group.record_ids, m.add_tag_ids, m.remove_tag_ids);
}

// Runs a request against the legacy groups: list, change, count if asked, list again. `recheck` is
// false for changes that leave the grouping of records as it was, and the deferred count then
// stays empty.
Result<GroupMutationResult, StorageError> apply_legacy_mutation(const db::Connection& conn, RecordKind kind,
                                                                const GroupMutation& mutation,
                                                                const RetentionSettings& retention, bool recheck) {
  TOVA_TRY(const std::vector<GroupSummaryDto> groups, load_kind_groups(conn, kind));
  if (const auto* create = std::get_if<GroupMutation::Create>(&mutation.action)) {
    TOVA_CHECK(legacy_create(conn, kind, *create, groups));
  } else {
    const std::string& group_id = request_group_id(mutation);
    // The listing also holds content groups, but apply_group_mutation has already sent their ids
    // to the other branch.
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const GroupSummaryDto& g) { return g.id == group_id; });
    if (group == groups.end()) return err(coded_storage_error("image_group_not_found"));
    TOVA_CHECK(legacy_change(conn, kind, mutation, groups, *group));
  }
  GroupMutationResult out;
  // Counted after the change, because grouping alters how many display units the kind has.
  if (recheck) {
    TOVA_TRY(out.deferred_image_count, deferred_unit_count(conn, kind, retention));
  }
  // Read again instead of patching the first listing, so positions, favourite counts and records
  // that were passed over come from the rows themselves.
  TOVA_TRY(out.groups, load_kind_groups(conn, kind));
  return out;
}

// ----- content branch -----

// The content mutation of a request that names a content group, or none when the branch changes
// the members itself (favourites and tags).
Result<std::optional<ContentGroupMutation>, StorageError> content_branch_step(const db::Connection& conn,
                                                                              RecordKind kind,
                                                                              const GroupMutation& mutation,
                                                                              const ContentGroup& entry) {
  using CM = ContentGroupMutation;
  using Out = std::optional<ContentGroupMutation>;
  const std::string& id = entry.id;
  // The revision comes from the listing made in this same call, so the edit is tied to the state
  // that the checks below looked at.
  const std::optional<std::string> revision = entry.revision;
  std::vector<std::string> kind_members;  // members of the request's kind, in member order
  // A content group can mix kinds, while the request speaks for one. Reorder, Favorite and Tags
  // are therefore measured against this filtered list and not against all members.
  for (const RecordRef& member : entry.members)
    if (member.kind == kind) kind_members.push_back(member.id);

  if (const auto* m = std::get_if<GroupMutation::Add>(&mutation.action)) {
    // Bare ids become references of the request's kind, in request order. They are not checked
    // here, unlike in the legacy branch, which calls check_records_groupable first.
    std::vector<RecordRef> added;
    added.reserve(m->record_ids.size());
    for (const std::string& record_id : m->record_ids) added.push_back({kind, record_id});
    return Out{CM{CM::Add{id, std::move(added), revision}}};
  }
  if (const auto* m = std::get_if<GroupMutation::Rename>(&mutation.action))
    return Out{CM{CM::Rename{id, m->name, revision}}};
  if (const auto* m = std::get_if<GroupMutation::Remove>(&mutation.action))
    return Out{CM{CM::Remove{id, RecordRef{kind, m->record_id}, revision}}};
  if (const auto* m = std::get_if<GroupMutation::Reorder>(&mutation.action)) {
    // Kind members are distinct, so equal sets and equal sizes rule out a repeated id.
    if (m->record_ids.size() != kind_members.size() || !same_id_set(m->record_ids, kind_members))
      return err(coded_storage_error("image_group_members_changed"));
    // The kind's slots take the new order; members of other kinds keep theirs.
    std::vector<RecordRef> order = entry.members;
    // With members [Ocr a, other p, Ocr b] and the request [b, a] for Ocr, the result is [Ocr b,
    // other p, Ocr a]. The iterator cannot run past the end, because the size test above gives
    // exactly one id per slot.
    auto next = m->record_ids.begin();
    for (RecordRef& member : order)
      if (member.kind == kind) member.id = *next++;
    return Out{CM{CM::Reorder{id, std::move(order), revision}}};
  }
  // Dissolve, like Rename, passes only the group id and revision, so it is not narrowed to the
  // request's kind.
  if (std::holds_alternative<GroupMutation::Dissolve>(mutation.action)) return Out{CM{CM::Dissolve{id, revision}}};
  if (const auto* m = std::get_if<GroupMutation::Favorite>(&mutation.action)) {
    // Favourites belong to the records and not to the group, so they are set directly and members
    // of other kinds stay untouched.
    for (const std::string& record_id : kind_members)
      TOVA_CHECK(set_record_favorite(conn, kind, record_id, m->favorite));
    return Out{};
  }
  const auto& m = std::get<GroupMutation::Tags>(mutation.action);
  // Compared with the kind's members only; a request that listed members of other kinds as well
  // would be refused. The tag limit here is the general 33 per list, without the legacy limit.
  if (!same_id_set(m.expected_record_ids, kind_members)) return err(coded_storage_error("image_group_members_changed"));
  TOVA_CHECK(check_group_tag_lists(m.add_tag_ids, m.remove_tag_ids));
  TOVA_CHECK(edit_member_tags(conn, kind, kind_members, m.add_tag_ids, m.remove_tag_ids));
  return Out{};
}

// Runs a request against one content group, named by its own id even when the request used the
// legacy id. It takes no retention settings, so its result never carries a deferred count.
Result<GroupMutationResult, StorageError> apply_content_branch(const db::Connection& conn, RecordKind kind,
                                                               const GroupMutation& mutation,
                                                               const std::string& content_group_id) {
  TOVA_TRY(const std::vector<ContentGroup> all, list_unified_groups(conn));
  // A content group whose members are all gone is not listed, so it is not found either.
  const auto entry = std::find_if(all.begin(), all.end(),
                                  [&](const ContentGroup& g) { return g.id == content_group_id; });
  if (entry == all.end()) return err(coded_storage_error("image_group_not_found"));
  TOVA_TRY(const std::optional<ContentGroupMutation> content, content_branch_step(conn, kind, mutation, *entry));
  // Empty for favourites and tags, whose records content_branch_step has already changed.
  if (content) TOVA_CHECK(apply_content_group_edit(conn, *content));
  GroupMutationResult out;
  TOVA_TRY(out.groups, load_kind_groups(conn, kind));
  return out;
}

}  // namespace

Result<GroupMutationResult, StorageError> apply_group_mutation(const db::Connection& conn, RecordKind kind,
                                                               const GroupMutation& mutation,
                                                               const RetentionSettings& retention) {
  // A creation names no group, so there is no id to look up. It goes straight to the legacy
  // branch, with the count check on.
  if (std::holds_alternative<GroupMutation::Create>(mutation.action))
    return apply_legacy_mutation(conn, kind, mutation, retention, true);
  // load_kind_groups lists a content group under the legacy id it took over, so clients send that
  // id back. The legacy id matches only together with its kind, as two kinds may use the same one;
  // the query yields the content group's own id in both cases.
  TOVA_TRY(const std::optional<std::string> content_id,
           conn.query_optional<std::string>(
               "SELECT id FROM content_groups WHERE id=?1 OR (legacy_kind=?2 AND legacy_id=?1)",
               {db::SqlValue(request_group_id(mutation)), db::SqlValue(std::string(record_kind_name(kind)))},
               [](const db::Statement& s) { return s.get_text(0); }));
  if (content_id) return apply_content_branch(conn, kind, mutation, *content_id);
  // Only these change which records share a group, and with that the number of display units.
  // Rename, Reorder, Favorite and Tags cannot push the kind over its limit.
  const bool recheck = std::holds_alternative<GroupMutation::Add>(mutation.action) ||
                       std::holds_alternative<GroupMutation::Remove>(mutation.action) ||
                       std::holds_alternative<GroupMutation::Dissolve>(mutation.action);
  return apply_legacy_mutation(conn, kind, mutation, retention, recheck);
}

Result<GroupMutationResult, StorageError> apply_group_mutation_tx(Storage& storage, RecordKind kind,
                                                                  const GroupMutation& mutation,
                                                                  const RetentionSettings& retention) {
  return run_write_transaction(storage, [&](db::Connection& conn) {
    return apply_group_mutation(conn, kind, mutation, retention);
  });
}

Result<Unit, StorageError> validate_group_member_ids(const std::vector<std::string>& record_ids,
                                                     std::size_t minimum) {
  // The list check is shared by types, so the lambda tells it which text to test for blankness;
  // for plain ids that is the entry itself.
  if (!is_valid_member_list(record_ids, minimum, [](const std::string& id) -> std::string_view { return id; }))
    return err(coded_storage_error("image_group_invalid_members"));
  return Unit{};
}

Result<Unit, StorageError> check_records_groupable(const db::Connection& conn, RecordKind kind,
                                                   const std::vector<std::string>& record_ids,
                                                   const std::vector<GroupSummaryDto>& groups) {
  TOVA_CHECK(validate_group_member_ids(record_ids, 1));
  // The usable condition is selected and not put in WHERE, so the query can return a row with 0 or
  // NULL. All of these outcomes end in the same refusal below.
  const std::string usable_sql =
      fmt::format("SELECT {} AND json_type(unknown_json) = 'object' FROM {} WHERE id = ?1 AND {}",
                  usable_condition(kind), record_kind_table(kind), record_kind_live_condition(kind).value_or("1"));
  // Holds views into `groups`, so the listing must stay unchanged while the set is in use. One set
  // for all groups keeps the test per record cheap.
  std::unordered_set<std::string_view> grouped;
  for (const GroupSummaryDto& group : groups) grouped.insert(group.record_ids.begin(), group.record_ids.end());
  for (const std::string& id : record_ids) {
    TOVA_TRY(const std::optional<std::optional<std::int64_t>> usable,
             conn.query_optional<std::optional<std::int64_t>>(
                 usable_sql, {db::SqlValue(id)}, [](const db::Statement& s) { return s.get_opt_i64(0); }));
    // Three cases: no live row with this id, a NULL result because unknown_json is NULL, and 0
    // because a condition is false.
    if (!usable || !*usable || **usable == 0) return err(coded_storage_error("image_group_record_unavailable"));
    // Tested after usability for each id, so a record that is both unavailable and grouped is
    // reported as unavailable.
    if (grouped.count(id)) return err(coded_storage_error("image_group_already_grouped"));
  }
  return Unit{};
}

Result<std::string, StorageError> normalize_group_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::size_t chars = 0;
  // next_scalar moves `pos` forward, and the loop counts steps instead of bytes. Eighty two-byte
  // letters take 160 bytes and still pass; a name of white space only gives 0 and is refused.
  for (std::size_t pos = 0; pos < trimmed.size(); ++chars) ui_text_detail::next_scalar(trimmed, pos);
  if (chars == 0 || chars > kMaxGroupNameChars) return err(coded_storage_error("image_group_invalid_name"));
  return std::string(trimmed);
}

Result<Unit, StorageError> write_legacy_group_json(const db::Connection& conn, RecordKind kind,
                                                   const GroupSummaryDto& group) {
  // Tested before the first UPDATE, so an oversized group leaves no partly written members.
  if (group.record_ids.size() > kMaxContentGroupMembers) return err(coded_storage_error("image_group_invalid_members"));
  const std::string sql = fmt::format(
      "UPDATE {} SET unknown_json = json_set(unknown_json, '$.{}', json(?2)) WHERE id = ?1 AND {}",
      record_kind_table(kind), record_kind_group_field(kind), record_kind_live_condition(kind).value_or("1"));
  // One object is reused for all members and only its position changes, which keeps id, name and
  // creation time the same across the group.
  Membership membership{group.id, group.name, 0, group.created_at_ms};
  for (const std::string& id : group.record_ids) {
    // A member id without a live row is passed over.
    TOVA_CHECK(conn.execute(sql, {db::SqlValue(id), db::SqlValue(json::encode_text(membership))}));
    // Advances for passed-over ids too: if b in [a, b, c] has no live row, a gets 0 and c gets 2.
    // Readers sort by position, so gaps do no harm to the order.
    ++membership.position;
  }
  return Unit{};
}

Result<Unit, StorageError> edit_member_tags(const db::Connection& conn, RecordKind kind,
                                            const std::vector<std::string>& member_ids,
                                            const std::vector<std::string>& add_tag_ids,
                                            const std::vector<std::string>& remove_tag_ids) {
  for (const std::string& id : member_ids) {
    TOVA_TRY(std::vector<std::string> tags, record_tag_ids(conn, kind, id));
    // Removal comes before addition. With tags [a, b], remove [b] and add [c, a, c], the list
    // becomes [a] and then [a, c].
    std::erase_if(tags, [&](const std::string& tag) {
      return std::find(remove_tag_ids.begin(), remove_tag_ids.end(), tag) != remove_tag_ids.end();
    });
    for (const std::string& tag : add_tag_ids)
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    // Hands over the complete new list and not the difference; it may be empty when the last tags
    // were removed.
    TOVA_CHECK(tags_pins::apply_record_tag_edit(conn, kind, id, tags));
  }
  return Unit{};
}

Result<std::string, StorageError> random_group_id_hex() {
  std::uint8_t bytes[16];
  // RAND_bytes reports success as exactly 1. Anything else must end the request, since the buffer
  // would not hold a usable id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err(coded_storage_error("image_group_save_failed"));
  return hex_lower(bytes, sizeof bytes);
}

Result<Unit, StorageError> check_group_tag_lists(const std::vector<std::string>& add_tag_ids,
                                                 const std::vector<std::string>& remove_tag_ids) {
  if (add_tag_ids.size() > kMaxGroupTagIds || remove_tag_ids.size() > kMaxGroupTagIds)
    return err(coded_storage_error("image_group_save_failed"));
  // An id in both lists would have no clear meaning: edit_member_tags would remove it and then add
  // it at the end. The plain nested search is enough for at most 33 entries per list.
  for (const std::string& id : add_tag_ids)
    if (std::find(remove_tag_ids.begin(), remove_tag_ids.end(), id) != remove_tag_ids.end())
      return err(coded_storage_error("image_group_save_failed"));
  return Unit{};
}

}  // namespace tova
