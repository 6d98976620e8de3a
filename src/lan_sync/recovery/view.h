// How a device sees its remembered LAN group when another member asks: the View record with its
// exact JSON form, the checks a received view passes before anything trusts it, and the builders
// of this device's own view from the recovery state and the LAN sync status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/trust/recovery_file.h"

namespace tova::lan_sync {

struct RecoveryState;
struct LanSyncStatus;
struct LanRuntimeContext;

// A view reports at most this many members and connected peers.
inline constexpr std::size_t kMaxViewMembers = 256;
inline constexpr std::uint64_t kMaxViewConnectedCount = 256;
// How long after being marked connected a member still reports the host's term as followed.
inline constexpr std::int64_t kFollowingFreshSeconds = 5;

// One device's view of its remembered group. Written with its keys in declaration order; absent
// optionals are written as null.
struct View {
  std::string group;  // room identity: 64 hex digits
  Member member;      // the sender itself; its addresses are sent empty
  std::uint16_t port = 0;  // the sender's recovery listener
  bool enabled = false;    // automatic recovery allowed on the sender now
  bool attached = false;   // connected as a member to a running session of this group
  // Only while the sender hosts this group; led by the sender.
  std::optional<recovery::Term> term;
  // Only while the sender was marked connected to this group's host within the last 5 s; led by
  // the host.
  std::optional<recovery::Term> following;
  std::vector<Member> members;           // without the blocked ones, by ascending device id
  std::uint64_t connected_count = 0;     // written "connectedCount": peers other than the host
  std::optional<std::string> invitation; // only while hosting: the running session's invitation
  SyncScope scope;
  std::uint32_t interval = 0;  // seconds: 3, 5 or 10
  bool operator==(const View&) const = default;
};

// Keys outside the list, repeated keys and values of the wrong type are refused; term, following
// and invitation may be null or missing, the rest are required; member objects and terms only in
// their object form.
const json::Record<View>& describe(json::Tag<View>);

// Reads one View from its JSON text (white space allowed around tokens); SYNC_INVALID_MESSAGE for
// any fault. The values are not judged: that is validate_recovery_view's.
Result<View> deserialize_recovery_view(std::string_view text);

// The rules a received view must meet, in a fixed order, stopping at the first failure: the
// member check's code, SYNC_RECOVERY_INVALID, the peer id check's code for a followed leader,
// the invitation parser's code, or SYNC_AUTH_FAILED for a hosted invitation of another group.
Status<> validate_recovery_view(const View& view);

// The caller holds state.mutex. Whether automatic recovery may run now: never while the state is
// not loaded or its last storage error is a load or save failure; else the document's `enabled`
// once the room was active, its `startup` before.
bool recovery_allowed_locked(const RecoveryState& state);

// The caller holds state.mutex. This device's view from the remembered room, the status snapshot,
// its recovery listener port and the allowed flag; SYNC_NOT_RUNNING without a room.
Result<View> recovery_room_view(const RecoveryState& state, const LanSyncStatus& status, std::uint16_t port,
                                bool allowed);

// This device's current view, under the runtime's operation lock (SYNC_STATE_UNAVAILABLE when it
// is poisoned): the running group remembered first (unforced; its failure is returned), then
// SYNC_NOT_RUNNING when the group was left or none is remembered.
Result<View> build_local_recovery_view(LanRuntimeContext& context);

}  // namespace tova::lan_sync
