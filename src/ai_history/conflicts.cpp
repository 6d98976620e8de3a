/*
 * Finds the pending rows of ai_changes that a manual edit would collide with, and returns them as
 * one list without repeats. A request goes through the size limits, then a read transaction, then
 * two passes per target: one over the bundles of the records' groups, one over the changes of each
 * record. Both passes feed a single ConflictCollector, whose set of seen ids and entry limit
 * therefore span all targets. The first pass to report a change decides the label and field it is
 * listed with. The describe functions tie the request and reply structs to their JSON keys.
 */
#include "ai_history/conflicts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {

const json::Record<EditTarget>& describe(json::Tag<EditTarget>) {
  using T = EditTarget;
  // A function-local static, so the description is built on the first call and the same one is
  // returned afterwards.
  static const auto& r = json::describe_record<T>("EditTarget", [](auto& r) {
    r.field("kind", &T::kind).required();
    r.field("recordIds", &T::record_ids).required();
    r.field("fields", &T::fields).required();
    r.field("tagIds", &T::tag_ids);
    r.field("favorite", &T::favorite);
    r.field("archiveActive", &T::archive_active);
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.positional(false);
  });
  return r;
}

const json::Record<EditConflict>& describe(json::Tag<EditConflict>) {
  using T = EditConflict;
  static const auto& r = json::describe_record<T>("EditConflict", [](auto& r) {
    r.field("id", &T::id).required();
    r.field("label", &T::label).required();
    r.field("field", &T::field).required();
  });
  return r;
}

const json::Record<EditConflicts>& describe(json::Tag<EditConflicts>) {
  using T = EditConflicts;
  static const auto& r = json::describe_record<T>("EditConflicts", [](auto& r) {
    r.field("count", &T::count).required();
    r.field("changes", &T::changes).required();
  });
  return r;
}

namespace {

constexpr std::string_view kConflictsInvalid = "AI_HISTORY_INVALID";
constexpr std::string_view kConflictsTooLarge = "AI_HISTORY_SELECTION_TOO_LARGE";

bool conflicts_has_field(const std::vector<std::string>& fields, std::string_view field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The record ids as one JSON array, bound once and opened with json_each.
std::string conflicts_ids_json(const std::vector<std::string>& ids) {
  json::Array list;
  list.reserve(ids.size());
  for (const auto& id : ids) list.push_back(json::Value(id));
  return json::to_compact(json::Value(std::move(list)));
}

// Runs a query whose rows are (change id, record id or field key, field) and hands each row on.
template <typename Row>
Result<Unit, StorageError> conflicts_each_row(const db::Connection& conn, std::string_view sql,
                                              const std::vector<db::SqlValue>& params, Row&& row) {
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(params));
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(auto a, stmt.get_text(0));
    TOVA_TRY(auto b, stmt.get_text(1));
    TOVA_TRY(auto c, stmt.get_text(2));
    // An error from the callback ends the loop and becomes the result of the query, which is how
    // the collector's entry limit stops a long scan.
    TOVA_CHECK(row(std::move(a), std::move(b), std::move(c)));
  }
  return Unit{};
}

// A record's current favourite or active state, read at most once; none when the record is not
// there.
class ConflictRecordState {
 public:
  // The object keeps a reference to the connection and a view of the id, so both must outlive it.
  ConflictRecordState(const db::Connection& conn, RecordKind kind, std::string_view record_id)
      : conn_(conn), kind_(kind), record_id_(record_id) {}

  Result<std::optional<bool>, StorageError> favorite() {
    // A missing favoriteAtMs makes the comparison NULL, and COALESCE turns that into 0. An
    // existing record without the key thus reads as not favourite, while an empty result is left
    // to mean that the record does not exist.
    return read(favorite_, "COALESCE(json_extract(unknown_json,'$.favoriteAtMs')>0,0)");
  }
  Result<std::optional<bool>, StorageError> active() { return read(active_, "archived_month IS NULL"); }

 private:
  // The slot has two levels: an empty outer optional means not read yet, an empty inner one means
  // read but no such record.
  Result<std::optional<bool>, StorageError> read(std::optional<std::optional<bool>>& slot, std::string_view column) {
    if (slot) return *slot;
    // The table comes from the kind's fixed facts, the column from this class: nothing of the input.
    const std::string sql = fmt::format("SELECT {} FROM {} WHERE id=?1", column, record_kind_table(kind_));
    TOVA_TRY(auto value, conn_.query_optional<std::int64_t>(sql, {db::SqlValue(std::string(record_id_))},
                                                            [](const db::Statement& s) { return s.get_i64(0); }));
    // A missing record fills the slot too, with an empty inner value, so the query is not run
    // again for it.
    slot = value ? std::optional<bool>(*value != 0) : std::nullopt;
    return *slot;
  }

