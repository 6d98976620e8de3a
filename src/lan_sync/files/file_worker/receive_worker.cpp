#include "lan_sync/files/file_worker/receive_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/files/file_worker/incoming_list.h"
#include "lan_sync/files/file_worker/request_client.h"
#include "lan_sync/files/ordered_chunk_writer.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/received_files.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/model/request.h"
#include "lan_sync/session/storage_session.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kReceiveReadChunkBytes = 524'288;
constexpr std::string_view kReceiveOwnerPrefix = "receive:";

Err<std::string> receive_failure(std::string_view code) { return err(std::string(code)); }

std::string receive_owner(const std::string& key) { return std::string(kReceiveOwnerPrefix) + key; }

// A transport failure or a busy host is worth another try while the session runs.
bool is_transient_receive_failure(std::string_view error) {
  return classify_exchange_error(error) == ExchangeErrorKind::Transient;
}

Request file_state_request(const LanSession& session, const std::string& key) {
  return Request{Request::FileState{session.local_peer_id, key}};
}

// One file request; a transient failure is sent again every 250 ms until the session stops.
Result<FileReply> send_receive_request(LanSession& session, const Request& request) {
  while (true) {
    auto reply = send_file_request(session, request);
    if (reply || !is_transient_receive_failure(reply.error())) return reply;
    if (!sleep_while_session_runs(session, 250ms)) return receive_failure(kSyncStopped);
  }
}

struct PendingChunkRead {
  std::uint64_t offset = 0;
  std::future<Result<FileReply>> reply;
};

// The "file_read" requests of one download: up to kFileReadsInFlight chunks ahead of the accepted
// count, each on its own thread (so a member's on its own connection). Answers are taken in
// offset order; dropping the window waits for the requests still running.
class ChunkReadWindow {
 public:
  ChunkReadWindow(LanSession& session, const std::string& key, std::uint64_t size)
      : session_(session), key_(key), size_(size) {}
  ~ChunkReadWindow() { reads_.clear(); }

  // Issues reads until the window is full or the file's end is asked for.
  void fill() {
    while (reads_.size() < kFileReadsInFlight && next_ < size_) {
      Request request{Request::FileRead{session_.local_peer_id, key_, next_}};
      std::future<Result<FileReply>> reply;
      try {
        reply = std::async(std::launch::async, [&session = session_, request = std::move(request)] {
          return send_file_request(session, request);
        });
      } catch (const std::system_error&) {
        // No thread for another request: go on with those in flight, or one at a time.
        if (!reads_.empty()) return;
        Request again{Request::FileRead{session_.local_peer_id, key_, next_}};
        reply = std::async(std::launch::deferred, [&session = session_, again = std::move(again)] {
          return send_file_request(session, again);
        });
      }
      reads_.push_back(PendingChunkRead{next_, std::move(reply)});
      next_ += std::min(kReceiveReadChunkBytes, size_ - next_);
    }
  }
  // The answer for the oldest read (whose offset is the count accepted so far).
  Result<FileReply> take_front() {
    PendingChunkRead front = std::move(reads_.front());
    reads_.pop_front();
    return front.reply.get();
  }
  // The next answer expected starts at `offset`; otherwise the reads ahead are dropped and asked
  // again from there.
  void continue_at(std::uint64_t offset) {
    if (!reads_.empty() && reads_.front().offset == offset) return;
    restart_at(offset);
  }
  void restart_at(std::uint64_t offset) {
    reads_.clear();
    next_ = offset;
  }

 private:
  LanSession& session_;
  const std::string& key_;
  const std::uint64_t size_;
  std::uint64_t next_ = 0;
  std::deque<PendingChunkRead> reads_;
};

