// What follows an exchange of a session, on a member and for the host's own records: the receive
// step trims an answer's events by the device's receive scope and holds back path references
// whose file has still to come; the save step delivers such a change later on request; the upload
// step hands outgoing files to the session's single upload worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/session/follow_up_steps.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"

namespace tova {
class StorageState;
}

namespace tova::lan_sync {

struct LanSession;
struct SyncStorageSession;

// The events to deliver now, in answer order: every event that is not one-time is trimmed by
// `receive_scope` (dropped when nothing remains); a path reference with a file that is not saved
// or complete is held in the incoming transfer table (phase "pending", its source's name from
// `peers`) and a file-transfer worker is started for it. "SYNC_STATE_UNAVAILABLE" for a poisoned
// table; the worker start's error.
Result<std::vector<SyncEvent>> receive_answer_events(const std::shared_ptr<LanSession>& session, std::vector<SyncEvent> events,
                                                     SyncScope receive_scope, const std::vector<PeerInfo>& peers);

// Delivers the held change of `change_key` and marks it "saved"; the number delivered.
// "SYNC_FILE_NOT_READY" (not held), "SYNC_STOPPED", "SYNC_TRANSFER_CANCELLED" (files switched
// off), "SYNC_STATE_UNAVAILABLE", or the delivery's error (the phase then stays).
Result<std::uint64_t> save_received_transfer(LanSession& session, const std::string& change_key,
                                             SyncStorageSession& storage_session, SyncScope receive_scope);

// Queues the file changes for the session's upload worker and starts it unless it runs. An empty
// list touches nothing. "SYNC_STATE_UNAVAILABLE" for a poisoned queue or worker list.
Status<> start_file_change_uploads(const std::shared_ptr<LanSession>& session, std::vector<FileChange> file_changes);

// The session's follow-up steps' calls (session/follow_up_steps.h), for the hub's own callers.
Result<std::uint64_t> deliver_received_changes(const LanSession& session, SyncStorageSession& storage_session,
                                               const StorageState& storage,
                                               const std::filesystem::path& database_path,
                                               std::vector<SyncEvent> events, const SyncScope& scope);
Status<> spawn_file_transfer_worker(const std::shared_ptr<LanSession>& session);
void run_file_transfer_worker(const std::shared_ptr<LanSession>& session);

}  // namespace tova::lan_sync
