// The live-text thread of a running session, on the host and on every member: about four times
// a second it polls the hub for the texts addressed to this device, applies them, keeps the
// newest in the session's slot, copies it to the clipboard and announces it when the settings
// ask for it, and keeps the LAN status (last sync, peers) current. A local failure (history save,
// slot, clipboard) only goes to standard error; a member's transport failures are retried at
// every poll and end the session "disconnected" once the host would have expired this member.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/data/live/apply.h"
#include "lan_sync/session/live_text_state.h"
#include "storage/retention.h"

namespace tova::lan_sync {

// The settings the thread reads at each poll with texts.
struct LiveTextSettings {
  bool save_received_text = false;  // lan_transfer_save_received_text
  bool copy_received_text = false;  // lan_transfer_copy_received_text
  bool receive_sound = false;       // lan_sync_receive_sound_enabled
  RetentionSettings retention;      // the history retention policy of the same settings
};

// What the thread reaches outside LAN sync; the shell binds the application's. Until then the
// settings read as unreadable (every switch off) and nothing is written to the clipboard.
struct LiveTextEnvironment {
  std::function<Result<LiveTextSettings>()> settings;
  // Writes the text to the clipboard and waits: an error text, or success with false when
  // nothing is to be reported.
  std::function<Result<bool>(const std::string& text)> write_clipboard;
};
void set_live_text_environment(LiveTextEnvironment environment);

// The cursors and memory of one thread run.
struct LiveTextPollState {
  explicit LiveTextPollState(MonoInstant start) : last_success(start) {}
  std::uint64_t live_cursor = 0;
  std::uint64_t highest_change_cursor = 0;
  LiveApplyState apply;
  MonoInstant last_success;                 // of the last poll that reached the hub
  std::optional<std::string> last_logged;  // the failure last written to standard error
};

enum class LivePollOutcome {
  Polled,         // the answer was taken (also when a local step failed and was reported)
  Retrying,       // the poll failed and the session goes on
  Stopped,        // the stop flag was seen
  SessionEnded,   // the failure ended the session ("disconnected")
};

// One poll with everything that follows it; never sleeps.
LivePollOutcome poll_live_text_once(const LiveTextThreadContext& context, LiveTextPollState& state);

// The thread's body: polls until the stop flag is set or a poll ends the session, pausing about
// 250 ms between polls in 50 ms steps that look at the stop flag.
void run_live_text_sync(LiveTextThreadContext context);

// Copies a text that is not white space only to the clipboard when lan_transfer_copy_received_text
// is on, under the process-wide lock of received-item clipboard copies, and reports it as
// "lan-transfer-clipboard" (kind "text", count 1, no name).
void copy_live_text_to_clipboard(const std::string& text);

}  // namespace tova::lan_sync
