/*
 * Gathers everything one exchange sends and hands it over in the hub's form.
 * collect_selected_outgoing_changes bundles the session into a context and runs the collection:
 * group marks are expanded first, since that seeds the change tables the passes read, then images,
 * pastes and paths are collected in turn. The passes share one SelectionState, whose table and
 * counter change as records are evaluated. The temp tables are emptied only after the passes have
 * succeeded, and the converted result is stamped last.
 */
#include "lan_sync/data/selection/outgoing_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "lan_sync/local/builders.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/data/selection/marked_selection.h"
#include "lan_sync/data/selection/rows.h"
#include "lan_sync/data/selection/session_lookup.h"
#include "lan_sync/ledger/outgoing.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

// Stops at the maximum instead of wrapping to 0.
void count_up(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

struct MarkRow {
  std::string kind;
  std::string id;
  std::string marker;
};

// The rows are read into memory in full, so the caller can insert into the same table while going
// through them.
Result<std::vector<MarkRow>, StorageError> read_group_marks(const db::Connection& conn) {
  return read_all_rows<MarkRow>(
      conn, "SELECT kind,id,marker FROM temp.tovaline_lan_mark_intents WHERE marker LIKE 'group:%'", {},
      [](const db::Statement& row) -> Result<MarkRow, StorageError> {
        MarkRow out;
        TOVA_TRY(out.kind, row.get_text(0));
        TOVA_TRY(out.id, row.get_text(1));
        TOVA_TRY(out.marker, row.get_text(2));
        return out;
      });
}

// Whether the scope sends records of this kind (paste items: of this item's kind).
Result<bool, StorageError> kind_shared_for(const db::Connection& conn, RecordKind kind, const std::string& id,
                                           const SyncScope& scope) {
  // With paste switched off the scope alone answers, and no query is needed.
  if (kind != RecordKind::Paste || !scope.paste) return kind_shared_by_scope(kind, scope);
  // The two paste switches are bound as 0 or 1 and the item's kind picks one. Another kind gives
  // 0, and so does a missing row through value_or.
  TOVA_TRY(const auto shared,
           conn.query_optional<std::int64_t>(
               "SELECT CASE kind WHEN 'text' THEN ?2 WHEN 'image' THEN ?3 ELSE 0 END FROM paste_items WHERE id=?1",
               {db::SqlValue(id), db::SqlValue(std::int64_t{scope.paste_text}),
                db::SqlValue(std::int64_t{scope.paste_images})},
               [](const db::Statement& row) { return row.get_i64(0); }));
  return shared.value_or(0) != 0;
}

// The image-record pass: its entries, deletions, withheld ids, carry-over set and deletion
// changes go into `pass`.
Result<Unit, StorageError> collect_outgoing_images(const OutgoingContext& context, const db::Connection& conn,
                                                   OutgoingChanges& pass) {
  const SyncScope& scope = context.scope;
  const bool marked_only = scope.selection.marked_only;
  const SessionKindTables& images = context.images;

  // New records always; changed ones when they were exchanged before or the rule is marked-only.
  std::set<std::string> candidates = context.carry_over;
  TOVA_TRY(const auto rows, read_change_rows(conn, "SELECT id, created FROM temp.tovaline_lan_records"));
  // Without a marked-only rule, a changed record that was never exchanged is left out: created=0
  // with no key_map entry adds nothing.
  for (const ChangeRow& row : rows)
    if (row.created || marked_only || images.key_map.contains(row.id)) candidates.insert(row.id);
  // Image file keys whose annotation changed.
  TOVA_TRY(const auto annotation_rows,
           read_all_rows<std::int64_t>(conn, "SELECT source_pk FROM temp.tovaline_lan_annotations", {},
                                       [](const db::Statement& row) { return row.get_i64(0); }));
  const std::set<std::int64_t> annotated(annotation_rows.begin(), annotation_rows.end());
  if (!annotated.empty()) {
    // Annotation rows name an image file, not a record, so the remembered states serve to get from
    // the file to the record id. Null states are skipped because they hold no file to compare.
    for (const auto& [key, state] : images.record_map) {
      if (!state) continue;
      const auto& remembered = *std::static_pointer_cast<const ImageRecordState>(state);
      // candidates is a set, so a record found both here and in the change rows is handled once.
      if (remembered.image_file && annotated.contains(remembered.image_file->asset_file_pk))
        candidates.insert(remembered.id);
    }
  }

  for (const std::string& id : candidates) {
    auto known = look_up_session_record<ImageRecordState>(images, id);
    // Tested before the evaluation, so an id held back here causes no change to the generation
    // table.
    if (withheld_stays_out(images, id, marked_only)) continue;
    TOVA_TRY(const SelectionVerdict verdict, evaluate_record_selection(context.selection, conn, RecordKind::Ocr, id, scope));
    if (verdict.outcome == SelectionOutcome::NotSelected) continue;

    // Under a marked-only rule the selection alone decides, and the clipboard filter is not
    // consulted.
    bool eligible = marked_only;
    if (!eligible) {
      TOVA_TRY(eligible, passes_clipboard_filter(conn, RecordKind::Ocr, id, scope.images && scope.clipboard_collected));
    }
    // An ineligible record that already has a wire key goes on, so that its deletion is still
    // noticed and its remembered state is kept current.
    if (!eligible && !known.wire_key) continue;
    // Only records without a wire key are withheld when images are off; those exchanged before
    // continue below.
    if (!known.wire_key && !scope.images) {
      pass.withheld_image_ids.push_back(id);
      continue;
    }
    if (known.ignored) continue;

    TOVA_TRY(auto record, load_sync_ocr_record(conn, id));
    if (!record) {
      // Without a wire key no peer knows the record, so its disappearance needs no deletion.
      if (!known.wire_key) continue;
      pass.deleted_images.push_back(OutgoingDeletion{id, known.wire_key});
      // With no change passed in, only a Deselected verdict yields one. In the other cases the
      // deletion is recorded without a change.
      auto change = apply_selection_to_change(verdict, std::nullopt, *known.wire_key, SyncRecordKind::Ocr, true, scope);
      if (change) pass.image_deletion_changes.push_back(std::move(*change));
      continue;
    }
    if (!record->image_file) {
      // Retried every exchange until its image file exists.
      if (!known.wire_key) pass.carry_over.insert(id);
      continue;
    }

    std::shared_ptr<const ImageRecordState> base = known.base;
    // Dropping the base makes the equality test below fail to apply, so a newly selected record is
    // built even when its row has not changed.
    if (needs_full_resend(verdict.outcome, verdict.newly_selected, known.wire_key, context.device_id)) base.reset();
    const bool annotation_changed = annotated.contains(record->image_file->asset_file_pk);
    // The annotation flag overrides the comparison: a reported annotation change is processed even
    // when the record rows compare equal.
    if (base && !annotation_changed && same_image_record_state(*record, *base)) continue;

    // When the annotation changed, the loader gets no base, although the change itself is still
    // built against it.
    TOVA_TRY(auto state, load_sync_record_content(conn, context.storage, *record,
                                                  annotation_changed ? nullptr : base.get()));
    // A record keeps the wire key it has. A new one gets the device prefix: device "dev1" and id
    // "42" give "dev1:42", the form needs_full_resend recognises as this device's own.
    const std::string wire_key = known.wire_key ? *known.wire_key : context.device_id + ":" + id;
    std::optional<SyncChange> change;
    // For an ineligible record the change stays empty, but the entry below still carries the new
    // state.
    if (eligible) {
      TOVA_TRY(change, build_record_sync_change(conn, context.device_id, context.storage, wire_key, state,
                                                base.get(), scope));
    }
    change = apply_selection_to_change(verdict, std::move(change), wire_key, SyncRecordKind::Ocr,
                                       known.wire_key.has_value(), scope);

    // The entry is added even when its change is empty, because the state it brings has to reach
    // the session.
    CollectedRecord entry;
    entry.change_key = wire_key;
    entry.map_key = id;
    entry.map_value = wire_key;
    entry.change = std::move(change);
    entry.state = std::make_shared<const ImageRecordState>(std::move(state));
    pass.image_entries.push_back(std::move(entry));
  }
  // Candidates were visited in string order of their ids, so the order by record_pk is made here.
  // The comparison dereferences both states, so it must run before deletions, whose state is null,
  // join the list.
  std::stable_sort(pass.image_entries.begin(), pass.image_entries.end(),
                   [](const CollectedRecord& a, const CollectedRecord& b) {
                     return std::static_pointer_cast<const ImageRecordState>(a.state)->record_pk <
                            std::static_pointer_cast<const ImageRecordState>(b.state)->record_pk;
                   });
  return Unit{};
}

// Deleted records with a wire key become entries without a state, so the hub empties their
// session entries; their deselection change (if any) travels with them.
template <typename Out, typename Wrap>
void append_deletions(std::vector<Out>& out, const std::vector<OutgoingDeletion>& deleted,
                      std::vector<SyncChange> changes, Wrap wrap) {
  // Changes are looked up by wire key; if two shared a key, emplace would keep the first.
  std::map<std::string, SyncChange> by_key;
  for (SyncChange& change : changes) {
    // Copied before the change is moved, since the key lives inside it.
    std::string key = change.key;
    by_key.emplace(std::move(key), std::move(change));
  }
  for (const OutgoingDeletion& deletion : deleted) {
    // A deletion without a wire key has no session entry to empty.
    if (!deletion.wire_key) continue;
    CollectedRecord record;
    record.change_key = *deletion.wire_key;
    record.map_key = deletion.id;
    record.map_value = *deletion.wire_key;
    if (auto change = by_key.find(*deletion.wire_key); change != by_key.end()) record.change = std::move(change->second);
    // record.state is left null, which is what marks the entry as a deletion. The wrap lets the
    // path list put the record into its own type.
    out.push_back(wrap(std::move(record)));
  }
}

}  // namespace

