#include "records/content_browser/favorites.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "records/content_groups/mutations.h"
#include "records/history/record_services.h"
#include "records/record_groups/favorites.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

// The favourite time as the one favourite test sees it: a JSON integer, else 0. A text "123" or a
// real is no favourite time at all.
constexpr std::string_view kCurrentFavoriteTimeSql =
    "CASE WHEN json_type(unknown_json, '$.favoriteAtMs') = 'integer' "
    "THEN CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER) ELSE 0 END";

StorageError organization_changed() { return coded_storage_error("content_organization_changed"); }

// The group guard: the references must be the group's present members, in group order, at the
// revision the UI saw.
Result<Unit, StorageError> check_group_target(const db::Connection& conn, const std::vector<RecordRef>& references,
                                              const FavoriteGroupTarget& target) {
  TOVA_TRY(const std::optional<ContentGroup> group, load_group_member_records(conn, target.id, std::nullopt));
  if (!group || group->revision != target.revision || group->members != references)
    return err(coded_storage_error("image_group_members_changed"));
  return Unit{};
}

struct CurrentTime {
  std::string id;
  std::int64_t time = 0;
};

// Every reference of the kind with its current favourite time, read in one statement.
Result<std::vector<CurrentTime>, StorageError> read_current_times(const db::Connection& conn, RecordKind kind,
                                                                  const std::vector<std::string>& ids) {
  const auto live = record_kind_live_condition(kind);
  TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT id, {} FROM {} WHERE {} AND id IN (SELECT value FROM json_each(?1))",
                                               kCurrentFavoriteTimeSql, record_kind_table(kind),
                                               live ? *live : std::string_view("1"))));
  const std::string ids_json = json::encode_text(ids);
  TOVA_CHECK(stmt.bind(1, ids_json));
  std::vector<CurrentTime> rows;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    CurrentTime current;
    TOVA_TRY(current.id, stmt.get_text(0));
    TOVA_TRY(current.time, stmt.get_i64(1));
    rows.push_back(std::move(current));
  }
  // A missing id, a trashed image record or a reference given twice all leave a row short.
  if (rows.size() != ids.size()) return err(coded_storage_error("content_record_unavailable"));
  return rows;
}

// One kind's share of the call; an element of the answer when at least one record changed.
Result<std::optional<FavoriteChange>, StorageError> apply_kind(const db::Connection& conn, RecordKind kind,
                                                               const std::vector<std::string>& ids, bool favorite,
                                                               const std::optional<std::vector<FavoriteChange>>& undo) {
  TOVA_TRY(const std::vector<CurrentTime> rows, read_current_times(conn, kind, ids));

  std::unordered_map<std::string, std::int64_t> undo_times;
  if (undo) {
    const auto entry = std::find_if(undo->begin(), undo->end(), [&](const FavoriteChange& c) { return c.kind == kind; });
    if (entry != undo->end())
      for (const FavoriteTime& pair : entry->times) undo_times.insert_or_assign(pair.id, pair.time);
  }

  FavoriteChange change;
  change.kind = kind;
  // The pins as they stand before this call clears anything; also the undo's refusal test.
  if (!favorite) {
    TOVA_TRY(change.pins, list_pinned_ids(conn, record_kind_name(kind), "favorites"));
  }
  const auto pinned = [&](const std::string& id) {
    return std::any_of(change.pins.begin(), change.pins.end(), [&](const RecordPin& p) { return p.id == id; });
  };

  const std::string_view table = record_kind_table(kind);
  for (const CurrentTime& row : rows) {
    std::optional<std::int64_t> restore;
    if (!undo) {
      if (favorite == (row.time > 0)) continue;  // already as asked
    } else {
      const auto found = undo_times.find(row.id);
      if (found == undo_times.end()) return err(organization_changed());
      const std::int64_t t = found->second;
      // A favourite taken anew at another time is not the one the receipt speaks of.
      if (t <= 0 || (row.time > 0 && row.time != t)) return err(organization_changed());
      if (favorite) {
        if (row.time > 0) continue;  // already back
        restore = t;
      } else {
        if (pinned(row.id)) return err(organization_changed());
        if (row.time <= 0) continue;  // already gone
      }
    }

    TOVA_CHECK(set_record_favorite(conn, kind, row.id, favorite));
    std::int64_t time = row.time;
    if (restore) {
      TOVA_TRY(const auto written,
               conn.execute(fmt::format("UPDATE {} SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',?2) WHERE id=?1",
                                        table),
                            {db::SqlValue(row.id), db::SqlValue(*restore)}));
      (void)written;
      time = *restore;
    } else if (favorite) {
      TOVA_TRY(time, conn.query_i64(fmt::format("SELECT json_extract(unknown_json,'$.favoriteAtMs') FROM {} WHERE id=?1",
                                                table),
                                    {db::SqlValue(row.id)}));
    }
    change.record_ids.push_back(row.id);
    change.times.push_back(FavoriteTime{row.id, time});
  }
  if (change.record_ids.empty()) return std::optional<FavoriteChange>{};
  return std::optional<FavoriteChange>{std::move(change)};
}

}  // namespace

}  // namespace tova

