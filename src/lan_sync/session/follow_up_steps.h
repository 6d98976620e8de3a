// What the follow-up of a session's exchange (hub/follow_up.h) takes from the layers above the
// hub: the received delivery of the data exchange and the two file workers of the file transfer.
// The LAN state's session steps give them (the application's are lan_follow_up_steps) and each
// session keeps them (LanSession::follow_up); a session given none runs on the bare steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"

namespace tova {
class StorageState;
}

namespace tova::lan_sync {

struct LanSession;
struct SyncStorageSession;

class FollowUpSteps {
 public:
  virtual ~FollowUpSteps() = default;
  // Applies received events to the store and tells the windows; the number of records received.
  virtual Result<std::uint64_t> deliver(SyncStorageSession& storage_session, const StorageState& storage,
                                        const std::filesystem::path& database_path, std::vector<SyncEvent> events,
                                        const SyncScope& scope) const = 0;
  // Starts the session's file-transfer worker for its pending incoming transfers.
  virtual Status<> spawn_file_worker(const std::shared_ptr<LanSession>& session) const = 0;
  // The body of the upload worker thread: takes the queued file changes and uploads them; clears
  // the session's upload-worker-running flag when it ends.
  virtual void run_file_worker(const std::shared_ptr<LanSession>& session) const = 0;
};

// Without the data exchange and the file transfer: nothing is applied (0); spawning succeeds and
// the transfers stay pending; the upload worker leaves the queued file changes and clears the flag.
class BareFollowUpSteps : public FollowUpSteps {
 public:
  Result<std::uint64_t> deliver(SyncStorageSession& storage_session, const StorageState& storage,
                                const std::filesystem::path& database_path, std::vector<SyncEvent> events,
                                const SyncScope& scope) const override;
  Status<> spawn_file_worker(const std::shared_ptr<LanSession>& session) const override;
  void run_file_worker(const std::shared_ptr<LanSession>& session) const override;
};

// The steps the session was started with, the bare ones when it was given none.
const FollowUpSteps& session_follow_up_steps(const LanSession& session);

}  // namespace tova::lan_sync
