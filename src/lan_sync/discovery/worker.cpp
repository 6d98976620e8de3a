/*
 * Keeps the table of nearby devices up to date and serves the pairing listener, all from one
 * thread that repeats short passes until it is stopped. A pass first takes a waiting refresh
 * request, then drains multicast DNS events into the table, runs the timed registration check and
 * sweep, and ends with one accept step. Resolved services become table entries only after their
 * TXT values pass validation. The table, refresh channel and stop flag are shared with other
 * threads, so the table and channel are used only under their own mutexes. However the loop ends,
 * one stop sequence releases everything, and it must run before the worker goes away.
 */
#include "lan_sync/discovery/worker.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

// An optional "+", then decimal digits only, at most `max`.
std::optional<std::uint32_t> worker_parse_decimal(std::string_view text, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The 64-bit value cannot overflow: it is at most `max` before each step, so the range check
    // can follow the multiplication. With max 65535, "65536" reaches 6553, then 65536, and is
    // refused; "+0015" gives 15.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Device addresses are dialled for pairing: private and link-local IPv4 only (no loopback).
bool worker_is_device_address(const mdns::Ipv4Address& a) {
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16 and matches, while 32 & 0xF0 is 32 and does
  // not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// A missing key counts as a mismatch, so a device that leaves out a protocol entry is treated like
// one with another version.
bool worker_txt_is(const mdns::TxtProperties& txt, std::string_view key, std::string_view expected) {
  const auto value = txt.get(key);
  return value && *value == expected;
}

}  // namespace

// Returns nothing for a service that must not be listed: a missing or invalid id or name, this
// device itself, no usable address, or an oversized room or peer. A protocol mismatch is no such
// reason; the device is still listed, marked incompatible.
std::optional<DiscoveredDevice> discovered_device_from(const mdns::ServiceResolved& resolved,
                                                       std::string_view own_id_hex, MonoInstant now) {
  const auto& txt = resolved.txt;
  auto id = txt.get("id");
  // The own id is recognised only in the form this device writes it.
  if (!id || !validate_peer_id(*id) || *id == own_id_hex) return std::nullopt;
  auto name = txt.get("name");
  if (!name || !validate_device_name(*name)) return std::nullopt;

  DiscoveredDevice device;
  const auto content = txt.get("content_protocol");
  const auto content_version =
      content ? worker_parse_decimal(*content, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
  const bool recovery_protocol_known = worker_txt_is(txt, "recovery_protocol", kAdvertisedRecoveryProtocol);
  const bool compatible = worker_txt_is(txt, "protocol", kAdvertisedDiscoveryProtocol) &&
                          worker_txt_is(txt, "pairing_protocol", kAdvertisedPairingProtocol) &&
                          recovery_protocol_known && content_version == 15u;
  if (!compatible) {
    device.availability = "incompatible";
  } else {
    const auto state = txt.get("state");
    // Without a state entry, or with any other state, a compatible device counts as available.
    device.availability = state && (*state == "connected" || *state == "hosting") ? "busy" : "available";
  }

  // Port 0 leaves the address list empty, so the device is dropped below.
  if (resolved.port != 0) {
    for (const auto& ip : resolved.addresses) {
      if (worker_is_device_address(ip)) device.addresses.push_back(SyncPeerAddress::v4(ip, resolved.port));
    }
  }
  const auto address_order = [](const SyncPeerAddress& a, const SyncPeerAddress& b) {
    return std::tie(a.ip, a.port) < std::tie(b.ip, b.port);
  };
  // std::unique removes only adjacent duplicates, hence the sort first. Cutting to the limit comes
  // last, so duplicates take up no places and the same set of addresses gives the same list
  // whatever order it arrived in.
  std::sort(device.addresses.begin(), device.addresses.end(), address_order);
  device.addresses.erase(std::unique(device.addresses.begin(), device.addresses.end()), device.addresses.end());
  if (device.addresses.size() > kMaxDeviceAddresses) device.addresses.resize(kMaxDeviceAddresses);
  if (device.addresses.empty()) return std::nullopt;

  device.room = txt.get("room").value_or("");
  device.peer = txt.get("peer").value_or("");
  if (device.room.size() > kMaxAdvertisedRoomBytes || device.peer.size() > kMaxAdvertisedPeerBytes) return std::nullopt;

  const auto platform = txt.get("platform").value_or("");
  device.platform = platform == "macos" || platform == "windows" || platform == "android" ? platform : "other";

  // Depends on the recovery protocol alone: a device marked incompatible for its content version,
  // say 14 instead of 15, still keeps its recovery port.
  if (recovery_protocol_known) {
    const auto port = txt.get("recovery_port");
    if (auto value = port ? worker_parse_decimal(*port, 65535) : std::nullopt) {
      device.recovery_port = static_cast<std::uint16_t>(*value);
    }
  }

  device.id = std::move(*id);
  device.name = std::move(*name);
  device.online = true;
  device.instance_name = resolved.full_name;
  device.last_seen = now;
  return device;
}

DiscoveryWorker::DiscoveryWorker(DiscoveryWorkerContext context) : ctx_(std::move(context)) {
  own_id_hex_ = hex_encode_bytes(ctx_.device_id);
  const MonoInstant now = clock().monotonic();
  // Both timers start at the present, so the first registration check and the first sweep come a
  // full period after construction, not in the first pass.
  last_check_ = now;
  last_sweep_ = now;
  browse_restart_at_ = now + kBrowseRestartPeriod;
  schedule_.refresh_at = now + kRegistrationRefreshPeriod;
  acceptor_.listener = ctx_.pairing_listener;
  acceptor_.device_id = ctx_.device_id;
  acceptor_.invitations = ctx_.invitations;
  acceptor_.pairing_sockets = ctx_.pairing_sockets;
  acceptor_.context = ctx_.context;
  acceptor_.stop = ctx_.stop;
  acceptor_.admitted = ctx_.admitted;
}

// Covers a worker that is destroyed without run() having reached its end; after a normal run this
// does nothing.
DiscoveryWorker::~DiscoveryWorker() { stop_sequence(); }

// Replaces the whole thread holder, so it belongs before the first pass, while no connection
// thread is held.
void DiscoveryWorker::set_thread_spawner(ConnectionThreads::Spawner spawner) {
  acceptor_.threads = ConnectionThreads(std::move(spawner));
}

DiscoveryWorker::PassEnd DiscoveryWorker::run_pass() {
  acceptor_.threads.reap();

  std::optional<RefreshReply::Sender> request;
  if (ctx_.refresh) {
    PoisonLock lock(ctx_.refresh->mutex);
    if (!ctx_.refresh->closed && ctx_.refresh->pending) {
      request = std::move(ctx_.refresh->pending);
      // A moved-from optional still counts as filled, so without the reset the next pass would
      // take the same request again with an emptied sender.
      ctx_.refresh->pending.reset();
    }
  }
  if (request || clock().monotonic() >= browse_restart_at_) restart_browse(std::move(request), clock().monotonic());

  if (ctx_.browse_events) {
    // The limit keeps a burst of events from holding up the accept step and the stop check; what
    // is left waits for the next pass.
    for (std::size_t i = 0; i < kBrowseEventsPerPass; ++i) {
      auto event = ctx_.browse_events->try_receive();
      if (!event) break;
      handle_browse_event(std::move(*event), clock().monotonic());
    }
  }
  if (ctx_.facility_events) {
    for (std::size_t i = 0; i < kFacilityEventsPerPass; ++i) {
      auto event = ctx_.facility_events->try_receive();
      if (!event) break;
      handle_facility_event(*event);
    }
  }

  MonoInstant now = clock().monotonic();
  if (now - last_check_ >= kReregistrationCheckPeriod) {
    if (ctx_.facility && ctx_.context) {
      check_discovery_registration(schedule_, *ctx_.facility, *ctx_.context, ctx_.device_id, ctx_.pairing_port, now);
    }
    last_check_ = now;
  }
  now = clock().monotonic();
  if (now - last_sweep_ >= kSweepPeriod) {
    sweep(now);
    last_sweep_ = now;
  }

  bool idle = false;
  switch (acceptor_.accept_step()) {
    case AcceptOutcome::Idle:
      idle = true;
      break;
    case AcceptOutcome::Failed:
      set_table_error(std::string(kSyncDiscoveryListenFailed));
      return PassEnd::Stop;
    case AcceptOutcome::Interrupted:
    case AcceptOutcome::Connection:
      break;
  }
  // The flag is looked at once per pass, so a stop takes effect after the current pass and, at
  // most, one idle sleep.
  if (ctx_.stop && ctx_.stop->load()) return PassEnd::Stop;
  return idle ? PassEnd::Idle : PassEnd::Busy;
}

// Succeeds only when the old browse is stopped, a new one is opened and this device's record is
// registered again. The outcome goes to the table's error and to the requester, if there is one.
void DiscoveryWorker::restart_browse(std::optional<RefreshReply::Sender> request, MonoInstant now) {
  bool ok = false;
  if (ctx_.facility && ctx_.facility->stop_browse(kDiscoveryServiceType)) {
    auto browse = ctx_.facility->browse(kDiscoveryServiceType);
    if (browse) {
      ctx_.browse_events.reset();
      ctx_.browse_events.emplace(std::move(browse).value());
      // Only a requested refresh empties the table; the periodic restart keeps the known devices.
      if (request && ctx_.devices) {
        PoisonLock lock(ctx_.devices->mutex);
        ctx_.devices->devices.clear();
      }
      ok = ctx_.context && register_discovery_description(*ctx_.facility, *ctx_.context, ctx_.device_id,
                                                          ctx_.pairing_port);
    }
  }
  // Set after a failure as well, so a failing restart is tried again a full period later and not
  // in every pass.
  browse_restart_at_ = now + kBrowseRestartPeriod;
  if (ok) schedule_.registered(now);
  // Written before the reply, so a requester that reads the table on being answered finds the
  // matching error state.
  set_table_error(ok ? std::nullopt : std::optional<std::string>(std::string(kSyncDiscoveryFailed)));
  if (request) {
    // A requester that has gone away is simply not told.
    request->send(ok ? ok_status() : Status<>(err(std::string(kSyncDiscoveryFailed))));
  }
}

void DiscoveryWorker::handle_browse_event(mdns::BrowseEvent event, MonoInstant now) {
  if (!ctx_.devices) return;
  if (auto* resolved = std::get_if<mdns::ServiceResolved>(&event)) {
    auto device = discovered_device_from(*resolved, own_id_hex_, now);
    if (!device) return;
    PoisonLock lock(ctx_.devices->mutex);
    auto& devices = ctx_.devices->devices;
    auto found = devices.find(device->id);
    // A full table turns away new devices but still updates those it holds.
    if (found == devices.end() && devices.size() >= kMaxDiscoveredDevices) return;
    const bool arrived = found == devices.end() || !found->second.online;
    // The key needs its own copy, because moving the device into the entry takes its id along.
    std::string id = device->id;
    // Replaces the whole entry, which also clears an earlier offline mark.
    devices.insert_or_assign(std::move(id), std::move(*device));
    if (arrived) schedule_.request_announce_soon(now);
  } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&event)) {
    PoisonLock lock(ctx_.devices->mutex);
    for (auto& [id, device] : ctx_.devices->devices) {
      if (device.instance_name != removed->full_name) continue;
      device.online = false;
      // A late removal does not extend the time an entry is kept. Were the limit 90 s and the
      // device last seen at 100 s, a removal at 120 s gives 120 s, but one at 200 s gives 190 s,
      // the same moment the sweep would set.
      if (!device.offline_since) device.offline_since = std::min(now, device.last_seen + kDeviceOfflineAfter);
    }
  }
}

