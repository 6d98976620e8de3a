#include "lan_sync/status/invitation_table.h"

#include <algorithm>
#include <chrono>

#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {

namespace {

bool invitation_phase_is_final(std::string_view phase) {
  return phase == kInvitationExpired || phase == kInvitationDeclined || phase == kInvitationCancelled ||
         phase == kInvitationConnected;
}

std::int64_t invitation_age_ms(const InvitationEntry& entry, MonoInstant now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.created).count();
}

}  // namespace

bool is_active_invitation_phase(std::string_view phase) {
  return phase == kInvitationSending || phase == kInvitationPending || phase == kInvitationAccepted ||
         phase == kInvitationConnecting;
}

Status<> queue_pair_invitation(InvitationTable& table, std::string_view id, std::string_view device_id,
                               std::string_view device_name, std::string_view direction, std::string_view phase) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  prune_lan_invitations(table.entries);
  const auto active = std::count_if(table.entries.begin(), table.entries.end(),
                                    [](const auto& e) { return is_active_invitation_phase(e.second.phase); });
  if (static_cast<std::size_t>(active) >= kMaxActiveInvitations) return err(std::string(kSyncPairQueueFull));
  if (table.entries.contains(std::string(id))) return err(std::string(kSyncPairAlreadyPending));
  // Device ids of either case name the same device.
  for (const auto& [key, entry] : table.entries)
    if (is_active_invitation_phase(entry.phase) && equal_ignore_ascii_case(entry.device_id, device_id))
      return err(std::string(kSyncPairAlreadyPending));

  InvitationEntry entry;
  entry.id = std::string(id);
  entry.device_id = std::string(device_id);
  entry.device_name = std::string(device_name);
  entry.direction = std::string(direction);
  entry.phase = std::string(phase);
  entry.scope = initial_lan_sync_scope(default_selection_rule());
  entry.expires_at = clock().now_ms() + kInvitationLifetimeMs;
  entry.created = clock().monotonic();
  table.entries.emplace(entry.id, std::move(entry));
  return ok_status();
}

void set_invitation_phase(InvitationTable& table, std::string_view id, std::string_view phase,
                          std::optional<std::string> error, std::optional<std::string> peer_id) {
  PoisonLock lock(table.mutex);
  auto it = table.entries.find(std::string(id));
  if (it == table.entries.end() || invitation_phase_is_final(it->second.phase)) return;
  it->second.phase = std::string(phase);
  it->second.error = std::move(error);
  it->second.peer_id = std::move(peer_id);
  it->second.pairing_code.reset();
}

void prune_lan_invitations(std::map<std::string, InvitationEntry>& entries) {
  const MonoInstant now = clock().monotonic();
  for (auto& [id, entry] : entries) {
    if (is_active_invitation_phase(entry.phase) && invitation_age_ms(entry, now) >= kInvitationLifetimeMs) {
      entry.phase = std::string(kInvitationExpired);
      entry.pairing_code.reset();
    }
  }
  std::erase_if(entries, [&](const auto& e) {
    return !is_active_invitation_phase(e.second.phase) && invitation_age_ms(e.second, now) >= kInvitationRetentionMs;
  });
  while (entries.size() >= kInvitationTableBound) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (!is_active_invitation_phase(it->second.phase) &&
          (oldest == entries.end() || it->second.created < oldest->second.created))
        oldest = it;
    if (oldest == entries.end()) break;
    entries.erase(oldest);
  }
}

std::vector<InvitationListing> list_lan_invitations(InvitationTable& table) {
  PoisonLock lock(table.mutex);
  prune_lan_invitations(table.entries);
  std::vector<InvitationListing> listing;
  listing.reserve(table.entries.size());
  for (const auto& [id, entry] : table.entries) listing.push_back(static_cast<const InvitationListing&>(entry));
  std::sort(listing.begin(), listing.end(), [](const InvitationListing& a, const InvitationListing& b) {
    if (a.expires_at != b.expires_at) return a.expires_at > b.expires_at;
    return a.id < b.id;
  });
  return listing;
}

void cancel_active_invitations(InvitationTable& table) {
  PoisonLock lock(table.mutex);
  for (auto& [id, entry] : table.entries)
    if (is_active_invitation_phase(entry.phase)) entry.phase = std::string(kInvitationCancelled);
}

}  // namespace tova::lan_sync
