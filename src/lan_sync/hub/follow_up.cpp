/*
 * Sorts the events of an answer into those to deliver now and path files still to wait for, saves
 * a waited-for change on request, and queues outgoing files. The incoming table ties the first two
 * steps together: receive_answer_events enters a change as pending, and save_received_transfer
 * finds it again by key, delivers it and marks it saved. The mutexes taken here are released
 * before delivery starts. Delivery and the file workers themselves are reached through the
 * session's follow-up steps.
 */
#include "lan_sync/hub/follow_up.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/member_exchange.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/session/storage_session.h"
#include "core/poison.h"

namespace tova::lan_sync {

namespace {

Err<std::string> follow_up_state_unavailable() { return err(std::string(kSyncStateUnavailable)); }

// The device name of the peer whose id stands before the key's first ':'.
std::optional<std::string> source_name_for_key(const std::string& key, const std::vector<PeerInfo>& peers) {
  // For the key "p1:7:x" the source is "p1", and the result is the name of the peer with that id.
  // A key without a colon, or a source not among the peers, gives no name.
  const auto colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view source(key.data(), colon);
  for (const PeerInfo& peer : peers) {
    if (peer.id == source) return peer.name;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<SyncEvent>> receive_answer_events(const std::shared_ptr<LanSession>& session,
                                                     std::vector<SyncEvent> events, SyncScope receive_scope,
                                                     const std::vector<PeerInfo>& peers) {
  std::vector<SyncEvent> deliver;
  for (SyncEvent& event : events) {
    if (!event.one_time) {
      // The verdict comes from the change as it arrived, before the next call trims it. One-time
      // events skip both calls, so the receive scope never drops them.
      const bool allowed = change_delivers_under_scope(receive_scope, event.change);
      if (!apply_receive_rule_to_change(receive_scope, event.change, allowed)) continue;
    }
    if (event.change.record_kind != SyncRecordKind::PathFile) {
      deliver.push_back(std::move(event));
      continue;
    }
    bool start_worker = false;
    {
      PoisonLock lock(session->incoming_mutex);
      if (session->incoming_mutex.poisoned()) return follow_up_state_unavailable();
      auto held = session->incoming.find(event.change.key);
      // An empty phase stands for "not in the table". That case, and any phase the branches below
      // don't name, reaches the last two branches, where a change with a file replaces the old
      // entry and starts as pending again.
      const std::string phase = held == session->incoming.end() ? std::string() : held->second.phase;
      if (phase == kIncomingSaved || phase == kIncomingComplete) {
        deliver.push_back(std::move(event));
      } else if (phase == kIncomingPending || phase == kIncomingReceiving) {
        // The file is still on its way; the held change takes the newer favourite mark.
        if (event.change.favorite) held->second.event.change.favorite = event.change.favorite;
      } else if (!event.change.file) {
        deliver.push_back(std::move(event));
      } else {
        // The key is copied first because the event that owns it is moved into the transfer on the
        // next line.
        std::string key = event.change.key;
        IncomingTransfer transfer{std::move(event), kIncomingPending, source_name_for_key(key, peers)};
        session->incoming.insert_or_assign(std::move(key), std::move(transfer));
        start_worker = true;
      }
    }
    // The worker is started only after the incoming lock is released. An error here ends the whole
    // call, so the caller gets none of the events gathered so far.
    if (start_worker) TOVA_CHECK(spawn_file_transfer_worker(session));
  }
  return deliver;
}

Result<std::uint64_t> save_received_transfer(LanSession& session, const std::string& change_key,
                                             SyncStorageSession& storage_session, SyncScope receive_scope) {
  SyncEvent event;
  {
    PoisonLock lock(session.incoming_mutex);
    if (session.incoming_mutex.poisoned()) return follow_up_state_unavailable();
    auto held = session.incoming.find(change_key);
    if (held == session.incoming.end()) return err(std::string(kSyncFileNotReady));
    // A copy, not a move: the entry must stay whole in the table so that a failed delivery can be
    // tried again.
    event = held->second.event;
  }
  if (session.stop_requested()) return err(std::string(kSyncStopped));
  if (!event.one_time && !receive_scope.files) return err(std::string(kSyncTransferCancelled));
  if (!session.storage) return err(std::string(kSyncStorageChanged));
  std::vector<SyncEvent> one;
  one.push_back(std::move(event));
  TOVA_TRY(const std::uint64_t delivered, deliver_received_changes(session, storage_session, *session.storage,
                                                                   session.database_path, std::move(one), receive_scope));
  {
    PoisonLock lock(session.incoming_mutex);
    if (session.incoming_mutex.poisoned()) return follow_up_state_unavailable();
    // Looked up afresh, since the lock was free during delivery and the earlier iterator may no
    // longer be valid. An entry that has gone meanwhile is no error.
    auto held = session.incoming.find(change_key);
    if (held != session.incoming.end()) held->second.phase = kIncomingSaved;
  }
  {
    // A poisoned job queue is still used: the jobs of a saved transfer must go.
    PoisonLock lock(session.file_jobs_mutex);
    auto& jobs = session.file_jobs;
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](const FileJob& job) { return job.transfer_key == change_key; }),
               jobs.end());
  }
  return delivered;
}

Status<> start_file_change_uploads(const std::shared_ptr<LanSession>& session, std::vector<FileChange> file_changes) {
  if (file_changes.empty()) return ok_status();
  {
    PoisonLock lock(session->file_changes_mutex);
    if (session->file_changes_mutex.poisoned()) return follow_up_state_unavailable();
    for (FileChange& change : file_changes) session->file_changes.push_back(std::move(change));
  }
  // The exchange returns the old value, so of several callers at once only the one that saw false
  // goes on to start a thread; the others leave their changes in the queue.
  if (session->upload_worker_running.exchange(true)) return ok_status();
  PoisonLock lock(session->workers_mutex);
  if (session->workers_mutex.poisoned()) {
    // No worker was started: the next call must be able to start one.
    session->upload_worker_running.store(false);
    return follow_up_state_unavailable();
  }
  try {
    // The lambda holds its own shared_ptr, which keeps the session alive while the worker runs.
    session->workers.emplace_back([session] { run_file_transfer_worker(session); });
  } catch (const std::exception&) {
    // Starting a thread can throw when the system has none to give. The flag is cleared as above,
    // and the queued changes stay queued for a later start.
    session->upload_worker_running.store(false);
    return follow_up_state_unavailable();
  }
  return ok_status();
}

Result<std::uint64_t> deliver_received_changes(const LanSession& session, SyncStorageSession& storage_session,
                                               const StorageState& storage,
                                               const std::filesystem::path& database_path,
                                               std::vector<SyncEvent> events, const SyncScope& scope) {
  return session_follow_up_steps(session).deliver(storage_session, storage, database_path, std::move(events), scope);
}

Status<> spawn_file_transfer_worker(const std::shared_ptr<LanSession>& session) {
  return session_follow_up_steps(*session).spawn_file_worker(session);
}

void run_file_transfer_worker(const std::shared_ptr<LanSession>& session) {
  session_follow_up_steps(*session).run_file_worker(session);
}

}  // namespace tova::lan_sync
