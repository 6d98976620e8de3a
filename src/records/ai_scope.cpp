/*
 * Decides what the AI may see by turning the user's settings into SQL predicates and running them
 * against the record tables. ai_scope_record_filter is the common source: ScopeTest puts its
 * predicate into a query for one record id, and list_visible_tags puts it into a join for each
 * kind. The group checks build on ScopeTest and need every member to be visible, so one hidden
 * member hides the group. A storage error is passed to the caller and never read as "hidden".
 */
#include "records/ai_scope.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "records/content_groups/mutations.h"
#include "records/tags_pins/tag_edit.h"

namespace tova {

namespace {

// The number also stands in the error text of check_records_in_ai_scope, so the two must change
// together.
constexpr std::size_t kMaxScopeIds = 200;
constexpr std::size_t kMaxScopeIdBytes = 1024;

// The per-record visibility test, its statement built once per kind on first use.
class ScopeTest {
 public:
  // Keeps references only, so the connection and the settings must outlive the test. The functions
  // here create it as a local and drop it on return.
  ScopeTest(const db::Connection& conn, const AiWriteScope& settings) : conn_(conn), settings_(settings) {}

  // The kind's numeric value picks the slot, so kinds must stay within 0 to 2 unless statements_
  // grows. With 200 ids of one kind the filter is asked for once and only the id changes between
  // queries.
  Result<bool, StorageError> visible(RecordKind kind, std::string_view record_id) {
    auto& slot = statements_[static_cast<std::size_t>(kind)];
    if (!slot) {
      TOVA_TRY(auto filter, ai_scope_record_filter(settings_, kind));
      // The filter's placeholders are anonymous: the id's value goes first, as its "?" does.
      slot = Prepared{fmt::format("SELECT EXISTS(SELECT 1 FROM {} r WHERE r.id = ? AND {})", record_kind_table(kind),
                                  filter.predicate),
                      std::move(filter.params)};
    }
    std::vector<db::SqlValue> params;
    params.reserve(slot->params.size() + 1);
    params.emplace_back(std::string(record_id));
    params.insert(params.end(), slot->params.begin(), slot->params.end());
    // EXISTS yields 0 or 1, so an id with no row and an id the predicate rejects both come back as
    // false, not as an error.
    TOVA_TRY(const auto found, conn_.query_i64(slot->sql, params));
    return found != 0;
  }

 private:
  struct Prepared {
    std::string sql;
    std::vector<db::SqlValue> params;
  };
  const db::Connection& conn_;
  const AiWriteScope& settings_;
  std::array<std::optional<Prepared>, 3> statements_;
};

}  // namespace

StorageError ai_record_unavailable_error() {
  return StorageError::invalid_data(
      "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope");
}

Result<RecordFilterSql, StorageError> ai_scope_record_filter(const AiWriteScope& settings, RecordKind kind) {
  const bool open = kind == RecordKind::Ocr     ? settings.images
                    : kind == RecordKind::Paste ? settings.paste
                                                : settings.references;
  // The constant "0" takes no values and fits wherever a real predicate would, so callers need no
  // separate path for a closed workspace: the query simply matches nothing.
  if (!open || !settings.record_filter) return RecordFilterSql{"0", {}};
  return settings.record_filter(kind);
}

Result<Unit, StorageError> check_records_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                     RecordKind kind, const std::vector<std::string>& record_ids) {
  // all_of is true for an empty list, hence the separate test for emptiness. Repeated ids are not
  // merged: 201 copies of one id are refused.
  const bool sized = !record_ids.empty() && record_ids.size() <= kMaxScopeIds &&
                     std::all_of(record_ids.begin(), record_ids.end(), [](const std::string& id) {
                       return !id.empty() && id.size() <= kMaxScopeIdBytes;
                     });
  if (!sized) return err(StorageError::invalid_data("Choose 1 to 200 record IDs"));
  ScopeTest test(conn, settings);
  for (const auto& id : record_ids) {
    TOVA_TRY(const bool visible, test.visible(kind, id));
    // The same error serves a missing and a hidden record and does not name the id, so the reply
    // does not reveal which it was.
    if (!visible) return err(ai_record_unavailable_error());
  }
  return Unit{};
}

// Builds its filter anew on every call. Code that tests many ids should hold one ScopeTest, as the
// loops in the neighbouring functions do.
Result<bool, StorageError> record_visible_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                      RecordKind kind, std::string_view record_id) {
  ScopeTest test(conn, settings);
  return test.visible(kind, record_id);
}

