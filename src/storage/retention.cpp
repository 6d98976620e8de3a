/*
 * Decides which active records of three kinds leave their lists by age or by count, and archives
 * them by writing a month into their rows. Records that share a group key form one unit, and the
 * count limit works on units while the age limit works on single records. The archiving run builds
 * a full plan from the rows, whereas the preview and the remaining counts come from a tally over
 * the list keys, so both paths must apply the same order and the same age and pin rules. Settings
 * arrive through an installed reader guarded by a mutex, which has to be set before they are read.
 * A run can carry the archived counts it expects and fails when the real ones differ.
 */
#include "storage/retention.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/clock.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "storage/list_keys.h"

namespace tova {

namespace {

std::mutex g_reader_mutex;
RetentionSettingsReader g_reader;  // guarded by g_reader_mutex

// Pieces of SQL for one record kind. They are formatted into the statement text unescaped, so they
// must stay fixed identifiers and expressions and never carry input.
struct KindSql {
  RecordKind kind;
  const char* table;
  // Names the primary key of the table and also the column of the pins table that refers to it;
  // the pin lookup uses it on both sides.
  const char* key;
  // Stands in for both the first-seen time and the activity time when a record has no
  // record_activity row.
  const char* time;
  const char* pins;
  // Property of unknown_json whose text "id" gives a fallback group to a record without a row in
  // content_group_members.
  const char* group;
  // Further condition on the row, joined with AND; "1" adds no restriction, and for OCR it leaves
  // out deleted records.
  const char* extra;
};

constexpr KindSql kRetentionKinds[] = {
    {RecordKind::Ocr, "ocr_records", "record_pk", "timestamp_ms", "history_pins", "imageGroup",
     "r.deleted_at_ms IS NULL"},
    {RecordKind::Paste, "paste_items", "item_pk", "modified_at_ms", "paste_pins", "recordGroup", "1"},
    {RecordKind::PathRef, "path_references", "path_ref_pk", "created_at_ms", "path_reference_pins", "recordGroup",
     "1"},
};

const KindSql& kind_sql(RecordKind kind) {
  for (const auto& k : kRetentionKinds)
    if (k.kind == kind) return k;
  // A kind without a row in the table is read as the first entry, so a new RecordKind needs its
  // own row here before it reaches this lookup.
  return kRetentionKinds[0];
}

// Gives six columns that list_retention_units reads by position: key, id, first-seen time, group,
// activity, pinned. A restored record takes its restoration time as activity and so counts as
// recent again, while its first-seen time stays. The 'legacy:' prefix with the kind name keeps
// group ids taken from the JSON apart from those of the membership table.
std::string unit_query(const KindSql& k) {
  const std::string w(record_kind_name(k.kind));
  return fmt::format(
      "SELECT r.{key}, r.id, "
      "COALESCE((SELECT a.created_at_ms FROM record_activity a WHERE a.kind = '{w}' AND a.record_id = r.id), r.{time}), "
      "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind = '{w}' AND m.record_id = r.id), "
      "CASE WHEN json_type(r.unknown_json, '$.{group}.id') = 'text' "
      "THEN 'legacy:{w}:' || json_extract(r.unknown_json, '$.{group}.id') END), "
      "COALESCE((SELECT COALESCE(a.restored_at_ms, a.created_at_ms) FROM record_activity a "
      "WHERE a.kind = '{w}' AND a.record_id = r.id), r.{time}) AS activity_at_ms, "
      "EXISTS (SELECT 1 FROM {pins} pin WHERE pin.{key} = r.{key}) "
      "FROM {table} r WHERE r.archived_month IS NULL AND {extra} "
      "ORDER BY activity_at_ms DESC, "
      "COALESCE((SELECT a.restore_order FROM record_activity a WHERE a.kind = '{w}' AND a.record_id = r.id), 0) DESC, "
      "r.{key} DESC",
      fmt::arg("key", k.key), fmt::arg("w", w), fmt::arg("time", k.time), fmt::arg("group", k.group),
      fmt::arg("pins", k.pins), fmt::arg("table", k.table), fmt::arg("extra", k.extra));
}

// The rows of unit_query, in its order, from the list keys: their activity, restoration and
// group key are the same expressions kept current by triggers, and the index of their activity
// order holds the order, so nothing is sorted. With an activity row the first-seen time is its creation; without
// one the activity is the row's own time, which is then the first-seen time as well.
std::string keyed_unit_query(const KindSql& k) {
  // The columns must match unit_query position by position, because one loop reads either form.
  // INDEXED BY makes SQLite refuse the statement when the index cannot be used, instead of quietly
  // sorting, and the LEFT JOIN keeps records that have no activity row.
  return fmt::format(
      "SELECT k.record_pk, k.record_id, COALESCE(a.created_at_ms, k.{time}), k.group_key, k.{time}, "
      "EXISTS (SELECT 1 FROM {pins} pin WHERE pin.{key} = k.record_pk) "
      "FROM record_list_keys k INDEXED BY {index} "
      "LEFT JOIN record_activity a ON a.kind = k.kind AND a.record_id = k.record_id "
      "WHERE k.kind = '{w}' AND k.archived = 0 AND k.live = 1 "
      "ORDER BY k.{time} DESC, k.restoration DESC, k.record_pk DESC",
      fmt::arg("pins", k.pins), fmt::arg("key", k.key), fmt::arg("index", list_keys_activity_order(k.kind).index),
      fmt::arg("time", list_keys_activity_order(k.kind).column), fmt::arg("w", record_kind_name(k.kind)));
}

// Records whose activity is positive and below this leave by age: now less the limit's days
// (0 read as 1), or the lowest time when no age limit applies.
Result<std::int64_t, StorageError> age_cutoff(const RetentionRule& rule, std::int64_t now_ms) {
  // No activity can be below the lowest value, so the comparison with the cutoff is false for
  // every record and callers need no separate switch for age.
  if (!rule.age_limit_enabled) return std::numeric_limits<std::int64_t>::min();
  const std::int64_t days = rule.age_days == 0 ? 1 : rule.age_days;
  std::int64_t cutoff = 0;
  // With now at 1,000,000,000,000 and 30 days, 2,592,000,000 ms are taken off and the cutoff is
  // 997,408,000,000. A result outside 64 bits is an error, since a wrapped cutoff could archive
  // everything.
  if (__builtin_sub_overflow(now_ms, days * 86'400'000LL, &cutoff))
    return err(StorageError::invalid_data("retention_time_overflow"));
  return cutoff;
}

// One row of either unit query. The activity time decides order and age; the first-seen time is
// carried along just to choose the archive month.
struct RetentionRecord {
  std::int64_t pk = 0;
  std::string id;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> group_key;
  std::int64_t activity_at_ms = 0;
  bool pinned = false;
};

}  // namespace

// Replaces the reader for later calls. Passing an empty one uninstalls it, and reading the
// settings then fails.
void set_retention_settings_reader(RetentionSettingsReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_reader = std::move(reader);
}

Result<RetentionSettingsKeys, std::string> read_retention_settings_keys() {
  RetentionSettingsReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    // The reader is copied under the lock and called after its release, so a slow reader blocks
    // nobody and one that installs another reader does not deadlock.
    reader = g_reader;
  }
  if (!reader) return err(std::string("settings reader is not installed"));
  return reader();
}

