/*
 * Builds the group lists that clients see and that the mutation executor works from. Legacy groups
 * are pieced together by query_legacy_groups from the objects scattered over their member records,
 * while content groups come from their own store. load_kind_groups presents both as summaries for
 * one kind, and list_unified_groups presents both as content groups across all kinds. A record in
 * a content group is left out of the legacy side, so an old object left in its JSON does not list
 * it twice.
 */
#include "records/record_groups/listing.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace tova {

// Describes the object stored in each member record; write_legacy_group_json encodes through it
// and query_legacy_groups decodes, so a renamed key would make stored groups unreadable.
const json::Record<Membership>& describe(json::Tag<Membership>) {
  using M = Membership;
  static const auto& r = json::describe_record<M>("Membership", [](auto& r) {
    r.field("id", &M::id).required();
    r.field("name", &M::name).required();
    r.field("position", &M::position).required();
    // Written only when the group has a creation time; read as absent when null.
    r.field("createdAtMs", &M::created_at_ms).omit_empty();
    r.positional(false);
  });
  return r;
}

const json::Record<GroupSummaryDto>& describe(json::Tag<GroupSummaryDto>) {
  using G = GroupSummaryDto;
  static const auto& r = json::describe_record<G>("GroupSummaryDto", [](auto& r) {
    r.field("id", &G::id).required();
    r.field("name", &G::name).required();
    r.field("recordIds", &G::record_ids).required();
    r.field("favoriteCount", &G::favorite_count).required();
    r.field("createdAtMs", &G::created_at_ms).omit_empty();
  });
  return r;
}

std::string unreadable_membership_line(RecordKind kind, std::string_view record_id, std::string_view message) {
  return fmt::format("legacy group object of {} record {} does not read; the record counts in no group: {}",
                     record_kind_name(kind), json::quoted(record_id), message);
}

namespace {

// The records of a kind that carry a legacy group object and are in no content group. The instr
// test only skips the JSON parse of rows that cannot hold the key: a row whose text neither names
// the key literally nor has any escape cannot have it.
std::string legacy_rows_sql(RecordKind kind) {
  // The favourite test in this query has the same meaning as the one set_record_favorite uses; if
  // they differ, the counts no longer match the marks. A NULL ?1 selects all groups.
  const std::string_view field = record_kind_group_field(kind);
  return fmt::format(
      "SELECT r.id, json_extract(r.unknown_json, '$.{0}'), "
      "CASE WHEN json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' "
      "AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0 THEN 1 ELSE 0 END "
      "FROM {1} r WHERE {2} "
      "AND (instr(r.unknown_json, '\"{0}\"') > 0 OR instr(r.unknown_json, '\\') > 0) "
      "AND json_type(r.unknown_json, '$.{0}') = 'object' "
      "AND (?1 IS NULL OR json_extract(r.unknown_json, '$.{0}.id') = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM content_group_members m WHERE m.kind = '{3}' AND m.record_id = r.id)",
      field, record_kind_table(kind), record_kind_live_condition(kind).value_or("1"), record_kind_name(kind));
}

// Collects one group while its members turn up in whatever order the rows come.
struct LegacyEntry {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::string>> members;  // (position, record id)
  std::uint64_t favorite_count = 0;
  std::optional<std::int64_t> created_at_ms;
};

// Later creation time first, groups without one last, then ids in byte order.
bool unified_before(const ContentGroup& a, const ContentGroup& b) {
  // Times 300 for b, 300 for a, 500 for c and none for d sort as c, a, b, d.
  if (a.created_at_ms && b.created_at_ms) {
    if (*a.created_at_ms != *b.created_at_ms) return *a.created_at_ms > *b.created_at_ms;
    return a.id < b.id;
  }
  // Exactly one side has a time here, and that side goes first.
  if (a.created_at_ms || b.created_at_ms) return a.created_at_ms.has_value();
  return a.id < b.id;
}

}  // namespace

