// What starting, joining and ending a session take from the layers above the session: hosting a
// group (the hub), joining one as a member, the clean-up of the files dropped for sending (the
// file transfer), the live-text thread of a session (the data exchange), and what every session
// is given to go on with: the sources its device transfers are prepared with, its storage
// session's parts and its exchanges' follow-up (the data exchange and the file transfer). The
// application gives lan_session_steps (lan_sync/commands.h) to new_lan_sync_state, which keeps
// them in the LAN state; tests give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/session/live_text_state.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

class FollowUpSteps;
class StorageSessionParts;
struct TransferChangeSources;

// What hosting a new group is given: the name already trimmed, the interval as asked (the host
// checks it), the scope whose selection the host replaces by the current sending rule.
struct StartSyncHostRequest {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::string device_name;
  std::uint32_t interval_seconds = 5;
  SyncScope scope;
};
// What joining a group is given: the name and the invitation text, both trimmed.
struct LanJoinRequest {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::string device_name;
  std::string invitation;
};
class SessionSteps {
 public:
  virtual ~SessionSteps() = default;
  // The status record of the hosted session, or the host's refusal.
  virtual Result<LanSyncStatus> host(const StartSyncHostRequest& request) const = 0;
  // The status record after the join (state "connected"), or the first refusal.
  virtual Result<LanSyncStatus> join(const LanJoinRequest& request) const = 0;
  // Discards the files dropped for sending and not sent yet.
  virtual void clear_pending_dropped_files() const = 0;
  // Discards the dropped files begun under `local_peer_id`; run by the clean-up of a session that
  // its own threads ended, under the LAN control lock.
  virtual void discard_session_drops(const std::string& local_peer_id) const = 0;
  // Starts the live-text thread of a session that hosting or joining has just begun, or gives an
  // empty thread where the session shows no live text. A thread that cannot start throws
  // std::system_error, as std::thread does.
  virtual std::thread start_live_text(LiveTextThreadContext context) const = 0;
  // The record loaders, change builders and spool (session/transfer_change_sources.h) that every
  // session started for this LAN state prepares its device transfers with.
  virtual std::shared_ptr<const TransferChangeSources> transfer_sources() const = 0;
  // The change tracking, outgoing collection and tables (session/storage_session_parts.h) every
  // storage session of this LAN state is opened with; never null.
  virtual std::shared_ptr<const StorageSessionParts> storage_session_parts() const = 0;
  // The delivery and file workers (session/follow_up_steps.h) every session of this LAN state
  // follows its exchanges with; never null.
  virtual std::shared_ptr<const FollowUpSteps> follow_up_steps() const = 0;
};

}  // namespace tova::lan_sync
