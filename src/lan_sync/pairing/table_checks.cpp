/*
 * Ties together an invitation entry, the offer stored in it and the trust store's generations
 * while a pairing waits for its users. Each exchange refreshes the entry, begin_pairing_join
 * claims it for the join, and the callback from pairing_join_allowed tells whether that join is
 * still wanted. Afterwards trust_paired_device records the result. The table functions lock the
 * table themselves and refuse a poisoned one. Expiry is applied when an entry is looked at, not by
 * a timer.
 */
#include "lan_sync/pairing/table_checks.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"

namespace tova::lan_sync {

namespace {

// The lower-case form the trust store keys forgotten devices by; a malformed id stays as given
// (it then matches nothing).
std::string table_checks_device_key(std::string_view device_id) {
  auto bytes = validate_peer_id(device_id);
  return bytes ? hex_encode_bytes(*bytes) : std::string(device_id);
}

// Compares the decoded ids, so the case of the digits does not matter. A malformed id equals
// nothing, not even itself.
bool table_checks_same_device(std::string_view a, std::string_view b) {
  auto left = validate_peer_id(a);
  auto right = validate_peer_id(b);
  return left && right && *left == *right;
}

// Whole seconds elapsed since the entry was made.
std::int64_t table_checks_age_seconds(const InvitationEntry& entry) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().monotonic() - entry.created).count();
}

constexpr std::int64_t kTableChecksLifetimeSeconds = kInvitationLifetimeMs / 1000;

void table_checks_expire_if_old(InvitationEntry& entry) {
  // Age is cut to whole seconds: 59.9 s counts as 59 and stays active, 60.0 s expires. An entry in
  // an inactive phase keeps it at any age.
  if (is_active_invitation_phase(entry.phase) && table_checks_age_seconds(entry) >= kTableChecksLifetimeSeconds) {
    entry.phase = std::string(kInvitationExpired);
    entry.pairing_code.reset();
  }
}

// The generation test of a pairing; the caller holds the trust lock.
bool table_checks_not_revoked_locked(const DeviceTrustState& trust, std::uint64_t generation,
                                     const std::string& device_key) {
  // Equal generations pass. For a pairing that noted 5, a reset or forget recorded at 5 came
  // before it and is ignored, while one recorded at 6 refuses it.
  if (generation < trust.trust_reset_generation) return false;
  auto forgotten = trust.forgotten_peer_generations.find(device_key);
  return forgotten == trust.forgotten_peer_generations.end() || forgotten->second <= generation;
}

}  // namespace

bool offers_equal(const Offer& a, const Offer& b) {
  return a.room_id == b.room_id && a.name == b.name && a.scope == b.scope && a.members == b.members;
}

std::uint64_t pairing_trust_generation(DeviceTrustState& trust) {
  PoisonLock lock(trust.mutex);
  return trust.trust_generation;
}

bool pairing_not_revoked(DeviceTrustState& trust, std::uint64_t generation, std::string_view device_id) {
  const std::string key = table_checks_device_key(device_id);
  PoisonLock lock(trust.mutex);
  return table_checks_not_revoked_locked(trust, generation, key);
}

Status<> check_pairing_device_idle(const LanSyncStatusHandle& status) {
  return check_pairing_device_idle(lan_sync_status_snapshot(status));
}

Result<std::string> refresh_pairing_invitation(InvitationTable& table, std::string_view entry_id, const Offer& offer,
                                               std::string_view pairing_code) {
  TOVA_CHECK(validate_pairing_offer(offer));
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = table.entries.find(std::string(entry_id));
  if (found == table.entries.end()) return err(kSyncPairExpired);
  InvitationEntry& entry = found->second;
  // Expiry comes before the active test, so a late offer gets the expired phase back and cannot
  // renew the entry.
  table_checks_expire_if_old(entry);
  if (!is_active_invitation_phase(entry.phase)) return entry.phase;
  if (!entry.offer || !offers_equal(*entry.offer, offer)) {
    // A different offer voids what the user decided about the earlier one.
    entry.offer = offer;
    // An entry accepted at revision 3 becomes pending at revision 4 when the offer differs; the
    // same offer sent again changes neither.
    ++entry.revision;
    entry.phase = std::string(kInvitationPending);
    entry.scope = offer.scope;
    entry.members = offer.members;
  }
  entry.pairing_code = std::string(pairing_code);
  // Only an incoming entry is named after the offer; an entry of any other direction keeps its
  // name.
  if (entry.direction == kInvitationIncoming) entry.device_name = offer.name;
  return entry.phase;
}

