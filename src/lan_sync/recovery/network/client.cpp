/*
 * Sends this device's view to one group member and hands back the view that member answers with.
 * request_recovery_view derives the recovery key once, then runs exchange_recovery_view on up to
 * two addresses in turn until one succeeds. Each attempt opens its own connection, reads the
 * server's greeting first and gets from it the keys used for the request and the reply. Error
 * codes go no further than request_recovery_view, whose caller sees an answer or nothing.
 */
#include "lan_sync/recovery/network/client.h"

#include <algorithm>
#include <utility>

#include "core/crypto.h"
#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/recovery/network/protocol.h"

namespace tova::lan_sync {

namespace {

// A null flag means there is nothing to stop the exchange.
bool client_stopped(const SyncStopFlag& stop) { return stop && stop->load(); }

}  // namespace

std::span<const SyncPeerAddress> recovery_addresses_to_try(std::span<const SyncPeerAddress> addresses) {
  // The clamp is needed: first() with a count above the span's size is undefined behaviour.
  return addresses.first(std::min(addresses.size(), kRecoveryAddressesTried));
}

Result<View> exchange_recovery_view(const SyncPeerAddress& address, std::string_view target, const View& local,
                                    const SyncStopFlag& stop, const SyncKey& recovery_key) {
  TOVA_CHECK(ensure_local_network_address(address));
  auto socket = connect_sync_peer(address, kRecoveryConnectTimeout, kGroupRecoveryPreset.operation);
  if (!socket) return err(std::string(kSyncRecoveryUnreachable));
  // One deadline from here covers greeting, request and reply.
  TOVA_TRY(SyncConnection connection, open_group_recovery_connection(std::move(*socket), stop));
  SyncGreeting greeting{};
  TOVA_CHECK(read_exact_before_deadline(connection, greeting));
  TOVA_TRY(const SyncConnectionKeys keys, verify_server_greeting(greeting, recovery_key));
  // Drawn anew for each attempt and passed to the read below as the id the reply is expected to
  // carry.
  RequestId request_id{};
  if (!fill_os_random(request_id)) return err(std::string(kSyncRandomFailed));
  TOVA_CHECK(write_recovery_message(connection, keys, FrameDirection::Request, request_id,
                                    Message{std::string(target), local}));
  TOVA_TRY(ReceivedRecoveryMessage reply,
           read_recovery_message(connection, keys, FrameDirection::Response, request_id));
  TOVA_CHECK(validate_recovery_view(reply.message.view));
  // The answer must be meant for this device, come from the member asked and be about this group.
  if (reply.message.target != local.member.device_id || reply.message.view.member.device_id != target ||
      reply.message.view.group != local.group)
    return err(std::string(kSyncAuthFailed));
  // The view is a member of reply, so without std::move it would be copied.
  return std::move(reply.message.view);
}

std::optional<RecoveryAnswer> request_recovery_view(std::span<const SyncPeerAddress> addresses, std::string_view target,
                                                    const View& local, const SyncStopFlag& stop,
                                                    const GroupKey& group_key) {
  const auto tried = recovery_addresses_to_try(addresses);
  if (tried.empty() || client_stopped(stop)) return std::nullopt;
  auto recovery_key = derive_recovery_key(group_key);
  if (!recovery_key) return std::nullopt;
  std::optional<RecoveryAnswer> answer;
  for (const SyncPeerAddress& address : tried) {
    if (client_stopped(stop)) break;
    // A failed address is dropped without a report; the next one is tried.
    auto view = exchange_recovery_view(address, target, local, stop, *recovery_key);
    if (view) {
      answer = RecoveryAnswer{std::move(*view), address};
      break;
    }
  }
  // The loop leaves by break, not return, so the key is wiped after success, failure and stop
  // alike.
  secure_wipe(*recovery_key);
  return answer;
}

}  // namespace tova::lan_sync
