/*
 * Prepares the change that sends a local file or a stored record to other members, and follows
 * that transfer afterwards. prepare_transfer_change picks the route by item: a plain path, a
 * recorded path reference, or a paste or OCR record built from the store. The transfer table,
 * shared under its own mutex, keeps the phase, the receipts and, for plain paths, the finished
 * change by request id. Once a change with a file is prepared, mark_transfer_receiving sets up the
 * receipts; status and cancellation are then asked for by transfer key.
 */
#include "lan_sync/hub/member_transfers.h"

#include <utility>

#include "lan_sync/local/transfer_images.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {

// Named so that its helpers keep apart from other files of a unity batch.
namespace member_transfers_detail {

constexpr std::size_t kMaxTransferRecordIdBytes = 256;

Result<std::optional<TransferGroup>> load_group_snapshot(const TransferChangeSources& sources, Storage& storage,
                                                        const TransferRecord& record) {
  return required_transfer_source(sources.load_group_snapshot, "load_group_snapshot")(storage, record);
}

Status<> check_transfer_image(const TransferChangeSources& sources, const std::filesystem::path& path,
                              std::string_view name) {
  return required_transfer_source(sources.check_transfer_image, "check_transfer_image")(path, name);
}

Result<SyncFile> prepare_transfer_file(const TransferChangeSources& sources, SyncStorageSession& session,
                                       const std::filesystem::path& path, const SyncFile& description) {
  return required_transfer_source(sources.prepare_transfer_file, "prepare_transfer_file")(session, path, description,
                                                                                         kLocalUploadName);
}

Err<std::string> record_missing() { return err("SYNC_TRANSFER_RECORD_MISSING"); }

Result<SyncChange> prepare_file_transfer(const TransferChangeSources& sources, SyncStorageSession& session,
                                         const TransferRequest& request, const std::string& path,
                                         TransferTable& table) {
  {
    PoisonLock lock(table.mutex);
    if (table.mutex.poisoned()) return err("SYNC_STATE_UNAVAILABLE");
    // Binds the request id to one path. Asking again for `r1` with the same path returns the
    // change once it is stored, even after the session has closed; asking for `r1` with another
    // path is refused.
    TransferEntry& entry = table.entries[request.request_id];
    if (entry.file_path && *entry.file_path != path) return err("SYNC_TRANSFER_CHANGED");
    entry.file_path = path;
    // A repeat sends the same content, so the host recognises the resend.
    if (entry.prepared_change) return *entry.prepared_change;
  }
  if (session.closed) return err("SYNC_NOT_RUNNING");
  TOVA_CHECK(check_transfer_request_id(request.request_id));

  // The file is described, checked and prepared without the table lock, so slow disk work does not
  // hold up other transfers.
  TOVA_TRY(SyncFile description, describe_local_sync_file(path));
  TOVA_CHECK(check_transfer_image(sources, path, description.name));
  TOVA_TRY(SyncFile prepared, prepare_transfer_file(sources, session, path, description));
  // The key comes out the same for the same request id, but the time does not, which is why the
  // finished change is stored and not rebuilt.
  SyncChange change = new_path_ref_transfer_entry(transfer_key(session.local_peer_id, request.request_id),
                                                   clock().now_ms(), std::move(prepared), std::nullopt);
  {
    PoisonLock lock(table.mutex);
    if (!table.mutex.poisoned()) table.entries[request.request_id].prepared_change = change;
  }
  return change;
}

Result<SyncChange> prepare_path_reference(SyncStorageSession& session, Storage& storage, const TransferRecord& record,
                                          const std::string& key, const TransferChangeSources& sources) {
  SyncPathReference reference;
  {
    // The read connection is given back at the end of this block, before the path is resolved
    // through `storage` and the file is prepared.
    auto conn = lock_read_connection(storage);
    if (!conn) return err(lan_storage_error_text(conn.error()));
    auto loaded = load_sync_path_reference(**conn, record.id);
    if (!loaded) return err(lan_storage_error_text(loaded.error()));
    if (!*loaded) return record_missing();
    reference = std::move(**loaded);
  }
  auto resolved = resolve_path_ref_sync_file(storage, reference);
  if (!resolved) return err(lan_storage_error_text(resolved.error()));
  const std::filesystem::path path = std::move(*resolved);
  // A member of a group travels as a file whatever it holds; alone it must pass the image check.
  if (!record.group) TOVA_CHECK(check_transfer_image(sources, path, reference.filename));
  TOVA_TRY(SyncFile description, describe_local_sync_file(path.string()));
  // The record's filename replaces the name taken from the path on disk, so the change carries the
  // name the record knows.
  description.name = reference.filename;
  TOVA_TRY(SyncFile prepared, prepare_transfer_file(sources, session, path, description));
  return new_path_ref_transfer_entry(key, reference.created_at_ms, std::move(prepared), reference.favorite);
}

Result<SyncChange> prepare_stored_record(Storage& storage, const TransferRecord& record, const std::string& key,
                                         const TransferChangeSources& sources) {
  const auto& build = record.kind == TransferRecordKind::Ocr
                          ? required_transfer_source(sources.build_ocr_change, "build_ocr_change")
                          : required_transfer_source(sources.build_paste_change, "build_paste_change");
  // The builder runs inside a write transaction. Two failures are told apart: an error of the
  // transaction becomes storage error text, while an empty result from the builder means there is
  // no such record.
  auto built = run_write_transaction(storage, [&](db::Connection& conn) { return build(conn, storage, record.id, key); });
  if (!built) return err(lan_storage_error_text(built.error()));
  if (!*built) return record_missing();
  return std::move(**built);
}

Result<SyncChange> prepare_record_transfer(const TransferChangeSources& sources, SyncStorageSession& session,
                                           Storage& storage, const TransferRequest& request,
                                           const TransferRecord& record) {
  if (session.closed) return err("SYNC_NOT_RUNNING");
  TOVA_CHECK(check_transfer_request_id(request.request_id));
  // Ids of 1 to 256 bytes pass; an empty one or one of 257 bytes is refused before the store is
  // touched.
  if (record.id.empty() || record.id.size() > kMaxTransferRecordIdBytes) return err("SYNC_INVALID_DATA");
  const std::string key = transfer_key(session.local_peer_id, request.request_id);

  TOVA_TRY(std::optional<TransferGroup> group, load_group_snapshot(sources, storage, record));
  SyncChange change;
  if (record.kind == TransferRecordKind::Path) {
    TOVA_TRY(change, prepare_path_reference(session, storage, record, key, sources));
  } else {
    TOVA_TRY(change, prepare_stored_record(storage, record, key, sources));
  }
  return attach_transfer_group(std::move(change), std::move(group));
}

}  // namespace member_transfers_detail