// Joins the kinds' bits into a mask. An empty list gives 0, which turns off the count limits but
// leaves the age limit in force.
RetentionCountKinds retention_count_kinds(const std::vector<RecordKind>& kinds) {
  RetentionCountKinds mask = 0;
  for (RecordKind kind : kinds) mask |= retention_count_kind(kind);
  return mask;
}

RetentionSettings retention_settings_from_keys(const RetentionSettingsKeys& keys, RetentionCountKinds count_kinds) {
  RetentionSettings s;
  // Just the exact text "keep" leaves archiving off here; any other value, an empty or unknown one
  // included, goes on to enable it.
  if (keys.history_retention_mode == "keep") return s;
  s.archive_enabled = true;
  const std::uint32_t days = keys.history_archive_days == 0 ? 1 : keys.history_archive_days;
  auto rule = [&](RecordKind kind, bool count_on, std::uint32_t limit) {
    // A count limit needs both the user's switch and the kind's bit in the mask. The age limit
    // ignores the mask and is the same for all three kinds, so a run meant for one kind's count
    // still archives aged records of the others.
    const bool counted = count_on && (count_kinds & retention_count_kind(kind)) != 0;
    return RetentionRule{counted, limit, keys.enable_max_history_days, days};
  };
  s.ocr = rule(RecordKind::Ocr, keys.enable_max_history_count, keys.max_history_count);
  s.paste = rule(RecordKind::Paste, keys.enable_text_paste_history_limit, keys.text_paste_history_limit);
  s.path_ref = rule(RecordKind::PathRef, keys.enable_path_ref_history_limit, keys.path_ref_history_limit);
  return s;
}

// Turns the reader's plain error text into a storage error, for callers that work with
// StorageError.
Result<RetentionSettings, StorageError> load_retention_settings() {
  auto keys = read_retention_settings_keys();
  if (!keys) return err(StorageError::invalid_data(fmt::format("读取统一留存设置失败：{}", keys.error())));
  return retention_settings_from_keys(*keys);
}

