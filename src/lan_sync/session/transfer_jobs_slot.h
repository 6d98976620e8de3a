// The runtime's handle on the running session's device transfers (`LanSyncState::file_transfers`):
// published by the session's start and replaced by the next session's. The session carries the
// transfer table, the way to the host, the spool and the loop's channel; the device-transfer jobs
// (files/jobs/) find their session here.
#pragma once

#include <cstdint>
#include <memory>

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct LanSession;

struct FileTransferJobs {
  std::shared_ptr<LanSession> session;
};

// Replaces the runtime's handle (under its own lock); called by a session's start.
void publish_file_transfer_jobs(LanSyncState& lan, std::shared_ptr<LanSession> session);
// The published session when it is the one numbered `session_number`, else null.
std::shared_ptr<LanSession> file_transfer_session(LanSyncState& lan, std::uint64_t session_number);

}  // namespace tova::lan_sync
