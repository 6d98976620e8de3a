// The one LAN sync status of the process: what this device does in LAN sync, under which name,
// with which sending rule, peers, counters and errors. It lives behind its own lock, the
// innermost of the LAN locks; every reader works on a deep copy taken under that lock, and the
// status object the UI receives is written from such a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "core/poison.h"

namespace tova::lan_sync {

// The three values of LanSyncStatus::state.
inline constexpr std::string_view kLanStateStopped = "stopped";
inline constexpr std::string_view kLanStateHosting = "hosting";
inline constexpr std::string_view kLanStateConnected = "connected";

// One file arriving from a peer, as the session's incoming-file list shows it.
struct IncomingFileStatus {
  std::uint64_t sequence = 0;
  std::string peer_id;
  std::optional<std::string> peer_name;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  std::string phase;  // the receiver's phase text: "receiving", "paused", "saving", ...
  std::optional<std::string> error;
  bool operator==(const IncomingFileStatus&) const = default;
};

// Counts of the last selection of records to send.
struct SelectionReport {
  std::uint32_t eligible = 0;
  std::uint32_t skipped_existing = 0;
  std::uint32_t skipped_category = 0;
  bool operator==(const SelectionReport&) const = default;
};

struct LanSyncStatus {
  std::string state{kLanStateStopped};
  std::string device_name;
  std::optional<std::string> local_peer_id;
  std::optional<std::string> coordinator_peer_id;
  std::optional<std::string> invitation;
  std::uint32_t interval_seconds = 5;
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::optional<std::int64_t> last_sync_at;  // ms since the Unix epoch
  std::optional<std::string> error;          // the last LAN error code
  std::uint64_t sent_changes = 0;
  std::uint64_t received_changes = 0;
  std::vector<std::string> file_warnings;
  // Filled only in the snapshot of get_lan_sync_status; empty in the shared record.
  std::vector<IncomingFileStatus> incoming_files;
  std::optional<std::uint64_t> file_session;
  std::optional<bool> active_file_transfers;
  std::optional<SelectionReport> selection_report;
  bool operator==(const LanSyncStatus&) const = default;
};

// Keys in declaration order; absent optional members written as null, except incomingFiles
// (left out while empty), fileSession and activeFileTransfers (left out while absent).
const json::Record<IncomingFileStatus>& describe(json::Tag<IncomingFileStatus>);
const json::Record<SelectionReport>& describe(json::Tag<SelectionReport>);
const json::Record<LanSyncStatus>& describe(json::Tag<LanSyncStatus>);

// The status object: one compact JSON object.
std::string serialize_lan_sync_status(const LanSyncStatus& status);

// The switches a device offers before it chose any: images with their text, favourites and
// annotations, pasted texts and images with their favourites, file favourites; the rest off.
SyncScope initial_lan_sync_scope(const SelectionRule& selection);

// The record start-up creates: "stopped", interval 5, the initial scope around the loaded
// sending rule; when the load failed, the fallback rule and the error "SYNC_SENDING_LOAD_FAILED".
LanSyncStatus initial_lan_sync_status(std::string device_name, const Result<SelectionRule>& sending_rule);

// The status and its lock. A status that starts with the failed sending-rule load remembers the
// failure until a rule is loaded or stored, so that no later change of `error` hides it.
struct LanSyncStatusHandle {
  explicit LanSyncStatusHandle(LanSyncStatus initial)
      : status(std::move(initial)), sending_load_failed(status.error == kSyncSendingLoadFailed) {}
  mutable PoisonMutex mutex;
  LanSyncStatus status;
  // Under `mutex`: the fallback rule governs until a load or a stored rule replaces it.
  bool sending_load_failed = false;
};

// With the status lock held: while the sending-rule load failure stands, an `error` left empty
// shows it again.
void keep_sending_load_error(LanSyncStatusHandle& handle);

// With the status lock held: a rule was loaded or stored; the load failure is over and its error
// goes.
void end_sending_load_failure(LanSyncStatusHandle& handle);

// A complete copy taken under the lock. Never fails: a lock left poisoned is taken over with the
// record as it stands.
LanSyncStatus lan_sync_status_snapshot(const LanSyncStatusHandle& handle);

// The retry of a failed sending-rule load, with the caller holding the LAN control lock: under
// the status lock (taken over when poisoned), and only while `error` is exactly
// "SYNC_SENDING_LOAD_FAILED", runs `load`; its rule replaces the scope's selection and clears the
// error, its failure changes nothing. Returns whether the rule was replaced.
bool retry_sending_rules_load(LanSyncStatusHandle& handle, const std::function<Result<SelectionRule>()>& load);

}  // namespace tova::lan_sync
