// A running LAN sync session as the commands see it: the handle in the session slot, the state the
// session shares with its threads, and the settings command its loop takes. The hub (hosting) and
// the member join (member) make the sessions; until they exist no handle is ever stored, and every
// command finds no session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"
#include "core/poison.h"

namespace tova::lan_sync {

// Draws the next session number: process-wide, starting at 1.
std::uint64_t next_lan_session_number();

// One file of the session's incoming-file list: its id and what the status shows of it.
struct IncomingFileEntry {
  std::string id;
  IncomingFileStatus status;
};

struct LiveTextState;

// Shared by one session's threads.
struct LanSessionShared {
  explicit LanSessionShared(std::uint64_t number) : session_number(number) {}
  // A running session's full state (LanSession) adds the tables its file activity is read from.
  virtual ~LanSessionShared() = default;
  const std::uint64_t session_number;
  std::atomic<bool> stopping{false};
  // File transfers and deliveries in progress; read under `transfer_mutex`.
  PoisonMutex transfer_mutex;
  std::uint64_t active_transfers = 0;
  std::uint64_t active_deliveries = 0;
  // The files arriving from peers, in list order; read and written under `file_mutex`.
  PoisonMutex file_mutex;
  std::vector<IncomingFileEntry> incoming_files;
  // The session's live text (slot, hub endpoint); set when the session starts.
  std::shared_ptr<LiveTextState> live_text;
};

// Whether file transfers or deliveries of the session are in progress: the counts above, and for
// a full session its queued file work and transfer tables (lan_session_file_work_in_progress).
// Never fails: the counts' poisoned lock is read as it stands, a poisoned table counts as busy.
bool has_active_lan_transfers(LanSessionShared& shared);

// The settings command of a running session: its loop applies the interval and the patch to the
// running group and answers on `reply`.
struct SessionSettingsCommand {
  std::optional<ScopePatch> patch;
  std::optional<std::uint32_t> interval_seconds;
  diag::OneShot<Status<>>::Sender reply;
};

class LanSessionHandle {
 public:
  virtual ~LanSessionHandle() = default;
  virtual std::shared_ptr<LanSessionShared> shared() const = 0;
  // The session's stop flag is set (it is ending or has ended).
  virtual bool stop_requested() const = 0;
  // Sets the session's stop flag so its threads begin to end; does not wait for them.
  virtual void request_stop() = 0;
  // Hands a settings command to the session's loop; "SYNC_NOT_RUNNING" once its channel closed.
  virtual Status<> send_settings(SessionSettingsCommand command) = 0;
  // Sets the stop flags and waits for every worker and transfer thread of the session.
  virtual void stop_and_join() = 0;
};

}  // namespace tova::lan_sync
