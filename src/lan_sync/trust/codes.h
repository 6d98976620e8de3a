// Error codes of pairing, trust and group recovery that the wire protocol's list does not hold.
// Callers pass them on unchanged and compare them literally, so each text is spelled once, here.
#pragma once

#include <string_view>

namespace tova::lan_sync {

inline constexpr std::string_view kSyncInvalidInvitation = "SYNC_INVALID_INVITATION";
inline constexpr std::string_view kSyncRecoveryInvalid = "SYNC_RECOVERY_INVALID";
inline constexpr std::string_view kSyncRecoveryLoadFailed = "SYNC_RECOVERY_LOAD_FAILED";
inline constexpr std::string_view kSyncRecoverySaveFailed = "SYNC_RECOVERY_SAVE_FAILED";
inline constexpr std::string_view kSyncTrustLoadFailed = "SYNC_TRUST_LOAD_FAILED";
inline constexpr std::string_view kSyncTrustSaveFailed = "SYNC_TRUST_SAVE_FAILED";
inline constexpr std::string_view kSyncPairExpired = "SYNC_PAIR_EXPIRED";
inline constexpr std::string_view kSyncPairQueueFull = "SYNC_PAIR_QUEUE_FULL";
inline constexpr std::string_view kSyncPairAlreadyPending = "SYNC_PAIR_ALREADY_PENDING";

}  // namespace tova::lan_sync