void DiscoveryWorker::handle_facility_event(const mdns::FacilityEvent& event) {
  if (std::holds_alternative<mdns::FacilityError>(event)) {
    set_table_error(std::string(kSyncDiscoveryFailed));
  } else if (std::holds_alternative<mdns::ServiceAnnounced>(event) ||
             std::holds_alternative<mdns::LocalAddressAdded>(event)) {
    set_table_error(std::nullopt);
  }
}

void DiscoveryWorker::sweep(MonoInstant now) {
  if (!ctx_.devices) return;
  std::vector<std::string> still_online;
  {
    PoisonLock lock(ctx_.devices->mutex);
    auto& devices = ctx_.devices->devices;
    for (auto it = devices.begin(); it != devices.end();) {
      DiscoveredDevice& device = it->second;
      if (device.online && now - device.last_seen >= kDeviceOfflineAfter) {
        device.online = false;
        // Backdated to when the limit ran out, not to this sweep, so after a long gap an entry can
        // go offline and be erased in the same round.
        if (!device.offline_since) device.offline_since = device.last_seen + kDeviceOfflineAfter;
      }
      if (device.offline_since && now - *device.offline_since >= kDeviceRemovedAfter) {
        // erase returns the next entry; advancing the erased iterator would be undefined.
        it = devices.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, device] : ctx_.devices->devices) {
      if (device.online) still_online.push_back(device.instance_name);
    }
  }
  // Handed to the facility after the table is unlocked; a device that does not answer comes back
  // as a removed service.
  if (!ctx_.facility) return;
  for (const auto& name : still_online) {
    (void)ctx_.facility->verify(name, std::chrono::duration_cast<std::chrono::milliseconds>(kVerifyLimit));
  }
}