// Groups the rows by the id inside each object. A failing statement ends the call, whereas an
// object that does not decode costs only that one record.
Result<std::vector<GroupSummaryDto>, StorageError> query_legacy_groups(const db::Connection& conn, RecordKind kind,
                                                                       const std::optional<std::string>& group_id) {
  TOVA_TRY(auto stmt, conn.prepare(legacy_rows_sql(kind)));
  TOVA_CHECK(stmt.bind(1, group_id));
  std::map<std::string, LegacyEntry> entries;
  while (true) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(std::string record_id, stmt.get_text(0));
    TOVA_TRY(const std::string object, stmt.get_text(1));
    TOVA_TRY(const std::int64_t favorite, stmt.get_i64(2));
    auto membership = json::decode_text<Membership>(object);
    if (!membership) {
      // Records arrive from peers: one bad object must not hide the kind's other groups.
      const std::string line = unreadable_membership_line(kind, record_id, membership.error());
      std::fprintf(stderr, "%s\n", line.c_str());
      continue;
    }
    // The map keeps groups in byte order of their ids, which becomes the order of the result. The
    // name is taken from the first row met for the group.
    auto [it, inserted] = entries.try_emplace(membership->id);
    LegacyEntry& entry = it->second;
    if (inserted) entry.name = std::move(membership->name);
    entry.members.emplace_back(membership->position, std::move(record_id));
    entry.favorite_count += static_cast<std::uint64_t>(favorite);
    const auto& created = membership->created_at_ms;
    // The earliest positive time wins: members with 500, 300 and 0 give 300. Zero and negative
    // values are treated as no time.
    if (created && *created > 0 && (!entry.created_at_ms || *created < *entry.created_at_ms))
      entry.created_at_ms = created;
  }

  std::vector<GroupSummaryDto> out;
  out.reserve(entries.size());
  for (auto& [id, entry] : entries) {
    // Pairs compare by position and then by record id, so equal positions, which separately edited
    // records can have, still give a fixed order: (0, b), (0, a), (1, c) becomes a, b, c.
    std::stable_sort(entry.members.begin(), entry.members.end());
    GroupSummaryDto dto{id, std::move(entry.name), {}, entry.favorite_count, entry.created_at_ms};
    dto.record_ids.reserve(entry.members.size());
    for (auto& member : entry.members) dto.record_ids.push_back(std::move(member.second));
    out.push_back(std::move(dto));
  }
  return out;
}

// Lists legacy groups first, then content groups in the order of their store.
Result<std::vector<GroupSummaryDto>, StorageError> load_kind_groups(const db::Connection& conn, RecordKind kind) {
  TOVA_TRY(std::vector<GroupSummaryDto> out, query_legacy_groups(conn, kind, std::nullopt));
  TOVA_TRY(const std::vector<ContentGroup> groups, load_content_groups(conn, std::nullopt, std::nullopt));
  for (const ContentGroup& group : groups) {
    GroupSummaryDto dto;
    for (const RecordRef& member : group.members) {
      if (member.kind != kind) continue;
      dto.record_ids.push_back(member.id);
      if (group.favorite_members.count(member)) ++dto.favorite_count;
    }
    // A content group without a member of this kind does not exist from this kind's point of view.
    if (dto.record_ids.empty()) continue;
    // Keeps the id that clients of this kind already know. A group with legacy kind Ocr and legacy
    // id ab appears as ab for Ocr, but under its own id for the other kinds.
    const bool continues_legacy = group.legacy_kind == kind && group.legacy_id.has_value();
    dto.id = continues_legacy ? *group.legacy_id : group.id;
    dto.name = group.name;
    dto.created_at_ms = group.created_at_ms;
    out.push_back(std::move(dto));
  }
  return out;
}

// Gives a legacy group the shape of a content group. The kind is part of the made-up id, so equal
// legacy ids of two kinds stay apart.
ContentGroup legacy_group_as_content_group(RecordKind kind, GroupSummaryDto summary) {
  ContentGroup group;
  group.id = fmt::format("legacy:{}:{}", record_kind_name(kind), summary.id);
  group.name = std::move(summary.name);
  group.created_at_ms = summary.created_at_ms;
  group.legacy_kind = kind;
  group.members.reserve(summary.record_ids.size());
  for (std::string& record_id : summary.record_ids) group.members.push_back({kind, std::move(record_id)});
  group.favorite_count = summary.favorite_count;
  // Moved last, because the id above is built from it. The revision follows once all fields are
  // filled.
  group.legacy_id = std::move(summary.id);
  return compute_group_revision(std::move(group));
}

Result<std::vector<ContentGroup>, StorageError> list_unified_groups(const db::Connection& conn) {
  TOVA_TRY(std::vector<ContentGroup> out, load_content_groups(conn, std::nullopt, std::nullopt));
  for (RecordKind kind : kAllRecordKinds) {
    // Uses the legacy query and not load_kind_groups, which would add the content groups again for
    // each kind.
    TOVA_TRY(std::vector<GroupSummaryDto> legacy, query_legacy_groups(conn, kind, std::nullopt));
    for (GroupSummaryDto& summary : legacy) out.push_back(legacy_group_as_content_group(kind, std::move(summary)));
  }
  std::stable_sort(out.begin(), out.end(), unified_before);
  return out;
}

// One read transaction covers both queries, so a record moving from a legacy to a content group
// between them is neither lost nor listed twice.
Result<std::vector<GroupSummaryDto>, StorageError> read_kind_groups_tx(Storage& storage, RecordKind kind) {
  return run_read_transaction(storage, [kind](const db::Connection& conn) { return load_kind_groups(conn, kind); });
}

}  // namespace tova
