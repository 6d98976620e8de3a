// The hub's relay of changes: one peer's batch is checked whole, then every change that may
// travel becomes a queued event addressed to the members that hold its record. The refresh keeps
// the room's side tables in step with its members and prunes the taken head of the event queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

struct HubRoom;

// The most changes one batch may carry.
inline constexpr std::size_t kMaxFanOutChanges = 200;
// The most session records one hosting session keeps.
inline constexpr std::size_t kMaxSessionRecords = 10000;
// The most bytes of encoded changes the event queue holds once a batch is admitted (96 MiB).
inline constexpr std::uint64_t kMaxQueuedEventBytes = 100663296;

// The scope a batch is tested under, and the join count its new records are addressed up to.
struct FanOutRule {
  SyncScope scope;
  std::uint64_t epoch = 0;
};

struct SyncChangeCheck;
// Both checks' outcomes for each change of a batch, in batch order (check_sync_changes). Worked
// out before the room mutex is taken (image decoding is slow); the check pass reports them at
// their own steps so the order of errors does not change.
using BatchContentChecks = std::vector<SyncChangeCheck>;

// Checks the whole batch of `sender`, then queues its changes. Without `given_rule` the host is
// tested under the room scope and the join count, a member under its answer scope narrowed by its
// effective scope and its epoch. With `content_checks` (one entry per change) those outcomes are
// used instead of running the shape and content checks here. Any error before the fan-out pass leaves the
// room as it was, apart from the refresh. The caller holds the room mutex. Edits of one record
// made on two devices at once both travel: every device keeps the later one by its stamps.
Status<> fan_out_changes(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                         const std::optional<FanOutRule>& given_rule = std::nullopt,
                         const BatchContentChecks* content_checks = nullptr);

// Drops what departed members leave behind (device bindings, announced uploads, settled file
// deliveries, live-text entries) and removes the head events that no present recipient still
// needs. The caller holds the room mutex.
void refresh_fan_out(HubRoom& room);

// Room for `size` more queued bytes: the departed members are dropped oldest first (with the
// events only they still waited for) until the queue has room. False when it still has none.
bool make_event_queue_room(HubRoom& room, std::uint64_t size);

// The key's transfer control is marked cancelled (made when missing; never left paused).
void cancel_transfer_control(HubRoom& room, std::string_view key);

// Releases the hub's own hold "delivery:<key>" on the delivered file; a failure is ignored (the
// hold may be gone already).
void release_delivery_hold(HubRoom& room, std::string_view key, const SyncFile& file);

}  // namespace tova::lan_sync
