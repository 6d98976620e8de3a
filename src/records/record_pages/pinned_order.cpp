#include "records/record_pages/pinned_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <utility>

#include "records/tags_pins/pin_sql.h"
#include "storage/store.h"

namespace tova {

namespace {

struct KindColumns {
  std::string_view alias;
  std::string_view table;
  std::string_view time_column;  // the base time of the history stamp
  std::string_view marker;       // the legacy group marker in unknown_json
  std::string_view legacy_condition;
};

std::optional<KindColumns> kind_columns(std::string_view kind) {
  if (kind == "ocr") return KindColumns{"r", "ocr_records", "timestamp_ms", "imageGroup", "legacy.deleted_at_ms IS NULL"};
  if (kind == "paste") return KindColumns{"p", "paste_items", "modified_at_ms", "recordGroup", "1"};
  if (kind == "path_ref") return KindColumns{"p", "path_references", "created_at_ms", "recordGroup", "1"};
  return std::nullopt;
}

// The scope word of a cache entry names an archive month; the ordering itself only knows "archive".
std::string_view ordering_scope(std::string_view scope) {
  return scope.rfind("archive:", 0) == 0 ? std::string_view("archive") : scope;
}

}  // namespace

std::optional<std::int64_t> record_unit_pk(std::string_view key) {
  constexpr std::string_view kPrefix = "record:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = key.substr(kPrefix.size());
  std::int64_t pk = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pk);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (fmt::format("{}", pk) != digits) return std::nullopt;  // "+1", "01" and "-0" are other keys
  return pk;
}

std::string legacy_groups_sql(const std::vector<std::string_view>& kinds) {
  std::string parts = "SELECT id,created_at_ms FROM content_groups";
  for (std::string_view kind : kinds) {
    const auto k = kind_columns(kind);
    if (!k) continue;
    const std::string id_path = fmt::format("'$.{}.id'", k->marker);
    const std::string time_path = fmt::format("'$.{}.createdAtMs'", k->marker);
    parts += fmt::format(
        " UNION ALL SELECT 'legacy:{0}:' || json_extract(legacy.unknown_json,{1}) AS id,"
        " MIN(CASE WHEN json_type(legacy.unknown_json,{2})='integer'"
        " AND json_extract(legacy.unknown_json,{2}) > 0"
        " THEN json_extract(legacy.unknown_json,{2}) END) AS created_at_ms"
        " FROM {3} legacy WHERE {4} AND json_type(legacy.unknown_json,{1})='text'"
        " AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind='{0}' AND m.record_id=legacy.id)"
        " GROUP BY json_extract(legacy.unknown_json,{1})",
        kind, id_path, time_path, k->table, k->legacy_condition);
  }
  return fmt::format("SELECT id,MIN(created_at_ms) AS created_at_ms FROM ({}) GROUP BY id", parts);
}

