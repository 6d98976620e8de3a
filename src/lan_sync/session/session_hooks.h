// The steps of a session start that later parts of LAN sync provide: hosting a group and joining
// one as a member, and the clean-up of files dropped for sending. Until they are installed, hosting
// and joining answer that they are not part of this build, and there are no dropped files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

// What hosting a new group is given: the name already trimmed, the interval as asked (the host
// checks it), the scope whose selection the host replaces by the current sending rule.
struct StartSyncHostRequest {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::string device_name;
  std::uint32_t interval_seconds = 5;
  SyncScope scope;
};
// The status record of the hosted session, or the host's refusal.
using StartSyncHostHook = std::function<Result<LanSyncStatus>(const StartSyncHostRequest&)>;
void set_start_sync_host_hook(StartSyncHostHook hook);
// The installed hook, or "the LAN hub is not part of this build".
Result<LanSyncStatus> start_sync_host(const StartSyncHostRequest& request);

// What joining a group is given: the name and the invitation text, both trimmed.
struct LanJoinRequest {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::string device_name;
  std::string invitation;
};
using LanJoinHook = std::function<Result<LanSyncStatus>(const LanJoinRequest&)>;
void set_lan_join_hook(LanJoinHook hook);
// The installed hook, or "the LAN member join is not part of this build".
Result<LanSyncStatus> run_lan_join_session(const LanJoinRequest& request);

// Discards the files dropped for sending and not sent yet; installed by the file transfer.
void set_clear_pending_dropped_files_hook(std::function<void()> hook);
void clear_pending_dropped_files();
// Discards the dropped files begun under `local_peer_id`; run by the clean-up of a session that its
// own threads ended, under the LAN control lock. Installed by the file transfer.
void set_discard_session_drops_hook(std::function<void(const std::string& local_peer_id)> hook);
void discard_session_drops(const std::string& local_peer_id);

}  // namespace tova::lan_sync
