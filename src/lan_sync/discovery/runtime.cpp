#include "lan_sync/discovery/runtime.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/discovery/advertising.h"
#include "lan_sync/discovery/network_settings.h"
#include "lan_sync/discovery/worker.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/trust/invitation.h"
#include "platform/linux/mdns_udp.h"
#include "storage/config_dir_pointer.h"

namespace tova::lan_sync {

namespace {

constexpr std::chrono::milliseconds kRuntimeInterfaceCheckInterval{3000};
constexpr std::chrono::milliseconds kGroupRecoveryStopPoll{100};

// One slot per hook type (each hook has a function type of its own).
template <typename Hook>
HookSlot<Hook>& runtime_hook_slot() {
  static HookSlot<Hook> slot;
  return slot;
}

Result<std::unique_ptr<mdns::MdnsFacility>> runtime_create_facility() {
  if (auto factory = runtime_hook_slot<MdnsFacilityFactory>().get()) return factory();
  mdns::MdnsOptions options;
  options.interface_check_interval = kRuntimeInterfaceCheckInterval;
  return mdns::create_mdns_facility(options);
}

Result<SyncListener> runtime_bind_listener() {
  if (auto binder = runtime_hook_slot<LanListenerBinder>().get()) return binder();
  return bind_sync_listener();
}

Result<std::thread> runtime_spawn(std::string_view name, std::function<void()> body) {
  if (auto spawner = runtime_hook_slot<LanThreadSpawner>().get()) return spawner(name, std::move(body));
  return spawn_named_lan_thread(name, std::move(body));
}

GroupRecoveryWorker runtime_group_recovery_body() {
  if (auto worker = runtime_hook_slot<GroupRecoveryWorker>().get()) return worker;
  return [](GroupRecoveryWorkerInputs inputs) { run_group_recovery_worker(std::move(inputs)); };
}

// Binds a listener and reads its port; the socket is closed unless the caller keeps it.
Result<std::pair<UniqueFd, std::uint16_t>> runtime_listener() {
  auto bound = runtime_bind_listener();
  if (!bound || bound->fd < 0) return err(std::string(kSyncDiscoveryListenFailed));
  return std::pair<UniqueFd, std::uint16_t>{UniqueFd(bound->fd), bound->port};
}

Err<std::string> runtime_worker_failed() { return err(std::string(kSyncWorkerFailed)); }

// Stop flag and invitations: what every stop does first, so no thread starts new work.
void runtime_signal_stop(LanRuntime& runtime) {
  if (runtime.stop) runtime.stop->exchange(true);
  if (runtime.invitations) cancel_active_invitations(*runtime.invitations);
}

// Takes and releases the operation lock once, so a session change or the recovery worker under way
// finishes first. False when the lock is poisoned.
bool runtime_wait_for_operations(LanRuntime& runtime) {
  if (!runtime.context || !runtime.context->shared) return true;
  PoisonMutex& operation = runtime.context->shared->session_change;
  operation.lock();
  const bool sound = !operation.poisoned();
  operation.unlock();
  return sound;
}

// While a runtime runs, the shared record names its trust store and recovery port.
void runtime_publish(LanRuntimeShared& shared, std::shared_ptr<DeviceTrustState> trust, std::uint16_t port) {
  set_current_trust_state(shared, std::move(trust));
  shared.recovery_port.store(port);
}
// Withdraws only `trust`'s own publication.
void runtime_withdraw(LanRuntimeShared& shared, const std::shared_ptr<DeviceTrustState>& trust) {
  if (current_trust_state(shared) != trust) return;
  set_current_trust_state(shared, nullptr);
  shared.recovery_port.store(0);
}

void runtime_set_last_error(DiscoveryState& discovery, std::optional<std::string> error) {
  PoisonLock lock(discovery.last_error_mutex);
  discovery.last_error = std::move(error);
}

}  // namespace

void set_mdns_facility_factory(MdnsFacilityFactory factory) {
  runtime_hook_slot<MdnsFacilityFactory>().set(std::move(factory));
}
void set_lan_listener_binder(LanListenerBinder binder) {
  runtime_hook_slot<LanListenerBinder>().set(std::move(binder));
}
void set_lan_thread_spawner(LanThreadSpawner spawner) { runtime_hook_slot<LanThreadSpawner>().set(std::move(spawner)); }
void set_group_recovery_worker(GroupRecoveryWorker worker) {
  runtime_hook_slot<GroupRecoveryWorker>().set(std::move(worker));
}

Result<std::thread> spawn_named_lan_thread(std::string_view name, std::function<void()> body) {
  try {
    return std::thread([name = std::string(name), body = std::move(body)] {
      set_lan_thread_name(name);
      // A body that ends by throwing counts as ended; the process goes on.
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    return runtime_worker_failed();
  }
}

void wait_for_lan_stop_flag(const GroupRecoveryWorkerInputs& inputs) {
  while (!inputs.stop->load()) std::this_thread::sleep_for(kGroupRecoveryStopPoll);
}

Result<DiscoveryServiceReceivers> register_discovery_service(mdns::MdnsFacility& facility,
                                                             const LanRuntimeContext& context,
                                                             const DeviceId& device_id, std::uint16_t pairing_port) {
  auto browse = facility.browse(kDiscoveryServiceType);
  if (!browse) return err(std::string(kSyncDiscoveryFailed));
  auto events = facility.monitor();
  if (!events) return err(std::string(kSyncDiscoveryFailed));
  TOVA_CHECK(register_discovery_description(facility, context, device_id, pairing_port));
  return DiscoveryServiceReceivers{std::move(*browse), std::move(*events)};
}

Result<std::unique_ptr<LanRuntime>> start_lan_runtime(std::shared_ptr<LanSyncState> lan,
                                                      std::shared_ptr<StorageState> storage) {
  if (!lan) return err(std::string(kSyncStateUnavailable));
  TOVA_CHECK(check_lan_sync_state(*lan));

  TOVA_TRY(auto pairing, runtime_listener());
  auto& [pairing_listener, pairing_port] = pairing;
  if (!set_listener_nonblocking(pairing_listener.get())) return err(std::string(kSyncDiscoveryListenFailed));

  auto config_dir = ensure_config_dir();
  if (!config_dir) return err(std::string(kSyncTrustLoadFailed));
  // A new identity is written here and stays even when a later step fails.
  TOVA_TRY(trust::Document identity, load_or_create_device_identity(*config_dir));

  auto trust = std::make_shared<DeviceTrustState>();
  trust->path = *config_dir / kDeviceIdentityFileName;
  trust->document = std::move(identity);
  const DeviceId device_id = local_device_id(*trust);
  const std::string device_hex = hex_encode_bytes(device_id);

  // Stays loaded even when a later step fails: the remembered group outlives every runtime.
  TOVA_CHECK(load_group_recovery_state(*lan->runtime->recovery, *config_dir, device_hex));

  TOVA_TRY(auto recovery, runtime_listener());
  auto& [recovery_listener, recovery_port] = recovery;

  auto context = std::make_shared<LanRuntimeContext>();
  context->lan = lan;
  context->shared = lan->runtime;
  context->storage = std::move(storage);
  context->trust = trust;
  context->recovery_port = recovery_port;

  auto created = runtime_create_facility();
  if (!created || !*created) return err(std::string(kSyncDiscoveryFailed));
  std::shared_ptr<mdns::MdnsFacility> facility = std::move(*created);
  auto receivers = register_discovery_service(*facility, *context, device_id, pairing_port);
  if (!receivers) {
    // The registration's error is the one worth reporting; the facility's goodbye is best effort.
    static_cast<void>(facility->shutdown());
    return err(receivers.error());
  }

  auto runtime = std::make_unique<LanRuntime>();
  runtime->refresh = std::make_shared<RefreshChannel>();
  runtime->devices = std::make_shared<DiscoveredDeviceTable>();
  runtime->invitations = std::make_shared<InvitationTable>();
  runtime->stop = std::make_shared<std::atomic<bool>>(false);
  runtime->pairing_sockets = std::make_shared<PairingSocketRegistry>();
  runtime->context = context;
  runtime->device_id = device_id;

  auto worker = std::make_shared<DiscoveryWorkerContext>();
  worker->refresh = runtime->refresh;
  worker->facility = facility;
  worker->stop = runtime->stop;
  worker->browse_events.emplace(std::move(receivers->browse));
  worker->facility_events.emplace(std::move(receivers->events));
  worker->devices = runtime->devices;
  worker->context = context;
  worker->pairing_sockets = runtime->pairing_sockets;
  worker->invitations = runtime->invitations;
  worker->device_id = device_id;
  worker->pairing_listener = pairing_listener.get();
  worker->pairing_port = pairing_port;
  runtime_publish(*lan->runtime, trust, recovery_port);
  auto discovery_thread =
      runtime_spawn(kLanDiscoveryThreadName, [worker] { run_discovery_worker(std::move(*worker)); });
  if (!discovery_thread) {
    // Nothing runs yet: the facility says goodbye, the listeners close with their holders.
    runtime_withdraw(*lan->runtime, trust);
    static_cast<void>(facility->shutdown());
    return runtime_worker_failed();
  }
  pairing_listener.release();  // the worker closes it when it ends
  runtime->discovery_thread = std::move(*discovery_thread);

  // From here a failure gives up the runtime as built, so the threads started have ended.
  const auto give_up = [&](std::string error) -> Result<std::unique_ptr<LanRuntime>> {
    shutdown_lan_runtime(std::move(runtime));
    return err(std::move(error));
  };
  if (!set_listener_nonblocking(recovery_listener.get())) {
    recovery_listener = UniqueFd();
    return give_up(std::string(kSyncListenFailed));
  }
  const int recovery_fd = recovery_listener.get();
  auto stop = runtime->stop;
  auto listener_thread = runtime_spawn(kRecoveryListenerThreadName, [recovery_fd, context, stop] {
    run_recovery_listener(recovery_fd, context, stop);
  });
  if (!listener_thread) return give_up(std::string(kSyncWorkerFailed));
  recovery_listener.release();  // the listener loop closes it when it ends
  runtime->recovery_listener_thread = std::move(*listener_thread);

  GroupRecoveryWorkerInputs inputs{runtime->stop, context, runtime->devices, runtime->invitations};
  auto group_thread = runtime_spawn(kGroupRecoveryThreadName, [body = runtime_group_recovery_body(), inputs] {
    body(inputs);
  });
  if (!group_thread) return give_up(std::string(kSyncWorkerFailed));
  runtime->group_recovery_thread = std::move(*group_thread);
  return runtime;
}

namespace {

void shutdown_lan_runtime_in_place(LanRuntime* runtime) {
  runtime_signal_stop(*runtime);
  if (runtime->pairing_sockets) {
    PairingSocketRegistry& registry = *runtime->pairing_sockets;
    registry.mutex.lock();
    if (!registry.mutex.poisoned()) {
      // Breaks off every pairing conversation: its thread's reads and writes fail at once. The
      // registry owns these descriptors, so they are closed and forgotten here.
      for (const auto& [id, socket] : registry.sockets) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
      }
      registry.sockets.clear();
    }
    registry.mutex.unlock();
  }
  for (auto* thread : {&runtime->discovery_thread, &runtime->group_recovery_thread, &runtime->recovery_listener_thread})
    if (*thread && (*thread)->joinable()) (*thread)->join();

  if (runtime->context && runtime->context->shared)
    runtime_withdraw(*runtime->context->shared, runtime->context->trust);
  runtime->devices.reset();
  runtime->invitations.reset();
  runtime->stop.reset();
  runtime->pairing_sockets.reset();
  runtime->context.reset();
  if (auto refresh = std::move(runtime->refresh)) {
    PoisonLock lock(refresh->mutex);
    refresh->closed = true;
    refresh->pending.reset();  // a refresh still waiting learns that no answer comes
  }
}

}  // namespace

void shutdown_lan_runtime(std::unique_ptr<LanRuntime> runtime) {
  if (runtime) shutdown_lan_runtime_in_place(runtime.get());
}

LanRuntime::~LanRuntime() {
  bool running = false;
  for (auto* thread : {&discovery_thread, &group_recovery_thread, &recovery_listener_thread})
    running = running || (*thread && (*thread)->joinable());
  if (running) shutdown_lan_runtime_in_place(this);
}

Status<> stop_lan_runtime_in_slot(std::unique_ptr<LanRuntime>& slot) {
  if (!slot) return ok_status();
  runtime_signal_stop(*slot);
  if (!runtime_wait_for_operations(*slot)) return err(std::string(kSyncStateUnavailable));
  shutdown_lan_runtime(std::move(slot));
  return ok_status();
}

Status<> stop_running_lan_runtime(DiscoveryState& discovery) {
  PoisonLock lock(discovery.runtime_mutex);
  if (discovery.runtime_mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  return stop_lan_runtime_in_slot(discovery.runtime);
}

void stop_lan_runtime_at_exit(DiscoveryState& discovery) {
  {
    PoisonLock lock(discovery.runtime_mutex);
    if (!discovery.runtime) return;
    runtime_signal_stop(*discovery.runtime);
    runtime_wait_for_operations(*discovery.runtime);
  }
  // The holder is released once in between, so whoever waited for it sees the runtime stopping.
  PoisonLock lock(discovery.runtime_mutex);
  shutdown_lan_runtime(std::move(discovery.runtime));
}

void publish_identity_snapshot(DiscoveryState& discovery, DeviceTrustState& trust) {
  IdentitySnapshot snapshot;
  {
    PoisonLock lock(trust.mutex);
    // Shown in lower case whatever case the file holds.
    auto id = validate_peer_id(trust.document.id);
    snapshot.device_id = id ? hex_encode_bytes(*id) : trust.document.id;
    for (const auto& peer : trust.document.peers) snapshot.trusted.push_back(TrustedDeviceInfo{peer.id, peer.name});
    snapshot.trust_error = trust.last_trust_save_error;
  }
  PoisonLock lock(discovery.identity_mutex);
  discovery.identity = std::move(snapshot);
}

void ensure_lan_runtime_started(DiscoveryState& discovery, std::shared_ptr<LanSyncState> lan,
                                std::shared_ptr<StorageState> storage) {
  // Poisoned locks are used like sound ones: this step never fails on them.
  PoisonLock network(discovery.network_mutex);
  PoisonLock runtime(discovery.runtime_mutex);
  if (discovery.runtime || discovery.stopped.load()) return;

  auto config_dir = ensure_config_dir();
  if (!config_dir) return runtime_set_last_error(discovery, std::string(kSyncNetworkLoadFailed));
  if (auto loaded = load_network_settings(discovery.network, *config_dir); !loaded)
    return runtime_set_last_error(discovery, loaded.error());
  if (discovery.network.enabled != true) return runtime_set_last_error(discovery, std::nullopt);

  auto started = start_lan_runtime(std::move(lan), std::move(storage));
  if (!started) return runtime_set_last_error(discovery, started.error());
  publish_identity_snapshot(discovery, *(*started)->context->trust);
  discovery.runtime = std::move(*started);
  runtime_set_last_error(discovery, std::nullopt);
}

}  // namespace tova::lan_sync