namespace tova::json {

// Only an array of a text and a signed 64-bit integer: an object or a longer list is refused
// rather than half read.
Status<> Codec<FavoriteTime>::read(const Value& v, FavoriteTime& out) {
  constexpr std::string_view kExpected = "a pair [record id, favourite time]";
  if (!v.is_array()) return err(invalid_type(v, kExpected));
  const Array& a = v.as_array();
  if (a.size() != 2) return err(invalid_length(a.size(), kExpected));
  TOVA_CHECK(Codec<std::string>::read(a[0], out.id));
  auto time = read_i64(a[1]);
  if (!time) return err(std::move(time).error());
  out.time = *time;
  return ok_status();
}

Value Codec<FavoriteTime>::write(const FavoriteTime& t) {
  Array a;
  a.push_back(Value(t.id));
  a.push_back(Value(static_cast<long long>(t.time)));
  return Value(std::move(a));
}

void Codec<FavoriteTime>::append(std::string& out, const FavoriteTime& t) { append_compact(out, write(t)); }

}  // namespace tova::json

namespace tova {

const json::Record<FavoriteGroupTarget>& describe(json::Tag<FavoriteGroupTarget>) {
  static const auto& r = json::describe_record<FavoriteGroupTarget>("FavoriteGroupTarget", [](auto& r) {
    r.field("id", &FavoriteGroupTarget::id).required();
    r.field("revision", &FavoriteGroupTarget::revision).required();
  });
  return r;
}

const json::Record<FavoriteChange>& describe(json::Tag<FavoriteChange>) {
  static const auto& r = json::describe_record<FavoriteChange>("FavoriteChange", [](auto& r) {
    r.field("kind", &FavoriteChange::kind).required();
    r.field("recordIds", &FavoriteChange::record_ids).required();
    r.field("pins", &FavoriteChange::pins).required();
    r.field("times", &FavoriteChange::times).required();
  });
  return r;
}

Result<std::vector<FavoriteChange>, StorageError> apply_content_favorite(
    const db::Connection& conn, const std::vector<RecordRef>& references, bool favorite,
    const std::optional<FavoriteGroupTarget>& group, const std::optional<std::vector<FavoriteChange>>& undo) {
  if (group) TOVA_CHECK(check_group_target(conn, references, *group));
  std::vector<FavoriteChange> changes;
  for (const RecordKind kind : kAllRecordKinds) {
    std::vector<std::string> ids;
    for (const RecordRef& ref : references)
      if (ref.kind == kind) ids.push_back(ref.id);
    if (ids.empty()) continue;
    TOVA_TRY(auto change, apply_kind(conn, kind, ids, favorite, undo));
    if (change) changes.push_back(std::move(*change));
  }
  return changes;
}

Result<std::vector<FavoriteChange>, std::string> run_content_favorite(
    const StorageState& state, const std::vector<RecordRef>& references, bool favorite,
    const std::optional<FavoriteGroupTarget>& group, const std::optional<std::vector<FavoriteChange>>& undo,
    const std::vector<std::string>& approved_change_ids) {
  if (references.empty() || (group && references.size() > kMaxFavoriteGroupReferences))
    return err(coded_storage_error("content_selection_invalid").display());

  // The user's own change, whatever context the pool thread was left with; both settings are in
  // place before any lock is taken and restored after the locks are gone.
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = approved_change_ids;
  AiWriteContextGuard write_context{std::move(context)};
  LanMarkIntentScope lan_marks;

  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto changes = run_write_transaction(**guard, [&](db::Connection& conn) {
    return apply_content_favorite(conn, references, favorite, group, undo);
  });
  if (!changes) return err(changes.error().display());
  return std::move(changes).value();
}

}  // namespace tova
