#include "lan_sync/files/jobs/transfer_jobs.h"

#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/transfer_images.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/files/auto_files/pause.h"
#include "lan_sync/files/auto_files/upload.h"
#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/files/transfer_commands.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/request.h"
#include "lan_sync/session/running_session.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {

// Named so that its helpers keep apart from other files of a unity batch.
namespace transfer_jobs_detail {

// How long a record handed to the session loop is waited for.
constexpr std::chrono::seconds kRecordTransferWait{30};

bool is_file_source(const DeviceTransferItem& item) {
  const auto* record = std::get_if<TransferRecord>(&item);
  return !record || record->kind == TransferRecordKind::Path;
}

// Where the file to stage is and what its change carries besides the file.
struct StagingSource {
  std::string path;
  std::string name;
  std::int64_t timestamp_ms = 0;
  std::optional<bool> favorite;
  std::optional<TransferGroup> group;
};

// The path reference's file and facts, and the group checked against the store, with the store
// read-locked and checked to be the session's.
Result<StagingSource> load_path_reference_source(const LanSession& session, const TransferRecord& record) {
  if (!session.storage) return err(kSyncStorageChanged);
  auto read = read_storage_state(*session.storage);
  if (!read) return err(std::move(read).error());
  Storage* store = read->operator->();  // null while no store is open
  TOVA_CHECK(check_session_database(store, session.database_path));

  const TransferChangeSources& sources = session_transfer_sources(session);
  TOVA_TRY(std::optional<TransferGroup> group,
           required_transfer_source(sources.load_group_snapshot, "load_group_snapshot")(*store, record));

  SyncPathReference reference;
  {
    auto conn = lock_read_connection(*store);
    if (!conn) return err(lan_storage_error_text(conn.error()));
    auto loaded = load_sync_path_reference(**conn, record.id);
    if (!loaded) return err(lan_storage_error_text(loaded.error()));
    if (!*loaded) return err(kSyncTransferRecordMissing);
    reference = std::move(**loaded);
  }
  auto resolved = resolve_path_ref_sync_file(*store, reference);
  if (!resolved) return err(lan_storage_error_text(resolved.error()));
  return StagingSource{resolved->string(), reference.filename, reference.created_at_ms, reference.favorite,
                       std::move(group)};
}

Result<StagingSource> staging_source(const LanSession& session, const DeviceTransferItem& item) {
  if (const auto* path = std::get_if<std::string>(&item)) {
    TOVA_TRY(SyncFile description, describe_local_sync_file(*path));
    return StagingSource{*path, std::move(description.name), clock().now_ms(), std::nullopt, std::nullopt};
  }
  const auto& record = std::get<TransferRecord>(item);
  if (record.kind != TransferRecordKind::Path) return err(kSyncInvalidData);
  return load_path_reference_source(session, record);
}

// Runs `change` on the entry of `request_id` under the table lock; a poisoned table skips it.
template <typename Change>
void update_entry(TransferTable& table, const std::string& request_id, Change change) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return;
  change(table.entries[request_id]);
}

class TransferJobRun {
 public:
  TransferJobRun(LanSession& session, const TransferRequest& job, TransferControl& control)
      : session_(session),
        table_(*session.transfers),
        job_(job),
        control_(control),
        key_(transfer_key(session.local_peer_id, job.request_id)) {}

  // From the first pause check to the hub's acceptance.
  Status<> run() {
    TOVA_CHECK(wait_paused());
    std::optional<SyncChange> prepared;
    {
      PoisonLock lock(table_.mutex);
      if (table_.mutex.poisoned()) return err(kSyncStateUnavailable);
      prepared = table_.entries[job_.request_id].prepared_change;
    }
    if (!prepared) {
      TOVA_TRY(SyncChange change, prepare());
      prepared = std::move(change);
    }
    if (!prepared->file) return err(kSyncFileNotReady);
    TOVA_CHECK(wait_paused());
    if (!session_.host_room) {
      update_entry(table_, job_.request_id,
                   [](TransferEntry& entry) { entry.phase = std::string(kTransferPhaseSending); });
      TOVA_CHECK(upload_prepared_file(session_, key_, *prepared->file, control_, job_.request_id));
      TOVA_CHECK(wait_paused());
    }
    TOVA_CHECK(hand_over(*prepared));
    if (control_.cancelled.load()) return err(kSyncTransferCancelled);
    mark_transfer_receiving(table_, job_, *prepared);
    return ok_status();
  }

