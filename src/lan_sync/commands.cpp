/*
 * Connects the session code to the concrete host, join, drop-table, live-text and transfer
 * functions through two step objects, and gives the shell its registration, launch and exit calls.
 * The follow-up object is made first and passed into the session steps, which hand the same
 * pointer out again. Launch and exit look the shared states up in the registry and do nothing when
 * one they need is absent.
 */
#include "lan_sync/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/data/live/commands.h"
#include "lan_sync/data/live/sync_thread.h"
#include "lan_sync/data/receive/applier_binding.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/data/transfer_sources.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/discovery/group_commands.h"
#include "lan_sync/discovery/identity_commands.h"
#include "lan_sync/discovery/launch.h"
#include "lan_sync/discovery/network_commands.h"
#include "lan_sync/discovery/rejoin_steps.h"
#include "lan_sync/discovery/runtime.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/files/auto_files/auto_file_worker.h"
#include "lan_sync/files/file_worker/receive_worker.h"
#include "lan_sync/files/jobs/control_commands.h"
#include "lan_sync/files/drops/drop_commands.h"
#include "lan_sync/files/drops/drop_table.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/files/spool_recovery.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/files/transfer_commands.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/rekey_handover.h"
#include "lan_sync/pairing/initiator.h"
#include "lan_sync/discovery/invitation_bindings.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/pairing/responder.h"
#include "lan_sync/recovery/network/server.h"
#include "lan_sync/recovery/worker.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/session/session_commands.h"
#include "lan_sync/session/follow_up_steps.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/session/status_command.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// Keeps no session data: the follow-up pointer is its only member, and the rest arrives as
// arguments or comes from accessors outside the class, so the methods can all be const.
class ApplicationSessionSteps final : public SessionSteps {
 public:
  explicit ApplicationSessionSteps(std::shared_ptr<const FollowUpSteps> follow_up) : follow_up_(std::move(follow_up)) {}
  Result<LanSyncStatus> host(const StartSyncHostRequest& request) const override {
    // A start through this step always leaves the second field of the host request empty.
    return start_sync_host(HostStartRequest{request, std::nullopt});
  }
  Result<LanSyncStatus> join(const LanJoinRequest& request) const override {
    // Copied field by field into the join's own input type, so a field added to LanJoinRequest
    // reaches the join only once it is copied here too.
    LanJoinInputs inputs;
    inputs.lan = request.lan;
    inputs.storage = request.storage;
    inputs.device_name = request.device_name;
    inputs.invitation = request.invitation;
    return run_lan_join_session(inputs);
  }
  // The qualifier is required: the bare name would find this method, which takes no argument, and
  // the call would not compile.
  void clear_pending_dropped_files() const override { lan_sync::clear_pending_dropped_files(*process_drop_file_state()); }
  void discard_session_drops(const std::string& local_peer_id) const override {
    finish_stopped_session(*process_drop_file_state(), local_peer_id);
  }
  std::thread start_live_text(LiveTextThreadContext context) const override {
    // Without live state no thread starts and the returned std::thread is not joinable; joining it
    // would throw, so the caller has to test joinable() first.
    if (!context.live) return {};
    return std::thread(run_live_text_sync, std::move(context));
  }
  std::shared_ptr<const TransferChangeSources> transfer_sources() const override {
    // Built on the first call and shared by later ones; initialisation of a local static is
    // thread-safe, so concurrent callers get the same object.
    static const auto sources = std::make_shared<const TransferChangeSources>(application_transfer_change_sources());
    return sources;
  }
  std::shared_ptr<const StorageSessionParts> storage_session_parts() const override {
    return application_storage_session_parts();
  }
  std::shared_ptr<const FollowUpSteps> follow_up_steps() const override { return follow_up_; }

 private:
  std::shared_ptr<const FollowUpSteps> follow_up_;
};

// The received delivery with the file transfer's two workers.
class ApplicationFollowUpSteps final : public DeliveryFollowUpSteps {
 public:
  using DeliveryFollowUpSteps::DeliveryFollowUpSteps;
  Status<> spawn_file_worker(const std::shared_ptr<LanSession>& session) const override {
    return start_file_transfer_worker(session);
  }
  void run_file_worker(const std::shared_ptr<LanSession>& session) const override {
    run_session_auto_file_jobs(session);
  }
};

}  // namespace

std::shared_ptr<const SessionSteps> lan_session_steps(std::shared_ptr<const FollowUpSteps> follow_up) {
  // Replaced before construction, so the object returned here never hands out a null pointer from
  // follow_up_steps().
  if (!follow_up) follow_up = std::make_shared<const BareFollowUpSteps>();
  return std::make_shared<const ApplicationSessionSteps>(std::move(follow_up));
}

std::shared_ptr<const FollowUpSteps> lan_follow_up_steps(ReceivedDeliveryEnvironment received) {
  return std::make_shared<const ApplicationFollowUpSteps>(std::move(received), application_received_change_appliers());
}

void register_lan_sync_commands(CommandRegistry& registry) {
  register_lan_status_commands(registry);
  register_lan_session_commands(registry);
  register_lan_invitation_commands(registry);
  register_lan_transfer_commands(registry);
  register_lan_transfer_control_commands(registry);
  register_lan_drop_commands(registry);
  register_lan_network_commands(registry);
  register_lan_identity_commands(registry);
  register_lan_group_commands(registry);
  register_lan_live_text_commands(registry);
}

void run_lan_launch_task(StateRegistry& states) {
  auto lan = states.try_get<LanSyncState>();
  auto discovery = states.try_get<DiscoveryState>();
  auto storage = states.try_get<StorageState>();
  // All three states or nothing: with only the storage state missing, the whole launch step is
  // skipped. The test also guards the dereference of the discovery pointer below.
  if (!lan || !discovery || !storage) return;
  cleanup_lan_temporary_cache(lan, *discovery, storage);
}

void stop_lan_runtime_for_exit(StateRegistry& states) {
  // This step and the session stop below each look up only their own state, so either still does
  // its work when the other's state is not registered.
  if (auto discovery = states.try_get<DiscoveryState>()) stop_lan_runtime_at_exit(*discovery);
}

void stop_lan_session_for_exit(StateRegistry& states) {
  // The cast discards the result, so a failed stop is not passed on to the exit sequence.
  if (auto lan = states.try_get<LanSyncState>()) (void)stop_lan_session(*lan);
}

}  // namespace tova::lan_sync
