// Turning an idle LAN runtime into a hosting one: check the request, open the listener, form the
// invitation, open the host's storage session, build the room and start the session's threads.
// The first failure undoes what was made before it: the runtime stays idle (listener closed, no
// thread, status untouched).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/transport/listener.h"
#include "lan_sync/hub/lan_address.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

class SessionCommandSender;
class SessionCommandReceiver;

// A start as the start-hosting commands ask for it (only the requested scope's kind switches
// count: the selection rule comes from the status), and the remembered room when hosting resumes
// after a restart.
struct HostStartRequest : StartSyncHostRequest {
  std::optional<recovery::Room> remembered;
};

// The session's threads once they run.
struct HostThreads {
  std::thread listener;
  std::thread live_text;
  std::thread host_loop;
};

// What the session slot holds while this device hosts: the running session (stop flag, command
// channel, threads) together with the hosting session's objects, the room among them.
class HostedLanSession final : public LanSessionHandle {
 public:
  HostedLanSession(HostSession hosted, std::shared_ptr<LanSessionHandle> running);
  const HostSession& hosted() const { return hosted_; }

  std::shared_ptr<LanSessionShared> shared() const override;
  bool stop_requested() const override;
  void request_stop() override;
  Status<> send_settings(SessionSettingsCommand command) override;
  void stop_and_join() override;

 private:
  HostSession hosted_;
  std::shared_ptr<LanSessionHandle> running_;
};

// The steps of a start that other parts of the LAN code provide. `default_host_start_steps`
// fills each with the real one; tests replace some.
struct HostStartSteps {
  // Ends the previous session (or refuses while one runs).
  std::function<Status<>(LanSyncState& lan)> ensure_idle;
  std::function<Result<SyncListener>()> bind_listener;
  LanRouteProbe route_probe;
  // The host's storage session for the room (a remembered room may reuse the previous one).
  std::function<Result<std::shared_ptr<SyncStorageSession>>(LanSyncState& lan,
                                                            const std::shared_ptr<StorageState>& storage,
                                                            const std::string& host_peer_id,
                                                            const std::string& room_id, bool remembered)>
      open_storage_session;
  // Gives back a storage session opened by a start that then failed: its change tracking goes and
  // it waits in the previous-session slot, so batches it still holds are not lost.
  std::function<void(LanSyncState& lan, const std::shared_ptr<StorageState>& storage, const std::string& room_id,
                     std::shared_ptr<SyncStorageSession> session)>
      release_storage_session;
  // Applies the room scope to the storage session under the record store's writer lock.
  std::function<Status<>(const std::shared_ptr<StorageState>& storage, HostStorageLock& lock, const SyncScope& scope)>
      apply_scope;
  // The session file table the storage session holds.
  std::function<std::shared_ptr<SessionFileTable>(SyncStorageSession& session)> file_table_of;
  // The storage session's known session records, as (key, kind code) pairs.
  std::function<std::vector<std::pair<std::string, std::uint8_t>>(const SyncStorageSession& session)>
      known_records_of;
  // The shared state of a new session (`new_lan_session_state`).
  std::function<std::shared_ptr<LanSession>(const HostSession& session)> new_session_state;
  // Starts the listener on `listener`, the live-text thread and the host loop reading `commands`.
  // A thread that cannot start: its error, after the ones already started were stopped and joined.
  std::function<Result<HostThreads>(UniqueFd listener, const HostSession& session, SessionCommandReceiver commands)>
      start_threads;
  // The running session: owns the threads and the channel's sending end (kept in the slot inside
  // a HostedLanSession).
  std::function<std::shared_ptr<LanSessionHandle>(const HostSession& session, SessionCommandSender commands,
                                                  HostThreads threads)>
      make_handle;
};
HostStartSteps default_host_start_steps();

// The LAN status snapshot of the new hosting session, or the first failure's code.
Result<LanSyncStatus> start_sync_host(const HostStartRequest& request);
Result<LanSyncStatus> start_sync_host(const HostStartRequest& request, const HostStartSteps& steps);

// Applies `scope` to the host's storage session under the record store's writer lock:
// "SYNC_STORAGE_CHANGED" when the store is closed or open on another database than the session's.
Status<> apply_scope_to_storage_session(const std::shared_ptr<StorageState>& storage, HostStorageLock& lock,
                                        const SyncScope& scope);

}  // namespace tova::lan_sync
