#include "lan_sync/hub/request_client.h"

#include <time.h>

#include <cerrno>
#include <utility>

#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/frame_io.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

namespace {

struct ClientRetryRule {
  std::string_view kind;
  int extra_attempts;
};

// Kinds whose repeat could do harm twice, or whose caller retries by itself, get no extra attempt.
constexpr ClientRetryRule kClientRetryRules[] = {
    {"set_sending_rule", 0}, {"auto_file_reserve", 2}, {"auto_file_ready", 2}, {"auto_file_failed", 2},
    {"file_control", 2},     {"file_state", 2},        {"live_text_update", 2}, {"live_text_poll", 2},
    {"heartbeat", 2},        {"file_begin", 2},        {"file_write", 0},       {"file_read", 2},
    {"file_received", 2},    {"file_failed", 2},       {"file_status", 2},      {"join", 0},
    {"resume_join", 0},      {"join_approved", 0},     {"exchange_partial", 2}, {"exchange", 2},
    {"transfer", 2},         {"leave", 0},             {"ledger_read", 2},      {"ledger_offer", 2},
    {"ledger_records", 2},
};

// Sleeps the whole pause: a sleep cut short by a signal resumes for the rest.
void client_sleep_pause(std::chrono::milliseconds pause) {
  timespec left{static_cast<time_t>(pause.count() / 1000), static_cast<long>((pause.count() % 1000) * 1'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Seals and writes a request already written as JSON.
Status<> client_send_text(SyncConnection& connection, const SyncConnectionKeys& keys, const RequestId& request_id,
                          const SyncMessageText& text) {
  TOVA_CHECK(remaining_sync_deadline(connection));
  return write_sync_frame(connection, keys, FrameDirection::Request, request_id, text.json, text.attachment);
}

// One attempt on its own connection: connect, greeting, request frame, response frame.
Result<Response> client_attempt(const SyncPeerAddress& peer, const SyncKey& group_key, const SyncMessageText& text,
                                const RequestId& request_id, const SyncRequestSettings& settings) {
  TOVA_TRY(UniqueFd socket, connect_sync_peer(peer, settings.connect_timeout));
  // The exchange deadline starts only now, so a slow connect does not shorten it.
  const SyncConnectionPreset preset{kSyncExchangePreset.operation, settings.exchange_time,
                                    kSyncExchangePreset.message_limit};
  TOVA_TRY(SyncConnection connection, open_sync_connection(std::move(socket), nullptr, preset));
  SyncGreeting greeting{};
  TOVA_CHECK(read_exact_before_deadline(connection, greeting));
  TOVA_TRY(const SyncConnectionKeys keys, verify_server_greeting(greeting, group_key));
  TOVA_CHECK(client_send_text(connection, keys, request_id, text));
  return read_sync_response(connection, keys, request_id);
}

}  // namespace

int sync_request_extra_attempts(std::string_view kind) {
  for (const ClientRetryRule& rule : kClientRetryRules)
    if (rule.kind == kind) return rule.extra_attempts;
  return 0;
}

bool is_retryable_sync_error(std::string_view error) {
  return error == kSyncConnectionClosed || error == kSyncTruncatedFrame || error.starts_with("SYNC_IO_FAILED");
}

Status<> send_sync_request_frame(SyncConnection& connection, const SyncConnectionKeys& keys,
                                 const RequestId& request_id, const Request& request) {
  TOVA_CHECK(remaining_sync_deadline(connection));
  TOVA_TRY(const SyncMessageText text, write_sync_request_json(request));
  return client_send_text(connection, keys, request_id, text);
}

Result<Response> read_sync_response(SyncConnection& connection, const SyncConnectionKeys& keys,
                                    const RequestId& expected_request_id) {
  TOVA_TRY(const ReceivedFrame frame, read_sync_frame(connection, keys, FrameDirection::Response, expected_request_id));
  std::optional<std::span<const std::uint8_t>> attachment;
  if (frame.body.has_attachment()) attachment = frame.body.attachment();
  TOVA_TRY(Response response, read_sync_response_json(frame.body.json(), attachment));
  // An answer that arrives after the deadline is dropped: the caller has already given up on it.
  TOVA_CHECK(remaining_sync_deadline(connection));
  return response;
}

Result<Response> send_sync_request(const SyncPeerAddress& peer, const SyncKey& group_key, const Request& request) {
  return send_sync_request(peer, group_key, request, SyncRequestSettings{});
}

Result<Response> send_sync_request(const SyncPeerAddress& peer, const SyncKey& group_key, const Request& request,
                                   const SyncRequestSettings& settings) {
  // Refused before anything is drawn or connected; the address is the same for every attempt.
  TOVA_CHECK(ensure_local_network_address(peer));
  // One id for every attempt: the host recognises a repeat by it and answers it from its cache.
  RequestId request_id{};
  if (!fill_os_random(request_id)) return err(std::string(kSyncRandomFailed));
  // The JSON is the same for every attempt: written once, before any connection, so a request
  // over its limits is refused without one.
  TOVA_TRY(const SyncMessageText text, write_sync_request_json(request));
  const int extra_attempts = sync_request_extra_attempts(sync_request_kind(request));
  for (int attempt = 1;; ++attempt) {
    Result<Response> answer = client_attempt(peer, group_key, text, request_id, settings);
    if (answer) return answer;
    if (attempt - 1 >= extra_attempts || !is_retryable_sync_error(answer.error())) return answer;
    const std::chrono::milliseconds pause(50 * attempt);
    if (settings.pause)
      settings.pause(pause);
    else
      client_sleep_pause(pause);
  }
}

}  // namespace tova::lan_sync
