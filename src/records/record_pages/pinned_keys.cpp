#include "records/record_pages/pinned_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "records/record_pages/page_cache.h"
#include "records/record_pages/pinned_order.h"
#include "records/record_pages/search_keys.h"
#include "records/record_pages/statements.h"
#include "records/tags_pins/pin_sql.h"
#include "storage/db.h"
#include "storage/list_keys.h"

namespace tova {

namespace {

using db::SqlValue;

// A place in the list below its pinned records: the order value, the restoration and the key,
// compared in that order. The list runs from the greatest place down.
struct Place {
  std::int64_t value = 0;
  std::int64_t restoration = 0;
  std::int64_t pk = 0;
  auto operator<=>(const Place&) const = default;
};

// The list keys of one record.
struct KeyRow {
  std::int64_t pk = 0;
  std::string id;
  bool archived = false;
  bool live = false;
  std::int64_t stamp = 0;
  std::int64_t restoration = 0;
  std::optional<std::int64_t> favorite;
  std::optional<std::string> group_key;
};

constexpr std::string_view kKeyColumns =
    "k.record_pk, k.record_id, k.archived, k.live, k.stamp, k.restoration, k.favorite, k.group_key";

Result<KeyRow, StorageError> read_key_row(const db::Statement& s, int first) {
  KeyRow row;
  TOVA_TRY(row.pk, s.get_i64(first));
  TOVA_TRY(row.id, s.get_text(first + 1));
  TOVA_TRY(const std::int64_t archived, s.get_i64(first + 2));
  TOVA_TRY(const std::int64_t live, s.get_i64(first + 3));
  row.archived = archived != 0;
  row.live = live != 0;
  TOVA_TRY(row.stamp, s.get_i64(first + 4));
  TOVA_TRY(row.restoration, s.get_i64(first + 5));
  TOVA_TRY(row.favorite, s.get_opt_i64(first + 6));
  TOVA_TRY(row.group_key, s.get_opt_text(first + 7));
  return row;
}

// What orders a list: the keys' column of its order value, and whether restorations break ties and
// group times raise grouped records. Path references order their favourites as their history.
struct Order {
  std::string_view column;
  bool restorations = false;
  bool group_times = false;
};

Order order_of(const KeyedPinnedList& list) {
  const bool history_like = !list.favorites_scope || list.kind == RecordKind::PathRef;
  return Order{list.favorites_scope ? "k.favorite" : "k.stamp", history_like, history_like};
}

// One index range of the keys that holds listed records in list order. The listed records that are
// neither pinned nor grouped are exactly the entries of the list's walks that are neither.
struct Walk {
  std::string_view index;
  std::string condition;           // after the kind: the index's own conditions
  int archived = -1;               // 0 or 1 for a walk over one side only
  bool favorites = false;          // favourites only
  // The list's range of favourite times as places: entries below `top` and at or above `bottom`.
  // Kept as places, so that a count meets one lower and one upper bound on the index.
  std::optional<Place> top = std::nullopt;
  std::optional<Place> bottom = std::nullopt;
};

bool within_favorite_range(const KeyedPinnedList& list, const KeyRow& k) {
  if (!list.favorite_from && !list.favorite_to) return true;
  if (!k.favorite) return false;
  return (!list.favorite_from || *k.favorite >= *list.favorite_from) &&
         (!list.favorite_to || *k.favorite <= *list.favorite_to);
}

std::vector<Walk> walks_of(const KeyedPinnedList& list, const Order& order) {
  std::vector<Walk> walks;
  if (list.groups_only) return walks;  // every listed record is grouped
  if (list.favorites_scope) {
    // The index breaks ties of a favourite time by restoration and key; an order without
    // restorations sorts the records of one time by key.
    Walk walk{.index = kListKeysFavoriteIndex,
              .condition = "k.favorite IS NOT NULL AND k.live = 1",
              .favorites = true};
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (list.favorite_to) walk.top = Place{*list.favorite_to, kMax, kMax};
    if (list.favorite_from) walk.bottom = Place{*list.favorite_from, kMin, kMin};
    walks.push_back(std::move(walk));
  } else if (list.only_favorites) {
    // One range per side; the list merges them.
    for (const int archived : {0, 1}) {
      if (archived == 1 && !list.archived_listed) break;
      walks.push_back(Walk{.index = kListKeysStampFavoriteIndex,
                           .condition = fmt::format("k.favorite IS NOT NULL AND k.live = 1 AND k.archived = {}",
                                                    archived),
                           .archived = archived,
                           .favorites = true});
    }
  } else {
    // One range per side of the archive, as above.
    for (const int archived : {0, 1}) {
      if (archived == 1 && !list.archived_listed) break;
      walks.push_back(Walk{.index = kListKeysStampIndex,
                           .condition = fmt::format("k.archived = {} AND k.live = 1", archived),
                           .archived = archived});
    }
  }
  return walks;
}

bool in_walk(const Walk& walk, const KeyRow& k, const KeyedPinnedList& list) {
  if (!k.live) return false;
  if (walk.archived >= 0 && k.archived != (walk.archived == 1)) return false;
  if (walk.favorites && !k.favorite) return false;
  return within_favorite_range(list, k);
}

bool listed(const KeyedPinnedList& list, const KeyRow& k, bool pinned) {
  if (!k.live) return false;
  if (pinned && list.pinned_excluded) return false;
  if ((list.favorites_scope || list.only_favorites) && !k.favorite) return false;
  if (k.archived && !list.archived_listed && !(pinned && list.pinned_archived_listed)) return false;
  if (list.groups_only && !k.group_key) return false;
  return within_favorite_range(list, k);
}

// The record's place by its own keys (a listed record, or one a walk holds).
Place own_place(const KeyedPinnedList& list, const Order& order, const KeyRow& k) {
  return Place{list.favorites_scope ? k.favorite.value_or(0) : k.stamp, order.restorations ? k.restoration : 0, k.pk};
}

// Appends the condition "the walk's entries below `p`", or with `below` false "at or above `p`".
void append_bound(std::string& sql, std::vector<SqlValue>& params, const Order& order, const Place& p, bool below) {
  if (order.restorations) {
    sql += fmt::format(" AND ({}, k.restoration, k.record_pk) {} (?, ?, ?)", order.column, below ? "<" : ">=");
    params.emplace_back(p.value);
    params.emplace_back(p.restoration);
    params.emplace_back(p.pk);
    return;
  }
  // Every entry of such a walk has restoration 0: a place of another restoration lies between the
  // entries of its value and those around them.
  if (p.restoration != 0) {
    const bool ties_below = p.restoration > 0;
    sql += fmt::format(" AND {} {} ?", order.column, below ? (ties_below ? "<=" : "<") : (ties_below ? ">" : ">="));
    params.emplace_back(p.value);
    return;
  }
  sql += fmt::format(" AND ({}, k.record_pk) {} (?, ?)", order.column, below ? "<" : ">=");
  params.emplace_back(p.value);
  params.emplace_back(p.pk);
}

// A record the walks do not place: pinned, grouped, or sharing its own unit key with a group.
struct Special {
  KeyRow keys;
  std::int64_t pin_position = kUnpinnedPosition;
  bool listed = false;
  std::string unit;
  Place place;  // its value raised to its unit's group time where the list does that
};

// What a page or a numbering needs besides its own rows, read in one snapshot.
struct ListState {
  Order order;
  std::vector<Walk> walks;
  std::unordered_map<std::int64_t, Special> specials;        // by key
  std::vector<const Special*> pinned;                         // listed, in list order
  std::vector<const Special*> unpinned;                       // listed, in list order
  std::unordered_map<std::string, std::int64_t> pinned_numbers;  // display number per pinned unit
  std::unordered_map<std::string, Place> unit_anchors;        // unpinned units: place of their first record
  std::vector<Place> anchors;                                 // those places, ascending
  std::vector<std::int64_t> walk_totals;                      // entries per walk
  std::vector<std::vector<Place>> walk_specials;              // per walk: its specials' places, ascending
};

std::string walk_from(const Walk& walk) {
  return fmt::format("FROM record_list_keys k INDEXED BY {} WHERE k.kind = ? AND {}", walk.index, walk.condition);
}

// The walk's entries below `below` and at or above `at_or_above` (each when given), within its own
// range: the statement's text after walk_from and its parameters, the kind first.
std::vector<SqlValue> append_walk_range(std::string& sql, const Walk& walk, const Order& order, RecordKind kind,
                                        std::optional<Place> below, std::optional<Place> at_or_above) {
  std::vector<SqlValue> params{SqlValue(std::string(record_kind_name(kind)))};
  if (walk.top) below = below ? std::min(*below, *walk.top) : *walk.top;
  if (walk.bottom) at_or_above = at_or_above ? std::max(*at_or_above, *walk.bottom) : *walk.bottom;
  if (below) append_bound(sql, params, order, *below, true);
  if (at_or_above) append_bound(sql, params, order, *at_or_above, false);
  return params;
}

// The earliest creation time of each legacy group of the kind: the reference's legacy group times,
// read over the grouped records only. None when one is no integer (the ordering of the whole list
// answers for such a store).
Result<std::optional<std::unordered_map<std::string, std::int64_t>>, StorageError> legacy_group_times(
    const db::Connection& conn, RecordKind kind) {
  const RecordKindFacts& f = record_kind_facts(kind);
  const std::string path = fmt::format("'$.{}.createdAtMs'", f.group_field);
  TOVA_TRY(auto stmt, conn.prepare(fmt::format(
                          "SELECT k.group_key, MIN(CASE WHEN json_type(t.unknown_json, {0}) = 'integer' AND "
                          "json_extract(t.unknown_json, {0}) > 0 THEN json_extract(t.unknown_json, {0}) END) "
                          "FROM record_list_keys k INDEXED BY {1} CROSS JOIN {2} t ON t.{3} = k.record_pk "
                          "WHERE k.kind = ?1 AND k.group_key IS NOT NULL AND k.group_key >= ?2 AND k.group_key < ?3 "
                          "AND k.live = 1 AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = ?1 "
                          "AND m.record_id = k.record_id) GROUP BY k.group_key",
                          path, kListKeysGroupIndex, f.table, f.key_column)));
  TOVA_CHECK(stmt.bind(1, f.name));
  TOVA_CHECK(stmt.bind(2, fmt::format("legacy:{}:", f.name)));
  TOVA_CHECK(stmt.bind(3, fmt::format("legacy:{};", f.name)));  // ';' follows ':'
  std::unordered_map<std::string, std::int64_t> times;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    const db::ColumnType type = stmt.column_type(1);
    if (type == db::ColumnType::Null) continue;
    if (type != db::ColumnType::Integer) return std::optional<std::unordered_map<std::string, std::int64_t>>{};
    TOVA_TRY(std::string key, stmt.get_text(0));
    times.emplace(std::move(key), stmt.column_int64(1));
  }
  return std::optional(std::move(times));
}

// Reads the state into `st`; false when the list holds something only the ordering of the whole
// list answers for.
Result<bool, StorageError> load_state(const db::Connection& conn, const KeyedPinnedList& list, ListState& st) {
  st.order = order_of(list);
  st.walks = walks_of(list, st.order);
  const RecordKindFacts& f = record_kind_facts(list.kind);
  TOVA_TRY(const PinTable pins, pin_table_for_scope(f.name, list.favorites_scope ? "favorites" : "history"));

  const auto add = [&](KeyRow row, std::int64_t pin_position) {
    auto [it, added] = st.specials.try_emplace(row.pk);
    if (added) it->second.keys = std::move(row);
    if (pin_position != kUnpinnedPosition) it->second.pin_position = pin_position;
  };
  const auto read_rows = [&](const std::string& sql, const std::vector<SqlValue>& params,
                             bool with_position) -> Result<Unit, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      std::int64_t position = kUnpinnedPosition;
      if (with_position) {
        TOVA_TRY(position, stmt.get_i64(0));
      }
      TOVA_TRY(KeyRow row, read_key_row(stmt, with_position ? 1 : 0));
      add(std::move(row), position);
    }
    return Unit{};
  };
  const std::vector<SqlValue> kind_param{SqlValue(std::string(f.name))};
  TOVA_CHECK(read_rows(fmt::format("SELECT -pin.position, {} FROM {} pin CROSS JOIN record_list_keys k ON "
                                   "k.kind = ? AND k.record_pk = pin.{}",
                                   kKeyColumns, pins.pin_table, pins.key_column),
                       kind_param, true));
  TOVA_CHECK(read_rows(fmt::format("SELECT {} FROM record_list_keys k INDEXED BY {} WHERE k.kind = ? AND "
                                   "k.group_key IS NOT NULL",
                                   kKeyColumns, kListKeysGroupIndex),
                       kind_param, false));

  // A group named "record:<key>" (a content group, or members of one that has no row) shares its
  // unit, and its time, with that record.
  std::unordered_set<std::int64_t> record_named;
  {
    TOVA_TRY(auto stmt, conn.prepare("SELECT id FROM content_groups WHERE id >= 'record:' AND id < 'record;'"));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(const std::string id, stmt.get_text(0));
      if (const auto pk = record_unit_pk(id)) record_named.insert(*pk);
    }
  }
  for (const auto& [pk, s] : st.specials)
    if (s.keys.group_key)
      if (const auto named = record_unit_pk(*s.keys.group_key)) record_named.insert(*named);
  for (const std::int64_t pk : record_named) {
    if (st.specials.contains(pk)) continue;
    TOVA_CHECK(read_rows(fmt::format("SELECT {} FROM record_list_keys k WHERE k.kind = ? AND k.record_pk = ?",
                                     kKeyColumns),
                         {SqlValue(std::string(f.name)), SqlValue(pk)}, false));
  }

  std::unordered_map<std::string, std::int64_t> legacy_times;
  if (st.order.group_times) {
    TOVA_TRY(auto times, legacy_group_times(conn, list.kind));
    if (!times) return false;
    legacy_times = std::move(*times);
  }
  TOVA_TRY(auto group_time, conn.prepare("SELECT created_at_ms FROM content_groups WHERE id = ?1"));
  std::unordered_map<std::string, std::optional<std::int64_t>> times;  // by unit, once looked up
  const auto time_of = [&](const std::string& unit, bool may_be_named) -> Result<std::optional<std::int64_t>, StorageError> {
    if (const auto it = times.find(unit); it != times.end()) return it->second;
    std::optional<std::int64_t> time;
    if (may_be_named) {
      group_time.reset();
      TOVA_CHECK(group_time.bind(1, unit));
      TOVA_TRY(const bool found, group_time.step());
      if (found) {
        TOVA_TRY(time, group_time.get_opt_i64(0));
      }
    }
    if (const auto legacy = legacy_times.find(unit); legacy != legacy_times.end())
      time = time ? std::min(*time, legacy->second) : legacy->second;
    times.emplace(unit, time);
    return time;
  };

  for (auto& [pk, s] : st.specials) {
    const bool pinned = s.pin_position != kUnpinnedPosition;
    s.listed = listed(list, s.keys, pinned);
    if (!s.listed) continue;
    s.unit = s.keys.group_key ? *s.keys.group_key : fmt::format("record:{}", pk);
    s.place = own_place(list, st.order, s.keys);
    if (st.order.group_times) {
      TOVA_TRY(const auto time, time_of(s.unit, s.keys.group_key || record_named.contains(pk)));
      if (time) s.place.value = std::max(s.place.value, *time);
    }
    (pinned ? st.pinned : st.unpinned).push_back(&s);
  }
  std::sort(st.pinned.begin(), st.pinned.end(), [](const Special* l, const Special* r) {
    if (l->pin_position != r->pin_position) return l->pin_position < r->pin_position;
    return l->place > r->place;
  });
  std::sort(st.unpinned.begin(), st.unpinned.end(),
            [](const Special* l, const Special* r) { return l->place > r->place; });

  // Pinned units numbered from the bottom; the unpinned ones placed by their first record.
  std::vector<const std::string*> pinned_units;
  for (const Special* s : st.pinned)
    if (st.pinned_numbers.try_emplace(s->unit, 0).second) pinned_units.push_back(&s->unit);
  for (std::size_t i = 0; i < pinned_units.size(); ++i)
    st.pinned_numbers[*pinned_units[i]] = static_cast<std::int64_t>(pinned_units.size() - i);
  for (const Special* s : st.unpinned)
    if (st.unit_anchors.try_emplace(s->unit, s->place).second) st.anchors.push_back(s->place);
  std::reverse(st.anchors.begin(), st.anchors.end());

  st.walk_specials.resize(st.walks.size());
  for (std::size_t w = 0; w < st.walks.size(); ++w) {
    const Walk& walk = st.walks[w];
    for (const auto& [pk, s] : st.specials)
      if (in_walk(walk, s.keys, list)) st.walk_specials[w].push_back(own_place(list, st.order, s.keys));
    std::sort(st.walk_specials[w].begin(), st.walk_specials[w].end());
    // The store keeps the count of each whole walk; a range of favourite times is counted.
    std::string count_sql = list_count_sql(list.kind, walk.archived, walk.favorites ? 1 : -1);
    std::vector<SqlValue> params;
    if (walk.top || walk.bottom) {
      count_sql = "SELECT count(*) " + walk_from(walk);
      params = append_walk_range(count_sql, walk, st.order, list.kind, std::nullopt, std::nullopt);
    }
    TOVA_TRY(const std::int64_t total, conn.query_i64(count_sql, params));
    st.walk_totals.push_back(total);
  }
  return true;
}