// Downloads the file into the session's file table under `owner`, resuming an upload the table
// already holds. Each answer is written on the writer's thread while the next is taken off the
// window; the count shown and kept for a resume is what the table has accepted.
Status<> download_transfer_file(LanSession& session, RegistryFileTable& table, const std::string& key,
                                const std::string& owner, const SyncFile& file) {
  TOVA_TRY(const std::uint64_t count, table.prepare_file_upload(owner, file));
  update_incoming_file_entry(session, key, kIncomingFileReceiving, count);
  OrderedChunkWriter writer(
      [&](std::uint64_t offset, std::vector<std::uint8_t>&& chunk) -> Result<std::uint64_t> {
        TOVA_TRY(const std::uint64_t accepted, table.accept_owned_file_chunk(owner, file.sha256, offset, std::move(chunk)));
        if (accepted <= offset || accepted > file.size) return receive_failure(kSyncInvalidResponse);
        update_incoming_file_entry(session, key, kIncomingFileReceiving, accepted);
        return accepted;
      },
      count);
  ChunkReadWindow window(session, key, file.size);
  window.restart_at(count);
  // The end of the bytes handed to the writer.
  std::uint64_t handed = count;
  while (handed < file.size) {
    if (session.stop_requested()) return receive_failure(kSyncStopped);
    window.fill();
    auto reply = window.take_front();
    if (!reply) {
      if (!is_transient_receive_failure(reply.error())) return err(std::move(reply).error());
      TOVA_CHECK(writer.drain());
      window.restart_at(handed);
      if (!sleep_while_session_runs(session, 250ms)) return receive_failure(kSyncStopped);
      continue;
    }
    if (reply->paused) {
      TOVA_TRY(const std::uint64_t accepted, writer.drain());
      update_incoming_file_entry(session, key, kIncomingFilePaused, accepted);
      window.restart_at(handed);
      if (!sleep_while_session_runs(session, 100ms)) return receive_failure(kSyncStopped);
      continue;
    }
    if (reply->data.empty()) return receive_failure(kSyncInvalidResponse);
    const std::uint64_t size = reply->data.size();
    TOVA_CHECK(writer.push(handed, std::move(reply->data)));
    handed += size;
    window.continue_at(handed);
  }
  TOVA_TRY(const std::uint64_t accepted, writer.drain());
  if (accepted != file.size) return receive_failure(kSyncInvalidResponse);
  return ok_status();
}

// Whether the record a stored transfer file makes ("lan-file-" + digest of the key) exists already
// as a path reference or an image record; the storage error's text on failure.
Result<bool> transfer_record_exists(LanSession& session, const std::string& key) {
  if (!session.storage) return receive_failure(kSyncStorageChanged);
  auto read = read_storage_state(*session.storage);
  if (!read) return err(std::move(read).error());
  Storage* store = read->operator->();
  TOVA_CHECK(check_session_database(store, session.database_path));
  auto connection = lock_read_connection(*store);
  if (!connection) return err(storage_error_display(connection.error()));
  const std::string id = lan_file_record_id(key);
  auto path_reference = load_sync_path_reference(**connection, id);
  if (!path_reference) return err(storage_error_display(path_reference.error()));
  if (path_reference->has_value()) return true;
  auto image = ocr_record_exists(**connection, id);
  if (!image) return err(storage_error_display(image.error()));
  return *image;
}

// Asks the session loop to deliver the stored change, repeating while the host says paused.
Status<> deliver_through_session_loop(LanSession& session, const std::string& key, const SyncFile& file) {
  while (true) {
    if (session.stop_requested()) return receive_failure(kSyncStopped);
    TOVA_TRY(const FileReply state, send_receive_request(session, file_state_request(session, key)));
    if (state.cancelled) return receive_failure(kSyncTransferCancelled);
    if (state.paused) {
      update_incoming_file_entry(session, key, kIncomingFilePaused, file.size);
      if (!sleep_while_session_runs(session, 100ms)) return receive_failure(kSyncStopped);
      continue;
    }
    update_incoming_file_entry(session, key, kIncomingFileSaving, file.size);
    auto [reply, answer] = diag::OneShot<Status<>>::make();
    SessionCommand command;
    command.reply = std::move(reply);
    command.save_transfer = key;
    if (!session.commands || !session.commands.send(std::move(command))) return receive_failure(kSyncStopped);
    std::optional<Status<>> result;
    while (true) {
      const auto wait = answer.wait_until(std::chrono::steady_clock::now() + 100ms, result);
      if (wait == diag::OneShot<Status<>>::Wait::Received) break;
      const bool closed = wait == diag::OneShot<Status<>>::Wait::Closed;
      if (closed || session.stop_requested()) return receive_failure(kSyncStopped);
    }
    if (!result->ok()) return err(std::move(*result).error());
    // The delivered transfer leaves the list of files still arriving.
    remove_incoming_file_entries(session, key);
    return ok_status();
  }
}

