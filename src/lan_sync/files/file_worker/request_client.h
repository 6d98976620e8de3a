// The client side of every file request of a session (file_read, file_state, file_received,
// file_failed, file_begin, file_write, file_control): a host hands the request to its own hub in
// this process, a member sends it to the host over a connection of its own.
#pragma once

#include "core/result.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct LanSession;
struct Request;

// "SYNC_STOPPED" once the session is stopped. On the host the room is locked ("SYNC_STATE_UNAVAILABLE"
// when poisoned) while its file handler runs; a member uses the session's sender to the host. The
// transport's error text, the answer's `error`, "SYNC_INVALID_RESPONSE" for an answer without a
// file reply (or a session with no way to the host); otherwise the file reply. Safe to call from
// several threads at once.
Result<FileReply> send_file_request(LanSession& session, const Request& request);

}  // namespace tova::lan_sync