// Builds the units in the order of their newest member, then decides unit by unit what leaves.
// With a limit of 2 and the units A (pinned), B, C, D from newest to oldest, A stays without using
// the limit, B and C fill it, and D goes to the archive, which leaves 3 remaining units.
Result<RetentionPlan, StorageError> list_retention_units(const db::Connection& conn, RecordKind kind,
                                                         const RetentionRule& rule, std::int64_t now_ms,
                                                         const std::vector<std::string>& protected_ids,
                                                         RetentionForm form) {
  const KindSql& k = kind_sql(kind);
  TOVA_TRY(auto st, conn.prepare(form == RetentionForm::ListKeys ? keyed_unit_query(k) : unit_query(k)));
  std::vector<std::vector<RetentionRecord>> units;
  // Maps a group key to the unit's position rather than to a pointer, because the vector of units
  // moves its elements as it grows.
  std::map<std::string, std::size_t> by_group;
  for (;;) {
    TOVA_TRY(bool has_row, st.step());
    if (!has_row) break;
    RetentionRecord r;
    TOVA_TRY(r.pk, st.get_i64(0));
    TOVA_TRY(r.id, st.get_text(1));
    TOVA_TRY(r.created_at_ms, st.get_i64(2));
    TOVA_TRY(r.group_key, st.get_opt_text(3));
    TOVA_TRY(r.activity_at_ms, st.get_i64(4));
    TOVA_TRY(auto pinned, st.get_i64(5));
    r.pinned = pinned != 0;
    if (!r.group_key) {
      // A record without a group is a unit of its own, so the count limit charges it like a whole
      // group.
      units.push_back({std::move(r)});
      continue;
    }
    auto it = by_group.find(*r.group_key);
    if (it == by_group.end()) {
      // Has to run before the push: the current size is the index the new unit will get, and the
      // key is still readable because the record has not been moved yet.
      by_group.emplace(*r.group_key, units.size());
      units.push_back({std::move(r)});
    } else {
      // Later members join the unit where its newest member placed it, so an old member does not
      // pull the group down the order.
      units[it->second].push_back(std::move(r));
    }
  }

  TOVA_TRY(const std::int64_t cutoff, age_cutoff(rule, now_ms));
  auto is_protected = [&](const std::string& id) {
    for (const auto& p : protected_ids)
      if (p == id) return true;
    return false;
  };

  RetentionPlan plan;
  std::uint64_t counted = 0;
  for (const auto& unit : units) {
    bool pinned = false;
    // One pinned member keeps the whole unit, including members that are past the age limit.
    for (const auto& m : unit) pinned = pinned || m.pinned;
    if (pinned) {
      // Pinned units are reported as remaining but do not raise the counter, so pins take no room
      // from other units.
      ++plan.remaining_units;
      continue;
    }
    std::vector<const RetentionRecord*> staying;
    bool has_protected = false;
    for (const auto& m : unit) {
      if (is_protected(m.id)) {
        // Protection is tested before age, so a protected record stays however old it is.
        staying.push_back(&m);
        has_protected = true;
      } else if (m.activity_at_ms > 0 && m.activity_at_ms < cutoff) {
        // Age takes members one by one, so a group can lose its old members and still remain. An
        // activity of 0 or below is not treated as a date and does not age.
        plan.to_archive.push_back({m.id, m.pk, m.created_at_ms});
      } else {
        staying.push_back(&m);
      }
    }
    // A unit that age has emptied uses no place under the count limit, so an older unit may still
    // fit.
    if (staying.empty()) continue;
    if (has_protected) {
      // A unit with a protected member stays even past the limit, yet it is counted and can push
      // later units out. Its unprotected members may already have left by age, but not by count.
      ++plan.remaining_units;
      ++counted;
    } else if (rule.count_limit_enabled && counted >= rule.count_limit) {
      // The count limit removes all that is left of the unit, so a group is not split by it. A
      // limit of 0 sends every unpinned and unprotected unit this way.
      for (const auto* m : staying) plan.to_archive.push_back({m->id, m->pk, m->created_at_ms});
      ++counted;
    } else {
      ++plan.remaining_units;
      ++counted;
    }
  }
  return plan;
}

namespace {

// A record as the tally reads it from the keys: its place in the retention order.
struct KeyedRecord {
  std::int64_t pk = 0;
  std::int64_t activity = 0;
  std::int64_t restoration = 0;
  // Same sequence as the ORDER BY of the key queries, so comparing with > sorts newest first and
  // agrees with SQLite's order; the key breaks ties between equal times.
  std::tuple<std::int64_t, std::int64_t, std::int64_t> order() const { return {activity, restoration, pk}; }
};

// Expects key, activity and restoration in columns 0 to 2. Callers read a fourth column, the
// group, themselves.
Result<KeyedRecord, StorageError> read_keyed_record(const db::Statement& st) {
  KeyedRecord r;
  TOVA_TRY(r.pk, st.get_i64(0));
  TOVA_TRY(r.activity, st.get_i64(1));
  TOVA_TRY(r.restoration, st.get_i64(2));
  return r;
}

// One display unit met by the tally: its group (none for a record of its own) and its active
// members, newest first.
struct KeyedUnit {
  std::optional<std::string> group;
  // Holds at least one record, since a group is looked up through one of its own active rows; the
  // tally relies on this when it takes the front as the newest.
  std::vector<KeyedRecord> members;
  bool pinned = false;
};

// What the tally reads of one kind's keys: its active records' units and its pinned units.
class KeyedUnits {
 public:
  // Prepares the member query first, because loading the pinned groups already uses it, and then
  // collects all pinned units so that walks and tallies can look them up. The connection is kept
  // by pointer and must outlive the result.
  static Result<KeyedUnits, StorageError> open(const db::Connection& conn, const KindSql& k) {
    KeyedUnits units(conn, k);
    TOVA_TRY(units.members_of_,
             conn.prepare(fmt::format("SELECT record_pk, activity, restoration FROM record_list_keys INDEXED BY {} "
                                      "WHERE {} AND group_key IS NOT NULL AND group_key = ?1 "
                                      "ORDER BY activity DESC, restoration DESC, record_pk DESC",
                                      kListKeysGroupIndex, units.active_)));
    // A group with a pinned active member, or a pinned active record of its own.
    TOVA_TRY(auto pins, conn.prepare(fmt::format("SELECT k.record_pk, k.activity, k.restoration, k.group_key "
                                                 "FROM {} p CROSS JOIN record_list_keys k ON k.kind = '{}' AND "
                                                 "k.record_pk = p.{} WHERE k.archived = 0 AND k.live = 1",
                                                 k.pins, record_kind_name(k.kind), k.key)));
    for (;;) {
      TOVA_TRY(const bool row, pins.step());
      if (!row) break;
      TOVA_TRY(auto r, read_keyed_record(pins));
      TOVA_TRY(auto group, pins.get_opt_text(3));
      if (!group) {
        // A pinned record without a group is keyed by its primary key, the same key that walk
        // later tests.
        units.pinned_records_[r.pk] = KeyedUnit{std::nullopt, {r}, true};
      } else if (!units.pinned_groups_.contains(*group)) {
        // Reads the whole group, unpinned members included, once, even when several of its members
        // are pinned.
        TOVA_TRY(auto unit, units.group_unit(*group, true));
        units.pinned_groups_.emplace(*group, std::move(unit));
      }
    }
    return units;
  }

