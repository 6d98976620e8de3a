// The host's side of one sync connection: greet, read one request frame, hand the decoded request
// to the handler, seal and write its answer, close. Whatever fails before the handler ends the
// connection silently: no byte of an answer, no log; the member applies its own retry rule. Until
// the request header's tag shows the group key the peer is a stranger and has only the greeting
// time; the listener may refuse it the rest.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frame_io.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/replay_cache.h"

namespace tova::lan_sync {

// What a peer gets after connecting to show the group key: read the greeting, send a request header.
inline constexpr std::chrono::seconds kSyncGreetingTime{2};

// Shared by every connection thread of one host; it must accept concurrent calls.
using SyncRequestHandler = std::function<Response(Request)>;

// Everything the listener hands over for one accepted connection.
struct SyncConnectionContext {
  int socket = -1;                            // accepted TCP socket; serve_sync_connection closes it
  std::shared_ptr<std::atomic<bool>> stop;    // the host's stop flag
  std::shared_ptr<const SyncRequestHandler> handler;
  SyncKey group_key{};                        // the secret the connection's keys derive from
  std::shared_ptr<ReplayCache> replay_cache;  // answers of retried kinds; none: every request handled
  // The connection's deadline after preparation; tests shorten it.
  std::chrono::steady_clock::duration exchange_time = std::chrono::seconds(10);
  // Asked once the request header's tag verified, before any of its body is read: false ends the
  // connection unanswered. None: the connection goes on.
  std::function<bool()> authenticated;
  // The time after preparation for the greeting and the request header (at most exchange_time).
  std::chrono::steady_clock::duration greeting_time = kSyncGreetingTime;
};

// Runs the whole exchange on the calling thread; always closes the socket, calls the handler at
// most once.
void serve_sync_connection(SyncConnectionContext context);

// A request frame as the host read it: its header, the decoded request and the digest of its
// plaintext (JSON and attachment) by which repeats are recognised.
struct HostRequest {
  FrameHeader header;
  Request request;
  ReplayDigest digest{};
};

// Reads the request frame after the greeting: header (direction 1, any request id), body, then
// `open_sync_request`.
Result<HostRequest> read_host_request(SyncConnection& connection, const SyncConnectionKeys& keys);
// The part after the header: its body and the request in it.
Result<HostRequest> read_host_request_body(SyncConnection& connection, const SyncConnectionKeys& keys,
                                           const FrameHeader& header);

// Checks, decrypts and unpacks a request body read for `header` and decodes its request.
Result<Request> open_sync_request(const SyncConnectionKeys& keys, const FrameHeader& header,
                                  std::span<std::uint8_t> body);

// Binds a frame's attachment to its request: a `file_write` needs one (possibly empty) and takes
// it as its data; every other kind must have come without one.
Status<> attach_request_payload(Request& request, std::optional<std::span<const std::uint8_t>> attachment);

// Seals and writes the answer to the request of `request_header` (same request id, direction 2).
Status<> write_sync_response(SyncConnection& connection, const SyncConnectionKeys& keys,
                             const FrameHeader& request_header, const Response& response);

// Whether the host keeps the answers of this request kind for repeats: the kinds the member
// retries.
bool sync_request_kept_for_repeats(const Request& request);

}  // namespace tova::lan_sync