std::string list_cache_key(const KeyedPinnedList& list) {
  return fmt::format("pinned-keys:{}:{}{}{}{}{}{}:{}:{}", record_kind_name(list.kind), int(list.favorites_scope),
                     int(list.archived_listed), int(list.pinned_archived_listed), int(list.only_favorites),
                     int(list.groups_only), int(list.pinned_excluded),
                     list.favorite_from ? fmt::format("{}", *list.favorite_from) : "-",
                     list.favorite_to ? fmt::format("{}", *list.favorite_to) : "-");
}

std::size_t state_weight(const ListState& st) {
  std::size_t weight = 0;
  for (const auto& [pk, s] : st.specials)
    weight += 256 + s.keys.id.size() + 2 * s.unit.size() + s.keys.group_key.value_or("").size();
  return weight;
}

// The list's state in this snapshot, from the cache or read and kept; null when the list has no
// keyed answer in it.
Result<std::shared_ptr<const ListState>, StorageError> list_state(PageCacheSnapshot& snapshot,
                                                                  const KeyedPinnedList& list) {
  std::string key = list_cache_key(list);
  if (auto hit = snapshot.find(key)) return std::static_pointer_cast<const ListState>(std::move(hit));
  auto st = std::make_shared<ListState>();
  TOVA_TRY(const bool keyed, load_state(snapshot.connection(), list, *st));
  if (!keyed) return std::shared_ptr<const ListState>{};
  const std::size_t weight = state_weight(*st);
  snapshot.keep(std::move(key), st, weight);
  return std::shared_ptr<const ListState>(std::move(st));
}

