#include "lan_sync/session/follow_up_steps.h"

#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

Result<std::uint64_t> BareFollowUpSteps::deliver(SyncStorageSession&, const StorageState&, const std::filesystem::path&,
                                                std::vector<SyncEvent>, const SyncScope&) const {
  return std::uint64_t{0};
}

Status<> BareFollowUpSteps::spawn_file_worker(const std::shared_ptr<LanSession>&) const { return ok_status(); }

void BareFollowUpSteps::run_file_worker(const std::shared_ptr<LanSession>& session) const {
  session->upload_worker_running.store(false);
}

const FollowUpSteps& session_follow_up_steps(const LanSession& session) {
  static const BareFollowUpSteps bare;
  return session.follow_up ? *session.follow_up : bare;
}

}  // namespace tova::lan_sync
