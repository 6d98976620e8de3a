// The discovery worker: the thread "tovaline-lan-discovery" that keeps this device's picture of the
// local network. Each pass of its loop restarts browsing when due (or asked by a refresh), turns
// the other devices' announcements into the discovered-device table, records discovery errors,
// keeps this device's own registration current, ages devices that went quiet, and accepts one
// pairing connection. At the stop it shuts the facility down, breaks off the pairing connections
// and waits for their threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "lan_sync/discovery/advertising.h"
#include "lan_sync/discovery/listeners.h"
#include "lan_sync/runtime_types.h"
#include "platform/mdns.h"

namespace tova::lan_sync {

struct InvitationTable;

inline constexpr std::chrono::seconds kBrowseRestartPeriod{30};
inline constexpr std::chrono::seconds kReregistrationCheckPeriod{1};
inline constexpr std::chrono::seconds kSweepPeriod{10};
// A device not resolved for this long is counted as gone...
inline constexpr std::chrono::seconds kDeviceOfflineAfter{90};
// ...and is removed this long after it went offline.
inline constexpr std::chrono::seconds kDeviceRemovedAfter{60};
inline constexpr std::chrono::seconds kVerifyLimit{5};
inline constexpr std::size_t kBrowseEventsPerPass = 128;
inline constexpr std::size_t kFacilityEventsPerPass = 32;
inline constexpr std::size_t kMaxDeviceAddresses = 4;
inline constexpr std::size_t kMaxAdvertisedRoomBytes = 64;
inline constexpr std::size_t kMaxAdvertisedPeerBytes = 32;

// What the thread is handed by the runtime's start; the worker owns it.
struct DiscoveryWorkerContext {
  std::shared_ptr<RefreshChannel> refresh;
  std::shared_ptr<mdns::MdnsFacility> facility;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<mdns::EventReceiver<mdns::BrowseEvent>> browse_events;
  std::optional<mdns::EventReceiver<mdns::FacilityEvent>> facility_events;
  std::shared_ptr<DiscoveredDeviceTable> devices;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<InvitationTable> invitations;
  std::array<std::uint8_t, 16> device_id{};
  // Where admitted pairing connections go.
  std::shared_ptr<const AdmittedConnections> admitted = lan_admitted_connections();
  int pairing_listener = -1;  // non-blocking; closed when the worker ends
  std::uint16_t pairing_port = 0;
};

// The table entry a resolved announcement makes, or none when the announcement is ignored (own
// id, bad id or name, no usable address, room or peer too long). `own_id_hex` is this device's id
// in lower-case hexadecimal.
std::optional<DiscoveredDevice> discovered_device_from(const mdns::ServiceResolved& resolved,
                                                       std::string_view own_id_hex, MonoInstant now);

class DiscoveryWorker {
 public:
  // The start of the thread: the times of the loop begin now.
  explicit DiscoveryWorker(DiscoveryWorkerContext context);
  // Runs the stop sequence when it has not run yet.
  ~DiscoveryWorker();
  DiscoveryWorker(const DiscoveryWorker&) = delete;
  DiscoveryWorker& operator=(const DiscoveryWorker&) = delete;

  enum class PassEnd {
    Idle,  // no connection was waiting: the loop sleeps 40 ms
    Busy,  // go on at once
    Stop,  // the stop flag is set, or the pairing listener failed
  };
  // One pass of the loop, without its sleep.
  PassEnd run_pass();
  // Passes (with their sleeps) until one ends in Stop, then the stop sequence.
  void run();
  // Facility shut down, pairing sockets shut down, pairing threads awaited, listener closed.
  // Runs once.
  void stop_sequence();

  // Replaces how pairing connection threads are started (tests).
  void set_thread_spawner(ConnectionThreads::Spawner spawner);
  const AdvertisingSchedule& schedule() const { return schedule_; }
  std::size_t pairing_threads() const { return acceptor_.threads.size(); }

 private:
  void restart_browse(std::optional<RefreshReply::Sender> request, MonoInstant now);
  void handle_browse_event(mdns::BrowseEvent event, MonoInstant now);
  void handle_facility_event(const mdns::FacilityEvent& event);
  void sweep(MonoInstant now);
  void set_table_error(std::optional<std::string> error);

  DiscoveryWorkerContext ctx_;
  std::string own_id_hex_;
  PairingAcceptor acceptor_;
  AdvertisingSchedule schedule_;
  MonoInstant last_check_{};
  MonoInstant last_sweep_{};
  MonoInstant browse_restart_at_{};
  bool stopped_ = false;
};

// The thread body: a DiscoveryWorker run to its end.
void run_discovery_worker(DiscoveryWorkerContext context);

}  // namespace tova::lan_sync