// Counts of a walk's entries at or above places, found in earlier reads of the same snapshot:
// a page after a cursor counts on from the places its previous page counted.
using WalkCounts = std::vector<std::pair<Place, std::int64_t>>;  // ascending by place
constexpr std::size_t kMaxWalkCounts = 16384;

std::string walk_counts_key(const Walk& walk, const Order& order, RecordKind kind) {
  std::string range;
  const std::vector<SqlValue> params = append_walk_range(range, walk, order, kind, std::nullopt, std::nullopt);
  return "walk-counts:" + walk_from(walk) + range + ":" + sql_params_text(params);
}

// The number of the walk's entries at or above each place, `places` descending: each counted from
// the nearest place above it whose number is known (the one before it, or one of an earlier read),
// else from the top.
Result<std::vector<std::int64_t>, StorageError> entries_at_or_above(PageCacheSnapshot& snapshot, const ListState& st,
                                                                    const Walk& walk, RecordKind kind,
                                                                    const std::vector<Place>& places) {
  std::string key = walk_counts_key(walk, st.order, kind);
  const auto known = std::static_pointer_cast<const WalkCounts>(snapshot.find(key));
  std::vector<std::int64_t> counts;
  WalkCounts found;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place& place = places[i];
    std::optional<std::pair<Place, std::int64_t>> from;
    if (i > 0) from = std::pair{places[i - 1], counts.back()};
    if (known) {
      const auto it = std::lower_bound(known->begin(), known->end(), place,
                                       [](const auto& entry, const Place& p) { return entry.first < p; });
      if (it != known->end() && (!from || it->first < from->first)) from = *it;
    }
    std::int64_t count = from ? from->second : 0;
    if (!from || from->first != place) {
      std::string sql = "SELECT count(*) " + walk_from(walk);
      const std::vector<SqlValue> params =
          append_walk_range(sql, walk, st.order, kind, from ? std::optional(from->first) : std::nullopt, place);
      TOVA_TRY(const std::int64_t segment, snapshot.connection().query_i64(sql, params));
      count += segment;
      found.emplace_back(place, count);
    }
    counts.push_back(count);
  }
  if (!found.empty() && (!known || known->size() < kMaxWalkCounts)) {
    auto merged = std::make_shared<WalkCounts>(known ? *known : WalkCounts{});
    merged->insert(merged->end(), found.begin(), found.end());
    std::sort(merged->begin(), merged->end());
    merged->erase(std::unique(merged->begin(), merged->end(),
                              [](const auto& l, const auto& r) { return l.first == r.first; }),
                  merged->end());
    const std::size_t weight = merged->size() * sizeof(WalkCounts::value_type);
    snapshot.keep(std::move(key), std::move(merged), weight);
  }
  return counts;
}