// Tells the host the file is here. Transient failures are sent again every 250 ms while the session
// runs; any other answer ends the telling: the file is stored and delivered, so the transfer stays
// complete here and the refusal goes to standard error.
Status<> report_file_received(LanSession& session, const std::string& key) {
  auto sent = send_receive_request(session, Request{Request::FileReceived{session.local_peer_id, key}});
  if (sent) return ok_status();
  if (sent.error() == kSyncStopped) return receive_failure(kSyncStopped);
  std::fprintf(stderr, "The host refused the receipt of a LAN file transfer: %s\n",
               as_sync_error_code(sent.error()).c_str());
  return ok_status();
}

Status<> set_incoming_transfer_phase(LanSession& session, const std::string& key, const char* phase) {
  PoisonLock lock(session.incoming_mutex);
  if (session.incoming_mutex.poisoned()) return receive_failure(kSyncStateUnavailable);
  if (auto held = session.incoming.find(key); held != session.incoming.end()) held->second.phase = phase;
  return ok_status();
}

// Steps up to the completed transfer; `change` receives the transfer's change as soon as it is read.
Status<> run_receive_steps(LanSession& session, const std::string& key, std::optional<SyncChange>& change) {
  IncomingTransfer transfer;
  {
    PoisonLock lock(session.incoming_mutex);
    if (session.incoming_mutex.poisoned()) return receive_failure(kSyncStateUnavailable);
    const auto held = session.incoming.find(key);
    if (held == session.incoming.end()) return receive_failure(kSyncFileNotReady);
    transfer = held->second;
  }
  change = transfer.event.change;
  if (!change->file) return receive_failure(kSyncFileNotReady);
  const SyncFile file = *change->file;
  push_incoming_file_entry(session, key, transfer);
  if (!session.tables) return receive_failure(kSyncStateUnavailable);
  ReceiveRegistry& registry = *session.tables;
  const std::string owner = receive_owner(key);

  // Fetched only when the table does not hold it yet (a host holds the member's upload).
  if (!prepared_file_path(registry, file)) {
    TOVA_CHECK(download_transfer_file(session, registry.files, key, owner, file));
  }

  update_incoming_file_entry(session, key, kIncomingFileSaving, file.size);
  TOVA_CHECK(registry.files.hold_prepared_file(owner, file));
  MonoInstant last_report = clock().monotonic() - std::chrono::seconds(1);
  TOVA_TRY(const bool stored_before, transfer_record_exists(session, key));
  if (!stored_before) {
    const std::string database_path = session.database_path.string();
    TOVA_CHECK(store_received_file(database_path, registry, *change, [&]() -> Status<> {
      return report_saving_progress(session, last_report, key, file);
    }));
  }

  TOVA_CHECK(deliver_through_session_loop(session, key, file));
  TOVA_CHECK(report_file_received(session, key));
  return set_incoming_transfer_phase(session, key, kIncomingComplete);
}

// What follows a failure: the list shows it (unless cancelled or stopped), the partial download
// and any received file go, the transfer is "failed" and the host is told why.
void settle_failed_transfer(LanSession& session, const std::string& key, const std::optional<SyncChange>& change,
                            const std::string& failure) {
  const std::string code = as_sync_error_code(failure);
  if (failure == kSyncTransferCancelled || failure == kSyncStopped) {
    remove_incoming_file_entries(session, key);
  } else {
    fail_incoming_file_entry(session, key, code);
  }
  if (session.tables) {
    auto taken = take_received_file_entry(*session.tables, key);
    if (taken && taken->has_value() && !(*taken)->finished) abandon_incoming_file(**taken);
  }
  {
    // A poisoned table is still used: the partial download must go.
    PoisonLock lock(session.incoming_mutex);
    if (change && change->file && session.tables) {
      session.tables->files.discard_file_upload(receive_owner(key), *change->file);
    }
    if (auto held = session.incoming.find(key); held != session.incoming.end()) held->second.phase = kIncomingFailed;
  }
  (void)send_file_request(session, Request{Request::FileFailed{session.local_peer_id, key, code}});
}