bool same_image_record_state(const ImageRecordState& current, const ImageRecordState& base) {
  return current.record_pk == base.record_pk && current.id == base.id && current.row_version == base.row_version &&
         current.favorite == base.favorite && same_image_file_facts(current.image_file, base.image_file) &&
         current.annotation == base.annotation && current.organization == base.organization;
}

Result<Unit, StorageError> expand_group_marks(SelectionState& state, const SyncScope& scope,
                                              const db::Connection& conn) {
  constexpr std::string_view kGroup = "group:";
  const SelectionRule rule = state.rule;
  TOVA_TRY(const auto marks, read_group_marks(conn));

  std::set<std::pair<std::string, std::string>> selected;  // (kind, id)
  std::set<std::pair<std::string, std::string>> expanded;  // (kind, group id)
  for (const MarkRow& mark : marks) {
    // With groups off nothing is selected here, yet the seeding at the end still runs for the
    // other markers.
    if (!rule.groups) continue;
    // SQLite's LIKE ignores ASCII case, so this exact test drops markers such as "Group:7" that
    // the query lets through.
    if (!mark.marker.starts_with(kGroup)) continue;
    const std::string group_id = mark.marker.substr(kGroup.size());
    // A mark counts only when the rule takes all groups or lists this one under its kind and id.
    if (!rule.all_groups && std::find(rule.group_keys.begin(), rule.group_keys.end(),
                                      selection_table_key(mark.kind, group_id)) == rule.group_keys.end())
      continue;
    const auto kind = record_kind_from_text(mark.kind);
    if (!kind) continue;
    TOVA_TRY(const RecordOrganizationPart organization,
             read_record_organization(conn, static_cast<OrganizedRecordKind>(*kind), mark.id));
    // A stale mark: the record has left that group since.
    if (!organization.group || organization.group->group_id != group_id) continue;
    selected.emplace(mark.kind, mark.id);

    // The emplace fails for a group already expanded, so two marked records of group 7 cause one
    // member query, not two.
    if (!rule.whole_groups || !expanded.emplace(mark.kind, group_id).second) continue;
    const std::string members_sql =
        fmt::format("SELECT id FROM {} WHERE json_extract(unknown_json,'$.{}.id')=?1{}", record_kind_table(*kind),
                    record_kind_group_field(*kind), *kind == RecordKind::Ocr ? " AND deleted_at_ms IS NULL" : "");
    TOVA_TRY(const auto members, read_text_rows(conn, members_sql, {db::SqlValue(group_id)}));
    for (const std::string& member : members) {
      // These rows let marker_matches_rule accept the members later, and the seeding below makes
      // them candidates. OR IGNORE lets a repeat that meets a uniqueness constraint pass without
      // an error.
      TOVA_CHECK(conn.execute(
          "INSERT OR IGNORE INTO temp.tovaline_lan_mark_intents(kind,id,marker) VALUES(?1,?2,?3)",
          {db::SqlValue(mark.kind), db::SqlValue(member), db::SqlValue("group-expanded:" + group_id)}));
      selected.emplace(mark.kind, member);
    }
  }

  // When no group mark is selected, the report already in the state stays as it is.
  if (!selected.empty()) {
    SelectionReport report;
    for (const auto& [kind_text, id] : selected) {
      // The dereference relies on selected holding only kinds that parsed in the loop above.
      const RecordKind kind = *record_kind_from_text(kind_text);
      TOVA_TRY(const bool shared, kind_shared_for(conn, kind, id, scope));
      if (!shared) {
        count_up(report.skipped_category);
        continue;
      }
      // The cheap tests come first, and the session table is queried only when both fail. With one
      // record of an unshared kind, one in the table and one old record outside it, the report
      // counts 1 skipped_category, 1 eligible and 1 skipped_existing.
      bool counts = rule.include_existing || state.table.contains(selection_table_key(kind_text, id));
      if (!counts) {
        TOVA_TRY(counts, is_session_record(conn, kind_text, id));
      }
      count_up(counts ? report.eligible : report.skipped_existing);
    }
    state.report = report;
  }

  // DISTINCT is needed because one record can have several markers. DO NOTHING keeps a row already
  // present, so a record marked as created does not fall back to created=0.
  for (const auto& [table, kind] : {std::pair{"tovaline_lan_records", "ocr"}, std::pair{"tovaline_lan_pastes", "paste"},
                                    std::pair{"tovaline_lan_paths", "path_ref"}}) {
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO temp.{}(id,created) SELECT DISTINCT id,0 FROM "
                                        "temp.tovaline_lan_mark_intents WHERE kind=?1 ON CONFLICT(id) DO NOTHING",
                                        table),
                            {db::SqlValue(std::string(kind))}));
  }
  return Unit{};
}