Result<std::string, StorageError> display_units_cte_sql(std::string_view kind, std::string_view scope,
                                                        std::string_view filter_sql,
                                                        std::string_view stamp_expression) {
  TOVA_TRY(const PinTable pins, pin_table_for_scope(kind, scope));
  const auto k = kind_columns(kind);
  if (!k) return err(StorageError::invalid_data(fmt::format("不支持的标签记录类型：{}", kind)));
  const std::string_view a = k->alias;
  const std::string_view pk = pins.key_column;
  const bool history = scope == "history";

  std::string stamp =
      history ? fmt::format("COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a "
                            "WHERE a.kind='{0}' AND a.record_id={1}.id),{1}.{2})",
                            kind, a, k->time_column)
              : std::string(stamp_expression);
  // A path reference imported again is active from its import time, as in its keyset list.
  if (history && kind == "path_ref")
    stamp = fmt::format("MAX({},COALESCE(CAST(json_extract({}.unknown_json,'$.lastImportedAtMs') AS INTEGER),0))",
                        stamp, a);
  // Path references order their favourites as their history: restorations and group times count.
  const bool restorations_and_groups = history || kind == "path_ref";
  const std::string restoration =
      restorations_and_groups ? fmt::format("COALESCE((SELECT a.restore_order FROM record_activity a "
                            "WHERE a.kind='{}' AND a.record_id={}.id),0)",
                            kind, a)
              : std::string("0");
  const std::string unit_key = fmt::format(
      "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='{0}' AND m.record_id={1}.id),\n"
      "CASE WHEN json_type({1}.unknown_json,'$.{2}.id')='text' THEN 'legacy:{0}:' || "
      "json_extract({1}.unknown_json,'$.{2}.id') END)",
      kind, a, k->marker);
  const std::string projection = fmt::format(
      "SELECT {0}.id AS id, {1} AS stamp, {0}.{2} AS pk, {3} AS restoration,\n"
      "COALESCE((SELECT -position FROM {4} pin WHERE pin.{2} = {0}.{2}), 9223372036854775807) AS pin_position,\n"
      "COALESCE({5}, 'record:' || {0}.{2}) AS unit_key",
      a, stamp, pk, restoration, pins.pin_table, unit_key);

  // Only the first "SELECT count(*)" is the filter's own select list; later ones belong to its
  // conditions and stay.
  std::string matched(filter_sql);
  constexpr std::string_view kCount = "SELECT count(*)";
  if (const auto at = matched.find(kCount); at != std::string::npos) matched.replace(at, kCount.size(), projection);

  const std::string group_times =
      restorations_and_groups ? legacy_groups_sql({kind})
                              : std::string("SELECT id,created_at_ms FROM content_groups WHERE 0");

  // matched is materialised so its per-record lookups run once per record, not again for the
  // group join and the sort.
  return fmt::format(
      "WITH matched AS MATERIALIZED (\n{}\n),\n"
      "group_times AS MATERIALIZED (\n{}\n),\n"
      "filtered AS (\n"
      "SELECT matched.id AS id,\n"
      "MAX(matched.stamp, COALESCE(group_times.created_at_ms, matched.stamp)) AS stamp,\n"
      "matched.pk AS pk, matched.restoration AS restoration, matched.pin_position AS pin_position,\n"
      "matched.unit_key AS unit_key\n"
      "FROM matched LEFT JOIN group_times ON group_times.id = matched.unit_key\n"
      "),\n"
      "ordered AS (\n"
      "SELECT id, stamp, pk, restoration, pin_position, unit_key,\n"
      "pin_position < 9223372036854775807 AS is_pinned,\n"
      "ROW_NUMBER() OVER (ORDER BY pin_position, stamp DESC, restoration DESC, pk DESC) AS row_order\n"
      "FROM filtered\n"
      "),\n"
      "anchors AS (\n"
      "SELECT is_pinned, unit_key, MIN(row_order) AS first_row FROM ordered GROUP BY is_pinned, unit_key\n"
      "),\n"
      "numbers AS (\n"
      "SELECT is_pinned, unit_key,\n"
      "ROW_NUMBER() OVER (PARTITION BY is_pinned ORDER BY first_row DESC) AS display_index\n"
      "FROM anchors\n"
      ")",
      matched, group_times);
}

Result<std::string, StorageError> pinned_order_sql(std::string_view kind, std::string_view scope,
                                                   std::string_view sort_expression, std::string_view base_sql) {
  TOVA_TRY(std::string sql, display_units_cte_sql(kind, ordering_scope(scope), base_sql, sort_expression));
  sql +=
      "\nSELECT id, stamp, pk, pin_position, display_index, restoration FROM ordered "
      "JOIN numbers USING (is_pinned, unit_key) ORDER BY pin_position, stamp DESC, restoration DESC, pk DESC";
  return sql;
}

namespace {

// A stamp while it is computed, as SQLite holds it: the ordering needs integers, but a stamp
// expression may give another storage class, and MAX with a group time then follows SQLite's
// comparison (NULL stays NULL, numbers compare by value, text and blobs stay above numbers).
struct Stamp {
  db::ColumnType type = db::ColumnType::Null;
  std::int64_t integer = 0;
  double real = 0;
};

// Whether the real `r` is below the integer `i`, compared exactly as SQLite does.
bool real_below(double r, std::int64_t i) {
  if (r < -9223372036854775808.0) return true;
  if (r >= 9223372036854775808.0) return false;
  const auto truncated = static_cast<std::int64_t>(r);
  if (truncated != i) return truncated < i;
  // Same integer part: |r| is below 2^63, and past 2^53 it has no fraction, so this is exact.
  return r < static_cast<double>(truncated);
}

// SQL MAX(stamp, value) for an integer value: the first argument is kept on a tie.
void raise_stamp(Stamp& stamp, std::int64_t value) {
  switch (stamp.type) {
    case db::ColumnType::Integer:
      stamp.integer = std::max(stamp.integer, value);
      return;
    case db::ColumnType::Real:
      if (real_below(stamp.real, value)) stamp = Stamp{db::ColumnType::Integer, value, 0};
      return;
    default:
      return;  // NULL makes MAX NULL; text and blobs sort above every number
  }
}

// The place of a storage class in "ORDER BY stamp DESC": blobs first, then text, numbers, NULL.
int descending_class_rank(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::Blob: return 0;
    case db::ColumnType::Text: return 1;
    case db::ColumnType::Null: return 3;
    default: return 2;
  }
}

