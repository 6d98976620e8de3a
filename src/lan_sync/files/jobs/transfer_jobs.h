// Device transfers started on this device: the session pieces their jobs work with, the
// reservation of a request id in the session's transfer table, and the job that prepares a file
// (a local path or a stored path reference), uploads it to the host when this device is a member
// and hands it to the hub. Records that are not files go to the session's own loop instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/session/transfer_jobs_slot.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct LanSession;
struct TransferControl;
struct TransferEntry;
struct TransferTable;

// Most entries of one session's transfer table; entries are never removed.
inline constexpr std::size_t kMaxSessionTransfers = 10'000;

// The running session whose local peer id this is (`running_session_state_for_peer`'s codes), as
// published; "SYNC_NOT_RUNNING" when none was published for it or it is stopping.
Result<std::shared_ptr<LanSession>> running_transfer_session(LanSyncState& lan, std::string_view local_peer_id);

// What identifies a transfer's source for a repeated request id: the path itself, or
// "record:" + id + ":" + the group's JSON ("null" without one). The kind is not part of it.
std::string transfer_fingerprint(const DeviceTransferItem& item);

// The entry of `request_id` (created when missing, with its control): the control, or
// "SYNC_INVALID_DATA" (bad id), "SYNC_STATE_UNAVAILABLE" (poisoned table), "SYNC_SESSION_LIMIT"
// (10,000 entries and none for this id).
Result<std::shared_ptr<TransferControl>> reserve_transfer_slot(TransferTable& table, std::string_view request_id);

// Gives the staged copy of the entry's prepared change back to the spool (the spool's answer is
// not waited on: a copy still held elsewhere stays). "SYNC_STATE_UNAVAILABLE" for a poisoned table.
Status<> release_transfer_file(LanSession& session, const std::string& request_id);

// The job of a file (a local path or a path reference), run in the caller's thread. Idempotent by
// request id: a running entry is "SYNC_TRANSFER_BUSY", another source or other targets are
// "SYNC_TRANSFER_CHANGED", a complete one is success at once; a retry reuses the staged copy.
Status<> run_transfer_job(LanSession& session, const TransferRequest& job);

// The device transfer after the command's own checks (request id, targets): the running session
// as published, then a file's job in this thread, or a record handed to the session loop and its
// answer awaited 30 seconds ("SYNC_TIMEOUT").
Status<> run_lan_device_transfer(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                                 const DeviceTransferItem& item, const std::vector<std::string>& targets,
                                 const std::string& request_id);

}  // namespace tova::lan_sync