Result<bool, StorageError> check_group_members_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                           const ContentGroup& group) {
  std::vector<RecordRef> members = group.members;
  {
    // Member rows the loaded group left out (a record that is gone, say) still count: a group
    // the AI may see has no member it may not.
    TOVA_TRY(auto stmt, conn.prepare("SELECT kind,record_id FROM content_group_members WHERE group_id=?1"));
    TOVA_CHECK(stmt.bind(1, group.id));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(const auto member_kind, stmt.get_text(0));
      RecordRef ref;
      // A kind that cannot be parsed ends the check with an error; skipping the row would leave a
      // member untested.
      TOVA_TRY(ref.kind, parse_record_kind(member_kind));
      TOVA_TRY(ref.id, stmt.get_text(1));
      // Only pairs not yet listed are added. If the group was loaded with A and B and the table
      // also has C, three members are tested; should C's record be gone, its test is false and the
      // group stays hidden.
      if (std::find(members.begin(), members.end(), ref) == members.end()) members.push_back(std::move(ref));
    }
  }
  // The loop below would pass an empty list as fully visible, so this case is decided first.
  if (members.empty()) return false;
  ScopeTest test(conn, settings);
  for (const auto& member : members) {
    TOVA_TRY(const bool visible, test.visible(member.kind, member.id));
    if (!visible) return false;
  }
  return true;
}

Result<bool, StorageError> check_group_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                   RecordKind kind, const GroupSummaryDto& group) {
  TOVA_TRY(auto loaded, load_group_member_records(conn, group.id, kind));
  if (loaded) {
    TOVA_TRY(const bool members_visible, check_group_members_in_ai_scope(conn, settings, *loaded));
    // Only a refusal is final here. With A and B loaded and visible but A and C listed, the loop
    // over the listed ids still runs, and a hidden C hides the group.
    if (!members_visible) return false;
  } else if (group.record_ids.empty()) {
    return false;
  }
  // The listed members count as well: a legacy group and the content group continuing it share
  // one id, and the lookup finds only the content group.
  ScopeTest test(conn, settings);
  for (const auto& id : group.record_ids) {
    TOVA_TRY(const bool visible, test.visible(kind, id));
    if (!visible) return false;
  }
  return true;
}

Result<std::vector<GroupSummaryDto>, StorageError> list_visible_kind_groups(const db::Connection& conn,
                                                                            const AiWriteScope& settings,
                                                                            RecordKind kind) {
  TOVA_TRY(auto groups, load_kind_groups(conn, kind));
  std::vector<GroupSummaryDto> visible;
  for (auto& group : groups) {
    // An error in one group fails the whole list, so a caller never takes a partial list for a
    // complete one.
    TOVA_TRY(const bool shown, check_group_in_ai_scope(conn, settings, kind, group));
    if (shown) visible.push_back(std::move(group));
  }
  return visible;
}

Result<std::vector<VisibleTag>, StorageError> list_visible_tags(const db::Connection& conn,
                                                                const AiWriteScope& settings,
                                                                const std::vector<std::string>& excluded_tag_ids) {
  std::vector<db::SqlValue> params;
  params.emplace_back(std::string(kPrivateTagId));
  for (const auto& id : excluded_tag_ids) params.emplace_back(id);
  std::string placeholders;
  // Must run before the filters add their values, since it makes one placeholder per entry in
  // params. Two excluded ids give "?, ?, ?", and the private tag keeps the NOT IN list from ever
  // being empty.
  for (std::size_t i = 0; i < params.size(); ++i) placeholders += i == 0 ? "?" : ", ?";

  std::string carried;
  for (const RecordKind kind : {RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef}) {
    TOVA_TRY(auto filter, ai_scope_record_filter(settings, kind));
    const std::string_view key = record_kind_key_column(kind);
    if (!carried.empty()) carried += " OR ";
    // The record table gets the alias r that the predicate expects. EXISTS rather than an outer
    // join keeps a tag to one row however many records carry it.
    carried += fmt::format("EXISTS(SELECT 1 FROM {} rt JOIN {} r ON r.{} = rt.{} WHERE rt.tag_pk = t.tag_pk AND {})",
                           record_kind_tag_table(kind), record_kind_table(kind), key, key, filter.predicate);
    // Values are appended in the same round as their predicate's text. Placeholders are matched by
    // position, so the order must stay: tag ids first, then each kind's values in loop order.
    params.insert(params.end(), std::make_move_iterator(filter.params.begin()),
                  std::make_move_iterator(filter.params.end()));
  }
  // The parentheses around the OR chain matter: without them the exclusion would bind to the first
  // kind alone, and an excluded tag could return through another.
  const std::string sql = fmt::format(
      "SELECT t.id, t.name FROM tags t WHERE t.id NOT IN ({}) AND ({}) ORDER BY t.name_key, t.tag_pk", placeholders,
      carried);

  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(params));
  std::vector<VisibleTag> tags;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    VisibleTag tag;
    TOVA_TRY(tag.id, stmt.get_text(0));
    TOVA_TRY(tag.name, stmt.get_text(1));
    tags.push_back(std::move(tag));
  }
  return tags;
}

StorageError image_group_missing_error() { return StorageError::invalid_data("image_group_not_found"); }

}  // namespace tova