  // "kind = ... AND archived = 0 AND live = 1" of the kind.
  const std::string& active() const { return active_; }
  // The index of the kind's active records in the order of their activity, and its time column.
  const ListKeysActivityOrder& order() const { return order_; }
  const std::map<std::string, KeyedUnit>& pinned_groups() const { return pinned_groups_; }
  const std::map<std::int64_t, KeyedUnit>& pinned_records() const { return pinned_records_; }

  // The units first met at the active records with activity in [low, high], newest first, while
  // `take` asks for more; a group met before in any walk is not met again.
  Result<Unit, StorageError> walk(std::int64_t low, std::int64_t high, const std::function<bool(KeyedUnit)>& take) {
    TOVA_TRY(auto rows, conn_->prepare(fmt::format(
                            "SELECT record_pk, {0}, restoration, group_key FROM record_list_keys INDEXED BY {1} "
                            "WHERE {2} AND {0} >= ?1 AND {0} <= ?2 "
                            "ORDER BY {0} DESC, restoration DESC, record_pk DESC",
                            order_.column, order_.index, active_)));
    // Both bounds are inclusive, so two walks over neighbouring ranges must not share an edge.
    TOVA_CHECK(rows.bind(1, low));
    TOVA_CHECK(rows.bind(2, high));
    for (;;) {
      TOVA_TRY(const bool row, rows.step());
      if (!row) break;
      TOVA_TRY(auto r, read_keyed_record(rows));
      TOVA_TRY(auto group, rows.get_opt_text(3));
      KeyedUnit unit;
      if (!group) {
        unit = KeyedUnit{std::nullopt, {r}, pinned_records_.contains(r.pk)};
      } else if (!seen_groups_.insert(*group).second) {
        // The rows come newest first, so a group is met at its newest member within the range and
        // its other rows are passed over. The set outlives the walk, which keeps a second walk
        // over older rows from counting the group again.
        continue;
      } else if (auto pinned = pinned_groups_.find(*group); pinned != pinned_groups_.end()) {
        // Copied rather than moved, since the tally goes through the pinned groups again at the
        // end.
        unit = pinned->second;
      } else {
        TOVA_TRY(unit, group_unit(*group, false));
      }
      // The answer is asked for after the unit has been handed over, so the unit that makes it
      // false has already been dealt with.
      if (!take(std::move(unit))) break;
    }
    return Unit{};
  }

 private:
  KeyedUnits(const db::Connection& conn, const KindSql& k)
      : conn_(&conn),
        active_(fmt::format("kind = '{}' AND archived = 0 AND live = 1", record_kind_name(k.kind))),
        order_(list_keys_activity_order(k.kind)) {}

  Result<KeyedUnit, StorageError> group_unit(const std::string& group, bool pinned) {
    KeyedUnit unit{group, {}, pinned};
    // One prepared statement serves every group, so it is reset before the next key is bound;
    // SQLite rejects binding on a statement still in progress.
    members_of_.reset();
    TOVA_CHECK(members_of_.bind(1, group));
    for (;;) {
      TOVA_TRY(const bool row, members_of_.step());
      if (!row) break;
      TOVA_TRY(auto r, read_keyed_record(members_of_));
      unit.members.push_back(r);
    }
    return unit;
  }

