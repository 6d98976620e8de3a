// How this device announces itself on the local network: the one multicast DNS service that
// carries its id, name, platform, protocol versions, LAN sync state, group and peer id, and the
// rules by which the discovery worker registers it again while the runtime runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/mdns.h"

namespace tova::lan_sync {

struct LanRuntimeShared;
struct LanRuntimeContext;
struct LanSyncStatus;
struct RecoveryState;

inline constexpr std::string_view kDiscoveryServiceType = "_tovaline-sync._tcp.local.";
// The advertised name is cut to this many bytes, never inside a character.
inline constexpr std::size_t kAdvertisedNameMaxBytes = 220;
inline constexpr std::string_view kAdvertisedPlatform = "linux";
inline constexpr std::string_view kAdvertisedDiscoveryProtocol = "1";
inline constexpr std::string_view kAdvertisedPairingProtocol = "2";
inline constexpr std::string_view kAdvertisedRecoveryProtocol = "1";
inline constexpr std::string_view kAdvertisedContentProtocol = "15";

// Without any change the service is registered again this long after its last registration.
inline constexpr std::chrono::seconds kRegistrationRefreshPeriod{30};
// A newly seen (or returning) device makes this device announce itself again this soon.
inline constexpr std::chrono::seconds kAnnounceSoonDelay{2};

// The leading characters of `name` that fit in kAdvertisedNameMaxBytes bytes of UTF-8.
std::string cut_advertised_name(std::string_view name);

// The group this device advertises: the room of the running session's invitation while it is
// connected or hosting, otherwise the remembered group's (none once the group was left); the
// empty text when there is none or it cannot be worked out. `recovery` may be null.
std::string advertised_room(const LanSyncStatus& status, RecoveryState* recovery);

// deviceName "|" state "|" localPeerId: a change of any of them asks for a new registration.
std::string advertisement_signature(const LanSyncStatus& status);

// The service description of this device from a snapshot of the LAN sync status, the remembered
// group and the recovery port of `shared`, for the pairing listener's `port`. SYNC_DISCOVERY_FAILED
// when the facility's description builder refuses it.
Result<mdns::ServiceDescription> build_discovery_service(const LanRuntimeShared& shared,
                                                         const std::array<std::uint8_t, 16>& device_id,
                                                         std::uint16_t port);
// The same from a runtime's context: its shared record and its recovery listener's port.
Result<mdns::ServiceDescription> build_discovery_service(const LanRuntimeContext& context,
                                                         const std::array<std::uint8_t, 16>& device_id,
                                                         std::uint16_t port);

// Builds the description and registers it; SYNC_DISCOVERY_FAILED for any failure (the facility's
// own text is dropped).
Status<> register_discovery_description(mdns::MdnsFacility& facility, const LanRuntimeContext& context,
                                        const std::array<std::uint8_t, 16>& device_id, std::uint16_t port);

// What the worker remembers of its own registration.
struct AdvertisingSchedule {
  std::string last_signature;        // of the last successful check registration; starts empty
  MonoInstant refresh_at{};          // the next registration without change
  std::optional<MonoInstant> announce_soon;

  // A device was seen for the first time or came back: announce within kAnnounceSoonDelay,
  // unless an earlier announcement is already due.
  void request_announce_soon(MonoInstant now);
  // A registration succeeded (check or browse restart): refresh in 30 s, no early announcement.
  void registered(MonoInstant now);
  // Whether the check must register now for a status whose signature is `signature`.
  bool due(std::string_view signature, MonoInstant now) const;
};

// The re-registration check: registers when `schedule` says so; on success records the
// signature and the new times, on failure changes nothing (the next check tries again).
// Returns whether a registration was made.
bool check_discovery_registration(AdvertisingSchedule& schedule, mdns::MdnsFacility& facility,
                                  const LanRuntimeContext& context, const std::array<std::uint8_t, 16>& device_id,
                                  std::uint16_t port, MonoInstant now);

}  // namespace tova::lan_sync
