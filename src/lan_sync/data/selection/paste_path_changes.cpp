#include "lan_sync/data/selection/paste_path_changes.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lan_sync/local/builders.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/data/selection/marked_selection.h"
#include "lan_sync/data/selection/rows.h"
#include "lan_sync/data/selection/session_lookup.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

// The kind a paste item was exchanged with: the one its change travelled as, else its state's.
std::optional<SyncRecordKind> exchanged_paste_kind(const SessionKindTables& pastes, const std::string& wire_key,
                                                   const SyncPasteItem* base) {
  if (const auto kind = pastes.record_kinds.find(wire_key); kind != pastes.record_kinds.end()) return kind->second;
  if (base) return base->kind;
  return std::nullopt;
}

template <typename Entry>
void sort_entries_by(std::vector<Entry>& entries, auto key_of) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
}

}  // namespace

Result<std::optional<std::string>, StorageError> load_paste_kind(const db::Connection& conn, std::string_view id) {
  return conn.query_optional<std::string>("SELECT kind FROM paste_items WHERE id = ?1",
                                          {db::SqlValue(std::string(id))},
                                          [](const db::Statement& row) { return row.get_text(0); });
}

Result<OutgoingPastePart, StorageError> collect_outgoing_pastes(const SessionKindTables& pastes,
                                                                const db::Connection& conn, const Storage& storage,
                                                                const std::string& device_id, const SyncScope& scope,
                                                                SelectionState& selection) {
  const bool marked_only = scope.selection.marked_only;
  TOVA_TRY(const auto rows, read_change_rows(conn, "SELECT id, created FROM temp.tovaline_lan_pastes"));
  OutgoingPastePart part;
  std::vector<std::int64_t> item_keys;  // beside the entries, for the sort
  for (const ChangeRow& row : rows) {
    const std::string& id = row.id;
    auto known = look_up_session_record<SyncPasteItem>(pastes, id);
    // The shared live text has its own exchange.
    if (id.starts_with("lan-live-")) continue;
    if (withheld_stays_out(pastes, id, marked_only)) continue;
    if (!(row.created || known.wire_key || marked_only)) continue;

    TOVA_TRY(const SelectionVerdict verdict, evaluate_record_selection(selection, conn, RecordKind::Paste, id, scope));
    if (verdict.outcome == SelectionOutcome::NotSelected) continue;
    if (known.ignored) continue;
    const std::optional<SyncRecordKind> base_kind =
        known.wire_key ? exchanged_paste_kind(pastes, *known.wire_key, known.base.get()) : std::nullopt;

    bool eligible = marked_only;
    if (!eligible) {
      TOVA_TRY(eligible, passes_clipboard_filter(conn, RecordKind::Paste, id,
                                                 scope.paste && scope.paste_clipboard_collected));
    }
    if (!eligible && !known.wire_key) continue;

    if (!known.wire_key) {
      if (!scope.paste) {
        part.withheld_ids.push_back(id);
        continue;
      }
      TOVA_TRY(const auto kind, load_paste_kind(conn, id));
      const bool kind_sent = kind && ((*kind == "text" && scope.paste_text) || (*kind == "image" && scope.paste_images));
      if (!kind_sent) {
        part.withheld_ids.push_back(id);
        continue;
      }
    }

    TOVA_TRY(auto item, load_sync_paste_item(conn, storage, id));
    if (!item) {
      if (known.wire_key && known.base) {
        part.deleted.push_back(OutgoingDeletion{id, known.wire_key});
        auto change = apply_selection_to_change(verdict, std::nullopt, *known.wire_key,
                                                base_kind.value_or(known.base->kind), true, scope);
        if (change) part.deletion_changes.push_back(std::move(*change));
      }
      continue;
    }
    // An item re-kinded since it was exchanged would fail every later exchange of the session
    // (a paste item keeps its first kind); it is withheld for the session instead.
    if (base_kind && item->kind != *base_kind) {
      part.withheld_ids.push_back(id);
      continue;
    }

    std::shared_ptr<const SyncPasteItem> base = known.base;
    if (needs_full_resend(verdict.outcome, verdict.newly_selected, known.wire_key, device_id)) base.reset();
    const std::string wire_key = known.wire_key ? *known.wire_key : device_id + ":paste-" + id;

    std::optional<SyncChange> change;
    if (eligible) {
      TOVA_TRY(change, build_paste_sync_change(conn, device_id, storage, wire_key, *item, base.get(), scope));
    }
    change = apply_selection_to_change(verdict, std::move(change), wire_key, item->kind,
                                       known.wire_key.has_value(), scope);

    item_keys.push_back(item->item_pk);
    CollectedRecord entry;
    entry.change_key = wire_key;
    entry.map_key = id;
    entry.map_value = wire_key;
    entry.change = std::move(change);
    entry.state = std::make_shared<const SyncPasteItem>(std::move(*item));
    part.entries.push_back(std::move(entry));
  }
  sort_entries_by(part.entries, [](const CollectedRecord& entry) {
    return std::static_pointer_cast<const SyncPasteItem>(entry.state)->item_pk;
  });
  TOVA_CHECK(conn.execute("DELETE FROM temp.tovaline_lan_pastes"));
  return part;
}