// A record read by the filter statement, before the side tables are applied.
struct FilteredRecord {
  std::string id;
  Stamp stamp;
  std::int64_t pk = 0;
  std::optional<std::string> legacy_id;
  std::int64_t imported = 0;
};

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Records by id, for the side tables streamed past them: open addressing over the records' own id
// strings, so a list of 100,000 records costs no allocation per record and few cache misses.
class RecordsById {
 public:
  explicit RecordsById(const std::vector<FilteredRecord>& records) : records_(records) {
    std::size_t size = 16;
    while (size < records.size() * 2) size <<= 1;
    slots_.assign(size, Slot{0, kNone});
    mask_ = size - 1;
  }

  // Adds record `index`; returns the first record of the same id, or kNone when the id is new.
  std::uint32_t add(std::uint32_t index) {
    const std::string_view id = records_[index].id;
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.record == kNone) {
        slot = Slot{hash, index};
        return kNone;
      }
      if (slot.hash == hash && records_[slot.record].id == id) return slot.record;
    }
  }

  // The first record of the id, or kNone.
  std::uint32_t find(std::string_view id) const {
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.record == kNone) return kNone;
      if (slot.hash == hash && records_[slot.record].id == id) return slot.record;
    }
  }

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t record;
  };
  const std::vector<FilteredRecord>& records_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

struct Activity {
  std::int64_t time = 0;
  std::int64_t restore_order = 0;
};

// Ends a read transaction this function opened itself; one the caller opened stays open.
struct OwnReadTransaction {
  const db::Connection& conn;
  bool owned = false;
  ~OwnReadTransaction() {
    if (owned) detail::rollback_if_open(conn);
  }
};

}  // namespace

