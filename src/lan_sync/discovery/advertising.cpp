/*
 * Turns the current LAN status into a multicast DNS service description and registers it whenever
 * the schedule calls for it. The periodic check takes a signature of the status, asks the schedule
 * whether to act, builds and registers the description, and only after success writes the
 * signature and new times back. Failures on this path end as the one discovery error code. The
 * schedule takes no lock of its own, and the caller supplies the time.
 */
#include "lan_sync/discovery/advertising.h"

#include <string>
#include <utility>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

// Bytes of the UTF-8 character that starts with `lead`; a stray byte counts alone.
std::size_t advertising_utf8_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xC3 & 0xE0 is 0xC0, so 2; 0xE4 & 0xF0 is
  // 0xE0, so 3. The result is at least 1, which keeps the cutting loop moving forward.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

Err<std::string> advertising_failed() { return err(std::string(kSyncDiscoveryFailed)); }

// The recovery port is a parameter because the two public overloads take it from different places:
// the shared record or the runtime's context.
Result<mdns::ServiceDescription> build_advertised_service(const LanRuntimeShared& shared,
                                                          const std::array<std::uint8_t, 16>& device_id,
                                                          std::uint16_t port, std::uint16_t recovery_port) {
  if (!shared.status) return advertising_failed();
  // The status lock and the recovery lock are taken one after the other, never together.
  const LanSyncStatus status = lan_sync_status_snapshot(*shared.status);
  const std::string id = hex_encode_bytes(device_id);
  std::vector<std::pair<std::string, std::string>> txt;
  txt.reserve(11);
  txt.emplace_back("recovery_protocol", std::string(kAdvertisedRecoveryProtocol));
  txt.emplace_back("recovery_port", std::to_string(recovery_port));
  txt.emplace_back("id", id);
  txt.emplace_back("protocol", std::string(kAdvertisedDiscoveryProtocol));
  txt.emplace_back("content_protocol", std::string(kAdvertisedContentProtocol));
  // A DNS TXT string holds at most 255 bytes; "name=" and a name of 220 bytes make 225, so the cut
  // name fits.
  txt.emplace_back("name", cut_advertised_name(status.device_name));
  txt.emplace_back("platform", std::string(kAdvertisedPlatform));
  txt.emplace_back("state", status.state);
  txt.emplace_back("room", advertised_room(status, shared.recovery.get()));
  txt.emplace_back("peer", status.local_peer_id.value_or(""));
  txt.emplace_back("pairing_protocol", std::string(kAdvertisedPairingProtocol));
  auto built = mdns::build_service_description(std::string(kDiscoveryServiceType), id, "tovaline-" + id + ".local.",
                                               port, txt);
  if (!built) return advertising_failed();
  return std::move(built).value();
}

}  // namespace

std::string cut_advertised_name(std::string_view name) {
  std::size_t end = 0;
  while (end < name.size()) {
    const std::size_t next = end + advertising_utf8_length(static_cast<unsigned char>(name[end]));
    // A character is taken whole or not at all: after 219 ASCII bytes a two-byte character would
    // end at 221, so the result stays at 219 bytes. The second test drops a last character whose
    // bytes run past the end of the text.
    if (next > kAdvertisedNameMaxBytes || next > name.size()) break;
    end = next;
  }
  return std::string(name.substr(0, end));
}

std::string advertised_room(const LanSyncStatus& status, RecoveryState* recovery) {
  const bool in_session = status.state == kLanStateConnected || status.state == kLanStateHosting;
  if (in_session && status.invitation) {
    auto room = room_id_from_invitation(*status.invitation);
    // An unreadable invitation gives the empty room and doesn't fall through to the remembered
    // group, which may be a different one from the running session's.
    return room ? std::move(room).value() : std::string();
  }
  if (!recovery) return {};
  // The secret is copied out so that the room id is worked out after the recovery lock is
  // released.
  std::string secret;
  {
    // A poisoned lock is taken over: the remembered group is only read.
    PoisonLock lock(recovery->mutex);
    const auto& document = recovery->document;
    if (document.left || !document.room) return {};
    secret = document.room->secret;
  }
  return room_id_from_group_key(secret);
}

// The room and the ports are not part of the signature; a change of those alone goes out with the
// next registration made for another reason, such as the periodic refresh.
std::string advertisement_signature(const LanSyncStatus& status) {
  return status.device_name + "|" + status.state + "|" + status.local_peer_id.value_or("");
}

Result<mdns::ServiceDescription> build_discovery_service(const LanRuntimeShared& shared,
                                                         const std::array<std::uint8_t, 16>& device_id,
                                                         std::uint16_t port) {
  return build_advertised_service(shared, device_id, port, shared.recovery_port.load());
}

Result<mdns::ServiceDescription> build_discovery_service(const LanRuntimeContext& context,
                                                         const std::array<std::uint8_t, 16>& device_id,
                                                         std::uint16_t port) {
  if (!context.shared) return advertising_failed();
  return build_advertised_service(*context.shared, device_id, port, context.recovery_port);
}

Status<> register_discovery_description(mdns::MdnsFacility& facility, const LanRuntimeContext& context,
                                        const std::array<std::uint8_t, 16>& device_id, std::uint16_t port) {
  auto description = build_discovery_service(context, device_id, port);
  if (!description) return err(std::move(description).error());
  if (!facility.register_service(*description)) return advertising_failed();
  return ok_status();
}

void AdvertisingSchedule::request_announce_soon(MonoInstant now) {
  // A pending time is kept: a request at second 10 sets 12, and another at second 11 leaves it at
  // 12. Otherwise a steady run of sightings could keep pushing the announcement back.
  if (!announce_soon) announce_soon = now + kAnnounceSoonDelay;
}

void AdvertisingSchedule::registered(MonoInstant now) {
  refresh_at = now + kRegistrationRefreshPeriod;
  announce_soon.reset();
}

bool AdvertisingSchedule::due(std::string_view signature, MonoInstant now) const {
  // A signature contains two separators even when its parts are empty, so it differs from the
  // empty initial last_signature and the first check is due.
  return signature != last_signature || now >= refresh_at || (announce_soon && now >= *announce_soon);
}

bool check_discovery_registration(AdvertisingSchedule& schedule, mdns::MdnsFacility& facility,
                                  const LanRuntimeContext& context, const std::array<std::uint8_t, 16>& device_id,
                                  std::uint16_t port, MonoInstant now) {
  if (!context.shared || !context.shared->status) return false;
  // Taken before the registration, which reads its own later snapshot. If the status changes in
  // between, the older signature is recorded and the next check registers again; taking it
  // afterwards could miss that change.
  std::string signature = advertisement_signature(lan_sync_status_snapshot(*context.shared->status));
  if (!schedule.due(signature, now)) return false;
  // A failure is not recorded: the next check, a second later, tries again.
  if (!register_discovery_description(facility, context, device_id, port)) return false;
  schedule.last_signature = std::move(signature);
  schedule.registered(now);
  return true;
}

}  // namespace tova::lan_sync