namespace selection {

Result<OutgoingChanges, StorageError> collect_outgoing_changes(const OutgoingContext& context,
                                                               const db::Connection& conn) {
  // Runs before the marks are expanded, so the expansion works on what this call leaves in the
  // state and the intents.
  TOVA_CHECK(context.parts.clear_mark_intents(context.selection, conn, context.scope.selection));
  if (context.selection.rule.marked_only) TOVA_CHECK(expand_group_marks(context.selection, context.scope, conn));

  OutgoingChanges out;
  TOVA_CHECK(collect_outgoing_images(context, conn, out));

  const SyncScope scope = context.scope;
  TOVA_TRY(out.pastes, collect_outgoing_pastes(context.pastes, conn, context.storage, context.device_id, scope,
                                               context.selection));
  TOVA_TRY(out.paths, collect_outgoing_paths(context.paths, conn, context.device_id, scope, context.selection));

  TOVA_CHECK(conn.execute("DELETE FROM temp.tovaline_lan_records"));
  TOVA_CHECK(conn.execute("DELETE FROM temp.tovaline_lan_annotations"));
  // The intents must outlast the passes, because evaluate_record_selection reads them for each
  // record it has to judge by markers.
  TOVA_CHECK(conn.execute("DELETE FROM temp.tovaline_lan_mark_intents"));
  return out;
}

}  // namespace selection

