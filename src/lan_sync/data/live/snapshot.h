// The live text a device shows while a LAN session runs: its record, the slot's reads and writes,
// the trims the live text is compared by, and its change event. The slot itself is the session's
// (session/live_text_state.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/session/live_text_state.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

const json::Record<LiveTextSnapshot>& describe(json::Tag<LiveTextSnapshot>);

inline constexpr std::string_view kLiveTextChangedEvent = "lan-live-text-changed";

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
