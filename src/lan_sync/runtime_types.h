// The records of LAN networking: the managed DiscoveryState (the network setting and the running
// runtime), the LanRuntime with its shared tables, the context its three threads share, and the
// table of devices found by multicast DNS. Lock order, outermost first: `network`, `runtime`, the
// session-change lock; then, one at a time and briefly, the discovery table, the invitation table,
// the recovery state, the LAN sync state's parts, the trust store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/transport/local_address.h"
#include "core/poison.h"

namespace tova {
struct LanSyncState;
class StorageState;
namespace mdns {
class MdnsFacility;
}
}  // namespace tova

namespace tova::lan_sync {

struct LanRuntimeShared;
struct DeviceTrustState;
struct InvitationTable;

// lan-network-settings.json as loaded: read at most once per process.
struct NetworkSettings {
  bool loaded = false;
  std::optional<bool> enabled;  // unset until a file says or a save sets it
};

// This device's identity as the discovery status shows it, copied after each successful start.
struct TrustedDeviceInfo {
  std::string id;
  std::string name;
  bool operator==(const TrustedDeviceInfo&) const = default;
};
struct IdentitySnapshot {
  std::string device_id;  // 32 lower-case hexadecimal digits
  std::vector<TrustedDeviceInfo> trusted;
  std::optional<std::string> trust_error;
};

// One device seen on the network; only the discovery worker writes it.
struct DiscoveredDevice {
  std::string id;  // TXT "id" as received; also the table's key
  std::string name;
  std::string platform;      // "macos", "windows", "android" or "other"
  std::string availability;  // "available", "busy" or "incompatible"
  bool online = false;
  std::string instance_name;  // full instance name of the resolved service
  std::vector<SyncPeerAddress> addresses;  // 1 to 4, at the service port
  std::string room;
  std::string peer;
  MonoInstant last_seen{};
  std::optional<MonoInstant> offline_since;
  std::uint16_t recovery_port = 0;
};

inline constexpr std::size_t kMaxDiscoveredDevices = 64;

struct DiscoveredDeviceTable {
  PoisonMutex mutex;
  // The last discovery error: "SYNC_DISCOVERY_FAILED" or "SYNC_DISCOVERY_LISTEN_FAILED".
  std::optional<std::string> error;
  std::map<std::string, DiscoveredDevice> devices;  // by id, compared byte for byte
};

// Sockets of pairing connections in progress, by invitation or connection id; the runtime's stop
// shuts every one of them down so their threads end.
struct PairingSocketRegistry {
  PoisonMutex mutex;
  std::map<std::string, int> sockets;  // duplicated descriptors owned by the registry
};

// A refresh request: the worker answers exactly once, success or "SYNC_DISCOVERY_FAILED".
using RefreshReply = diag::OneShot<Status<>>;

// The discovery command channel: room for one request.
struct RefreshChannel {
  PoisonMutex mutex;
  std::optional<RefreshReply::Sender> pending;
  bool closed = false;
};

// Shared by the three threads of one runtime.
struct LanRuntimeContext {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<LanRuntimeShared> shared;  // = lan->runtime
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<DeviceTrustState> trust;
  std::uint16_t recovery_port = 0;
};

struct LanRuntime {
  LanRuntime() = default;
  LanRuntime(const LanRuntime&) = delete;
  LanRuntime& operator=(const LanRuntime&) = delete;
  // A runtime dropped while its threads run (its holder going away) is shut down first: its
  // threads are stopped and awaited, never left joinable.
  ~LanRuntime();
  std::shared_ptr<RefreshChannel> refresh;
  std::shared_ptr<DiscoveredDeviceTable> devices;
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<LanRuntimeContext> context;
  std::optional<std::thread> group_recovery_thread;
  std::optional<std::thread> recovery_listener_thread;
  std::array<std::uint8_t, 16> device_id{};
  std::optional<std::thread> discovery_thread;
};

// The managed state of LAN networking, created at start-up; each part has its own lock.
struct DiscoveryState {
  PoisonMutex network_mutex;
  NetworkSettings network;
  PoisonMutex runtime_mutex;
  std::unique_ptr<LanRuntime> runtime;
  PoisonMutex last_error_mutex;
  std::optional<std::string> last_error;
  PoisonMutex identity_mutex;
  std::optional<IdentitySnapshot> identity;
  // Set once by the exit sequence; no runtime starts afterwards.
  std::atomic<bool> stopped{false};
};

}  // namespace tova::lan_sync
