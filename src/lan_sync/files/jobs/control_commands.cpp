#include "lan_sync/files/jobs/control_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "lan_sync/command_support.h"
#include "lan_sync/files/jobs/transfer_jobs.h"
#include "lan_sync/files/jobs/transfer_progress.h"
#include "lan_sync/files/device_transfer_jobs.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

// Named so that its helpers keep apart from other files of a unity batch.
namespace control_commands_detail {

// Both commands: the arguments, the session checks before any blocking work, then the control on
// the blocking pool. `paused` is none for a cancel.
CommandResult control_command(CallContext& ctx, bool cancel) {
  TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
  TOVA_CHECK(check_lan_sync_state(*lan));
  TOVA_TRY(auto local_peer_id, ctx.arg<std::string>("localPeerId"));
  TOVA_TRY(auto request_id, ctx.arg<std::string>("requestId"));
  bool paused = false;
  if (!cancel) {
    TOVA_TRY(paused, ctx.arg<bool>("paused"));
  }
  TOVA_TRY(std::shared_ptr<LanSession> session, running_transfer_session(*lan, local_peer_id));
  return run_lan_task(ctx, [session = std::move(session), request_id, paused, cancel]() -> CommandResult {
    TOVA_CHECK(control_lan_file_transfer(*session, request_id, paused, cancel));
    return json::Value();
  });
}

}  // namespace control_commands_detail

void register_lan_transfer_control_commands(CommandRegistry& registry) {
  using namespace control_commands_detail;
  registry.bind("cancel_lan_file_transfer", [](CallContext& ctx) { return control_command(ctx, true); });
  registry.bind("set_lan_file_transfer_paused", [](CallContext& ctx) { return control_command(ctx, false); });
}

namespace {

class JobTable final : public DeviceTransferJobs {
 public:
  Status<> run(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
               const DeviceTransferItem& item, const std::vector<std::string>& targets,
               const std::string& request_id) const override {
    return run_lan_device_transfer(lan, local_peer_id, item, targets, request_id);
  }
  Result<std::optional<LanFileTransferProgress>> progress(const std::shared_ptr<LanSyncState>& lan,
                                                          const std::string& local_peer_id,
                                                          const std::string& request_id) const override {
    return read_lan_file_transfer_progress(lan, local_peer_id, request_id);
  }
};

}  // namespace

const DeviceTransferJobs& lan_device_transfer_jobs() {
  static const JobTable jobs;
  return jobs;
}

}  // namespace tova::lan_sync
