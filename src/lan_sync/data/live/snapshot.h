// The live text a device shows while a LAN session runs: the session's one slot for it, the
// handle the session shares with its live-text thread and the live-text commands, the trims the
// live text is compared by, and its change event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "core/poison.h"

namespace tova::lan_sync {

struct SharedHubRoom;

// The live text this device currently shows. JSON keys in this order: "version", "text",
// "sourcePeerId", "sourceName", "historySaved", "receivedAt".
struct LiveTextSnapshot {
  std::uint64_t version = 0;  // the hub's version of the text
  std::string text;
  std::string source_peer_id;
  std::string source_name;
  bool history_saved = false;    // the text is a paste item of this device's history
  std::int64_t received_at = 0;  // ms since the Unix epoch, when it was stored
  bool operator==(const LiveTextSnapshot&) const = default;
};
const json::Record<LiveTextSnapshot>& describe(json::Tag<LiveTextSnapshot>);

inline constexpr std::string_view kLiveTextChangedEvent = "lan-live-text-changed";

// Where live text goes to and comes from: the room when this device hosts, else the host.
struct LiveTextEndpoint {
  std::shared_ptr<SharedHubRoom> room;                  // set when this device hosts
  std::function<Result<Response>(const Request&)> send;  // set on a member: one request to the host
};

// One session's live-text state, shared by the session, its live-text thread and the commands.
// The slot's version only grows within the session.
struct LiveTextState {
  LiveTextState(SyncStopFlag stop_flag, LiveTextEndpoint link) : stop(std::move(stop_flag)), endpoint(std::move(link)) {}
  const SyncStopFlag stop;  // the session's stop flag; never null
  const LiveTextEndpoint endpoint;
  PoisonMutex slot_mutex;
  std::optional<LiveTextSnapshot> slot;

  bool stopped() const { return stop->load(); }
};

// The empty state a session starts with (a null stop flag gets a fresh one).
std::shared_ptr<LiveTextState> new_live_text_state(SyncStopFlag stop, LiveTextEndpoint endpoint);

// Stores `text` when its version is above the slot's: the snapshot stored (received now), nothing
// when the slot holds that version or a newer one, "SYNC_STATE_UNAVAILABLE" for a poisoned slot.
Result<std::optional<LiveTextSnapshot>> store_live_text(LiveTextState& state, const LiveText& text,
                                                        bool history_saved);

// A copy of the slot, or "SYNC_STATE_UNAVAILABLE" for a poisoned slot.
Result<std::optional<LiveTextSnapshot>> read_live_text(LiveTextState& state);

// The text without leading and trailing Unicode white space (White_Space), U+200B and U+FEFF:
// the form live texts are saved and compared by. Invalid UTF-8 is never cut into.
std::string trim_live_text(std::string_view text);

// Whether nothing is left once leading and trailing Unicode white space (White_Space only) go:
// the test for the receive notice, the clipboard copy and the workspace event.
bool is_white_space_only(std::string_view text);

// "lan-live-text-changed" to "main" with the snapshot; delivery is best effort.
void emit_live_text_changed(const LiveTextSnapshot& snapshot);

}  // namespace tova::lan_sync