// The display numbers of unpinned units placed at `anchors`: one more than the units below each,
// which are the walks' entries below it that are no special records, and the special units below
// it. A walk's entries below a place are its total less those at or above.
Result<std::vector<std::int64_t>, StorageError> unpinned_numbers(PageCacheSnapshot& snapshot, const ListState& st,
                                                                 RecordKind kind, const std::vector<Place>& anchors) {
  std::vector<Place> places = anchors;
  std::sort(places.begin(), places.end(), std::greater<>());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<std::int64_t> below(places.size(), 0);
  for (std::size_t i = 0; i < places.size(); ++i)
    below[i] = std::lower_bound(st.anchors.begin(), st.anchors.end(), places[i]) - st.anchors.begin();
  for (std::size_t w = 0; w < st.walks.size() && !places.empty(); ++w) {
    const auto& specials = st.walk_specials[w];
    TOVA_TRY(const auto at_or_above, entries_at_or_above(snapshot, st, st.walks[w], kind, places));
    for (std::size_t i = 0; i < places.size(); ++i) {
      const auto specials_below = std::lower_bound(specials.begin(), specials.end(), places[i]) - specials.begin();
      below[i] += st.walk_totals[w] - at_or_above[i] - specials_below;
    }
  }
  std::vector<std::int64_t> numbers;
  numbers.reserve(anchors.size());
  for (const Place& a : anchors) {
    const auto at = std::lower_bound(places.begin(), places.end(), a, std::greater<>()) - places.begin();
    numbers.push_back(below[static_cast<std::size_t>(at)] + 1);
  }
  return numbers;
}