  const db::Connection* conn_;
  std::string active_;
  ListKeysActivityOrder order_;
  db::Statement members_of_;
  std::map<std::string, KeyedUnit> pinned_groups_;
  std::map<std::int64_t, KeyedUnit> pinned_records_;
  // Groups already met by any walk of this object, which makes walking a one-way use: a fresh
  // tally needs a fresh object.
  std::set<std::string> seen_groups_;
};

std::uint64_t aged_members(const KeyedUnit& unit, std::int64_t cutoff) {
  return static_cast<std::uint64_t>(std::count_if(unit.members.begin(), unit.members.end(), [cutoff](const auto& m) {
    // The same age test as in list_retention_units; the two have to change together or the preview
    // stops matching the archiving run.
    return m.activity > 0 && m.activity < cutoff;
  }));
}

// Without a count limit every unit with a member the age keeps stays (the records of their own the
// age keeps and the groups with such a member), and so does every pinned unit; what leaves are
// the records the age lets go outside pinned units.
Result<RetentionTally, StorageError> tally_by_age(const db::Connection& conn, const KeyedUnits& units,
                                                  std::int64_t active_records, std::int64_t cutoff) {
  // Counts aged records across all units, pinned ones included; their share is taken out again
  // below.
  TOVA_TRY(const std::int64_t aged,
           conn.query_i64(fmt::format("SELECT count(*) FROM record_list_keys INDEXED BY {0} WHERE {1} AND "
                                      "{2} > 0 AND {2} < ?1",
                                      units.order().index, units.active(), units.order().column),
                          {db::SqlValue(cutoff)}));
  // Counts the grouped records that age keeps and the distinct groups they belong to, so that many
  // records can be exchanged for few units.
  TOVA_TRY(auto grouped, conn.prepare(fmt::format(
                             "SELECT count(*), count(DISTINCT group_key) FROM record_list_keys INDEXED BY {} "
                             "WHERE {} AND group_key IS NOT NULL AND NOT (activity > 0 AND activity < ?1)",
                             kListKeysGroupIndex, units.active())));
  TOVA_CHECK(grouped.bind(1, cutoff));
  // An aggregate without GROUP BY yields one row even over no records, so the row flag needs no
  // look.
  TOVA_CHECK(grouped.step());
  TOVA_TRY(const std::int64_t grouped_kept, grouped.get_i64(0));
  TOVA_TRY(const std::int64_t groups_kept, grouped.get_i64(1));
  // Kept records that stand alone count one each and kept groups count once. With 10 active
  // records, 3 aged, and 5 of the 7 kept ones lying in 2 groups, this is 10 - 3 - 5 + 2 = 4 units.
  std::int64_t kept_units = active_records - aged - grouped_kept + groups_kept;
  std::uint64_t pinned_aged = 0;
  auto add_pinned = [&](const KeyedUnit& unit) {
    const std::uint64_t gone = aged_members(unit, cutoff);
    pinned_aged += gone;
    // A pinned unit with a member that age keeps is already in the sum, so adding it here as well
    // would count it twice.
    if (gone == unit.members.size()) ++kept_units;  // it stays for its pin alone
  };
  for (const auto& [group, unit] : units.pinned_groups()) add_pinned(unit);
  for (const auto& [pk, unit] : units.pinned_records()) add_pinned(unit);
  // Aged members of pinned units do not leave: if 1 of 3 aged records lies in a pinned group, 2
  // are archived.
  return RetentionTally{static_cast<std::uint64_t>(aged) - pinned_aged, static_cast<std::uint64_t>(kept_units)};
}

// With a count limit, the units newest first until the limit is reached: those with a member at
// or after the cutoff come first, in the order of that index range; then those whose kept members
// all lie at or below 0, in the order of their newest member (which the age may let go). Every
// later unit leaves whole unless it is pinned: its kept members by count, the others by age.
Result<RetentionTally, StorageError> tally_by_count(KeyedUnits& units, std::int64_t active_records,
                                                    std::int64_t cutoff, std::uint32_t count_limit) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  RetentionTally tally;
  std::uint64_t counted = 0;
  // Active records of the units decided one by one; everything else is settled at the end by
  // subtraction instead of being read.
  std::int64_t decided_records = 0;
  // These two sets remember which units went through decide, so that a pinned unit met on a walk
  // is not added again afterwards.
  std::set<std::string> decided_groups;
  std::set<std::int64_t> decided_records_of_their_own;
  // With a limit of 0 this is false at once: neither walk runs, and the closing subtraction
  // archives all that is not pinned.
  auto more = [&] { return counted < count_limit; };
  auto decide = [&](const KeyedUnit& unit) {
    decided_records += static_cast<std::int64_t>(unit.members.size());
    if (unit.group) decided_groups.insert(*unit.group);
    else decided_records_of_their_own.insert(unit.members.front().pk);
    // A pinned unit stays whole and takes no place under the limit, as in the full plan.
    if (unit.pinned) {
      ++tally.remaining_units;
      return;
    }
    const std::uint64_t gone = aged_members(unit, cutoff);
    tally.archived += gone;
    // All members leave by age, so the unit neither remains nor uses up a place.
    if (gone == unit.members.size()) return;
    if (counted >= count_limit) tally.archived += unit.members.size() - gone;
    else ++tally.remaining_units;
    ++counted;
  };
  // Covers the units with a member at or after the cutoff. Without an age limit the cutoff is the
  // lowest value, so this range already holds every active record.
  if (more()) {
    TOVA_CHECK(units.walk(cutoff, std::numeric_limits<std::int64_t>::max(), [&](KeyedUnit unit) {
      decide(unit);
      return more();
    }));
  }
  // Looks for units kept by members at 0 or below, which do not age. Records from 1 up to just
  // before the cutoff are not walked, since they leave by age unless pinned. The test against the
  // lowest value also keeps cutoff - 1 from overflowing.
  if (more() && cutoff != kLowest) {
    std::vector<KeyedUnit> late;
    TOVA_CHECK(units.walk(kLowest, std::min<std::int64_t>(0, cutoff - 1), [&](KeyedUnit unit) {
      late.push_back(std::move(unit));
      return true;
    }));
    // The walk meets a group at its newest member within the range, but its place depends on its
    // newest member overall, so all are collected before sorting. With a cutoff of 1000, a group
    // with activities 500 and 0 comes before a lone record at 0, although both were met at 0.
    std::sort(late.begin(), late.end(), [](const KeyedUnit& a, const KeyedUnit& b) {
      return a.members.front().order() > b.members.front().order();
    });
    for (const KeyedUnit& unit : late) {
      if (!more()) break;
      decide(unit);
    }
  }
  // Pinned units that no walk reached still remain, and their records must be kept out of the
  // remainder that is archived.
  std::int64_t pinned_left = 0;
  for (const auto& [group, unit] : units.pinned_groups()) {
    if (decided_groups.contains(group)) continue;
    ++tally.remaining_units;
    pinned_left += static_cast<std::int64_t>(unit.members.size());
  }
  for (const auto& [pk, unit] : units.pinned_records()) {
    if (decided_records_of_their_own.contains(pk)) continue;
    ++tally.remaining_units;
    ++pinned_left;
  }
  // Whatever was neither decided nor pinned leaves, by age or by count. With 20 active records, 8
  // decided and 3 in pinned units left over, 9 are added to those archived so far.
  tally.archived += static_cast<std::uint64_t>(active_records - decided_records - pinned_left);
  return tally;
}

}  // namespace

