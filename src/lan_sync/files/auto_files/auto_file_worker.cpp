#include "lan_sync/files/auto_files/auto_file_worker.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/auto_files/pause.h"
#include "lan_sync/files/auto_files/upload.h"
#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/session/storage_session.h"
#include "core/poison.h"

namespace tova::lan_sync {
namespace {

std::optional<std::uint64_t> selection_generation_of(const SyncChange& change) {
  return change.organization ? change.organization->selection_generation : std::nullopt;
}

// An answer's error text is the failure, like a transport failure.
Status<> answer_status(Result<Response> answer) {
  if (!answer.ok()) return err(std::move(answer).error());
  if (answer->error) return err(std::move(*answer->error));
  return ok_status();
}

class AutoFileJobRunner {
 public:
  AutoFileJobRunner(const std::shared_ptr<LanSession>& session, const UploadChannel& upload, const AutoFileLink& link)
      : session_(session), upload_(upload), link_(link) {}

  void run(FileChange job) {
    SyncChange change = std::move(job.change);
    const std::string key = change.key;
    Status<> outcome = ok_status();
    auto prepared = prepare(job, key);
    if (!prepared.ok()) {
      outcome = err(std::move(prepared).error());
    } else {
      change.file = *prepared;
      outcome = deliver_with_retries(change, *prepared);
      // This device's own reference goes either way: the host keeps what it delivers.
      if (upload_.files) (void)upload_.files->release_prepared_file(key, *prepared);
    }
    if (!outcome.ok() && !session_->stop_requested()) report_failure(key, selection_generation_of(change));
  }

 private:
  Result<SyncFile> prepare(const FileChange& job, const std::string& key) {
    if (!link_.prepare) return err(kSyncFileUnavailable);
    // The first check asks the host at once; later ones at most every 250 ms.
    TransferCancelProbe probe{session_->stop, session_->local_peer_id, key, upload_.send, std::nullopt};
    const std::function<Status<>()> cancel = [&probe] {
      Status<> checked = probe_transfer_cancelled(probe);
      // A link that fails for a moment does not spoil the local copy: the next check asks again.
      if (!checked.ok() && classify_exchange_error(checked.error()) == ExchangeErrorKind::Transient &&
          !probe.stop->load()) {
        probe.last_probe = clock().monotonic();
        return ok_status();
      }
      return checked;
    };
    return link_.prepare(job.path.string(), job.file_name, cancel, key);
  }

  Status<> deliver_with_retries(const SyncChange& change, const SyncFile& file) {
    unsigned failures = 0;
    for (;;) {
      Status<> delivered = link_.room ? ready_on_host(change) : upload_and_announce(change, file);
      if (delivered.ok()) return delivered;
      if (session_->stop_requested()) return err(kSyncStopped);
      const std::string& error = delivered.error();
      const ExchangeErrorKind kind = classify_exchange_error(error);
      if (kind == ExchangeErrorKind::Refused) {
        std::cerr << "LAN automatic file " << change.key << " was refused: " << as_sync_error_code(error) << '\n';
      }
      if (kind != ExchangeErrorKind::Transient) return delivered;
      ++failures;
      if (!pause_before_retry(failures)) return err(kSyncStopped);
    }
  }

  // The hub's own handlers, in this process: the host's prepared file is already in its spool.
  Status<> ready_on_host(const SyncChange& change) {
    TOVA_TRY(auto room, lock_hub_room(*link_.room));
    record_announced_upload(*room, change.key, *change.file);
    return answer_status(hub_auto_file_ready(*room, session_->local_peer_id, change));
  }

  Status<> upload_and_announce(const SyncChange& change, const SyncFile& file) {
    // Nothing ever pauses or cancels an automatic file here; the hub withdraws it instead.
    const TransferControl never_set;
    TOVA_CHECK(upload_prepared_file(upload_, change.key, file, never_set, std::nullopt));
    if (!link_.send) return err(kSyncNotRunning);
    return answer_status(link_.send(Request{Request::AutoFileReady{session_->local_peer_id, change}}));
  }

  // Waits the retry delay in short steps; false once the session stops.
  bool pause_before_retry(unsigned failures) {
    const auto delay = link_.retry_delay ? link_.retry_delay(failures) : auto_file_retry_delay(failures);
    return sleep_while_session_runs(*session_, delay);
  }

  void report_failure(const std::string& key, std::optional<std::uint64_t> generation) {
    if (link_.room) {
      auto room = lock_hub_room(*link_.room);
      if (room.ok()) (void)hub_auto_file_failed(**room, session_->local_peer_id, key, generation);
      return;
    }
    if (link_.send) (void)link_.send(Request{Request::AutoFileFailed{session_->local_peer_id, key, generation}});
  }

  const std::shared_ptr<LanSession>& session_;
  const UploadChannel& upload_;
  const AutoFileLink& link_;
};

}  // namespace

std::chrono::milliseconds auto_file_retry_delay(unsigned failures_in_a_row) {
  if (failures_in_a_row <= 1) return std::chrono::seconds(1);
  if (failures_in_a_row == 2) return std::chrono::seconds(2);
  return std::chrono::seconds(4);
}

void run_auto_file_jobs(const std::shared_ptr<LanSession>& session, const UploadChannel& upload,
                        const AutoFileLink& link) {
  AutoFileJobRunner runner(session, upload, link);
  for (;;) {
    FileChange job;
    {
      PoisonLock lock(session->file_changes_mutex);
      // The flag is cleared under the lock, so a change queued after this look starts a new worker.
      if (session->file_changes_mutex.poisoned() || session->file_changes.empty()) {
        session->upload_worker_running.store(false);
        return;
      }
      job = std::move(session->file_changes.front());
      session->file_changes.pop_front();
    }
    if (session->stop_requested()) continue;
    runner.run(std::move(job));
  }
}

}  // namespace tova::lan_sync