// Marks the calling worker as done so the next start joins its thread.
void note_receive_worker_ended(LanSession& session) {
  PoisonLock lock(session.workers_mutex);
  session.ended_workers.push_back(std::this_thread::get_id());
}

// Joins the handles of workers that said they are done (with the list locked).
void join_ended_receive_workers(LanSession& session) {
  auto& ended = session.ended_workers;
  if (ended.empty()) return;
  auto& workers = session.workers;
  for (auto it = workers.begin(); it != workers.end();) {
    const auto done = std::find(ended.begin(), ended.end(), it->get_id());
    if (done == ended.end() || it->get_id() == std::this_thread::get_id()) {
      ++it;
      continue;
    }
    ended.erase(done);
    if (it->joinable()) it->join();
    it = workers.erase(it);
  }
}

}  // namespace

Status<> start_file_transfer_worker(const std::shared_ptr<LanSession>& session) {
  if (session->stop_requested()) return ok_status();
  if (session->receive_worker_running.exchange(true)) return ok_status();
  std::string key;
  {
    PoisonLock lock(session->incoming_mutex);
    if (session->incoming_mutex.poisoned()) {
      session->receive_worker_running.store(false);
      return receive_failure(kSyncStateUnavailable);
    }
    const auto pending = std::find_if(session->incoming.begin(), session->incoming.end(),
                                      [](const auto& entry) { return entry.second.phase == kIncomingPending; });
    if (pending == session->incoming.end()) {
      session->receive_worker_running.store(false);
      return ok_status();
    }
    pending->second.phase = kIncomingReceiving;
    key = pending->first;
  }
  std::optional<std::string> failure;
  {
    PoisonLock lock(session->workers_mutex);
    if (session->workers_mutex.poisoned()) {
      failure = std::string(kSyncStateUnavailable);
    } else {
      join_ended_receive_workers(*session);
      try {
        session->workers.emplace_back([session, key] { receive_transfer_file(session, key); });
      } catch (const std::system_error&) {
        failure = std::string(kSyncWorkerFailed);
      }
    }
  }
  if (!failure) return ok_status();
  // No worker runs for it: the transfer waits as pending for the next start.
  {
    PoisonLock lock(session->incoming_mutex);
    if (auto held = session->incoming.find(key); held != session->incoming.end()) held->second.phase = kIncomingPending;
  }
  session->receive_worker_running.store(false);
  return err(std::move(*failure));
}

void receive_transfer_file(const std::shared_ptr<LanSession>& session, const std::string& key) {
  std::optional<SyncChange> change;
  Status<> result = run_receive_steps(*session, key, change);

  std::string phase;
  {
    PoisonLock lock(session->incoming_mutex);
    if (auto held = session->incoming.find(key); held != session->incoming.end()) phase = held->second.phase;
  }
  if (!result.ok() && phase != kIncomingComplete && phase != kIncomingSaved) {
    settle_failed_transfer(*session, key, change, result.error());
  }
  {
    PoisonLock lock(session->incoming_mutex);
    if (change && change->file && session->tables) {
      (void)session->tables->files.release_prepared_file(receive_owner(key), *change->file);
    }
  }
  session->receive_worker_running.store(false);
  (void)spawn_file_transfer_worker(session);
  note_receive_worker_ended(*session);
}

Status<> report_saving_progress(LanSession& session, MonoInstant& last_report, const std::string& key,
                                const SyncFile& file) {
  if (session.stop_requested()) return receive_failure(kSyncStopped);
  const MonoInstant now = clock().monotonic();
  if (now < last_report || now - last_report < std::chrono::milliseconds(100)) return ok_status();
  while (true) {
    TOVA_TRY(const FileReply state, send_receive_request(session, file_state_request(session, key)));
    if (state.cancelled) return receive_failure(kSyncTransferCancelled);
    if (!state.paused) {
      update_incoming_file_entry(session, key, kIncomingFileSaving, file.size);
      last_report = clock().monotonic();
      return ok_status();
    }
    update_incoming_file_entry(session, key, kIncomingFilePaused, file.size);
    if (!sleep_while_session_runs(session, 50ms)) return receive_failure(kSyncStopped);
  }
}

}  // namespace tova::lan_sync
