/*
 * Steers and follows one transfer through its entry in the session's table and the control tied to
 * that entry. Steering asks the hub first, then records the answer in the control and after that
 * in the entry. Polling copies the entry, asks for the file status while the phase is receiving,
 * and judges the merged receipts to settle the phase. The table's mutex is released around both
 * requests, so the entry is looked up again afterwards; where both mutexes are held, the control's
 * is taken first.
 */
#include "lan_sync/files/jobs/transfer_progress.h"

#include <algorithm>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/files/file_worker/request_client.h"
#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/files/jobs/transfer_jobs.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/model/request.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

// Named so that its helpers keep apart from other files of a unity batch.
namespace transfer_progress_detail {

LanFileTransferProgress progress_of(const TransferEntry& entry) {
  // Filled by position, so the order here must follow the field order of LanFileTransferProgress.
  return LanFileTransferProgress{entry.phase,          entry.file_name,       entry.file_size,
                                 entry.prepared_bytes, entry.uploaded_bytes,  entry.upload_required,
                                 entry.receipts,       entry.paused,          entry.error};
}

// A session with a room of its own asks that room directly, any other asks through `host_send`.
// The host side holds a borrowed pointer, so the session must outlive the result.
TransferStatusSide status_side(const LanSession& session) {
  if (session.host_room) return HostTransferSide{session.host_room.get()};
  return MemberTransferSide{session.host_send};
}

// Applies the hub's file status to a receiving entry; true when the transfer is now complete.
bool apply_file_status(TransferEntry& entry, const Result<FileReply>& status) {
  // Receipts gathered so far stay in the entry. The failed phase also ends the asking, as a poll
  // queries the hub only for a receiving entry.
  if (!status) {
    entry.phase = std::string(kTransferPhaseFailed);
    entry.error = status.error();
    return false;
  }
  entry.receipts = merge_transfer_receipts(entry.receipts, status->receipts);
  const auto& receipts = entry.receipts;
  // `all_of` is true for an empty range, so without this test a reply with no receipts would count
  // as complete.
  const bool any = !receipts.empty();
  if (any && std::all_of(receipts.begin(), receipts.end(), [](const FileReceipt& r) { return r.complete; })) {
    entry.phase = std::string(kTransferPhaseComplete);
    entry.paused = false;
    entry.error.reset();
    return true;
  }
  // Tested after completion: when every receipt is complete, a cancelled flag in the same reply no
  // longer matters.
  if (status->cancelled) {
    entry.phase = std::string(kTransferPhaseCancelled);
    entry.paused = false;
    return false;
  }
  // One receipt complete and one with an error settles the transfer as failed; while a third has
  // neither, the entry stays receiving.
  const auto settled = [](const FileReceipt& r) { return r.complete || r.error.has_value(); };
  if (any && std::all_of(receipts.begin(), receipts.end(), settled)) {
    entry.phase = std::string(kTransferPhaseFailed);
    // The search finds a receipt: not all are complete at this point, and a settled one that is
    // not complete carries an error. With several errors the first in the reply's order is shown.
    entry.error = std::find_if(receipts.begin(), receipts.end(), [](const FileReceipt& r) { return r.error; })->error;
  }
  return false;
}

}  // namespace transfer_progress_detail

