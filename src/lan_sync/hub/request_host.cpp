#include "lan_sync/hub/request_host.h"

#include <algorithm>
#include <utility>

#include "core/crypto.h"
#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/request_client.h"

namespace tova::lan_sync {

namespace {

// The request of an opened body: its JSON decoded and its attachment bound.
Result<Request> host_request_from_body(const FrameBody& body) {
  TOVA_TRY(Request request, read_sync_request(body.json()));
  std::optional<std::span<const std::uint8_t>> attachment;
  if (body.has_attachment()) attachment = body.attachment();
  TOVA_CHECK(attach_request_payload(request, attachment));
  return request;
}

// The digest a repeat is recognised by: the whole plaintext, envelope included, so JSON and
// attachment cannot trade bytes.
ReplayDigest host_request_digest(const FrameBody& body) {
  Sha256 digest;
  const auto prefix = frame_body_prefix(body.has_attachment(), static_cast<std::uint32_t>(body.json().size()));
  digest.update(prefix.data(), prefix.size());
  digest.update(body.json().data(), body.json().size());
  digest.update(body.attachment().data(), body.attachment().size());
  return digest.finish();
}

// Serialises an answer for the wire (and for the replay cache).
Result<ReplayAnswer> host_answer_of(const Response& response) {
  TOVA_TRY(SyncMessageText text, write_sync_response_json(response));
  ReplayAnswer answer;
  answer.json = std::move(text.json);
  if (text.attachment) answer.attachment.emplace(text.attachment->begin(), text.attachment->end());
  return answer;
}

Status<> write_host_answer(SyncConnection& connection, const SyncConnectionKeys& keys, const FrameHeader& request_header,
                           const ReplayAnswer& answer) {
  std::optional<std::span<const std::uint8_t>> attachment;
  if (answer.attachment) attachment = std::span<const std::uint8_t>(*answer.attachment);
  return write_sync_frame(connection, keys, FrameDirection::Response, request_header.request_id, answer.json,
                          attachment);
}

// The handler's answer to a request of a retried kind, once per request id: a repeat of a request
// already handled (or being handled) is answered from the cache or refused, never handled again.
void serve_kept_request(SyncConnection& connection, const SyncConnectionKeys& keys, HostRequest received,
                        const SyncRequestHandler& handler, ReplayCache& cache) {
  ReplayClaim claim = cache.claim(received.header.request_id, received.digest, connection.deadline);
  if (claim.verdict == ReplayVerdict::kRefuse) return;
  if (claim.verdict == ReplayVerdict::kReplay) {
    (void)write_host_answer(connection, keys, received.header, *claim.answer);
    return;
  }
  Response response;
  try {
    response = handler(std::move(received.request));
  } catch (...) {
    cache.finish_without_answer(received.header.request_id);
    throw;
  }
  Result<ReplayAnswer> answer = host_answer_of(response);
  if (!answer) {
    cache.finish_without_answer(received.header.request_id);
    return;
  }
  // Kept before it is written: when the write fails the member's retry still finds it.
  const auto kept = cache.finish(received.header.request_id, std::move(*answer));
  (void)write_host_answer(connection, keys, received.header, *kept);
}

}  // namespace

bool sync_request_kept_for_repeats(const Request& request) {
  return sync_request_extra_attempts(sync_request_kind(request)) > 0;
}

Status<> attach_request_payload(Request& request, std::optional<std::span<const std::uint8_t>> attachment) {
  if (auto* write = std::get_if<Request::FileWrite>(&request.message)) {
    if (!attachment) return err(std::string(kSyncInvalidMessage));
    write->data.assign(attachment->begin(), attachment->end());
    return ok_status();
  }
  if (attachment) return err(std::string(kSyncInvalidMessage));
  return ok_status();
}

Result<Request> open_sync_request(const SyncConnectionKeys& keys, const FrameHeader& header,
                                  std::span<std::uint8_t> body) {
  if (body.size() != header.body_length) return err(std::string(kSyncTruncatedFrame));
  // Not even a tag: nothing to authenticate.
  if (body.size() < kFrameBodyTagSize) return err(std::string(kSyncAuthFailed));
  TOVA_TRY(const FrameBody opened, open_frame_body(keys, FrameDirection::Request, header, body));
  return host_request_from_body(opened);
}

Result<HostRequest> read_host_request(SyncConnection& connection, const SyncConnectionKeys& keys) {
  TOVA_TRY(const FrameHeader header, read_sync_frame_header(connection, keys, FrameDirection::Request, std::nullopt));
  return read_host_request_body(connection, keys, header);
}

Result<HostRequest> read_host_request_body(SyncConnection& connection, const SyncConnectionKeys& keys,
                                           const FrameHeader& header) {
  TOVA_TRY(ReceivedFrame frame, read_sync_frame_body(connection, keys, FrameDirection::Request, header));
  TOVA_TRY(Request request, host_request_from_body(frame.body));
  HostRequest received{frame.header, std::move(request), {}};
  if (sync_request_kept_for_repeats(received.request)) received.digest = host_request_digest(frame.body);
  return received;
}

Status<> write_sync_response(SyncConnection& connection, const SyncConnectionKeys& keys,
                             const FrameHeader& request_header, const Response& response) {
  TOVA_CHECK(remaining_sync_deadline(connection));
  TOVA_TRY(SyncMessageText text, write_sync_response_json(response));
  return write_sync_frame(connection, keys, FrameDirection::Response, request_header.request_id, text.json,
                          text.attachment);
}

void serve_sync_connection(SyncConnectionContext context) {
  // Every early return drops the connection, which closes the socket: nothing is answered.
  const SyncConnectionPreset preset{kSyncExchangePreset.operation, context.exchange_time,
                                    kSyncExchangePreset.message_limit};
  Result<SyncConnection> prepared = open_sync_connection(UniqueFd(context.socket), context.stop, preset);
  if (!prepared) return;
  SyncConnection& connection = *prepared;
  // A stranger gets the greeting time; the exchange's own deadline holds once it showed the key.
  const SyncDeadline exchange_deadline = connection.deadline;
  connection.deadline = std::min(exchange_deadline, exchange_deadline - context.exchange_time + context.greeting_time);
  SyncGreetingNonce nonce{};
  if (!fill_os_random(nonce)) return;
  Result<SyncConnectionKeys> keys = derive_sync_session_keys(context.group_key, nonce);
  if (!keys) return;
  Result<SyncGreeting> greeting = build_server_greeting(*keys);
  if (!greeting || !write_all_before_deadline(connection, *greeting)) return;
  Result<FrameHeader> header = read_sync_frame_header(connection, *keys, FrameDirection::Request, std::nullopt);
  if (!header) return;
  if (context.authenticated && !context.authenticated()) return;
  connection.deadline = exchange_deadline;
  Result<HostRequest> received = read_host_request_body(connection, *keys, *header);
  if (!received) return;
  // Nothing reaches the handler once the deadline passed or the host stops; the flag is tested
  // once more right before the call.
  if (!remaining_sync_deadline(connection)) return;
  if (context.stop && context.stop->load()) return;
  if (!context.handler) return;
  if (context.replay_cache && sync_request_kept_for_repeats(received->request)) {
    serve_kept_request(connection, *keys, std::move(*received), *context.handler, *context.replay_cache);
    return;
  }
  const Response response = (*context.handler)(std::move(received->request));
  (void)write_sync_response(connection, *keys, received->header, response);
}

}  // namespace tova::lan_sync
