#include "lan_sync/discovery/network_commands.h"

#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/discovery/network_settings.h"
#include "lan_sync/discovery/runtime.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/session/stop.h"
#include "storage/config_dir_pointer.h"

namespace tova::lan_sync {

namespace {

// Hands the request to the discovery thread without waiting: the channel holds one request, and a
// thread that has gone takes none.
Status<> network_queue_refresh(DiscoveryState& discovery, RefreshReply::Sender reply) {
  TOVA_TRY(auto slot, lock_running_runtime(discovery));
  const std::shared_ptr<RefreshChannel> channel = (*slot)->refresh;
  if (!channel) return err(std::string(kSyncDiscoveryFailed));
  PoisonLock lock(channel->mutex);
  if (channel->mutex.poisoned() || channel->closed || channel->pending) return err(std::string(kSyncDiscoveryFailed));
  channel->pending.emplace(std::move(reply));
  return ok_status();
}

}  // namespace

Status<> set_lan_sync_enabled(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                              const std::shared_ptr<StorageState>& storage, bool enabled, bool only_if_unset) {
  TOVA_TRY(auto network, lock_for_change(discovery.network_mutex, discovery.network));
  TOVA_TRY(auto slot, lock_for_change(discovery.runtime_mutex, discovery.runtime));
  if (discovery.stopped.load()) return err(std::string(kSyncStopped));
  auto config_dir = ensure_config_dir();
  if (!config_dir) return err(std::string(kSyncNetworkSaveFailed));

  if (only_if_unset) {
    TOVA_CHECK(load_network_settings(*network, *config_dir));
    if (!network->enabled) TOVA_CHECK(save_network_settings(*network, *config_dir, enabled));
  } else {
    TOVA_CHECK(save_network_settings(*network, *config_dir, enabled));
  }
  {
    PoisonLock lock(discovery.last_error_mutex);
    discovery.last_error.reset();
  }

  if (network->enabled == true) {
    if (!*slot) {
      auto started = start_lan_runtime(lan, storage);
      if (!started) {
        // The status shows a failed start; the switch itself has been stored.
        PoisonLock lock(discovery.last_error_mutex);
        discovery.last_error = std::move(started).error();
      } else {
        std::unique_ptr<LanRuntime> runtime = std::move(started).value();
        if (runtime->context && runtime->context->trust) publish_identity_snapshot(discovery, *runtime->context->trust);
        *slot = std::move(runtime);
      }
    }
    return ok_status();
  }

  if (*slot) {
    // While no runtime runs the status shows this device's identity from the snapshot.
    if ((*slot)->context && (*slot)->context->trust) publish_identity_snapshot(discovery, *(*slot)->context->trust);
    TOVA_CHECK(stop_lan_runtime_in_slot(*slot));
  }
  TOVA_CHECK(stop_lan_session(*lan));
  return ok_status();
}

Status<> refresh_lan_discovery(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                               const std::shared_ptr<StorageState>& storage, std::chrono::milliseconds wait) {
  ensure_lan_runtime_started(discovery, lan, storage);
  auto [sender, receiver] = RefreshReply::make();
  TOVA_CHECK(network_queue_refresh(discovery, std::move(sender)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<Status<>> reply;
  if (receiver.wait_until(deadline, reply) != RefreshReply::Wait::Received) return err(std::string(kSyncDiscoveryFailed));
  return std::move(*reply);
}

void register_lan_network_commands(CommandRegistry& registry) {
  registry.bind("set_lan_sync_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(std::optional<bool> only_if_unset, ctx.opt_arg<bool>("onlyIfUnset"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, enabled, only_if_unset = only_if_unset.value_or(false)] {
      return lan_discovery_reply(*states.discovery,
                                 set_lan_sync_enabled(*states.discovery, states.lan, states.storage, enabled, only_if_unset));
    });
  });
  registry.bind("refresh_lan_discovery", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states] {
      return lan_discovery_reply(*states.discovery, refresh_lan_discovery(*states.discovery, states.lan, states.storage));
    });
  });
  registry.bind("get_lan_discovery_status", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery] { return lan_discovery_reply(*discovery, ok_status()); });
  });
}

}  // namespace tova::lan_sync