// A walk's entries below a place in list order, the special records skipped.
class WalkReader {
 public:
  static Result<WalkReader, StorageError> open(const db::Connection& conn, const ListState& st, const Walk& walk,
                                               RecordKind kind, const std::optional<Place>& below) {
    std::string sql = fmt::format("SELECT k.record_pk, k.record_id, {}, k.restoration ", st.order.column) +
                      walk_from(walk);
    const std::vector<SqlValue> params = append_walk_range(sql, walk, st.order, kind, below, std::nullopt);
    sql += fmt::format(" ORDER BY {} DESC{}, k.record_pk DESC", st.order.column,
                       st.order.restorations ? ", k.restoration DESC" : "");
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    WalkReader reader(st, std::move(stmt));
    TOVA_CHECK(reader.advance());
    return reader;
  }

  bool done() const { return done_; }
  const Place& place() const { return place_; }
  const std::string& id() const { return id_; }

  Result<Unit, StorageError> advance() {
    for (;;) {
      TOVA_TRY(const bool more, stmt_.step());
      if (!more) {
        done_ = true;
        return Unit{};
      }
      TOVA_TRY(const std::int64_t pk, stmt_.get_i64(0));
      if (st_->specials.contains(pk)) continue;
      TOVA_TRY(id_, stmt_.get_text(1));
      TOVA_TRY(const std::int64_t value, stmt_.get_i64(2));
      TOVA_TRY(const std::int64_t restoration, stmt_.get_i64(3));
      place_ = Place{value, st_->order.restorations ? restoration : 0, pk};
      return Unit{};
    }
  }

 private:
  WalkReader(const ListState& st, db::Statement stmt) : st_(&st), stmt_(std::move(stmt)) {}
  const ListState* st_;
  db::Statement stmt_;
  bool done_ = false;
  Place place_;
  std::string id_;
};

PinnedOrderRow row_at(std::string id, const Place& place, std::int64_t pin_position) {
  PinnedOrderRow row;
  row.id = std::move(id);
  row.stamp = place.value;
  row.pk = place.pk;
  row.pin_position = pin_position;
  row.restoration = place.restoration;
  return row;
}

std::uint64_t list_total(const ListState& st) {
  std::uint64_t total = st.pinned.size() + st.unpinned.size();
  for (std::size_t w = 0; w < st.walks.size(); ++w)
    total += static_cast<std::uint64_t>(st.walk_totals[w]) - st.walk_specials[w].size();
  return total;
}

// The matching records of one walk of a searched list, read in list order: all of them at once when
// each match's keys were looked up, else from the walk's index as far as the page needs. Special
// records are among them, as they are among a walk's entries.
struct MatchWalk {
  struct Entry {
    Place place;
    std::string id;
  };
  std::vector<Entry> read;  // descending
  bool exhausted = false;
  std::uint64_t total = 0;  // the walk's matching entries
  std::optional<db::Statement> stmt;

  // Reads on until every matching entry at or above `p` has been read.
  Result<Unit, StorageError> reach(const MatchedKeys& matches, const Place& p) {
    while (!exhausted && (read.empty() || !(read.back().place < p))) TOVA_CHECK(read_one(matches));
    return Unit{};
  }
  // Reads on until the entry after index `i` is read, or the walk ends.
  Result<Unit, StorageError> reach_index(const MatchedKeys& matches, std::size_t i) {
    while (!exhausted && read.size() <= i) TOVA_CHECK(read_one(matches));
    return Unit{};
  }
  std::int64_t at_or_above(const Place& p) const {
    return std::partition_point(read.begin(), read.end(), [&](const Entry& e) { return e.place >= p; }) - read.begin();
  }

 private:
  Result<Unit, StorageError> read_one(const MatchedKeys& matches) {
    for (;;) {
      TOVA_TRY(const bool more, stmt->step());
      if (!more) {
        exhausted = true;
        return Unit{};
      }
      const std::int64_t pk = stmt->column_int64(0);
      if (!matches.contains(pk)) continue;
      Entry e;
      TOVA_TRY(e.id, stmt->get_text(1));
      TOVA_TRY(const std::int64_t value, stmt->get_i64(2));
      TOVA_TRY(const std::int64_t restoration, stmt->get_i64(3));
      e.place = Place{value, restoration, pk};
      read.push_back(std::move(e));
      return Unit{};
    }
  }
};

constexpr std::size_t kMaxCachedMatches = 1 << 22;

// The search's matches in this snapshot, from the cache or read and kept.
Result<std::shared_ptr<const MatchedKeys>, StorageError> snapshot_matches(PageCacheSnapshot& snapshot,
                                                                          std::string_view search) {
  std::string key = fmt::format("search-matches:paste:{}", search);
  if (auto hit = snapshot.find(key)) return std::static_pointer_cast<const MatchedKeys>(std::move(hit));
  TOVA_TRY(MatchedKeys read, read_paste_search_matches(snapshot.connection(), search));
  auto matches = std::make_shared<const MatchedKeys>(std::move(read));
  if (matches->size() <= kMaxCachedMatches) snapshot.keep(std::move(key), matches, 64 + matches->size() * 9);
  return matches;
}

}  // namespace

