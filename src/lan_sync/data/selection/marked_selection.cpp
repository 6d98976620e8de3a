/*
 * Decides for one record at a time whether a marked-only rule sends it. evaluate_record_selection
 * first uses the stored markers to see whether a record may enter the state's table, then checks
 * the record's present favourite, note, pin, group and tag data to see whether it belongs there.
 * Its verdict goes to apply_selection_to_change, which writes it into the outgoing change or
 * strips that change down to a deselection. The table and its counter live in SelectionState and
 * carry over between evaluations, so the order in which records are evaluated decides the
 * generation each one gets.
 */
#include "lan_sync/data/selection/marked_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/selection/rows.h"
#include "lan_sync/session/storage_session.h"
#include "records/tags_pins/tag_catalogue.h"
#include "storage/record_marks.h"

namespace tova::lan_sync {
namespace {

bool is_listed(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A paste item of a kind the scope does not take never qualifies.
bool paste_kind_shared(const std::optional<std::string>& paste_kind, const SyncScope& scope) {
  if (!paste_kind) return false;
  if (*paste_kind == "text") return scope.paste_text;
  if (*paste_kind == "image") return scope.paste_images;
  return false;
}

// At the maximum the counter stays put; wrapping would restart it at 0, the generation that
// verdicts without a marked-only rule carry.
std::uint64_t next_generation(std::uint64_t counter) {
  return counter == std::numeric_limits<std::uint64_t>::max() ? counter : counter + 1;
}

}  // namespace

bool kind_shared_by_scope(RecordKind kind, const SyncScope& scope) {
  return for_record_kind(kind, scope.images, scope.paste, scope.files);
}

// Kind "paste" with id "42" gives "paste:42". The same form serves for group keys, with a group id
// in place of the record id.
std::string selection_table_key(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).append(1, ':').append(id);
  return key;
}

// Every step that can fail comes before the first write to the table or counter, so an error
// leaves both as they were.
Result<SelectionVerdict, StorageError> evaluate_record_selection(SelectionState& state, const db::Connection& conn,
                                                                 RecordKind kind, std::string_view id,
                                                                 const SyncScope& scope) {
  const SelectionRule& rule = state.rule;
  if (!rule.marked_only) return SelectionVerdict{SelectionOutcome::Selected, false, 0};
  const std::string_view kind_text = record_kind_name(kind);
  const bool shared = kind_shared_by_scope(kind, scope);

  const std::string table_key = selection_table_key(kind_text, id);
  // The iterator is used again at the end, so nothing between here and there may change
  // state.table.
  const auto found = state.table.find(table_key);
  const bool in_table = found != state.table.end();
  // Without include_existing, a record outside the table can enter only if it was inserted during
  // this session. One already in the table skips this test, so that it can still be deselected.
  if (!in_table && !rule.include_existing) {
    TOVA_TRY(const bool from_session, is_session_record(conn, kind_text, id));
    if (!from_session) return SelectionVerdict{};
  }

  TOVA_TRY(const auto markers,
           read_text_rows(conn, "SELECT marker FROM temp.tovaline_lan_mark_intents WHERE kind=?1 AND id=?2",
                          {db::SqlValue(std::string(kind_text)), db::SqlValue(std::string(id))}));
  TOVA_TRY(const auto rule_tag_keys, normalize_rule_tag_names(rule));
  // The cast needs RecordKind and OrganizedRecordKind to give the same kind the same numeric
  // value.
  TOVA_TRY(const RecordOrganizationPart organization,
           read_record_organization(conn, static_cast<OrganizedRecordKind>(kind), id));

  // Holds the record's present group only when the rule picks it. It serves twice: to compare
  // group markers, and as a qualifying reason of its own.
  std::optional<std::string> selected_group;
  if (organization.group && group_selected_by_rule(rule, kind_text, organization.group->group_id))
    selected_group = organization.group->group_id;

  const bool marked = marker_matches_rule(rule, markers, selected_group, rule_tag_keys);
  // A marker is needed only to enter. A record already in the table is judged on its present data
  // alone, so losing its markers does not deselect it.
  if (!marked && !in_table) return SelectionVerdict{};

  // A missing row leaves qualifies false, so a deleted record that was in the table comes out as
  // Deselected.
  TOVA_TRY(const auto row, load_favorite_and_kind(conn, kind, id));
  bool qualifies = false;
  if (row && shared && (kind != RecordKind::Paste || paste_kind_shared(row->paste_kind, scope))) {
    const bool pinned =
        organization.pinned_history || organization.pinned_favorites || organization.pinned_archive;
    // The reason need not be the one that marked the record: one that entered by a pin stays while
    // it is a favourite, if the rule takes favourites.
    qualifies = (row->favorite && rule.favorites) ||
                (rule.notes && organization.note && !organization.note->empty()) || (rule.pins && pinned) ||
                selected_group.has_value() ||
                (rule.tags_enabled && record_tags_match_rule(rule, organization.tags, rule_tag_keys));
  }

  if (qualifies) {
    // Staying selected keeps the old generation. With the counter at 4, a new record gets 5; if it
    // is later deselected and selected again, it gets a higher number.
    if (in_table) return SelectionVerdict{SelectionOutcome::Selected, false, found->second.generation};
    state.generation = next_generation(state.generation);
    state.table.emplace(table_key, SelectionEntry{std::string(kind_text), std::string(id), state.generation});
    return SelectionVerdict{SelectionOutcome::Selected, true, state.generation};
  }
  if (!in_table) return SelectionVerdict{};
  // Read before the erase, which invalidates the iterator.
  const std::uint64_t generation = found->second.generation;
  state.table.erase(found);
  return SelectionVerdict{SelectionOutcome::Deselected, false, generation};
}

std::optional<SyncChange> apply_selection_to_change(const SelectionVerdict& verdict, std::optional<SyncChange> change,
                                                    std::string_view wire_key, SyncRecordKind record_kind,
                                                    bool previously_sent, const SyncScope& scope) {
  if (!scope.selection.marked_only) return change;
  if (verdict.outcome == SelectionOutcome::Deselected) {
    // Peers never received this record, so there is nothing to withdraw.
    if (!previously_sent) return std::nullopt;
    if (!change) {
      SyncChange bare;
      bare.key = std::string(wire_key);
      bare.record_kind = record_kind;
      bare.created = false;
      bare.collected = false;
      change = std::move(bare);
    } else {
      // Only the organization part survives, because the verdict is written into it below.
      change->created = false;
      change->timestamp.reset();
      change->content.reset();
      change->text.reset();
      change->image.reset();
      change->file.reset();
      change->annotation.reset();
    }
  } else {
    if (!change) return std::nullopt;
    if (verdict.outcome == SelectionOutcome::NotSelected) return change;
    // A record that was already sent and stayed selected goes out as an update, not as a creation.
    // A newly selected one keeps both fields, so it can be offered as new again.
    if (previously_sent && !verdict.newly_selected) {
      change->created = false;
      change->timestamp.reset();
    }
  }
  // The selection fields live inside organization, so one is made when the change has none.
  if (!change->organization) change->organization = SyncOrganization{};
  change->organization->selected = verdict.outcome == SelectionOutcome::Selected;
  change->organization->selection_rule = selection_rule_hash(scope.selection);
  change->organization->selection_generation = verdict.generation;
  return change;
}

Result<bool, StorageError> passes_clipboard_filter(const db::Connection& conn, RecordKind kind, std::string_view id,
                                                   bool admit) {
  if (admit) return true;
  // json_type yields NULL when the path is absent, and NULL='true' is NULL too; COALESCE turns
  // that into 0 so the outer NOT does not return NULL.
  const std::string sql = fmt::format(
      "SELECT NOT ({} OR COALESCE(json_type(r.unknown_json, '$.lanSyncClipboardCollected')='true', 0)) FROM {} r "
      "WHERE r.id = ?1",
      clipboard_collected_sql(kind, "r"), record_kind_table(kind));
  TOVA_TRY(const auto passes, conn.query_optional<bool>(sql, {db::SqlValue(std::string(id))},
                                                        [](const db::Statement& row) -> Result<bool, StorageError> {
                                                          TOVA_TRY(const std::int64_t value, row.get_i64(0));
                                                          return value != 0;
                                                        }));
  return passes.value_or(true);
}

bool needs_full_resend(SelectionOutcome outcome, bool newly_selected, const std::optional<std::string>& wire_key,
                       std::string_view device_id) {
  if (outcome != SelectionOutcome::Selected || !newly_selected) return false;
  if (!wire_key) return true;
  // The size test comes first so that the index is in range, and the colon test stops one device
  // id matching a longer one: for device "ab", "ab:7" passes and "abc:7" does not.
  return wire_key->size() > device_id.size() && wire_key->starts_with(device_id) && (*wire_key)[device_id.size()] == ':';
}

Result<bool, StorageError> is_session_record(const db::Connection& conn, std::string_view kind, std::string_view id) {
  TOVA_TRY(const std::int64_t exists,
           conn.query_i64("SELECT EXISTS(SELECT 1 FROM temp.tovaline_lan_session_records WHERE kind=?1 AND id=?2)",
                          {db::SqlValue(std::string(kind)), db::SqlValue(std::string(id))}));
  return exists != 0;
}

bool group_selected_by_rule(const SelectionRule& rule, std::string_view kind, std::string_view group_id) {
  if (!rule.groups) return false;
  if (rule.all_groups) return true;
  // The kind is part of the key, so a listed paste group does not select an image group with the
  // same id.
  return is_listed(rule.group_keys, selection_table_key(kind, group_id));
}

bool marker_matches_rule(const SelectionRule& rule, const std::vector<std::string>& markers,
                         const std::optional<std::string>& current_group,
                         const std::vector<std::string>& rule_tag_keys) {
  constexpr std::string_view kGroup = "group:";
  constexpr std::string_view kExpanded = "group-expanded:";
  constexpr std::string_view kTag = "tag:";
  for (const std::string& marker : markers) {
    if ((marker == "pin" && rule.pins) || (marker == "note" && rule.notes) ||
        (marker == "favorite" && rule.favorites))
      return true;
    if (current_group) {
      // Comparing with the present group drops markers left from a group the record has since
      // left. "group-expanded:" does not start with "group:", so the two prefixes cannot be
      // confused.
      if (marker.starts_with(kGroup) && std::string_view(marker).substr(kGroup.size()) == *current_group) return true;
      if (rule.whole_groups && marker.starts_with(kExpanded) &&
          std::string_view(marker).substr(kExpanded.size()) == *current_group)
        return true;
    }
    if (rule.tags_enabled && marker.starts_with(kTag)) {
      // The text after "tag:" is compared as stored, so it has to be a normalised name key
      // already.
      if (rule.all_tags || is_listed(rule_tag_keys, std::string_view(marker).substr(kTag.size()))) return true;
    }
  }
  return false;
}

bool record_tags_match_rule(const SelectionRule& rule, const std::vector<std::string>& tag_names,
                            const std::vector<std::string>& rule_tag_keys) {
  for (const std::string& name : tag_names) {
    auto normalized = normalize_tag_name(name);
    // A record's tag that does not normalise is passed over, while such a name in the rule itself
    // is an error.
    if (!normalized) continue;
    if (rule.all_tags || is_listed(rule_tag_keys, normalized->name_key)) return true;
  }
  return false;
}

Result<std::vector<std::string>, StorageError> normalize_rule_tag_names(const SelectionRule& rule) {
  std::vector<std::string> keys;
  keys.reserve(rule.tag_names.size());
  for (const std::string& name : rule.tag_names) {
    TOVA_TRY(auto normalized, normalize_tag_name(name));
    keys.push_back(std::move(normalized.name_key));
  }
  return keys;
}

Result<std::optional<FavoriteAndKind>, StorageError> load_favorite_and_kind(const db::Connection& conn,
                                                                            RecordKind kind, std::string_view id) {
  // A missing favoriteAtMs makes the whole test NULL, which COALESCE turns into 0. Kinds other
  // than paste select a literal NULL, so paste_kind stays empty for them.
  const std::string sql = fmt::format(
      "SELECT COALESCE(json_type(unknown_json,'$.favoriteAtMs')='integer' AND "
      "json_extract(unknown_json,'$.favoriteAtMs')>0,0), {} FROM {} WHERE id=?1{}",
      kind == RecordKind::Paste ? "kind" : "NULL", record_kind_table(kind),
      kind == RecordKind::Ocr ? " AND deleted_at_ms IS NULL" : "");
  return conn.query_optional<FavoriteAndKind>(
      sql, {db::SqlValue(std::string(id))}, [](const db::Statement& row) -> Result<FavoriteAndKind, StorageError> {
        FavoriteAndKind out;
        TOVA_TRY(const std::int64_t favorite, row.get_i64(0));
        out.favorite = favorite != 0;
        TOVA_TRY(out.paste_kind, row.get_opt_text(1));
        return out;
      });
}

}  // namespace tova::lan_sync
