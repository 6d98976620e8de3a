// The storage side of one LAN sync session (what the session knows of the local record store:
// records exchanged, the sending rule last committed, group keys, the outbox) and the state a
// running session shares with its threads. A storage session outlives its session in the
// storage-session cache, so a later session of the same room, peer and database goes on with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/transport/connection.h"
#include "core/poison.h"

namespace tova {
class Storage;
class StorageState;
class StorageWriteGuard;
}  // namespace tova

namespace tova::lan_sync {

struct StorageSessionCache;
struct SharedHubRoom;
struct Request;
struct TransferTable;
// What a device transfer prepares its change with (session/transfer_change_sources.h).
struct TransferChangeSources;
// The session's shared file and receive tables; made by the storage session parts' `new_tables`.
struct SessionTables;
// What a storage session takes from the layers above the hub (session/storage_session_parts.h).
class StorageSessionParts;
// What an exchange's follow-up takes from the layers above the hub (session/follow_up_steps.h).
class FollowUpSteps;

// One entry of the per-rule table the collection keeps.
struct SelectionEntry {
  std::string kind;
  std::string id;
  std::uint64_t generation = 0;
  bool operator==(const SelectionEntry&) const = default;
};

// The sending rule last committed to the store, what its last collection reported, and the
// collection's per-rule table (by text key) with its generation counter.
struct SelectionState {
  SelectionRule rule = default_selection_rule();
  std::optional<SelectionReport> report;
  std::map<std::string, SelectionEntry> table;
  std::uint64_t generation = 0;
  bool operator==(const SelectionState&) const = default;
};

// What the session knows of one record kind (image records, paste items, path references).
struct SessionKindTables {
  // One text key of a record to another (the collection's key-map pairs).
  std::unordered_map<std::string, std::string> key_map;
  // Change key -> the record as last collected (the record loaders' own snapshot type); an
  // emptied entry (null) keeps its key.
  std::map<std::string, std::shared_ptr<const void>> record_map;
  // Change key -> the record kind it travels as, for every change sent or applied.
  std::map<std::string, SyncRecordKind> record_kinds;
  // Records the collection leaves out.
  std::set<std::string> skipped;
};

// One row of temp.tovaline_lan_group_keys, saved when the tracking is removed.
struct SavedGroupKey {
  std::string kind;
  std::string local_id;
  std::string wire_key;
  bool operator==(const SavedGroupKey&) const = default;
};

// A file of a received multi-file transfer waiting for the rest of its batch.
struct ClipboardBatchItem {
  std::string path;
  std::string name;
  bool operator==(const ClipboardBatchItem&) const = default;
};
struct ClipboardBatch {
  std::string batch_key;
  std::map<std::uint64_t, ClipboardBatchItem> items;  // by index in the batch
};
inline constexpr std::size_t kMaxPendingClipboardBatches = 32;
inline constexpr std::size_t kMaxSessionFileWarnings = 20;

struct SyncStorageSession {
  // This device's peer id in the session's room.
  std::string local_peer_id;
  // The database file the session was opened for.
  std::filesystem::path database_path;
  // Set once the change tracking is removed; a closed session collects nothing.
  bool closed = false;
  SelectionState selection;
  SessionKindTables images;
  SessionKindTables pastes;
  SessionKindTables paths;
  // Image records whose changes are still to be collected.
  std::set<std::string> pending_images;
  // Newest last, at most kMaxSessionFileWarnings.
  std::vector<std::string> file_warnings;
  std::vector<SavedGroupKey> saved_group_keys;
  std::set<std::string> applied_transfer_keys;
  std::deque<ClipboardBatch> pending_clipboard_batches;
  // Shared with the hosted room.
  std::shared_ptr<SessionTables> tables;
  // The parts the session was opened with (open_sync_storage_session), which its exchanges and
  // its end go on with; none means the bare parts.
  std::shared_ptr<const StorageSessionParts> parts;
  // Batches the hub has not acknowledged yet.
  SyncOutbox outbox;
  // Records deleted here that the last reconciliation asked the host for, by key, with the version
  // asked for, and those of them whose whole record has come since: a version that came and was
  // found older than the deletion is not asked for again; one that has not come yet is.
  std::map<std::string, std::string> deleted_wants;
  std::set<std::string> deleted_wants_answered;
  // Records the host listed as deleted while this device holds them in another version, by key,
  // with the version listed, so that another member's copy (maybe with a later edit) reaches this
  // device; and those whose whole record has come since the last round. Each is asked for in
  // every round until a copy has come or no member can send one, and a version once so settled
  // is not asked for again.
  std::map<std::string, std::string> host_deleted_asks;
  std::set<std::string> host_deleted_answered;
  // What the host's pages listed in this session: the host's epoch and, by key, the version and
  // whether it is deleted there. A row held here in that very version is not offered again.
  std::string listed_epoch;
  std::map<std::string, std::pair<std::string, bool>> listed_versions;
  // How far this session's rounds got with the host's ledger `epoch`. Reading and offering go on
  // past records still on their way, which are asked for and offered again by key in every round;
  // the stored marks follow only once nothing is pending, so a restart compares from there again.
  struct ReconcileCursor {
    std::string epoch;
    std::uint64_t read_after = 0;   // the host's rows up to this sequence number were compared
    std::int64_t offer_after = 0;   // this device's rows up to this sequence number were offered
    std::map<std::string, LedgerEntry> pending_wants;   // listed rows asked for, not here yet
    std::set<std::string> pending_offers;  // rows the host asked for and was sent
  };
  std::optional<ReconcileCursor> reconcile_cursor;
};

// Appends warnings and keeps only the newest kMaxSessionFileWarnings.
void trim_file_warnings(std::vector<std::string>& warnings);

// The records the session holds, as (change key, kind) pairs, for a resumed join or a hosting
// session resuming a remembered room; transfer keys (":transfer-") are left out.
std::vector<std::pair<std::string, SyncRecordKind>> known_session_records(const SyncStorageSession& session);

// The storage session for a new session of `room_id` as `peer_id`: with `reuse` and a cached one
// of the same room, peer and database path, that one with its tracking reinstalled, its outbox
// renumbered and its sent log turned to a new session (what it sent goes out again); otherwise a
// fresh one with its tracking installed. Either way it keeps `parts` (null: the bare parts), whose
// tracking it is given, and the cache is emptied.
// "SYNC_STATE_UNAVAILABLE" for a poisoned cache; the store's lock text; the tracking's errors.
Result<std::shared_ptr<SyncStorageSession>> open_sync_storage_session(StorageSessionCache& cache,
                                                                       std::shared_ptr<const StorageSessionParts> parts,
                                                                       const StorageState& storage,
                                                                       const std::string& peer_id,
                                                                       const std::string& room_id, bool reuse);

// Leaves an ended session's storage session in the cache for the next session of the same room
// (a poisoned cache is used as it stands), replacing what it held.
void keep_storage_session(StorageSessionCache& cache, std::string room_id, std::filesystem::path database_path,
                          std::shared_ptr<SyncStorageSession> session);

// The store, opened for `database_path` (compared as paths)? A closed store or another database
// gives "SYNC_STORAGE_CHANGED".
Status<> check_session_database(const Storage* storage, const std::filesystem::path& database_path);
// The store's write half for work on `session`: "存储状态写锁已损坏" when poisoned,
// "SYNC_STORAGE_CHANGED" when the store is closed or now holds another database.
Result<StorageWriteGuard> lock_session_storage(const StorageState& storage, const SyncStorageSession& session);

// --- The state a running session shares with its threads ---------------------------------------

// A received path reference held back until its file has arrived.
struct IncomingTransfer {
  SyncEvent event;
  std::string phase;  // "pending", "receiving", "complete", "saved", or the file worker's
  std::optional<std::string> source_name;
};
inline constexpr const char* kIncomingPending = "pending";
inline constexpr const char* kIncomingReceiving = "receiving";
inline constexpr const char* kIncomingComplete = "complete";
inline constexpr const char* kIncomingSaved = "saved";
inline constexpr const char* kIncomingFailed = "failed";

// A file job of the session's file-transfer worker.
struct FileJob {
  std::string transfer_key;
};

struct LanSession : LanSessionShared {
  LanSession(std::uint64_t number, SyncStopFlag stop_flag) : LanSessionShared(number), stop(std::move(stop_flag)) {}
  // Joins the workers still held (a worker that drops the last reference is detached).
  ~LanSession();
  LanSession(const LanSession&) = delete;
  LanSession& operator=(const LanSession&) = delete;
  // Set once the session winds down; never null.
  const SyncStopFlag stop;
  std::shared_ptr<StorageState> storage;
  std::filesystem::path database_path;
  std::string local_peer_id;
  // Received path references by change key, for the life of the session.
  PoisonMutex incoming_mutex;
  std::map<std::string, IncomingTransfer> incoming;
  PoisonMutex file_jobs_mutex;
  std::deque<FileJob> file_jobs;
  // Outgoing files for the upload worker, in order; at most one upload worker runs.
  PoisonMutex file_changes_mutex;
  std::deque<FileChange> file_changes;
  std::atomic<bool> upload_worker_running{false};
  // This device's outgoing transfers (the same table the session's loop keeps); never null once
  // the session runs.
  std::shared_ptr<TransferTable> transfers;
  // The worker threads the session started; joined when the session stops.
  PoisonMutex workers_mutex;
  std::vector<std::thread> workers;
  // Where the session's file requests go: the host's own room while hosting, else the sender
  // that reaches the host. Set by the session start before any file worker runs.
  std::shared_ptr<SharedHubRoom> host_room;
  std::function<Result<Response>(const Request&)> host_send;
  // The session's receive registry with its file table (the storage session's tables).
  std::shared_ptr<SessionTables> tables;
  // The record loaders, change builders and spool this session's transfers are prepared with,
  // given by the session's start (the LAN state's session steps).
  std::shared_ptr<const TransferChangeSources> transfer_sources;
  // The delivery and the file workers of this session's follow-up, given the same way; none
  // means the bare steps.
  std::shared_ptr<const FollowUpSteps> follow_up;
  // The sending end of the session loop's command channel, for delivery requests.
  SessionCommandSender commands;
  // A receive worker runs (set by its starter, cleared by the worker).
  std::atomic<bool> receive_worker_running{false};
  // Workers whose work is done and that only wait to be joined; under `workers_mutex`.
  std::vector<std::thread::id> ended_workers;

  bool stop_requested() const { return stop->load(); }
};

struct LanSessionValues {
  SyncStopFlag stop;  // made when null
  std::shared_ptr<StorageState> storage;
  std::filesystem::path database_path;
  std::string local_peer_id;
  std::shared_ptr<SharedHubRoom> host_room;
  std::function<Result<Response>(const Request&)> host_send;
  std::shared_ptr<SessionTables> tables;
  std::shared_ptr<TransferTable> transfers;  // made when null
  std::shared_ptr<const TransferChangeSources> transfer_sources;
  std::shared_ptr<const FollowUpSteps> follow_up;
};
// A new session's shared state with the next session number and empty tables.
std::shared_ptr<LanSession> new_lan_session_state(LanSessionValues values);

// Joins every worker thread the session started (the stop flag must be set first).
void join_lan_session_workers(LanSession& session);

// Sleeps `total` in short slices, so a worker's wait never holds up a stop: false as soon as the
// session is stopped, true once the time has passed.
bool sleep_while_session_runs(const LanSession& session, std::chrono::steady_clock::duration total);

}  // namespace tova::lan_sync