// Gives the counts for one kind without listing records. It issues several queries whose results
// are subtracted from one another, so it should run inside a transaction that shows them all the
// same data.
Result<RetentionTally, StorageError> tally_retention_units(const db::Connection& conn, RecordKind kind,
                                                           const RetentionRule& rule, std::int64_t now_ms) {
  TOVA_TRY(const std::int64_t cutoff, age_cutoff(rule, now_ms));
  // This total has to cover the same rows as KeyedUnits::active(), because both tallies subtract
  // counts of those rows from it.
  TOVA_TRY(const std::int64_t active_records, conn.query_i64(list_count_sql(kind, 0, -1)));
  TOVA_TRY(auto units, KeyedUnits::open(conn, kind_sql(kind)));
  if (!rule.count_limit_enabled) return tally_by_age(conn, units, active_records, cutoff);
  return tally_by_count(units, active_records, cutoff, rule.count_limit);
}

namespace {

// "YYYY-MM" of a moment in the local time zone, or none when the conversion fails or the year
// has no four-digit form (an archive month must always read back as one).
std::optional<std::string> local_archive_month(std::int64_t ms) {
  // Rounds towards the past, where plain division rounds towards zero: -1 ms becomes second -1
  // rather than 0, and -1500 ms becomes -2.
  const std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  // tm_year counts from 1900; adding in long long keeps an extreme year from overflowing int
  // before the range check.
  const long long year = 1900LL + tm.tm_year;
  if (year < 0 || year > 9999) return std::nullopt;
  // tm_mon starts at 0, so January gives 01, and padding keeps the text sortable, as in "0987-01".
  return fmt::format("{:04}-{:02}", year, tm.tm_mon + 1);
}

}  // namespace

// Relies on a default RetentionRule carrying no limits, so that every active unit counts as
// remaining. Called after archiving on the same connection, it sees the rows already updated.
Result<std::uint64_t, StorageError> count_remaining_units(const db::Connection& conn, RecordKind kind) {
  TOVA_TRY(const auto tally, tally_retention_units(conn, kind, RetentionRule{}, clock().now_ms()));
  return tally.remaining_units;
}

const json::Record<RetentionOutcome>& describe(json::Tag<RetentionOutcome>) {
  // The description is built on the first call and shared afterwards; initialisation of a local
  // static is thread-safe in C++.
  static const auto& r = json::describe_record<RetentionOutcome>("RetentionOutcome", [](auto& r) {
    r.field("ocr_archived", &RetentionOutcome::ocr_archived);
    r.field("ocr_remaining", &RetentionOutcome::ocr_remaining);
    r.field("paste_archived", &RetentionOutcome::paste_archived);
    r.field("paste_remaining", &RetentionOutcome::paste_remaining);
    r.field("path_ref_archived", &RetentionOutcome::path_ref_archived);
    r.field("path_ref_remaining", &RetentionOutcome::path_ref_remaining);
  });
  return r;
}

const json::Enum<RetentionModeValue>& describe(json::Tag<RetentionModeValue>) {
  // The texts are the same ones apply_retention_change stores as the mode, and "keep" is what
  // retention_settings_from_keys compares with.
  static const auto& e =
      json::describe_enum<RetentionModeValue>({{"keep", RetentionModeValue::Keep}, {"archive", RetentionModeValue::Archive}});
  return e;
}

const json::Union<RetentionChange>& describe(json::Tag<RetentionChange>) {
  using C = RetentionChange;
  static const auto& u = json::describe_union<C>("RetentionChange", "key", &C::change, [](auto& u) {
    // Registers one alternative under its key text. Each has a single field "value", and a change
    // without it is refused because the field is required.
    auto value = [&u]<typename A>(json::Tag<A> tag, const char* key, const char* name) {
      u.alternative(tag, key, name, [](auto& r) { r.field("value", &A::value).required(); });
    };
    value(json::Tag<C::HistoryRetentionMode>{}, "history_retention_mode", "HistoryRetentionMode");
    value(json::Tag<C::HistoryArchiveDays>{}, "history_archive_days", "HistoryArchiveDays");
    value(json::Tag<C::EnableMaxHistoryDays>{}, "enable_max_history_days", "EnableMaxHistoryDays");
    value(json::Tag<C::MaxHistoryCount>{}, "max_history_count", "MaxHistoryCount");
    value(json::Tag<C::EnableMaxHistoryCount>{}, "enable_max_history_count", "EnableMaxHistoryCount");
    value(json::Tag<C::TextPasteHistoryLimit>{}, "text_paste_history_limit", "TextPasteHistoryLimit");
    value(json::Tag<C::EnableTextPasteHistoryLimit>{}, "enable_text_paste_history_limit",
          "EnableTextPasteHistoryLimit");
    value(json::Tag<C::PathRefHistoryLimit>{}, "path_ref_history_limit", "PathRefHistoryLimit");
    value(json::Tag<C::EnablePathRefHistoryLimit>{}, "enable_path_ref_history_limit", "EnablePathRefHistoryLimit");
  });
  return u;
}

