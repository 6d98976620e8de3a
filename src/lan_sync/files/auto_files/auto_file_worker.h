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

#include "core/result.h"

namespace tova::lan_sync {

struct LanSession;
struct ReceiveRegistry;
struct Request;
struct Response;
struct SharedHubRoom;
struct UploadChannel;

// What the worker uses of its session besides the upload channel.
struct AutoFileLink {
  // The session's receive registry: the spool the files are prepared in. Null fails every job
  // with "SYNC_FILE_UNAVAILABLE".
  ReceiveRegistry* registry = nullptr;
  // Set on the host: the jobs go to the hub's handlers in this process, under the room mutex.
  std::shared_ptr<SharedHubRoom> room;
  // A member's requests to the host that carry no file reply ("auto_file_ready",
  // "auto_file_failed"); send_sync_request to the host.
  std::function<Result<Response>(const Request&)> send;
  // Before a transient failure of a job is tried again (1, 2, then 4 s).
  std::function<std::chrono::milliseconds(unsigned failures_in_a_row)> retry_delay;
};

// The session's link: its registry, its room on the host, its host sender on a member.
AutoFileLink auto_file_link_of(LanSession& session);

// The 1, 2, 4, 4... second pauses before a job's transient failure is tried again.
std::chrono::milliseconds auto_file_retry_delay(unsigned failures_in_a_row);

// The worker's body: takes queued file changes until the queue is empty, clearing the session's
// worker flag under the queue lock when it finds it so (a poisoned queue ends it too). A failed
// job is reported to the hub and the next one follows; after a stop the jobs left are dropped
// without any report.
void run_auto_file_jobs(const std::shared_ptr<LanSession>& session, const UploadChannel& upload,
                        const AutoFileLink& link);
// The same on the session's own channel and link (what the follow-up step's worker slot runs).
void run_session_auto_file_jobs(const std::shared_ptr<LanSession>& session);

// Binds the automatic-file worker into the follow-up step's worker slot and the quit guard's
// reader of LAN file activity.
void install_lan_auto_files();

}  // namespace tova::lan_sync