 private:
  Status<> wait_paused() const { return wait_while_transfer_paused(control_, *session_.stop); }

  // Stages the file once for this request id; the change is kept for a retry.
  Result<SyncChange> prepare() {
    TOVA_TRY(StagingSource source, staging_source(session_, job_.item));
    update_entry(table_, job_.request_id, [&](TransferEntry& entry) { entry.file_name = source.name; });
    // A member of a group travels as a file whatever it holds; alone it must pass the image check.
    if (!source.group) {
      const TransferChangeSources& sources = session_transfer_sources(session_);
      TOVA_CHECK(required_transfer_source(sources.check_transfer_image, "check_transfer_image")(source.path,
                                                                                              source.name));
    }
    TOVA_CHECK(wait_paused());
    if (!session_.tables) return err(kSyncStateUnavailable);
    const auto progress = [&](std::uint64_t copied, std::uint64_t total) {
      update_entry(table_, job_.request_id, [&](TransferEntry& entry) {
        entry.file_name = source.name;
        entry.prepared_bytes = copied;
        entry.file_size = total;
      });
    };
    TOVA_TRY(SyncFile file, prepare_transfer_file(*session_.tables, source.path, source.name, progress,
                                                  [this] { return wait_paused(); }, key_));
    SyncChange change = attach_transfer_group(
        new_path_ref_transfer_entry(key_, source.timestamp_ms, file, source.favorite), std::move(source.group));
    update_entry(table_, job_.request_id, [&](TransferEntry& entry) { entry.prepared_change = change; });
    return change;
  }

  Status<> hand_over(const SyncChange& change) {
    if (session_.host_room) {
      auto room = lock_hub_room(*session_.host_room);
      if (!room) return err(kSyncStateUnavailable);
      TOVA_TRY(const Response answer, hub_route_transfer(**room, session_.local_peer_id, change, job_.targets));
      if (answer.error) return err(*answer.error);
      return ok_status();
    }
    if (!session_.host_send) return err(kSyncNotRunning);
    TOVA_TRY(const Response answer,
             session_.host_send(Request{Request::Transfer{session_.local_peer_id, job_.targets, change}}));
    if (answer.error) return err(*answer.error);
    if (answer.peer_id != session_.local_peer_id) return err(kSyncInvalidResponse);
    return ok_status();
  }

  LanSession& session_;
  TransferTable& table_;
  const TransferRequest& job_;
  TransferControl& control_;
  const std::string key_;
};

// Checks and starts an attempt on the entry: "SYNC_TRANSFER_BUSY", "SYNC_TRANSFER_CHANGED", or
// whether there is work to do (false: the transfer is already complete).
Result<bool> start_attempt(TransferTable& table, const TransferRequest& job, bool member) {
  const std::string fingerprint = transfer_fingerprint(job.item);
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  TransferEntry& entry = table.entries[job.request_id];
  if (entry.running) return err(kSyncTransferBusy);
  if ((entry.fingerprint && *entry.fingerprint != fingerprint) ||
      (!entry.targets.empty() && entry.targets != job.targets))
    return err(kSyncTransferChanged);
  entry.fingerprint = fingerprint;
  entry.targets = job.targets;
  if (entry.phase == kTransferPhaseComplete) return false;
  entry.running = true;
  if (entry.attempt != std::numeric_limits<std::uint64_t>::max()) ++entry.attempt;
  entry.phase = std::string(kTransferPhasePreparing);
  entry.error.reset();
  entry.upload_required = member;
  return true;
}

void finish_attempt(TransferTable& table, const std::string& request_id, const TransferControl& control,
                    const Status<>& result) {
  update_entry(table, request_id, [&](TransferEntry& entry) {
    entry.running = false;
    if (result.ok()) return;
    const bool cancelled = result.error() == kSyncTransferCancelled || control.cancelled.load();
    entry.phase = std::string(cancelled ? kTransferPhaseCancelled : kTransferPhaseFailed);
    entry.error = result.error();
  });
}