// Writes the one changed setting into the caller's keys and returns the policy to run for that
// change. The visitor answers with the kinds whose count limit may act, so lowering the paste
// limit does not also trim OCR records by count.
RetentionSettings apply_retention_change(RetentionSettingsKeys& keys, const RetentionChange& change) {
  using C = RetentionChange;
  constexpr RetentionCountKinds ocr = retention_count_kind(RecordKind::Ocr);
  constexpr RetentionCountKinds paste = retention_count_kind(RecordKind::Paste);
  constexpr RetentionCountKinds path_ref = retention_count_kind(RecordKind::PathRef);
  const RetentionCountKinds kinds = std::visit(
      [&keys]<typename A>(const A& a) -> RetentionCountKinds {
        if constexpr (std::is_same_v<A, C::HistoryRetentionMode>) {
          keys.history_retention_mode = a.value == RetentionModeValue::Keep ? "keep" : "archive";
          // Switching the mode puts the whole policy into effect, so the count limits of all kinds
          // take part.
          return kAllRetentionCountKinds;
        } else if constexpr (std::is_same_v<A, C::HistoryArchiveDays>) {
          keys.history_archive_days = a.value;
          // Changes to the age settings apply by age alone; with 0 as the mask no kind is trimmed
          // by count.
          return 0;
        } else if constexpr (std::is_same_v<A, C::EnableMaxHistoryDays>) {
          keys.enable_max_history_days = a.value;
          return 0;
        } else if constexpr (std::is_same_v<A, C::MaxHistoryCount>) {
          keys.max_history_count = a.value;
          return ocr;
        } else if constexpr (std::is_same_v<A, C::EnableMaxHistoryCount>) {
          keys.enable_max_history_count = a.value;
          return ocr;
        } else if constexpr (std::is_same_v<A, C::TextPasteHistoryLimit>) {
          keys.text_paste_history_limit = a.value;
          return paste;
        } else if constexpr (std::is_same_v<A, C::EnableTextPasteHistoryLimit>) {
          keys.enable_text_paste_history_limit = a.value;
          return paste;
        } else if constexpr (std::is_same_v<A, C::PathRefHistoryLimit>) {
          keys.path_ref_history_limit = a.value;
          return path_ref;
        } else {
          // A new alternative of the change fails to compile here until it gets a branch of its
          // own.
          static_assert(std::is_same_v<A, C::EnablePathRefHistoryLimit>);
          keys.enable_path_ref_history_limit = a.value;
          return path_ref;
        }
      },
      change.change);
  // Must follow the visit, as the policy is derived from the keys just changed.
  return retention_settings_from_keys(keys, kinds);
}

// Archives first and compares afterwards, so on a mismatch the rows are already updated. The
// caller has to run it in a transaction that is undone when an error comes back.
Result<RetentionOutcome, StorageError> apply_retention_plan(const db::Connection& conn,
                                                            const RetentionSettings& policy,
                                                            const std::optional<RetentionExpectation>& expected) {
  TOVA_TRY(const auto archived, archive_records_past_retention(conn, policy, {}));
  // The expected numbers are in the order OCR, paste, path references.
  if (expected && ((*expected)[0] != archived.ocr_archived || (*expected)[1] != archived.paste_archived ||
                   (*expected)[2] != archived.path_ref_archived))
    return err(StorageError::invalid_data("RETENTION_PREVIEW_CHANGED"));
  RetentionOutcome out;
  out.ocr_archived = archived.ocr_archived;
  out.paste_archived = archived.paste_archived;
  out.path_ref_archived = archived.path_ref_archived;
  // Counted after the updates and in the same transaction, so the numbers describe the state the
  // run leaves behind.
  TOVA_TRY(out.ocr_remaining, count_remaining_units(conn, RecordKind::Ocr));
  TOVA_TRY(out.paste_remaining, count_remaining_units(conn, RecordKind::Paste));
  TOVA_TRY(out.path_ref_remaining, count_remaining_units(conn, RecordKind::PathRef));
  return out;
}