std::optional<KeyedPinnedList> keyed_pinned_list(const ActivePageQuery& query) {
  if (query.search || !query.tag_ids.empty()) return std::nullopt;
  KeyedPinnedList list;
  list.only_favorites = query.only_favorites;
  list.groups_only = query.groups_only;
  const std::string_view kind = query.kind;
  if (kind == page_kind::kOcr || kind == page_kind::kPaste || kind == page_kind::kPathRef) {
    list.pinned_archived_listed = true;
  } else if (kind == page_kind::kOcrAll || kind == page_kind::kPasteAll || kind == page_kind::kPathRefAll) {
    list.archived_listed = true;
  } else if (kind == page_kind::kPasteFavorite || kind == page_kind::kPathFavorite) {
    list.favorites_scope = true;
    list.archived_listed = true;
  } else if (kind == page_kind::kFavorite) {
    // The image favourites list its pinned favourites apart, and takes a range of favourite times.
    list.favorites_scope = true;
    list.archived_listed = true;
    list.pinned_excluded = true;
    list.favorite_from = query.start_timestamp;
    list.favorite_to = query.end_timestamp;
  } else {
    return std::nullopt;
  }
  if (kind.starts_with("paste")) list.kind = RecordKind::Paste;
  if (kind.starts_with("path")) list.kind = RecordKind::PathRef;
  return list;
}

namespace {

// Past `limit` rows the page ends, and its cursor names the last row kept.
void cut_to_page(std::vector<PinnedOrderRow>& rows, std::vector<std::optional<Place>>& anchors, std::size_t limit,
                 std::string_view pinned_query, PinnedFirstPage& page) {
  if (rows.size() <= limit) return;
  rows.resize(limit);
  anchors.resize(limit);
  if (rows.empty()) return;
  const PinnedOrderRow& last = rows.back();
  page.next_cursor = encode_pinned_cursor(
      PinnedCursor{std::string(pinned_query), last.pin_position, last.stamp, last.restoration, last.pk});
}

}  // namespace

Result<std::optional<PinnedFirstPage>, StorageError> keyed_pinned_page(Storage& storage, const KeyedPinnedList& list,
                                                                       const std::optional<PinnedCursor>& after,
                                                                       std::uint32_t limit,
                                                                       std::string_view pinned_query) {
  std::optional<PinnedFirstPage> answer;
  TOVA_CHECK(in_page_cache_snapshot(storage, [&](PageCacheSnapshot& snapshot) -> Result<Unit, StorageError> {
    TOVA_TRY(const auto state, list_state(snapshot, list));
    if (!state) return Unit{};
    const ListState& st = *state;
    const db::Connection& conn = snapshot.connection();
    const std::size_t wanted = static_cast<std::size_t>(limit) + 1;  // one more tells a next page is due

    std::vector<PinnedOrderRow> rows;
    std::vector<std::optional<Place>> anchors;  // per row: its unit's first place when unpinned
    for (const Special* s : st.pinned) {
      if (rows.size() == wanted) break;
      PinnedOrderRow row = row_at(s->keys.id, s->place, s->pin_position);
      if (after && pinned_row_at_or_before(row, *after)) continue;
      row.display_index = st.pinned_numbers.at(s->unit);
      rows.push_back(std::move(row));
      anchors.emplace_back();
    }
    // Every unpinned row comes after a cursor among the pinned ones.
    std::optional<Place> below;
    if (after && after->position == kUnpinnedPosition) below = Place{after->timestamp, after->restoration, after->pk};
    if (rows.size() < wanted) {
      std::vector<WalkReader> readers;
      for (const Walk& walk : st.walks) {
        TOVA_TRY(WalkReader reader, WalkReader::open(conn, st, walk, list.kind, below));
        readers.push_back(std::move(reader));
      }
      auto grouped = st.unpinned.begin();
      if (below)
        grouped = std::partition_point(st.unpinned.begin(), st.unpinned.end(),
                                       [&](const Special* s) { return s->place >= *below; });
      while (rows.size() < wanted) {
        WalkReader* next = nullptr;
        for (WalkReader& reader : readers)
          if (!reader.done() && (!next || reader.place() > next->place())) next = &reader;
        if (grouped != st.unpinned.end() && (!next || (*grouped)->place > next->place())) {
          rows.push_back(row_at((*grouped)->keys.id, (*grouped)->place, kUnpinnedPosition));
          anchors.emplace_back(st.unit_anchors.at((*grouped)->unit));
          ++grouped;
        } else if (next) {
          rows.push_back(row_at(next->id(), next->place(), kUnpinnedPosition));
          anchors.emplace_back(next->place());
          TOVA_CHECK(next->advance());
        } else {
          break;
        }
      }
    }

    PinnedFirstPage page;
    page.total = list_total(st);
    cut_to_page(rows, anchors, limit, pinned_query, page);
    std::vector<Place> unpinned;
    for (const auto& anchor : anchors)
      if (anchor) unpinned.push_back(*anchor);
    TOVA_TRY(const auto numbers, unpinned_numbers(snapshot, st, list.kind, unpinned));
    for (std::size_t i = 0, n = 0; i < rows.size(); ++i)
      if (anchors[i]) rows[i].display_index = numbers[n++];
    for (const PinnedOrderRow& row : rows) insert_display_index(page.display_indices, row.id, row.display_index);
    page.rows = std::move(rows);
    answer = std::move(page);
    return Unit{};
  }));
  return answer;
}