  const db::Connection& conn_;
  RecordKind kind_;
  std::string_view record_id_;
  std::optional<std::optional<bool>> favorite_;
  std::optional<std::optional<bool>> active_;
};

// Whether the edit leaves this record as it is: a one-field favourite or archive edit to the state
// the record already has, or a tag edit of no tags.
Result<bool, StorageError> conflicts_record_unchanged(const EditTarget& target, ConflictRecordState& state) {
  // With two or more fields, one of them may still change something, so the shortcut covers
  // single-field edits. An edit of "favorite" and "tags" goes on to the row-by-row checks.
  if (target.fields.size() != 1) return false;
  const std::string& only = target.fields.front();
  if (only == "favorite" && target.favorite) {
    TOVA_TRY(const auto current, state.favorite());
    // The target's value is set here, so a missing record, which reads as empty, compares unequal
    // and counts as changed.
    return current == target.favorite;
  }
  if (only == "archive" && target.archive_active) {
    TOVA_TRY(const auto current, state.active());
    return current == target.archive_active;
  }
  // An absent tag list differs from an empty one: absent falls through to false, and the edit is
  // checked against the pending tag changes.
  if (only == "tags" && target.tag_ids) return target.tag_ids->empty();
  return false;
}

}  // namespace

// Both limits are inclusive, and an id listed twice counts twice. Two targets with 1500 and 501
// ids add up to 2001 and are refused.
Result<Unit, StorageError> check_edit_target_limits(const std::vector<EditTarget>& targets) {
  if (targets.size() > kMaxEditTargets) return err(coded_storage_error(kConflictsInvalid));
  std::size_t ids = 0;
  for (const auto& target : targets) {
    ids += target.record_ids.size();
    if (ids > kMaxEditTargetRecordIds) return err(coded_storage_error(kConflictsInvalid));
  }
  return Unit{};
}

Result<Unit, StorageError> ConflictCollector::add(std::string change_id, std::string record_id,
                                                  std::string_view field) {
  // The insert copies the id, so it can still be moved into the entry below. Repeats leave before
  // the limit test, so a known id is accepted even when the list is full.
  if (!seen_.insert(change_id).second) return Unit{};
  if (entries_.size() >= kMaxEditConflicts) return err(coded_storage_error(kConflictsTooLarge));
  entries_.push_back(EditConflict{std::move(change_id), std::move(record_id),
                                  std::string(field == "content_group" ? std::string_view("group") : field)});
  return Unit{};
}

// Can be called only on an rvalue, since it moves the entries out and leaves the collector empty.
// The count is read before that move.
EditConflicts ConflictCollector::take() && {
  EditConflicts out;
  out.count = static_cast<std::int64_t>(entries_.size());
  out.changes = std::move(entries_);
  seen_.clear();
  return out;
}

// Rows found here are labelled with the record the change belongs to, which need not be one of the
// target's own records. The first query does not restrict the kind of the reported changes; the
// legacy one does, and it takes just "group" and "archive" changes. A record without a legacy
// group id gives a NULL bundle name, which matches nothing.
Result<Unit, StorageError> collect_group_bundle_conflicts(const db::Connection& conn, const EditTarget& target,
                                                          ConflictCollector& out) {
  if (!conflicts_has_field(target.fields, "group")) return Unit{};
  const std::string kind(record_kind_name(target.kind));
  const std::vector<db::SqlValue> params{db::SqlValue(kind), db::SqlValue(conflicts_ids_json(target.record_ids))};
  auto add = [&out](std::string id, std::string record_id, std::string field) {
    return out.add(std::move(id), std::move(record_id), field);
  };
  // The content groups the records belong to, and those an earlier change moved them in or out of;
  // their changes may lie on other members.
  TOVA_CHECK(conflicts_each_row(
      conn,
      "SELECT id, record_id, field FROM ai_changes WHERE status='pending' AND bundle_id IN ("
      "SELECT 'content-group:' || group_id FROM content_group_members "
      "WHERE kind=?1 AND record_id IN (SELECT value FROM json_each(?2)) "
      "UNION SELECT bundle_id FROM ai_changes "
      "WHERE kind=?1 AND record_id IN (SELECT value FROM json_each(?2)) AND field='content_group') "
      "ORDER BY sequence",
      params, add));
  // The legacy groups named in the records' own flags.
  const std::string legacy = fmt::format(
      "SELECT id, record_id, field FROM ai_changes WHERE status='pending' AND kind=?1 "
      "AND field IN ('group','archive') AND bundle_id IN ("
      "SELECT 'group:' || json_extract(unknown_json,'$.{}.id') FROM {} "
      "WHERE id IN (SELECT value FROM json_each(?2))) ORDER BY sequence",
      record_kind_group_field(target.kind), record_kind_table(target.kind));
  TOVA_CHECK(conflicts_each_row(conn, legacy, params, add));
  return Unit{};
}

