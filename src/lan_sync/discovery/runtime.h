// The LAN runtime's life: building it (listeners, identity, remembered group, multicast DNS, the
// three threads), starting it when the network setting is on, and the one stop sequence used by
// the switch, the identity reset and the application's exit. Hooks let start-up and tests choose
// the multicast DNS facility, the way threads are spawned and the group recovery worker's body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "core/hook_slot.h"
#include "core/result.h"
#include "lan_sync/discovery/listeners.h"
#include "lan_sync/recovery/worker.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/trust/identity.h"
#include "platform/mdns.h"

namespace tova::lan_sync {

// Thread names as the system shows them (at most 15 bytes are kept).
inline constexpr std::string_view kLanDiscoveryThreadName = "tovaline-lan-discovery";
inline constexpr std::string_view kRecoveryListenerThreadName = "tovaline-recovery-listener";
inline constexpr std::string_view kGroupRecoveryThreadName = "tovaline-group-recovery";

// --- hooks ---

// Makes the runtime's multicast DNS facility. Default: the real IPv4 facility with a 3,000 ms
// interface check interval.
using MdnsFacilityFactory = std::function<Result<std::unique_ptr<mdns::MdnsFacility>>()>;
void set_mdns_facility_factory(MdnsFacilityFactory factory);  // empty restores the default

// Binds one of the runtime's two listeners (blocking mode). Default: `bind_sync_listener`, every
// IPv4 interface; tests bind on the loopback interface.
using LanListenerBinder = std::function<Result<SyncListener>()>;
void set_lan_listener_binder(LanListenerBinder binder);  // empty restores the default

// Starts one of the runtime's threads running `body`; fails when the thread cannot be created.
// Default: a std::thread that names itself (15 bytes kept) before it runs `body`.
using LanThreadSpawner = std::function<Result<std::thread>(std::string_view name, std::function<void()> body)>;
void set_lan_thread_spawner(LanThreadSpawner spawner);  // empty restores the default
// The default spawner.
Result<std::thread> spawn_named_lan_thread(std::string_view name, std::function<void()> body);

// The body of "tovaline-group-recovery". Default: run_group_recovery_worker; tests put their own
// in its place, such as wait_for_lan_stop_flag (waits for the stop flag, looking every 100 ms).
using GroupRecoveryWorker = std::function<void(GroupRecoveryWorkerInputs inputs)>;
void set_group_recovery_worker(GroupRecoveryWorker worker);  // empty restores the default
void wait_for_lan_stop_flag(const GroupRecoveryWorkerInputs& inputs);

// --- building and stopping ---

// The receivers the discovery worker follows: browse events and the facility's own events.
struct DiscoveryServiceReceivers {
  mdns::EventReceiver<mdns::BrowseEvent> browse;
  mdns::EventReceiver<mdns::FacilityEvent> events;
};

// Browses the service type, subscribes to the facility's events and registers this device's
// service record. SYNC_DISCOVERY_FAILED, or the record builder's text unchanged.
Result<DiscoveryServiceReceivers> register_discovery_service(mdns::MdnsFacility& facility,
                                                             const LanRuntimeContext& context,
                                                             const DeviceId& device_id, std::uint16_t pairing_port);

// Builds and starts a runtime: complete, or an error with everything acquired released (the
// identity file made on first use and the loaded remembered group stay). The configuration
// directory is the one in force (`ensure_config_dir`).
Result<std::unique_ptr<LanRuntime>> start_lan_runtime(std::shared_ptr<LanSyncState> lan,
                                                      std::shared_ptr<StorageState> storage);

// Gives a runtime up: stop flag, active invitations cancelled, registered pairing sockets shut down
// and closed, then the discovery, group recovery and recovery listener threads joined in that
// order. Every thread of the runtime has ended when it returns. Null is accepted.
void shutdown_lan_runtime(std::unique_ptr<LanRuntime> runtime);

// The stop sequence; the caller holds the `runtime` lock and passes the slot. Sets the stop flag,
// cancels active invitations, waits once for the operation lock, takes the runtime out and shuts
// it down. SYNC_STATE_UNAVAILABLE when the operation lock is poisoned: the flag stays set and the
// runtime stays in the slot. An empty slot is success.
Status<> stop_lan_runtime_in_slot(std::unique_ptr<LanRuntime>& slot);
// The same for a caller that does not hold the `runtime` lock (taken here; poisoned:
// SYNC_STATE_UNAVAILABLE).
Status<> stop_running_lan_runtime(DiscoveryState& discovery);
// The exit hook's part, after the shell has set `stopped`: under the `runtime` lock the stop flag,
// the invitations cancelled and the operation lock waited for; then, with the lock taken again,
// the runtime taken out and shut down. Poisoned locks are used like sound ones; never fails.
void stop_lan_runtime_at_exit(DiscoveryState& discovery);

// --- the network setting's runtime ---

// Replaces the identity snapshot with `trust`'s device id and trusted devices.
void publish_identity_snapshot(DiscoveryState& discovery, DeviceTrustState& trust);

// Starts the runtime when the setting is on and none runs (nothing at all once `stopped` is set
// or while a runtime runs). The outcome is left in `last_error` and the `runtime` slot.
void ensure_lan_runtime_started(DiscoveryState& discovery, std::shared_ptr<LanSyncState> lan,
                                std::shared_ptr<StorageState> storage);

}  // namespace tova::lan_sync