std::optional<KeyedPinnedList> keyed_search_pinned_list(const ActivePageQuery& query) {
  if (!query.search || !uses_full_text_search(*query.search) || !query.tag_ids.empty() || query.only_favorites ||
      query.groups_only)
    return std::nullopt;
  if (query.kind != page_kind::kPaste && query.kind != page_kind::kPasteAll) return std::nullopt;
  ActivePageQuery unsearched = query;
  unsearched.search.reset();
  return keyed_pinned_list(unsearched);
}

Result<std::optional<PinnedFirstPage>, StorageError> keyed_search_pinned_page(
    Storage& storage, const KeyedPinnedList& list, std::string_view search, const std::optional<PinnedCursor>& after,
    std::uint32_t limit, std::string_view pinned_query, MatchRead read) {
  // The history order of the paste lists alone: its walks keep to one side of the archive each and
  // break ties by restoration, as MatchWalk reads them.
  if (list.kind != RecordKind::Paste || list.favorites_scope || list.only_favorites || list.groups_only ||
      !order_of(list).restorations)
    return std::optional<PinnedFirstPage>{};
  std::optional<PinnedFirstPage> answer;
  TOVA_CHECK(in_page_cache_snapshot(storage, [&](PageCacheSnapshot& snapshot) -> Result<Unit, StorageError> {
    TOVA_TRY(const auto state, list_state(snapshot, list));
    if (!state) return Unit{};
    const ListState& st = *state;
    const db::Connection& conn = snapshot.connection();
    TOVA_TRY(const auto shared_matches, snapshot_matches(snapshot, search));
    const MatchedKeys& matches = *shared_matches;
    const std::size_t wanted = static_cast<std::size_t>(limit) + 1;

    // The pinned and grouped records that match, numbered and anchored as the whole list's are.
    std::vector<const Special*> pinned;
    std::vector<const Special*> unpinned;
    for (const Special* s : st.pinned)
      if (matches.contains(s->keys.pk)) pinned.push_back(s);
    for (const Special* s : st.unpinned)
      if (matches.contains(s->keys.pk)) unpinned.push_back(s);
    std::unordered_map<std::string, std::int64_t> pinned_numbers;
    {
      std::vector<const std::string*> units;
      for (const Special* s : pinned)
        if (pinned_numbers.try_emplace(s->unit, 0).second) units.push_back(&s->unit);
      for (std::size_t i = 0; i < units.size(); ++i)
        pinned_numbers[*units[i]] = static_cast<std::int64_t>(units.size() - i);
    }
    std::unordered_map<std::string, Place> unit_anchors;
    std::vector<Place> special_anchors;  // ascending
    for (const Special* s : unpinned)
      if (unit_anchors.try_emplace(s->unit, s->place).second) special_anchors.push_back(s->place);
    std::reverse(special_anchors.begin(), special_anchors.end());

    // The walks' matching entries: every match looked up, or the walks read from their top.
    TOVA_TRY(const std::int64_t listed, conn.query_i64(list_count_sql(RecordKind::Paste, 0, -1)));
    TOVA_TRY(const std::int64_t archived, conn.query_i64(list_count_sql(RecordKind::Paste, 1, -1)));
    std::vector<MatchWalk> walks(st.walks.size());
    std::vector<std::vector<Place>> walk_specials(st.walks.size());
    for (std::size_t w = 0; w < st.walks.size(); ++w) {
      for (const auto& [pk, s] : st.specials)
        if (matches.contains(pk) && in_walk(st.walks[w], s.keys, list))
          walk_specials[w].push_back(own_place(list, st.order, s.keys));
      std::sort(walk_specials[w].begin(), walk_specials[w].end());
    }
    if (matches_looked_up(matches.size(), static_cast<std::uint64_t>(listed + (list.archived_listed ? archived : 0)),
                          static_cast<std::uint64_t>(archived), wanted, read)) {
      TOVA_TRY(auto rows, lookup_matched_keys(conn, matches));
      for (std::size_t w = 0; w < st.walks.size(); ++w) {
        const Walk& walk = st.walks[w];
        MatchWalk& mw = walks[w];
        for (const MatchedKeyRow& r : rows) {
          if (!r.live || (walk.archived >= 0 && r.archived != (walk.archived == 1))) continue;
          mw.read.push_back(MatchWalk::Entry{Place{r.stamp, st.order.restorations ? r.restoration : 0, r.pk}, r.id});
        }
        std::sort(mw.read.begin(), mw.read.end(),
                  [](const MatchWalk::Entry& l, const MatchWalk::Entry& r) { return l.place > r.place; });
        mw.exhausted = true;
        mw.total = mw.read.size();
      }
    } else {
      TOVA_TRY(const std::uint64_t archived_matches, count_archived_matches(conn, matches, read));
      for (std::size_t w = 0; w < st.walks.size(); ++w) {
        const Walk& walk = st.walks[w];
        if (walk.archived < 0 || walk.favorites || walk.top || walk.bottom) return Unit{};  // no such list here
        walks[w].total = walk.archived == 1 ? archived_matches : matches.size() - archived_matches;
        std::string sql = fmt::format("SELECT k.record_pk, k.record_id, {}, k.restoration ", st.order.column) +
                          walk_from(walk);
        const std::vector<SqlValue> params =
            append_walk_range(sql, walk, st.order, list.kind, std::nullopt, std::nullopt);
        sql += fmt::format(" ORDER BY {} DESC{}, k.record_pk DESC", st.order.column,
                           st.order.restorations ? ", k.restoration DESC" : "");
        TOVA_TRY(auto stmt, conn.prepare(sql));
        TOVA_CHECK(stmt.bind_all(params));
        walks[w].stmt.emplace(std::move(stmt));
      }
    }

    std::vector<PinnedOrderRow> rows;
    std::vector<std::optional<Place>> anchors;
    for (const Special* s : pinned) {
      if (rows.size() == wanted) break;
      PinnedOrderRow row = row_at(s->keys.id, s->place, s->pin_position);
      if (after && pinned_row_at_or_before(row, *after)) continue;
      row.display_index = pinned_numbers.at(s->unit);
      rows.push_back(std::move(row));
      anchors.emplace_back();
    }
    std::optional<Place> below;
    if (after && after->position == kUnpinnedPosition) below = Place{after->timestamp, after->restoration, after->pk};
    if (rows.size() < wanted) {
      // Each walk's next entry below the cursor that no special record holds.
      std::vector<std::size_t> next(walks.size(), 0);
      const auto head = [&](std::size_t w) -> Result<const MatchWalk::Entry*, StorageError> {
        MatchWalk& mw = walks[w];
        for (;;) {
          TOVA_CHECK(mw.reach_index(matches, next[w]));
          if (next[w] >= mw.read.size()) return static_cast<const MatchWalk::Entry*>(nullptr);
          const MatchWalk::Entry& e = mw.read[next[w]];
          if ((below && !(e.place < *below)) || st.specials.contains(e.place.pk)) {
            ++next[w];
            continue;
          }
          return &e;
        }
      };
      auto grouped = unpinned.begin();
      if (below)
        grouped = std::partition_point(unpinned.begin(), unpinned.end(),
                                       [&](const Special* s) { return s->place >= *below; });
      while (rows.size() < wanted) {
        const MatchWalk::Entry* best = nullptr;
        std::size_t best_walk = 0;
        for (std::size_t w = 0; w < walks.size(); ++w) {
          TOVA_TRY(const MatchWalk::Entry* e, head(w));
          if (e && (!best || e->place > best->place)) {
            best = e;
            best_walk = w;
          }
        }
        if (grouped != unpinned.end() && (!best || (*grouped)->place > best->place)) {
          rows.push_back(row_at((*grouped)->keys.id, (*grouped)->place, kUnpinnedPosition));
          anchors.emplace_back(unit_anchors.at((*grouped)->unit));
          ++grouped;
        } else if (best) {
          rows.push_back(row_at(best->id, best->place, kUnpinnedPosition));
          anchors.emplace_back(best->place);
          ++next[best_walk];
        } else {
          break;
        }
      }
    }

    PinnedFirstPage page;
    page.total = pinned.size() + unpinned.size();
    for (std::size_t w = 0; w < walks.size(); ++w) page.total += walks[w].total - walk_specials[w].size();
    cut_to_page(rows, anchors, limit, pinned_query, page);
    // An unpinned unit's number: one more than the units below its first record.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!anchors[i]) continue;
      const Place& p = *anchors[i];
      std::int64_t units_below =
          std::lower_bound(special_anchors.begin(), special_anchors.end(), p) - special_anchors.begin();
      for (std::size_t w = 0; w < walks.size(); ++w) {
        TOVA_CHECK(walks[w].reach(matches, p));
        const auto specials_below =
            std::lower_bound(walk_specials[w].begin(), walk_specials[w].end(), p) - walk_specials[w].begin();
        units_below += static_cast<std::int64_t>(walks[w].total) - walks[w].at_or_above(p) - specials_below;
      }
      rows[i].display_index = units_below + 1;
    }
    for (const PinnedOrderRow& row : rows) insert_display_index(page.display_indices, row.id, row.display_index);
    page.rows = std::move(rows);
    answer = std::move(page);
    return Unit{};
  }));
  return answer;
}