Result<PinnedOrder, StorageError> load_pinned_order(const db::Connection& conn, std::string_view kind,
                                                    std::string_view scope_word, std::string_view sort_expression,
                                                    const PageStatement& base) {
  const std::string_view scope = ordering_scope(scope_word);
  TOVA_TRY(const PinTable pins, pin_table_for_scope(kind, scope));
  const auto k = kind_columns(kind);
  if (!k) return err(StorageError::invalid_data(fmt::format("不支持的标签记录类型：{}", kind)));
  const std::string_view a = k->alias;
  const bool history = scope == "history";
  const bool restorations_and_groups = history || kind == "path_ref";
  const bool imported = history && kind == "path_ref";

  // The filter with cheap per-record columns only; activity, pins and groups are read once each
  // below and joined here, which costs far less than a lookup per record in the statement. The
  // text tests skip the JSON parse of records that cannot hold the member (its key as written, or
  // an escape that might spell it); unknown_json is always valid JSON, so nothing else changes.
  std::string projection = fmt::format(
      "SELECT {0}.id AS id, {1} AS stamp, {0}.{2} AS pk,\n"
      "CASE WHEN (instr({0}.unknown_json,'{3}')>0 OR instr({0}.unknown_json,'\\')>0)"
      " AND json_type({0}.unknown_json,'$.{3}.id')='text' THEN json_extract({0}.unknown_json,'$.{3}.id') END"
      " AS legacy_id",
      a, history ? k->time_column : sort_expression, pins.key_column, k->marker);
  // A path reference imported again is active from its import time, as in its keyset list.
  if (imported)
    projection += fmt::format(
        ",\nCASE WHEN instr({0}.unknown_json,'lastImportedAtMs')>0 OR instr({0}.unknown_json,'\\')>0"
        " THEN COALESCE(CAST(json_extract({0}.unknown_json,'$.lastImportedAtMs') AS INTEGER),0) ELSE 0 END"
        " AS imported",
        a);
  // Only the first "SELECT count(*)" is the filter's own select list; later ones belong to its
  // conditions and stay.
  std::string sql(base.sql);
  constexpr std::string_view kCount = "SELECT count(*)";
  const auto count_at = sql.find(kCount);
  if (count_at == std::string::npos)
    return err(StorageError::invalid_data("置顶排序的筛选语句必须以 SELECT count(*) 开头"));
  sql.replace(count_at, kCount.size(), projection);

  OwnReadTransaction transaction{conn};
  if (conn.is_autocommit()) {
    // Every statement below must see one state of the database.
    TOVA_CHECK(conn.execute_batch("BEGIN DEFERRED"));
    transaction.owned = true;
  }

  std::vector<FilteredRecord> records;
  // A stamp that is no integer fails the read, as the first such row in the ordering would: one
  // error per storage class, the class chosen once the pin positions are known.
  std::optional<StorageError> stamp_errors[5];
  {
    TOVA_TRY(db::Statement stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(base.params));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      FilteredRecord record;
      TOVA_TRY(record.id, stmt.get_text(0));
      record.stamp.type = stmt.column_type(1);
      if (record.stamp.type == db::ColumnType::Integer) {
        record.stamp.integer = stmt.column_int64(1);
      } else {
        if (record.stamp.type == db::ColumnType::Real) record.stamp.real = stmt.column_double(1);
        auto& error = stamp_errors[static_cast<int>(record.stamp.type)];
        if (!error) error = stmt.get_i64(1).error();
      }
      TOVA_TRY(record.pk, stmt.get_i64(2));
      TOVA_TRY(record.legacy_id, stmt.get_opt_text(3));
      if (imported) {
        TOVA_TRY(record.imported, stmt.get_i64(4));
      }
      records.push_back(std::move(record));
    }
  }

  // Records by id; a filter that yields one record twice chains the later rows to the first.
  RecordsById by_id(records);
  std::vector<std::uint32_t> same_id, first_of_id;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t first = by_id.add(static_cast<std::uint32_t>(i));
    if (first == kNone) continue;
    if (same_id.empty()) {
      same_id.assign(records.size(), kNone);
      first_of_id.resize(records.size());
      for (std::size_t j = 0; j < records.size(); ++j) first_of_id[j] = static_cast<std::uint32_t>(j);
    }
    first_of_id[i] = first;
    std::uint32_t last = first;
    while (same_id[last] != kNone) last = same_id[last];
    same_id[last] = static_cast<std::uint32_t>(i);
  }
  // The next record of the same id in read order, or kNone.
  const auto next_same = [&](std::uint32_t i) { return same_id.empty() ? kNone : same_id[i]; };

  std::unordered_map<std::int64_t, std::int64_t> pin_positions;
  {
    TOVA_TRY(db::Statement stmt,
             conn.prepare(fmt::format("SELECT {}, position FROM {}", pins.key_column, pins.pin_table)));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(const std::int64_t pk, stmt.get_i64(0));
      TOVA_TRY(const std::int64_t position, stmt.get_i64(1));
      pin_positions.emplace(pk, -position);
    }
  }

  // Per record (by read order): its activity, under the scopes that use it. A short list looks its
  // records up one by one; a long one reads the kind's whole activity in one pass, which costs
  // about as much as looking up a third of it.
  std::vector<std::optional<Activity>> activity(restorations_and_groups ? records.size() : 0);
  if (restorations_and_groups) {
    TOVA_TRY(const std::int64_t table_rows,
             conn.query_i64("SELECT count(*) FROM record_activity WHERE kind=?1", {db::SqlValue(std::string(kind))}));
    const bool one_by_one = static_cast<std::int64_t>(records.size()) * 3 < table_rows;
    if (one_by_one) {
      TOVA_TRY(db::Statement stmt,
               conn.prepare("SELECT COALESCE(restored_at_ms,created_at_ms), restore_order "
                            "FROM record_activity WHERE kind=?1 AND record_id=?2"));
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (!first_of_id.empty() && first_of_id[i] != i) continue;  // read with the first row of its id
        stmt.reset();
        TOVA_CHECK(stmt.bind(1, kind));
        TOVA_CHECK(stmt.bind(2, std::string_view(records[i].id)));
        TOVA_TRY(const bool found, stmt.step());
        if (!found) continue;
        Activity row;
        TOVA_TRY(row.time, stmt.get_i64(0));
        TOVA_TRY(row.restore_order, stmt.get_i64(1));
        for (auto r = static_cast<std::uint32_t>(i); r != kNone; r = next_same(r)) activity[r] = row;
      }
    } else {
      TOVA_TRY(db::Statement stmt,
               conn.prepare("SELECT record_id, COALESCE(restored_at_ms,created_at_ms), restore_order "
                            "FROM record_activity WHERE kind=?1"));
      TOVA_CHECK(stmt.bind(1, kind));
      for (;;) {
        TOVA_TRY(const bool more, stmt.step());
        if (!more) break;
        TOVA_TRY(const std::string record_id, stmt.get_text(0));
        const std::uint32_t first = by_id.find(record_id);
        if (first == kNone) continue;
        Activity found;
        TOVA_TRY(found.time, stmt.get_i64(1));
        TOVA_TRY(found.restore_order, stmt.get_i64(2));
        for (std::uint32_t i = first; i != kNone; i = next_same(i)) activity[i] = found;
      }
    }
  }

  // Unit keys: a content group's id, else "legacy:{kind}:" and the legacy group id, else
  // "record:" and the key. Group keys are numbered 0.. in `group_keys`; a record's own unit is
  // numbered after them by its place in `records`.
  constexpr std::uint32_t kOwnUnit = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> unit(records.size(), kOwnUnit);
  std::vector<std::string> group_keys;
  std::unordered_map<std::string, std::uint32_t> group_numbers;
  const auto group_number = [&](std::string key) {
    const auto [it, added] = group_numbers.try_emplace(std::move(key), static_cast<std::uint32_t>(group_keys.size()));
    if (added) group_keys.push_back(it->first);
    return it->second;
  };
  {
    TOVA_TRY(db::Statement stmt,
             conn.prepare("SELECT record_id, group_id FROM content_group_members WHERE kind=?1"));
    TOVA_CHECK(stmt.bind(1, kind));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(const std::string record_id, stmt.get_text(0));
      const std::uint32_t first = by_id.find(record_id);
      if (first == kNone) continue;
      TOVA_TRY(std::string group_id, stmt.get_text(1));
      const std::uint32_t number = group_number(std::move(group_id));
      for (std::uint32_t i = first; i != kNone; i = next_same(i)) unit[i] = number;
    }
  }
  const std::string legacy_prefix = fmt::format("legacy:{}:", kind);
  for (std::size_t i = 0; i < records.size(); ++i)
    if (unit[i] == kOwnUnit && records[i].legacy_id) unit[i] = group_number(legacy_prefix + *records[i].legacy_id);
  // A group whose id reads "record:<key>" shares its unit with that record.
  std::unordered_map<std::int64_t, std::uint32_t> record_keyed_groups;
  for (std::uint32_t g = 0; g < group_keys.size(); ++g)
    if (const auto pk = record_unit_pk(group_keys[g])) record_keyed_groups.emplace(*pk, g);
  const auto group_count = static_cast<std::uint32_t>(group_keys.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (unit[i] != kOwnUnit) continue;
    const auto it = record_keyed_groups.find(records[i].pk);
    // Rows of one record share its unit.
    const std::uint32_t own = first_of_id.empty() ? static_cast<std::uint32_t>(i) : first_of_id[i];
    unit[i] = it != record_keyed_groups.end() ? it->second : group_count + own;
  }

  // Group times by unit key, under the scopes that raise stamps to them: the content groups, and
  // the legacy groups only when some unit key could be one (the scan over the whole table, with
  // its JSON, is skipped for the usual store without legacy groups).
  std::vector<std::optional<std::int64_t>> group_times(group_count);
  std::unordered_map<std::int64_t, std::int64_t> record_group_times;  // groups named "record:<key>"
  if (restorations_and_groups) {
    const bool legacy =
        std::any_of(group_keys.begin(), group_keys.end(), [&](const std::string& key) { return key.starts_with(legacy_prefix); });
    TOVA_TRY(db::Statement stmt,
             conn.prepare(legacy ? legacy_groups_sql({kind}) : std::string("SELECT id,created_at_ms FROM content_groups")));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(const std::optional<std::int64_t> created, stmt.get_opt_i64(1));
      if (!created) continue;  // COALESCE keeps the record's own stamp
      TOVA_TRY(const std::optional<std::string> id, stmt.get_opt_text(0));
      if (!id) continue;  // equal to no unit key
      if (const auto it = group_numbers.find(*id); it != group_numbers.end()) group_times[it->second] = created;
      if (const auto pk = record_unit_pk(*id)) record_group_times.emplace(*pk, *created);
    }
  }

  struct SortKey {
    std::int64_t pin_position, stamp, restoration, pk;
    std::uint32_t record;
  };
  std::vector<SortKey> keys;
  keys.reserve(records.size());
  // The failing row that comes first: lowest pin position, then the class that sorts first.
  std::optional<std::pair<std::int64_t, int>> first_failure;
  db::ColumnType failure_type = db::ColumnType::Null;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const FilteredRecord& record = records[i];
    SortKey key{kUnpinnedPosition, 0, 0, record.pk, static_cast<std::uint32_t>(i)};
    if (const auto it = pin_positions.find(record.pk); it != pin_positions.end()) key.pin_position = it->second;
    Stamp stamp = record.stamp;
    if (restorations_and_groups && activity[i]) {
      if (history) stamp = Stamp{db::ColumnType::Integer, activity[i]->time, 0};
      key.restoration = activity[i]->restore_order;
    }
    if (imported) raise_stamp(stamp, record.imported);
    if (restorations_and_groups) {
      std::optional<std::int64_t> group_time;
      if (unit[i] < group_count)
        group_time = group_times[unit[i]];
      else if (const auto it = record_group_times.find(record.pk); it != record_group_times.end())
        group_time = it->second;
      if (group_time) raise_stamp(stamp, *group_time);
    }
    if (stamp.type != db::ColumnType::Integer) {
      const std::pair<std::int64_t, int> at{key.pin_position, descending_class_rank(stamp.type)};
      if (!first_failure || at < *first_failure) {
        first_failure = at;
        failure_type = stamp.type;
      }
      continue;
    }
    key.stamp = stamp.integer;
    keys.push_back(key);
  }
  // A stamp that stays no integer kept its column's storage class, whose error was kept.
  if (first_failure) return err(*stamp_errors[static_cast<int>(failure_type)]);

  std::sort(keys.begin(), keys.end(), [](const SortKey& l, const SortKey& r) {
    if (l.pin_position != r.pin_position) return l.pin_position < r.pin_position;
    if (l.stamp != r.stamp) return l.stamp > r.stamp;
    if (l.restoration != r.restoration) return l.restoration > r.restoration;
    return l.pk > r.pk;
  });

  // Per row, the rank of its display unit by the unit's first row, pinned and unpinned units apart.
  constexpr std::uint32_t kUnranked = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> unit_rank[2] = {std::vector<std::uint32_t>(group_count + records.size(), kUnranked),
                                             std::vector<std::uint32_t>(group_count + records.size(), kUnranked)};
  std::uint32_t unit_totals[2] = {0, 0};
  std::vector<std::uint32_t> row_rank(keys.size());
  for (std::size_t n = 0; n < keys.size(); ++n) {
    const int pinned = keys[n].pin_position < kUnpinnedPosition ? 1 : 0;
    std::uint32_t& rank = unit_rank[pinned][unit[keys[n].record]];
    if (rank == kUnranked) rank = unit_totals[pinned]++;
    row_rank[n] = rank;
  }

  PinnedOrder rows;
  rows.reserve(keys.size());
  for (std::size_t n = 0; n < keys.size(); ++n) {
    const SortKey& key = keys[n];
    const int pinned = key.pin_position < kUnpinnedPosition ? 1 : 0;
    PinnedOrderRow row;
    row.id = std::move(records[key.record].id);
    row.stamp = key.stamp;
    row.pk = key.pk;
    row.pin_position = key.pin_position;
    // Units are numbered from the bottom: the unit whose first row comes last is 1.
    row.display_index = static_cast<std::int64_t>(unit_totals[pinned] - row_rank[n]);
    row.restoration = key.restoration;
    rows.push_back(std::move(row));
  }
  if (transaction.owned) TOVA_CHECK(conn.execute_batch("COMMIT"));
  return rows;
}

Result<PinnedOrder, StorageError> load_pinned_order_by_windows(const db::Connection& conn, std::string_view kind,
                                                               std::string_view scope,
                                                               std::string_view sort_expression,
                                                               const PageStatement& base) {
  TOVA_TRY(const std::string sql, pinned_order_sql(kind, scope, sort_expression, base.sql));
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(base.params));
  PinnedOrder rows;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    PinnedOrderRow row;
    TOVA_TRY(row.id, stmt.get_text(0));
    TOVA_TRY(row.stamp, stmt.get_i64(1));
    TOVA_TRY(row.pk, stmt.get_i64(2));
    TOVA_TRY(row.pin_position, stmt.get_i64(3));
    TOVA_TRY(row.display_index, stmt.get_i64(4));
    if (row.display_index < 0)
      return err(StorageError(StorageError::Sqlite{
          SqliteError::conversion_failure(4, "Integer", "out of range integral type conversion attempted")}));
    TOVA_TRY(row.restoration, stmt.get_i64(5));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tova