Status<> control_lan_file_transfer(LanSession& session, const std::string& request_id, bool paused, bool cancel) {
  TOVA_TRY(const std::shared_ptr<TransferControl> control, reserve_transfer_slot(*session.transfers, request_id));
  PoisonLock held(control->mutex);
  if (control->mutex.poisoned()) return err(kSyncStateUnavailable);
  // A repeated cancel passes and asks the hub again.
  if (control->cancelled.load() && !cancel) return err(kSyncTransferCancelled);
  TransferTable& table = *session.transfers;
  {
    PoisonLock lock(table.mutex);
    if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
    // The reservation above made sure the entry exists, so the lookup by `[]` adds none.
    if (table.entries[request_id].phase == kTransferPhaseComplete) return ok_status();
  }
  const std::string key = transfer_key(session.local_peer_id, request_id);
  TOVA_TRY(const FileReply reply,
           send_file_request(session, Request{Request::FileControl{session.local_peer_id, key, paused, cancel}}));
  // The hub's answer decides, not the arguments: a pause or resume can also come back as
  // cancelled.
  if (reply.cancelled) {
    control->cancelled.store(true);
    control->paused.store(false);
  } else {
    control->paused.store(reply.paused);
  }
  {
    PoisonLock lock(table.mutex);
    if (!table.mutex.poisoned()) {
      TransferEntry& entry = table.entries[request_id];
      entry.paused = reply.paused && !reply.cancelled;
      if (reply.cancelled) {
        entry.phase = std::string(kTransferPhaseCancelled);
        entry.error.reset();
      }
    }
  }
  if (!reply.cancelled) return ok_status();
  // Reached for each cancelled reply. The caller that asked for the cancel then gets success,
  // while one that wanted to pause or resume learns that the transfer is gone.
  TOVA_CHECK(release_transfer_file(session, request_id));
  if (cancel) return ok_status();
  return err(kSyncTransferCancelled);
}

std::vector<FileReceipt> merge_transfer_receipts(const std::vector<FileReceipt>& known,
                                                 const std::vector<FileReceipt>& reply) {
  // Starts from the reply, so a peer known before but absent from it drops out. Known 600 bytes
  // and complete against a reply of 400 with an error gives 600, complete, no error; had the known
  // one been incomplete, the result would be 600 with the reply's error.
  std::vector<FileReceipt> merged = reply;
  for (FileReceipt& receipt : merged) {
    const auto old = std::find_if(known.begin(), known.end(),
                                  [&](const FileReceipt& k) { return k.peer_id == receipt.peer_id; });
    if (old == known.end()) continue;
    receipt.bytes = std::max(receipt.bytes, old->bytes);
    if (old->complete) {
      receipt.complete = true;
      receipt.error.reset();
    }
  }
  return merged;
}

Result<std::optional<LanFileTransferProgress>> poll_transfer_progress(LanSession& session,
                                                                      const std::string& request_id) {
  using namespace transfer_progress_detail;
  TransferTable& table = *session.transfers;
  TransferEntry before;
  {
    PoisonLock lock(table.mutex);
    if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
    const auto entry = table.entries.find(request_id);
    if (entry == table.entries.end()) return std::optional<LanFileTransferProgress>{};
    // A full copy, so that the phase and attempt seen before the request can be compared with the
    // entry after it.
    before = entry->second;
  }
  if (before.phase != kTransferPhaseReceiving) return std::optional<LanFileTransferProgress>{progress_of(before)};

  // Asked with no lock held: the host may be slow to answer.
  const Result<FileReply> status =
      fetch_transfer_status(status_side(session), session.local_peer_id, transfer_key(session.local_peer_id, request_id));
  LanFileTransferProgress progress;
  bool complete = false;
  {
    PoisonLock lock(table.mutex);
    if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
    const auto found = table.entries.find(request_id);
    if (found == table.entries.end()) return err(kSyncFileNotReady);
    TransferEntry& entry = found->second;
    // A new attempt started meanwhile, or something else moved it on: its state stands.
    if (entry.phase == kTransferPhaseReceiving && entry.attempt == before.attempt)
      complete = apply_file_status(entry, status);
    progress = progress_of(entry);
  }
  // Only the poll that itself completed the entry gets here. A failed release is ignored, since
  // the progress to report is already settled.
  if (complete) (void)release_transfer_file(session, request_id);
  return std::optional<LanFileTransferProgress>{std::move(progress)};
}

Result<std::optional<LanFileTransferProgress>> read_lan_file_transfer_progress(const std::shared_ptr<LanSyncState>& lan,
                                                                               const std::string& local_peer_id,
                                                                               const std::string& request_id) {
  // The shared pointer keeps the session alive until the poll returns.
  TOVA_TRY(const std::shared_ptr<LanSession> session, running_transfer_session(*lan, local_peer_id));
  return poll_transfer_progress(*session, request_id);
}

}  // namespace tova::lan_sync