Result<RetentionOutcome, StorageError> preview_retention(Storage& storage, const RetentionSettings& policy) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<RetentionOutcome, StorageError> {
    // One moment serves all three kinds, so a record cannot pass its cutoff between two tallies of
    // the same preview.
    const std::int64_t now = clock().now_ms();
    RetentionOutcome out;
    struct Slot {
      RecordKind kind;
      std::uint64_t* archived;
      std::uint64_t* remaining;
    };
    const Slot slots[] = {{RecordKind::Ocr, &out.ocr_archived, &out.ocr_remaining},
                          {RecordKind::Paste, &out.paste_archived, &out.paste_remaining},
                          {RecordKind::PathRef, &out.path_ref_archived, &out.path_ref_remaining}};
    for (const auto& slot : slots) {
      // With archiving off a default rule still gives the remaining units, while the archived
      // count is reported as 0.
      const RetentionRule rule = policy.archive_enabled ? policy.rule(slot.kind) : RetentionRule{};
      TOVA_TRY(const auto tally, tally_retention_units(conn, slot.kind, rule, now));
      *slot.archived = policy.archive_enabled ? tally.archived : 0;
      *slot.remaining = tally.remaining_units;
    }
    return out;
  });
}

Result<RetentionOutcome, std::string> run_retention_transaction(const StorageState& state,
                                                                RetentionCountKinds count_kinds,
                                                                const std::optional<RetentionExpectation>& expected) {
  // The settings are read before the storage is taken, so the reader runs without this function
  // holding it.
  auto keys = read_retention_settings_keys();
  if (!keys) return err(std::move(keys).error());
  const RetentionSettings policy = retention_settings_from_keys(*keys, count_kinds);
  TOVA_TRY(auto guard, read_storage_state(state));
  // Retention is the user's own maintenance: it never inherits an AI context from the pool thread.
  AiWriteContextGuard context(AiWriteContext{});
  // The guard stays alive until the transaction is over, and archiving, the comparison with the
  // expectation and the counting share that one transaction.
  auto outcome = run_write_transaction(*guard, [&](db::Connection& conn) { return apply_retention_plan(conn, policy, expected); });
  if (!outcome) return err(outcome.error().display());
  return *outcome;
}

// Uses the first-seen month, so a record restored later is still filed under the time it first
// appeared. A time of 0 or below counts as unknown and falls back to now_ms.
std::string retention_archive_month(std::int64_t created_at_ms, std::int64_t now_ms) {
  if (auto month = local_archive_month(created_at_ms > 0 ? created_at_ms : now_ms)) return *std::move(month);
  // The clock is read anew because now_ms can be a moment chosen by the caller and may itself have
  // no valid month.
  const std::int64_t current = clock().now_ms();
  if (auto month = local_archive_month(current)) return *std::move(month);
  return assets_fs::format_local_time(current, "%Y-%m");
}

Result<RetentionArchiveResult, StorageError> archive_records_past_retention(
    const db::Connection& conn, const RetentionSettings& settings,
    const std::vector<RetentionRecordRef>& protected_records) {
  RetentionArchiveResult out;
  if (!settings.archive_enabled) return out;
  // A moment fixed in the settings takes precedence over the clock, so a run can be evaluated at a
  // chosen time.
  const std::int64_t now = settings.evaluated_at_ms ? *settings.evaluated_at_ms : clock().now_ms();

  // Ties a kind to its rule, its output fields and its update, so one loop handles all three.
  struct Step {
    RecordKind kind;
    const RetentionRule* rule;
    std::vector<std::string>* ids;
    std::uint64_t* count;
    const char* update;
  };
  // The parameters are the key, the month and, for OCR alone, the time of the update, because only
  // that statement also raises row_version and updated_at_ms.
  const Step steps[] = {
      {RecordKind::Ocr, &settings.ocr, &out.ocr_ids, &out.ocr_archived,
       "UPDATE ocr_records SET archived_month = ?2, row_version = row_version + 1, updated_at_ms = ?3 "
       "WHERE record_pk = ?1"},
      {RecordKind::Paste, &settings.paste, &out.paste_ids, &out.paste_archived,
       "UPDATE paste_items SET archived_month = ?2 WHERE item_pk = ?1"},
      {RecordKind::PathRef, &settings.path_ref, &out.path_ref_ids, &out.path_ref_archived,
       "UPDATE path_references SET archived_month = ?2 WHERE path_ref_pk = ?1"},
  };
  for (const auto& step : steps) {
    // A rule without limits archives nothing: no need to read the kind at all.
    if (!step.rule->count_limit_enabled && !step.rule->age_limit_enabled) continue;
    // Protected references are filtered by kind, so an equal id in another kind protects nothing
    // here.
    std::vector<std::string> protected_ids;
    for (const auto& p : protected_records)
      if (p.kind == step.kind) protected_ids.push_back(p.id);
    // The plan is complete before the first update, so the rows being read do not change under the
    // query.
    TOVA_TRY(auto plan, list_retention_units(conn, step.kind, *step.rule, now, protected_ids));
    if (plan.to_archive.empty()) continue;
    TOVA_TRY(auto st, conn.prepare(step.update));
    for (const auto& rec : plan.to_archive) {
      st.reset();
      TOVA_CHECK(st.bind(1, rec.pk));
      TOVA_CHECK(st.bind(2, retention_archive_month(rec.created_at_ms, now)));
      // The other two statements have no third parameter, and SQLite reports binding one as out of
      // range.
      if (step.kind == RecordKind::Ocr) TOVA_CHECK(st.bind(3, now));
      TOVA_TRY(auto changed, st.run());
      // The id is reported just when a row was really changed, which keeps the list of ids in step
      // with the count.
      if (changed > 0) {
        *step.count += static_cast<std::uint64_t>(changed);
        step.ids->push_back(rec.id);
      }
    }
  }
  return out;
}

}  // namespace tova
