// The in-memory record of pairing conversations, incoming and outgoing: their entries and phases,
// queueing, advancing, pruning by age and count, the listing the discovery status shows, and the
// cancelling of every active conversation. Nothing of it is written to disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "core/poison.h"

namespace tova::lan_sync {

// Directions.
inline constexpr std::string_view kInvitationIncoming = "incoming";
inline constexpr std::string_view kInvitationOutgoing = "outgoing";
// Active phases.
inline constexpr std::string_view kInvitationSending = "sending";
inline constexpr std::string_view kInvitationPending = "pending";
inline constexpr std::string_view kInvitationAccepted = "accepted";
inline constexpr std::string_view kInvitationConnecting = "connecting";
// Ended phases; the first four are final.
inline constexpr std::string_view kInvitationExpired = "expired";
inline constexpr std::string_view kInvitationDeclined = "declined";
inline constexpr std::string_view kInvitationCancelled = "cancelled";
inline constexpr std::string_view kInvitationConnected = "connected";
inline constexpr std::string_view kInvitationInterrupted = "interrupted";
inline constexpr std::string_view kInvitationFailed = "failed";

bool is_active_invitation_phase(std::string_view phase);

// A conversation's lifetime: active until 60 s after creation, kept ended until 120 s, and the
// table bounded to 63 entries by dropping the oldest ended ones.
inline constexpr std::int64_t kInvitationLifetimeMs = 60'000;
inline constexpr std::int64_t kInvitationRetentionMs = 120'000;
inline constexpr std::size_t kInvitationTableBound = 64;
inline constexpr std::size_t kMaxActiveInvitations = 8;

// One conversation as the discovery status lists it.
struct InvitationListing {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string direction;
  std::string phase;
  SyncScope scope;  // a group's initial scope until the offer is stored
  std::vector<PeerInfo> members;
  std::optional<std::string> pairing_code;
  std::optional<std::string> error;
  std::optional<std::string> peer_id;
  std::int64_t expires_at = 0;  // wall-clock milliseconds since the Unix epoch
  std::uint64_t revision = 0;
  bool operator==(const InvitationListing&) const = default;
};

struct InvitationEntry : InvitationListing {
  std::optional<Offer> offer;  // as stored by the pairing flow, for the join on acceptance
  MonoInstant created{};       // every age is measured from it
};

struct InvitationTable {
  PoisonMutex mutex;
  std::map<std::string, InvitationEntry> entries;  // by invitation id
};

// SYNC_STATE_UNAVAILABLE (poisoned lock), SYNC_PAIR_QUEUE_FULL (eight active),
// SYNC_PAIR_ALREADY_PENDING (the id taken, or the device already in an active conversation).
Status<> queue_pair_invitation(InvitationTable& table, std::string_view id, std::string_view device_id,
                               std::string_view device_name, std::string_view direction, std::string_view phase);

// Sets the phase, error and peer id (absent values clear them) and clears the pairing code;
// nothing for an unknown id or a final phase.
void set_invitation_phase(InvitationTable& table, std::string_view id, std::string_view phase,
                          std::optional<std::string> error, std::optional<std::string> peer_id);

// The caller holds the table's lock. Expires the active entries of 60 s and more, removes the
// ended ones of 120 s and more, then the oldest ended ones while 64 or more remain.
void prune_lan_invitations(std::map<std::string, InvitationEntry>& entries);

// Pruned first; newest first (by expiry), equal expiries by id.
std::vector<InvitationListing> list_lan_invitations(InvitationTable& table);

void cancel_active_invitations(InvitationTable& table);

}  // namespace tova::lan_sync