Status<> begin_pairing_join(InvitationTable& table, std::string_view entry_id, std::string_view expected_phase,
                            const Offer& offer) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = table.entries.find(std::string(entry_id));
  if (found == table.entries.end()) return err(kSyncPairExpired);
  InvitationEntry& entry = found->second;
  // Test and change happen under one lock, so the phase cannot move in between. A refusal leaves
  // the entry as it was, even when age is the reason.
  if (table_checks_age_seconds(entry) >= kTableChecksLifetimeSeconds || entry.phase != expected_phase ||
      !entry.offer || !offers_equal(*entry.offer, offer))
    return err(kSyncPairExpired);
  entry.phase = std::string(kInvitationConnecting);
  return ok_status();
}

Result<std::string> current_invitation_state(InvitationTable& table, std::string_view entry_id) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = table.entries.find(std::string(entry_id));
  if (found == table.entries.end()) return err(kSyncPairExpired);
  table_checks_expire_if_old(found->second);
  return found->second.phase;
}

std::function<bool()> pairing_join_allowed(std::shared_ptr<InvitationTable> table, std::string entry_id,
                                           std::shared_ptr<DeviceTrustState> trust, std::string device_id,
                                           std::uint64_t generation) {
  // The callback shares ownership of the table and the trust store, so it stays usable after the
  // pairing flow is gone.
  return [table = std::move(table), entry_id = std::move(entry_id), trust = std::move(trust),
          device_id = std::move(device_id), generation] {
    if (!table || !trust) return false;
    // The table lock is released before the trust lock is taken, so the two are never nested here.
    // Asking can itself turn an old active entry expired.
    auto phase = current_invitation_state(*table, entry_id);
    return phase && *phase == kInvitationConnecting && pairing_not_revoked(*trust, generation, device_id);
  };
}

void unblock_paired_device(LanRuntimeContext& context, std::string_view device_id, std::uint64_t generation) {
  if (!context.shared || !context.trust) return;
  PoisonLock operation(context.shared->session_change);
  const std::string key = table_checks_device_key(device_id);
  bool counts = false;
  {
    DeviceTrustState& trust = *context.trust;
    PoisonLock lock(trust.mutex);
    // Trust is read in its own scope, so its lock is free again before the recovery lock is taken;
    // session_change stays held throughout.
    counts = table_checks_not_revoked_locked(trust, generation, key) &&
             std::any_of(trust.document.peers.begin(), trust.document.peers.end(),
                         [&](const trust::Peer& peer) { return table_checks_same_device(peer.id, key); });
  }
  if (!counts || !context.shared->recovery) return;
  RecoveryState& recovery = *context.shared->recovery;
  PoisonLock lock(recovery.mutex);
  // The list is edited on a copy, so recovery.document is not touched here if nothing matches.
  // Malformed blocked ids match no device and stay.
  recovery::Document next = recovery.document;
  const std::size_t before = next.blocked.size();
  std::erase_if(next.blocked, [&](const std::string& blocked) { return table_checks_same_device(blocked, key); });
  if (next.blocked.size() < before) (void)save_group_recovery_state(recovery, next);
}

Status<> trust_paired_device(LanRuntimeContext& context, std::string_view device_id, std::string_view name,
                             std::uint64_t generation, const PairingLinkSecret& link_secret) {
  if (!context.trust) return err(kSyncStateUnavailable);
  // Must come first: unblock_paired_device lifts the block only for a device already among the
  // trusted peers.
  TOVA_CHECK(register_trusted_peer(*context.trust, device_id, name, generation));
  std::filesystem::path config_dir;
  {
    // The lock covers only the copying of the path; unblock_paired_device takes the same mutex
    // again below.
    PoisonLock lock(context.trust->mutex);
    config_dir = context.trust->path.parent_path();
  }
  // The result is held back rather than checked at once, so a secret that could not be kept does
  // not leave the device blocked.
  Status<> kept = remember_device_link(config_dir, table_checks_device_key(device_id), link_secret);
  unblock_paired_device(context, device_id, generation);
  return kept;
}

}  // namespace tova::lan_sync
