// Applying one received change: the session-level checks (closed session, record key, the whole
// change, a key that changes its kind) and the dispatch to the applier of the change's kind, with
// the session image table kept up to date for image records.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/data/receive/outcome.h"
#include "lan_sync/model/change.h"

namespace tova {
class Storage;
struct RetentionSettings;
}  // namespace tova

namespace tova::lan_sync {

struct SyncStorageSession;
struct SessionKindTables;

// A key seen under one kind may not come again under another.
inline constexpr std::string_view kSyncRecordKindChanged = "同步记录类型不能改变";
inline constexpr std::string_view kSyncSessionClosed = "同步会话已关闭";

// What the image-record applier answers: skipped (nothing written; the key is then ignored for the
// session), or applied with the record's new state (the record loaders' snapshot; the next base)
// and whether anything, and the image file, changed.
struct ImageRecordApplyAnswer {
  bool skipped = false;
  // The ledger decides about the key: the session keeps no entry for it (a later whole record
  // still applies).
  bool forget = false;
  // The record the key stands for, when the ledger named another than the one handed in.
  std::optional<std::string> local_id;
  std::shared_ptr<const void> state;
  bool changed = false;
  bool created = false;
  bool image_changed = false;
  // The retention pass's archived ids and further changes, and organisation rows touched.
  ApplyOutcome outcome;
};

// The appliers of the three kinds as the batch apply calls them; each runs its own write
// transaction on the store's writer connection and answers an error text on failure (the
// store error's display text, a check text or a SYNC_ code).
struct ReceivedChangeAppliers {
  // The whole-change check of a received change; its failure is the change's refusal text.
  std::function<Status<>(const SyncChange& change)> validate;
  // The local record id an image record state (the image table's entry) belongs to.
  std::function<std::string(const std::shared_ptr<const void>& state)> image_state_id;
  // (local id, store, base state or null, change, files it created (removed by the caller on
  // failure), retention policy).
  std::function<Result<ImageRecordApplyAnswer>(const std::string& local_id, Storage& storage,
                                               const std::shared_ptr<const void>& base, const SyncChange& change,
                                               std::vector<std::filesystem::path>& created_files,
                                               const RetentionSettings& retention)>
      image;
  // (session paste table, store, change, retention policy, live-text flag false).
  std::function<Result<std::optional<ApplyOutcome>>(SessionKindTables& pastes, Storage& storage,
                                                    const SyncChange& change, const RetentionSettings& retention)>
      paste;
  // (the session: its path table and receive registry; store, change, retention policy).
  std::function<Result<std::optional<ApplyOutcome>>(SyncStorageSession& session, Storage& storage,
                                                    const SyncChange& change, const RetentionSettings& retention)>
      path;
};
// Applies one trimmed change to the store on behalf of the session with `appliers` (the
// application's are application_received_change_appliers; without the check, or without the
// applier of its kind, a change is refused with "SYNC_INVALID_DATA"): nothing to report, an
// outcome of a change that changed something, an outcome with only `refused` set for a change
// refused for its own data (the display text of "同步记录标识无效", the whole-change check's
// text, "同步记录类型不能改变", an applier's check or file refusal: nothing of it stays, any file an
// image apply created is removed), or the error text of a store or session failure ("同步会话已关闭"
// when the tracking was removed, SQLite, I/O, poisoned locks, storage and state codes). Neither a
// refusal nor a failure changes the session tables.
Result<std::optional<ApplyOutcome>> apply_received_change(SyncStorageSession& session, Storage& storage,
                                                          const SyncChange& change, const RetentionSettings& retention,
                                                          const ReceivedChangeAppliers& appliers);

// Whether an apply error is the change's own fault (its data, its kind, its file: rolled back and
// skipped alone, the batch goes on) rather than a store or session failure that stops the batch.
bool is_refused_received_change(std::string_view error);

}  // namespace tova::lan_sync