// Depends only on the two ids, so a resend of the same request gets the same key and can be
// matched with the first.
std::string transfer_key(std::string_view local_peer_id, std::string_view request_id) {
  std::string key;
  key.reserve(local_peer_id.size() + kTransferKeyMarker.size() + request_id.size());
  key.append(local_peer_id).append(kTransferKeyMarker).append(request_id);
  return key;
}

Result<SyncChange> prepare_transfer_change(const TransferChangeSources& sources, SyncStorageSession& session,
                                           Storage& storage, const TransferRequest& request, TransferTable& table,
                                           bool prepared_by_worker) {
  using namespace member_transfers_detail;
  const auto* record = std::get_if<TransferRecord>(&request.item);
  const auto* path = std::get_if<std::string>(&request.item);
  // Relies on the item holding one of the two types: `record` is read only when `path` is null.
  // Paste and OCR records get no table entry here. The lock must end with this block, because
  // prepare_file_transfer locks the same mutex again and would otherwise wait for itself.
  if (path || record->kind == TransferRecordKind::Path) {
    PoisonLock lock(table.mutex);
    if (!table.mutex.poisoned()) {
      TransferEntry& entry = table.entries[request.request_id];
      entry.phase = std::string(kTransferPhasePreparing);
      entry.prepared_by_worker = prepared_by_worker;
    }
  }
  if (path) return prepare_file_transfer(sources, session, request, *path, table);
  return prepare_record_transfer(sources, session, storage, request, *record);
}

void mark_transfer_receiving(TransferTable& table, const TransferRequest& request, const SyncChange& change) {
  if (!change.file) return;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return;
  TransferEntry& entry = table.entries[request.request_id];
  // A cancel that arrived during the preparation wins: its phase is not overwritten.
  if (entry.phase == kTransferPhaseCancelled) return;
  entry.phase = std::string(kTransferPhaseReceiving);
  entry.file_name = change.file->name;
  entry.file_size = change.file->size;
  // Emptied first, so a repeated send to targets A and B ends with two receipts starting at 0, not
  // four.
  entry.receipts.clear();
  for (const std::string& target : request.targets) entry.receipts.push_back(FileReceipt{target, 0, false, std::nullopt});
}

Result<FileReply> fetch_transfer_status(const TransferStatusSide& side, const std::string& local_peer_id,
                                        const std::string& key) {
  Request request{Request::FileStatus{local_peer_id, key}};
  Response answer;
  if (const auto* host = std::get_if<HostTransferSide>(&side)) {
    if (!host->room) return err("SYNC_STATE_UNAVAILABLE");
    auto room = lock_hub_room(*host->room);
    if (!room) return err(std::move(room).error());
    TOVA_TRY(answer, hub_accept_transfer(**room, request));
  } else {
    const auto& member = std::get<MemberTransferSide>(side);
    if (!member.send) return err("SYNC_NOT_RUNNING");
    TOVA_TRY(answer, member.send(request));
    // A member gets a refusal inside the response, the host as a failed Result; this turns the
    // first into the second, so callers handle one form.
    if (answer.error) return err(std::move(*answer.error));
  }
  if (!answer.file_reply) return err("SYNC_INVALID_RESPONSE");
  return std::move(*answer.file_reply);
}

Status<> probe_transfer_cancelled(TransferCancelProbe& probe) {
  // Comes ahead of the interval test, so a stop is reported on the very next call, however recent
  // the last probe.
  if (probe.stop && probe.stop->load()) return err("SYNC_STOPPED");
  // Read before the request goes out, so the interval counts from there: for a probe sent at 100
  // and answered at 140, the next is due at 100 plus the interval.
  const MonoInstant now = clock().monotonic();
  // A clock that reads earlier than the last probe also counts as too soon.
  if (probe.last_probe && now < *probe.last_probe + kTransferCancelProbeInterval) return ok_status();
  if (!probe.send_file_request) return err("SYNC_NOT_RUNNING");
  TOVA_TRY(FileReply reply, probe.send_file_request(Request{Request::FileState{probe.peer_id, probe.key}}));
  if (reply.cancelled) return err("SYNC_TRANSFER_CANCELLED");
  // Reached only after an answer without a cancel. A failed request or a cancelled transfer leaves
  // the old time, so the next call asks again instead of reporting ok.
  probe.last_probe = now;
  return ok_status();
}

}  // namespace tova::lan_sync