// Takes the table's lock itself, so callers must have released it; nullopt clears the error.
void DiscoveryWorker::set_table_error(std::optional<std::string> error) {
  if (!ctx_.devices) return;
  PoisonLock lock(ctx_.devices->mutex);
  ctx_.devices->error = std::move(error);
}

void DiscoveryWorker::run() {
  // A flag set before the start skips the passes, but the stop sequence below still runs.
  if (!(ctx_.stop && ctx_.stop->load())) {
    for (;;) {
      const PassEnd end = run_pass();
      if (end == PassEnd::Stop) break;
      if (end == PassEnd::Idle) std::this_thread::sleep_for(kPairingAcceptIdle);
    }
  }
  stop_sequence();
}

void DiscoveryWorker::stop_sequence() {
  // Both run() and the destructor come here, and the descriptor must be closed only once.
  if (stopped_) return;
  stopped_ = true;
  // Ends the advertisement too; the service is not unregistered first.
  if (ctx_.facility) (void)ctx_.facility->shutdown();
  // Comes before the join, so that conversations waiting on a peer are broken off and their
  // threads can end.
  if (ctx_.pairing_sockets) shutdown_pairing_sockets(*ctx_.pairing_sockets);
  acceptor_.threads.join_all();
  if (ctx_.pairing_listener >= 0) ::close(ctx_.pairing_listener);
  // Both copies are cleared because the system may give the closed number to another file or
  // socket.
  ctx_.pairing_listener = -1;
  acceptor_.listener = -1;
  ctx_.browse_events.reset();
  ctx_.facility_events.reset();
  if (ctx_.refresh) {
    // Nobody takes requests any more: a waiting or later requester learns it at once.
    PoisonLock lock(ctx_.refresh->mutex);
    ctx_.refresh->closed = true;
    ctx_.refresh->pending.reset();
  }
}

void run_discovery_worker(DiscoveryWorkerContext context) {
  set_lan_thread_name("tovaline-lan-discovery");
  DiscoveryWorker worker(std::move(context));
  worker.run();
}

}  // namespace tova::lan_sync
