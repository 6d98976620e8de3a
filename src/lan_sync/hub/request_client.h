// The member's side of a request: one fresh connection per attempt (connect, the host's greeting,
// one request frame, one response frame, close), with a few retries of transport failures for the
// kinds that may be repeated. The request id is drawn once per call and kept for every attempt, so
// the host answers a repeat from its replay cache instead of handling it twice.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {

// Extra attempts after the first for a request kind, by its `kind` name (0 for a name not listed).
int sync_request_extra_attempts(std::string_view kind);

// Whether a failed attempt may be tried again: the connection closed or truncated, or an I/O
// failure; every other error ends the request at once.
bool is_retryable_sync_error(std::string_view error);

// What one call may change for tests; the defaults are the protocol's.
struct SyncRequestSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // The exchange deadline, counted from when the connection is prepared.
  std::chrono::steady_clock::duration exchange_time = std::chrono::seconds(10);
  // Sleeps between attempts (50 ms x the failed attempt's number); the default sleeps for real and
  // resumes after a signal for the rest.
  std::function<void(std::chrono::milliseconds)> pause;
};

// Sends `request` to `peer` under the group key and returns the host's answer or one error text.
// Blocks the calling thread for the whole exchange, retries included.
Result<Response> send_sync_request(const SyncPeerAddress& peer, const SyncKey& group_key,
                                   const Request& request);
Result<Response> send_sync_request(const SyncPeerAddress& peer, const SyncKey& group_key,
                                   const Request& request, const SyncRequestSettings& settings);

// Encodes, seals and writes one request frame.
Status<> send_sync_request_frame(SyncConnection& connection, const SyncConnectionKeys& keys,
                                 const RequestId& request_id, const Request& request);

// Reads, checks, opens and decodes one response frame answering `expected_request_id`.
Result<Response> read_sync_response(SyncConnection& connection, const SyncConnectionKeys& keys,
                                    const RequestId& expected_request_id);

}  // namespace tova::lan_sync
