// The automatic-file worker and the upload on a running session's own tables and links.
#include <memory>
#include <utility>

#include "lan_sync/files/auto_files/auto_file_worker.h"
#include "lan_sync/files/auto_files/upload.h"
#include "lan_sync/files/file_worker/request_client.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

// The channel borrows from the session: a raw pointer to its stop flag, pointers into its tables
// and transfers, and a reference inside `send`. It must therefore not outlive the session. Without
// tables `files` is null, and an upload then fails when it reads its first chunk.
UploadChannel upload_channel_of(LanSession& session) {
  UploadChannel channel;
  channel.stopped = session.stop.get();
  channel.local_peer_id = session.local_peer_id;
  channel.files = session.tables ? &session.tables->files : nullptr;
  channel.send = [&session](const Request& request) { return send_file_request(session, request); };
  channel.transfers = session.transfers.get();
  return channel;
}

Status<> upload_prepared_file(LanSession& session, const std::string& transfer_key, const SyncFile& file,
                              const TransferControl& control, const std::optional<std::string>& progress_key) {
  // The temporary channel lives until this call returns, which is as long as the upload keeps its
  // reference to it.
  return upload_prepared_file(upload_channel_of(session), transfer_key, file, control, progress_key);
}

AutoFileLink auto_file_link_of(LanSession& session) {
  AutoFileLink link;
  if (session.tables) {
    // Captures the tables pointer and not the session; the progress callback does nothing, so
    // preparing a file reports no progress.
    link.prepare = [tables = session.tables](std::string_view path, std::string_view name,
                                             const std::function<Status<>()>& cancel, std::string_view owner) {
      return prepare_transfer_file(*tables, path, name, [](std::uint64_t, std::uint64_t) {}, cancel, owner);
    };
  }
  // When a room is set the worker takes the in-process path and does not use `send` for its
  // reports.
  link.room = session.host_room;
  link.send = session.host_send;
  link.retry_delay = auto_file_retry_delay;
  return link;
}

void run_session_auto_file_jobs(const std::shared_ptr<LanSession>& session) {
  // Both locals must stay alive for the whole run, because the job runner holds them by reference.
  const UploadChannel upload = upload_channel_of(*session);
  const AutoFileLink link = auto_file_link_of(*session);
  run_auto_file_jobs(session, upload, link);
}

}  // namespace tova::lan_sync