SyncChange build_path_sync_change(const SyncPathReference& state, std::string_view wire_key,
                                  const SyncPathReference* base, std::optional<bool> favorite,
                                  std::optional<SyncOrganization> organization) {
  SyncChange change;
  change.key = std::string(wire_key);
  change.record_kind = SyncRecordKind::PathFile;
  change.created = base == nullptr;
  if (change.created) change.timestamp = state.created_at_ms;
  change.collected = state.organization && state.organization->clipboard_collected;
  change.favorite = favorite;
  change.organization = std::move(organization);
  return change;
}

Result<OutgoingPathPart, StorageError> collect_outgoing_paths(const SessionKindTables& paths,
                                                              const db::Connection& conn,
                                                              const std::string& device_id, const SyncScope& scope,
                                                              SelectionState& selection) {
  const bool marked_only = scope.selection.marked_only;
  TOVA_TRY(const auto rows, read_change_rows(conn, "SELECT id, created FROM temp.tovaline_lan_paths"));
  OutgoingPathPart part;
  for (const ChangeRow& row : rows) {
    const std::string& id = row.id;
    auto known = look_up_session_record<SyncPathReference>(paths, id);
    if (withheld_stays_out(paths, id, marked_only)) continue;
    if (!(row.created || known.wire_key || marked_only)) continue;

    TOVA_TRY(const SelectionVerdict verdict,
             evaluate_record_selection(selection, conn, RecordKind::PathRef, id, scope));
    if (verdict.outcome == SelectionOutcome::NotSelected) continue;
    if (known.ignored) continue;

    std::shared_ptr<const SyncPathReference> base = known.base;
    const bool forced = needs_full_resend(verdict.outcome, verdict.newly_selected, known.wire_key, device_id);
    if (forced) base.reset();

    bool eligible = marked_only;
    if (!eligible) {
      TOVA_TRY(eligible, passes_clipboard_filter(conn, RecordKind::PathRef, id,
                                                 scope.files && scope.file_clipboard_collected));
    }
    if (!eligible && !known.wire_key) continue;
    if (!known.wire_key && !scope.files) {
      part.withheld_ids.push_back(id);
      continue;
    }

    TOVA_TRY(auto reference, load_sync_path_reference(conn, id));
    if (!reference) {
      if (known.wire_key) {
        auto change = apply_selection_to_change(verdict, std::nullopt, *known.wire_key, SyncRecordKind::PathFile,
                                                true, scope);
        if (change) part.deletion_changes.push_back(std::move(*change));
      }
      part.deleted.push_back(OutgoingDeletion{id, known.wire_key});
      continue;
    }
    const std::string wire_key = known.wire_key ? *known.wire_key : device_id + ":path-" + id;

    CollectedPathRecord entry;
    entry.record.change_key = wire_key;
    entry.record.map_key = id;
    entry.record.map_value = wire_key;
    if (eligible) {
      std::optional<bool> favorite;
      if (scope.files && scope.file_favorites &&
          (forced || !base || !base->organization || reference->favorite != base->favorite))
        favorite = reference->favorite;
      const OrganizationState current = reference->organization.value_or(OrganizationState{});
      const OrganizationState* previous = base && base->organization ? &*base->organization : nullptr;
      TOVA_TRY(auto organization,
               build_sync_organization(conn, device_id, SyncRecordKind::PathFile, current, previous, scope));
      std::optional<SyncChange> change;
      if (base && !favorite && !organization) {
        change = std::nullopt;
      } else {
        change = build_path_sync_change(*reference, wire_key, base.get(), favorite, std::move(organization));
      }
      entry.record.change = apply_selection_to_change(verdict, std::move(change), wire_key, SyncRecordKind::PathFile,
                                                      known.wire_key.has_value(), scope);
    }
    entry.reference = *reference;
    entry.record.state = std::make_shared<const SyncPathReference>(std::move(*reference));
    part.entries.push_back(std::move(entry));
  }
  sort_entries_by(part.entries, [](const CollectedPathRecord& entry) { return entry.reference.key; });
  TOVA_CHECK(conn.execute("DELETE FROM temp.tovaline_lan_paths"));
  return part;
}

}  // namespace tova::lan_sync
