// Whether a running LAN session is moving files, for the quit guard and the status's
// `inspectFileActivity`: queued file work, the outgoing transfer table and the incoming
// transfers are read by the quit guard's rules, each table under its own lock for the scan only.
#pragma once

#include <string_view>

namespace tova {
class StateRegistry;

// The entries of a running LAN sync's tables that mean a file transfer is in progress: a transfer
// marked active or in phase "preparing", "sending" or "receiving"; a delivery in phase "pending" or
// "receiving".
bool lan_transfer_in_progress(bool active, std::string_view phase);
bool lan_delivery_in_progress(std::string_view phase);
}  // namespace tova

namespace tova::lan_sync {

struct LanSession;

// True as soon as one holds, in this order: a file job or file change is queued (or its queue's
// lock is poisoned); the outgoing transfer table is poisoned or has an entry running or in phase
// "preparing", "sending" or "receiving"; the incoming transfer table is poisoned or has an entry
// in phase "pending" or "receiving".
bool lan_session_file_work_in_progress(LanSession& session);

// The quit guard's check: a poisoned session slot counts as running; no session, or one whose
// stop flag is set, as not running; otherwise the running session's `has_active_lan_transfers`.
bool lan_sync_transfers_running(const StateRegistry& states);

}  // namespace tova::lan_sync
