// The member sync worker: one thread per member session. It wakes at least every 100 ms for a
// session command, the stop flag and the local-change flag; exchanges with the host at the room
// interval, at once after a local write and for a settings command; carries out transfers and
// saves of received transfers; keeps the LAN status current. A failed exchange is handled by the
// exchange error rules (retry, resend one by one, or end the session as "disconnected").
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/result.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/local_address.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct LanSyncStatusHandle;
struct LanSession;
struct SyncStorageSession;
struct StorageSessionCache;
struct TransferTable;
struct SessionFileTable;
class ReceivedCursorWriter;

// One request to the host and its answer or transport error code; the real one is
// `send_sync_request` to the host address under the group key. Tests put a twin here.
using HostRequestSender = std::function<Result<Response>(const Request&)>;
// The sender that reaches `host` under `group_key`.
HostRequestSender network_host_sender(const SyncPeerAddress& host, const SyncKey& group_key);

// Everything the join session hands the worker; shared objects by reference count.
struct MemberWorkerContext {
  explicit MemberWorkerContext(SessionCommandReceiver receiver) : commands(std::move(receiver)) {}
  SessionCommandReceiver commands;
  std::string local_peer_id;
  std::string host_peer_id;
  std::string room_id;
  std::shared_ptr<SyncStorageSession> storage_session;
  std::filesystem::path database_path;
  HostRequestSender send;
  std::uint64_t initial_cursor = 0;
  SyncStopFlag stop;
  // The LAN state's local-change flag (raised by every record writer).
  std::shared_ptr<std::atomic<bool>> local_change;
  std::shared_ptr<LanSyncStatusHandle> status;
  std::shared_ptr<LanSession> session;
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<TransferTable> transfers;
  // Where the prepared files of this device's transfers are read from for upload.
  std::shared_ptr<SessionFileTable> files;
  // The LAN state, for ending the session through the slot after a fatal error (may be null).
  std::shared_ptr<LanSyncState> lan;
  // Where the storage session goes when the worker ends, for the next session of the same room.
  std::shared_ptr<StorageSessionCache> previous_session;
  // Told the cursor of every accepted answer once its events are in the database (may be null).
  std::shared_ptr<ReceivedCursorWriter> received_cursor;
};

// The thread's body; returns when the session has ended (stop flag, or a fatal exchange error,
// which it reports as "disconnected"). Its end steps remove the change tracking, store the
// storage session in the previous-session slot and send `leave`.
void run_member_sync_worker(MemberWorkerContext context);

// One `file_begin` or `file_write` request: its transport code, the answer's `error`,
// "SYNC_INVALID_RESPONSE" without a `fileReply`, else the file reply.
Result<FileReply> request_file_reply(const HostRequestSender& send, const Request& request);

// Sets the uploaded byte count of the request's transfer entry (created when absent); a poisoned
// table is left alone.
void record_upload_progress(TransferTable& table, const std::string& request_id, std::uint64_t bytes);

// Under the status lock (a poisoned one is still used): sentChanges + 1, lastSyncAt now; then emits.
void record_sent_transfer(LanSyncStatusHandle& status);

}  // namespace tova::lan_sync
