// The automatic-file worker: a created path reference goes to the group as a change without its
// bytes, and this worker gets the file to the host afterwards. For each queued change (the
// session's file-change queue, first in first out) it copies the file into the session's spool
// while hashing it, puts the prepared file into the change, uploads it (a member) and reports it
// ready to the hub, or reports that it failed. One worker per session at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

struct LanSession;
struct Request;
struct Response;
struct SharedHubRoom;
struct SyncFile;
struct UploadChannel;

// Copies the file at `path` into the session's spool under `name`, hashing it, with `owner`'s
// reference on the prepared file; `cancel` runs before each chunk and its error ends the copy.
using PrepareAutoFile = std::function<Result<SyncFile>(std::string_view path, std::string_view name,
                                                       const std::function<Status<>()>& cancel, std::string_view owner)>;

// What the worker uses of its session besides the upload channel.
struct AutoFileLink {
  // The spool's preparation on the session's registry (empty: every job fails with
  // "SYNC_FILE_UNAVAILABLE").
  PrepareAutoFile prepare;
  // Set on the host: the jobs go to the hub's handlers in this process, under the room mutex.
  std::shared_ptr<SharedHubRoom> room;
  // A member's requests to the host that carry no file reply ("auto_file_ready",
  // "auto_file_failed"): send_sync_request to the host.
  std::function<Result<Response>(const Request&)> send;
  // The pause before a job's n-th transient failure in a row is tried again.
  std::function<std::chrono::milliseconds(unsigned failures_in_a_row)> retry_delay;
};

// The session's link: the spool's preparation on its registry, its room on the host, its host
// sender on a member, auto_file_retry_delay.
AutoFileLink auto_file_link_of(LanSession& session);

// 1, 2, then 4 s for every later failure.
std::chrono::milliseconds auto_file_retry_delay(unsigned failures_in_a_row);

// The worker's body: takes queued file changes until the queue is empty, clearing the session's
// worker flag under the queue lock when it finds it so (a poisoned queue ends it too). A job's
// transient failures are tried again while the session runs; a refusal is written to standard
// error once; a failed job is reported to the hub and the next one follows. After a stop the jobs
// left are dropped without any report.
void run_auto_file_jobs(const std::shared_ptr<LanSession>& session, const UploadChannel& upload,
                        const AutoFileLink& link);
// The same on the session's own channel and link (the application's follow-up upload worker).
void run_session_auto_file_jobs(const std::shared_ptr<LanSession>& session);

}  // namespace tova::lan_sync