Result<Unit, StorageError> collect_record_conflicts(const db::Connection& conn, const EditTarget& target,
                                                    std::string_view record_id, ConflictCollector& out) {
  ConflictRecordState state(conn, target.kind, record_id);
  // Comes before the query, so an edit that changes nothing is not held up even by a pending
  // whole-record change.
  TOVA_TRY(const bool unchanged, conflicts_record_unchanged(target, state));
  if (unchanged) return Unit{};
  const std::vector<std::string>& fields = target.fields;
  const bool whole = conflicts_has_field(fields, "record");
  return conflicts_each_row(
      conn,
      "SELECT id, field_key, field FROM ai_changes WHERE status='pending' AND kind=?1 AND record_id=?2 "
      "ORDER BY sequence",
      {db::SqlValue(std::string(record_kind_name(target.kind))), db::SqlValue(std::string(record_id))},
      [&](std::string id, std::string field_key, std::string field) -> Result<Unit, StorageError> {
        // A whole-record change stands in the way of any edit.
        if (field == "record") return out.add(std::move(id), std::string(record_id), field);
        // A change to the state the edit sets anyway is no conflict.
        if (field == "archive" && target.archive_active) {
          // Reached with effect when the edit has several fields, as the single-field case has
          // already returned. The state object remembers the value, so further rows cost no second
          // read.
          TOVA_TRY(const auto current, state.active());
          if (current == target.archive_active) return Unit{};
        }
        if (field == "favorite" && target.favorite) {
          TOVA_TRY(const auto current, state.favorite());
          if (current == target.favorite) return Unit{};
        }
        // An edit that names no fields can collide with whole-record changes alone, which were
        // handled above.
        if (fields.empty()) return Unit{};
        // "record" in the edit covers every field, and "group" also covers "content_group". An
        // edit of "text" meets a pending "text" change but not a "tags" one.
        const bool named = field == "content_group"
                               ? conflicts_has_field(fields, "content_group") || whole ||
                                     conflicts_has_field(fields, "group")
                               : whole || conflicts_has_field(fields, field);
        if (!named) return Unit{};
        if (field == "tags" && target.tag_ids) {
          const auto& tags = *target.tag_ids;
          // Tag changes are keyed per tag: an edit of tag "a" collides with "tags:a" and not with
          // "tags:b". Without a tag list, any pending tag change collides.
          const bool edited = std::any_of(tags.begin(), tags.end(),
                                          [&](const std::string& tag) { return field_key == "tags:" + tag; });
          if (!edited) return Unit{};
        }
        return out.add(std::move(id), std::string(record_id), field);
      });
}

Result<EditConflicts, StorageError> collect_ai_edit_conflicts(const std::vector<EditTarget>& targets,
                                                              const db::Connection& conn) {
  ConflictCollector out;
  for (const auto& target : targets) {
    // The group pass runs first, so a change that both passes find keeps the entry made here.
    TOVA_CHECK(collect_group_bundle_conflicts(conn, target, out));
    for (const auto& record_id : target.record_ids) TOVA_CHECK(collect_record_conflicts(conn, target, record_id, out));
  }
  return std::move(out).take();
}

Result<EditConflicts, StorageError> load_ai_edit_conflicts(Storage& storage, const std::vector<EditTarget>& targets) {
  TOVA_CHECK(check_edit_target_limits(targets));
  // One deferred transaction: every target sees the same snapshot.
  return run_read_transaction(storage, [&targets](db::Connection& conn) { return collect_ai_edit_conflicts(targets, conn); });
}

Result<EditConflicts, std::string> load_ai_edit_conflicts(const StorageState& state,
                                                          const std::vector<EditTarget>& targets) {
  // The limits come before the storage lock and any read.
  if (auto limits = check_edit_target_limits(targets); !limits) return err(limits.error().display());
  TOVA_TRY(auto guard, read_storage_state(state));
  // The guard lives until the function returns, so the whole read happens under the lock.
  auto conflicts = load_ai_edit_conflicts(*guard, targets);
  if (!conflicts) return err(conflicts.error().display());
  return std::move(conflicts).value();
}

}  // namespace tova::ai_history
