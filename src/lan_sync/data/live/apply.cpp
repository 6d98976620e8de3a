/*
 * Turns live texts from other devices into paste items, using a per-source memory of the last
 * version applied and the last item saved. A text is first checked and compared with its source's
 * last version; then it either reuses the saved item or goes through the ordinary paste apply as a
 * newly created change. The history pass runs this for a whole poll under one read of the store
 * and gathers what the caller has to announce. The asset clean-up follows once that read has
 * ended.
 */
#include "lan_sync/data/live/apply.h"

#include <utility>

#include "core/clock.h"
#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/apply/paste.h"
#include "lan_sync/data/live/snapshot.h"
#include "lan_sync/data/receive/cleanup.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/trust/invitation.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

constexpr std::size_t kMaxLiveSourceBytes = 128;

Err<std::string> invalid_data_text(std::string_view text) {
  return err(StorageError::invalid_data(std::string(text)).display());
}

// Whether the item saved before for this source still holds the same text, unarchived, with
// its file present and intact. A missing asset row or a changed file means no; any other failure
// of the check is the apply's error.
Result<bool> saved_item_reusable(Storage& storage, const LiveSavedItem& saved, const std::string& trimmed) {
  auto item = fetch_paste_item(storage, saved.paste_id);
  if (!item) return err(item.error().display());
  if (!*item) return false;
  const PasteItemRow& row = **item;
  // Both sides are trimmed before comparing, because the item may hold the text with its outer
  // blanks as it arrived.
  if (!row.text_content || row.archived_month || trim_live_text(*row.text_content) != trimmed) return false;
  auto file = resolve_asset_occurrence(storage, row.asset_file_pk);
  if (!file) {
    // A damaged file only rules out reuse, so the text is saved afresh instead of failing the
    // apply.
    if (file.error().kind() == StorageError::Kind::Integrity) return false;
    return err(file.error().display());
  }
  return file->has_value();
}

SyncChange live_text_change(const LiveText& text, const std::string& instance_id) {
  SyncChange change;
  // Source p1, instance ab and version 7 give the key "p1:live-text-ab-7". The source may not
  // contain a colon, so the first colon ends it.
  change.key = text.source_peer_id + ":live-text-" + instance_id + "-" + std::to_string(text.version);
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = clock().now_ms();
  change.text = text.text;  // as it arrived; only the comparisons use the trimmed form
  return change;
}

}  // namespace

Status<> check_live_text(const LiveText& text) {
  const bool source_ok = !text.source_peer_id.empty() && text.source_peer_id.size() <= kMaxLiveSourceBytes &&
                         text.source_peer_id.find(':') == std::string::npos;
  if (text.version == 0 || text.text.size() > kMaxLiveTextBytes || !source_ok) return err(std::string(kSyncInvalidData));
  return ok_status();
}

Result<std::optional<ApplyOutcome>> apply_received_live_text(LiveApplyState& state, const LiveText& text,
                                                             Storage* storage, const RetentionSettings& retention) {
  TOVA_CHECK(check_live_text(text));
  const std::string& source = text.source_peer_id;
  // With 7 as the last version, 7 and 5 are dropped before the store is touched, and 8 goes on.
  if (auto last = state.last_applied.find(source); last != state.last_applied.end() && last->second >= text.version)
    return std::optional<ApplyOutcome>{};

  const std::string trimmed = trim_live_text(text.text);
  std::optional<ApplyOutcome> applied;
  if (storage != nullptr && !trimmed.empty()) {
    const std::string hash = sha256_hex_of(trimmed);
    const std::optional<std::filesystem::path>& database = storage->database_path();
    // The database path is compared too, since an item id remembered from one store says nothing
    // about another.
    if (auto saved = state.last_saved.find(source);
        saved != state.last_saved.end() && saved->second.content_hash == hash && saved->second.database_path == database) {
      TOVA_TRY(const bool reusable, saved_item_reusable(*storage, saved->second, trimmed));
      if (reusable) {
        // Reuse counts as applied, so the same version arriving again stops at the check above.
        state.last_applied[source] = text.version;
        ApplyOutcome reused;
        reused.local_id = saved->second.paste_id;
        reused.record_kind = SyncRecordKind::PasteText;
        return std::optional<ApplyOutcome>{std::move(reused)};
      }
    }
    // Made once and kept in the state, so later texts of the run share it and their keys differ by
    // source and version.
    if (!state.instance_id) {
      TOVA_TRY(std::string id, new_random_hex_id());
      state.instance_id = std::move(id);
    }
    // Each text is a new one-off item: no session table carries it from one text to the next.
    SessionKindTables pastes;
    // An error returns here before the version is recorded, so the same text can be applied again
    // on a later call.
    TOVA_TRY(applied, apply_received_paste_item(pastes, *storage, live_text_change(text, *state.instance_id),
                                                retention, true));
    if (applied) state.last_saved[source] = LiveSavedItem{applied->local_id, hash, database};
  } else {
    // Without a store, or after a blank text, the saved item is forgotten; the same words sent
    // afterwards make a new item.
    state.last_saved.erase(source);
  }
  state.last_applied[source] = text.version;
  return applied;
}

Status<> save_live_texts_to_history(const StorageState& storage, const std::filesystem::path& database_path,
                                    LiveHistoryPass& pass) {
  {
    auto shared = read_storage_state(storage);
    if (!shared) return err(std::move(shared).error());
    Storage* store = shared->operator->();
    // Checked under the same read that the loop uses, so the texts go into the store that was
    // checked.
    if (!check_session_database(store, database_path)) return invalid_data_text(kSyncStorageChanged);
    for (const LiveText& text : *pass.texts) {
      if (pass.stop->load()) return invalid_data_text(kSyncStopped);
      // Reset for each text, so after the loop the flags describe the last one; a stale last text
      // leaves both false.
      pass.history_saved = false;
      pass.content_written = false;
      auto applied = apply_received_live_text(*pass.apply, text, store, *pass.retention);
      if (!applied) return invalid_data_text(applied.error());
      if (!*applied) continue;
      const ApplyOutcome& outcome = **applied;
      // Looked up again after the apply, so the flag tells whether the item is really in the store
      // now.
      auto item = fetch_paste_item(*store, outcome.local_id);
      if (!item) return invalid_data_text(item.error().display());
      pass.history_saved = item->has_value();
      if (outcome.content_received) {
        pass.content_written = pass.history_saved;
        pass.summary->received_paste_ids.push_back(outcome.local_id);
        pass.summary->archived_ids.insert(pass.summary->archived_ids.end(), outcome.archived_ids.begin(),
                                          outcome.archived_ids.end());
        pass.summary->auxiliary_changed = true;
      }
    }
  }
  // The collection needs the store exclusively, so it runs once the pass let go of it.
  run_lan_asset_cleanup(storage);
  return ok_status();
}

}  // namespace tova::lan_sync
