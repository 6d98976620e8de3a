// The session's receive worker: one thread at a time takes a pending incoming transfer, downloads
// its file from the host into the session's file table (up to four "file_read" requests in
// flight, accepted in offset order), stores it among the managed files, has the session loop
// deliver the change, tells the host ("file_received") and marks the transfer complete; a failure
// discards the partial file and tells the host ("file_failed").
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace tova::lan_sync {

struct LanSession;
struct SyncFile;

// How many "file_read" requests a download keeps in flight.
inline constexpr std::size_t kFileReadsInFlight = 4;

// The application's follow-up worker start: nothing once the session is stopped or while
// a receive worker runs; otherwise takes one "pending" transfer (now "receiving") and starts a
// thread running `receive_transfer_file` for it, or clears the worker flag when none is pending.
// "SYNC_STATE_UNAVAILABLE" for a poisoned transfer table or worker list, "SYNC_WORKER_FAILED" when
// no thread can be started (the transfer goes back to "pending").
Status<> start_file_transfer_worker(const std::shared_ptr<LanSession>& session);

// The worker thread's body for the transfer of `key`; at the end it clears the worker flag and
// asks for the next pending transfer (`spawn_file_transfer_worker`).
void receive_transfer_file(const std::shared_ptr<LanSession>& session, const std::string& key);

// The cancellation check of the store step: "SYNC_STOPPED" once stopped; at most every 100 ms asks
// the host for the transfer's state ("SYNC_TRANSFER_CANCELLED" when cancelled; while paused the
// entry shows "paused" and the check waits, polling every 50 ms) and shows "saving" again. Like
// every request of the worker but "file_failed", a transport failure is asked again every 250 ms
// while the session runs; other failures are the result.
Status<> report_saving_progress(LanSession& session, MonoInstant& last_report, const std::string& key,
                                const SyncFile& file);

}  // namespace tova::lan_sync