Result<std::optional<std::map<std::string, std::int64_t>>, StorageError> keyed_display_indices(
    Storage& storage, const KeyedPinnedList& list, const std::vector<std::string>& record_ids) {
  using Indices = std::map<std::string, std::int64_t>;
  using Answer = std::optional<Indices>;
  if (record_ids.empty()) return Answer(Indices{});
  Answer answer;
  TOVA_CHECK(in_page_cache_snapshot(storage, [&](PageCacheSnapshot& snapshot) -> Result<Unit, StorageError> {
    TOVA_TRY(const auto state, list_state(snapshot, list));
    if (!state) return Unit{};
    const ListState& st = *state;
    const db::Connection& conn = snapshot.connection();
    Indices indices;
    std::vector<std::string> unpinned_ids;
    std::vector<Place> anchors;
    TOVA_TRY(auto lookup, conn.prepare(fmt::format(
                              "SELECT {} FROM record_list_keys k WHERE k.kind = ?1 AND k.record_id = ?2", kKeyColumns)));
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : record_ids) {
      if (!seen.insert(id).second) continue;
      lookup.reset();
      TOVA_CHECK(lookup.bind(1, record_kind_name(list.kind)));
      TOVA_CHECK(lookup.bind(2, id));
      TOVA_TRY(const bool found, lookup.step());
      if (!found) continue;
      TOVA_TRY(const KeyRow row, read_key_row(lookup, 0));
      if (const auto it = st.specials.find(row.pk); it != st.specials.end()) {
        const Special& s = it->second;
        if (!s.listed) continue;
        if (s.pin_position != kUnpinnedPosition) {
          indices.insert_or_assign(id, st.pinned_numbers.at(s.unit));
          continue;
        }
        unpinned_ids.push_back(id);
        anchors.push_back(st.unit_anchors.at(s.unit));
        continue;
      }
      if (!listed(list, row, false)) continue;
      unpinned_ids.push_back(id);
      anchors.push_back(own_place(list, st.order, row));
    }
    TOVA_TRY(const auto numbers, unpinned_numbers(snapshot, st, list.kind, anchors));
    for (std::size_t i = 0; i < numbers.size(); ++i) indices.insert_or_assign(unpinned_ids[i], numbers[i]);
    answer = std::move(indices);
    return Unit{};
  }));
  return answer;
}

}  // namespace tova
