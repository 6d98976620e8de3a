// The asking side of a group recovery exchange: this device's view sent to one remembered member,
// that member's view back. A member that fails in any way simply gives nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

inline constexpr std::chrono::milliseconds kRecoveryConnectTimeout{650};
// However many addresses a member has, a request costs at most this many attempts.
inline constexpr std::size_t kRecoveryAddressesTried = 2;

// A member's answer and the address it came from.
struct RecoveryAnswer {
  View view;
  SyncPeerAddress address;
};

// The addresses an exchange tries, in order: the first two given.
std::span<const SyncPeerAddress> recovery_addresses_to_try(std::span<const SyncPeerAddress> addresses);

// One attempt at one address with the recovery key already derived: local-network check,
// connect (650 ms), greeting, request, reply, the reply's checks. The reply must answer `local`'s
// sender, come from `target` and be about the same group (else SYNC_AUTH_FAILED). Returns the
// reply's view or the first failure's code.
Result<View> exchange_recovery_view(const SyncPeerAddress& address, std::string_view target, const View& local,
                                    const SyncStopFlag& stop, const SyncKey& recovery_key);

// Asks the member `target` at the first two of `addresses` (stopping when `stop` is set) and
// returns the first valid answer; nothing when none gave one. Errors are dropped.
std::optional<RecoveryAnswer> request_recovery_view(std::span<const SyncPeerAddress> addresses, std::string_view target,
                                                    const View& local, const SyncStopFlag& stop,
                                                    const GroupKey& group_key);

}  // namespace tova::lan_sync