// A record of kind ocr or paste: the session loop prepares and sends it; its answer is awaited.
Status<> hand_record_to_session(LanSession& session, const TransferRequest& job) {
  auto [reply, answer] = diag::OneShot<Status<>>::make();
  SessionCommand command;
  command.reply = std::move(reply);
  command.transfer = job;
  TOVA_CHECK(session.commands.send(std::move(command)));
  std::optional<Status<>> received;
  const auto deadline = std::chrono::steady_clock::now() + kRecordTransferWait;
  if (answer.wait_until(deadline, received) != diag::OneShot<Status<>>::Wait::Received) return err(kSyncTimeout);
  return std::move(*received);
}

}  // namespace transfer_jobs_detail

Result<std::shared_ptr<LanSession>> running_transfer_session(LanSyncState& lan, std::string_view local_peer_id) {
  TOVA_TRY(const std::shared_ptr<LanSessionShared> shared, running_session_state_for_peer(lan, local_peer_id));
  std::shared_ptr<LanSession> session = shared ? file_transfer_session(lan, shared->session_number) : nullptr;
  if (!session || session->stop_requested() || !session->transfers) return err(kSyncNotRunning);
  return session;
}

Status<> release_transfer_file(LanSession& session, const std::string& request_id) {
  std::optional<SyncFile> file;
  {
    TransferTable& table = *session.transfers;
    PoisonLock lock(table.mutex);
    if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
    const auto entry = table.entries.find(request_id);
    if (entry != table.entries.end() && entry->second.prepared_change) file = entry->second.prepared_change->file;
  }
  if (file && session.tables) {
    if (auto files = session_file_table(session.tables))
      (void)files->release_prepared_file(transfer_key(session.local_peer_id, request_id), *file);
  }
  return ok_status();
}

std::string transfer_fingerprint(const DeviceTransferItem& item) {
  if (const auto* path = std::get_if<std::string>(&item)) return *path;
  const auto& record = std::get<TransferRecord>(item);
  const std::string group = record.group ? json::encode_text(*record.group) : std::string("null");
  return "record:" + record.id + ":" + group;
}

Result<std::shared_ptr<TransferControl>> reserve_transfer_slot(TransferTable& table, std::string_view request_id) {
  TOVA_CHECK(check_transfer_request_id(request_id));
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto entry = table.entries.find(std::string(request_id));
  if (entry == table.entries.end()) {
    if (table.entries.size() >= kMaxSessionTransfers) return err(kSyncSessionLimit);
    entry = table.entries.emplace(std::string(request_id), TransferEntry{}).first;
  }
  if (!entry->second.control) entry->second.control = std::make_shared<TransferControl>();
  return entry->second.control;
}

Status<> run_transfer_job(LanSession& session, const TransferRequest& job) {
  using namespace transfer_jobs_detail;
  if (!session.transfers) return err(kSyncStateUnavailable);
  TransferTable& table = *session.transfers;
  TOVA_TRY(const std::shared_ptr<TransferControl> control, reserve_transfer_slot(table, job.request_id));
  TOVA_TRY(const bool work, start_attempt(table, job, !session.host_room));
  if (!work) return ok_status();

  Status<> result = TransferJobRun(session, job, *control).run();
  finish_attempt(table, job.request_id, *control, result);
  // A cancelled or stopped transfer gives its staged copy back to the spool.
  if (control->cancelled.load() || session.stop_requested()) {
    if (auto released = release_transfer_file(session, job.request_id); !released.ok()) return released;
  }
  return result;
}

Status<> run_lan_device_transfer(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                                 const DeviceTransferItem& item, const std::vector<std::string>& targets,
                                 const std::string& request_id) {
  using namespace transfer_jobs_detail;
  // The command checked the request id and the targets before handing over.
  TOVA_TRY(const std::shared_ptr<LanSession> session, running_transfer_session(*lan, local_peer_id));
  const TransferRequest job{request_id, item, targets};
  if (is_file_source(item)) return run_transfer_job(*session, job);
  return hand_record_to_session(*session, job);
}

}  // namespace tova::lan_sync