OutgoingCollection to_outgoing_collection(OutgoingChanges changes) {
  OutgoingCollection out;
  out.pending_images = std::move(changes.carry_over);
  out.skipped_images = std::move(changes.withheld_image_ids);
  // Lists each deleted image id, with or without a wire key, while append_deletions below takes
  // only those with one.
  for (const OutgoingDeletion& deletion : changes.deleted_images) out.emptied_images.push_back(deletion.id);
  out.images = std::move(changes.image_entries);
  // Appended after the live entries, so those keep their record_pk order and the deletions come
  // last.
  append_deletions(out.images, changes.deleted_images, std::move(changes.image_deletion_changes),
                   [](CollectedRecord record) { return record; });

  out.skipped_pastes = std::move(changes.pastes.withheld_ids);
  out.pastes = std::move(changes.pastes.entries);
  append_deletions(out.pastes, changes.pastes.deleted, std::move(changes.pastes.deletion_changes),
                   [](CollectedRecord record) { return record; });

  out.skipped_paths = std::move(changes.paths.withheld_ids);
  out.paths = std::move(changes.paths.entries);
  // A deleted path gets an empty second part in its wrapper.
  append_deletions(out.paths, changes.paths.deleted, std::move(changes.paths.deletion_changes),
                   [](CollectedRecord record) { return CollectedPathRecord{std::move(record), {}}; });
  return out;
}

// working is changed in place, and a rollback on the connection does not restore it; after an
// error it may already hold generations from the failed run.
Result<OutgoingCollection, StorageError> collect_selected_outgoing_changes(SelectionState& working,
                                                                           const SyncScope& scope,
                                                                           std::set<std::string> pending_images,
                                                                           const SyncStorageSession& session,
                                                                           const Storage& storage,
                                                                           const db::Connection& conn) {
  // The context holds references, including one to the local pending_images, so it must not
  // outlive this call. The new carry-over set comes back in the collection's pending_images.
  const OutgoingContext context{working,        scope,         session.local_peer_id, session.images,
                                session.pastes, session.paths, pending_images,        storage,
                                session_storage_parts(session)};
  TOVA_TRY(auto changes, selection::collect_outgoing_changes(context, conn));
  OutgoingCollection collection = to_outgoing_collection(std::move(changes));
  // Stamped after the conversion, so the deselection changes attached to deletions are part of the
  // collection by then.
  TOVA_CHECK(stamp_outgoing_collection(conn, storage, collection));
  return collection;
}

}  // namespace tova::lan_sync
