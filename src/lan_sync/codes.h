// The error codes of LAN sync: the wire protocol, pairing, trust, group recovery and the sending
// rule. Callers pass them on unchanged and compare them literally, so each text is spelled once, here.
#pragma once

#include <string_view>

namespace tova::lan_sync {

inline constexpr std::string_view kSyncInvalidMessage = "SYNC_INVALID_MESSAGE";
inline constexpr std::string_view kSyncMessageTooLarge = "SYNC_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kSyncAuthFailed = "SYNC_AUTH_FAILED";
inline constexpr std::string_view kSyncTimeout = "SYNC_TIMEOUT";
inline constexpr std::string_view kSyncInvalidData = "SYNC_INVALID_DATA";
inline constexpr std::string_view kSyncTruncatedFrame = "SYNC_TRUNCATED_FRAME";
inline constexpr std::string_view kSyncStopped = "SYNC_STOPPED";
inline constexpr std::string_view kSyncRandomFailed = "SYNC_RANDOM_FAILED";
inline constexpr std::string_view kSyncCryptoFailed = "SYNC_CRYPTO_FAILED";
inline constexpr std::string_view kSyncFileInvalid = "SYNC_FILE_INVALID";
inline constexpr std::string_view kSyncFileTooLarge = "SYNC_FILE_TOO_LARGE";
inline constexpr std::string_view kSyncRequestMismatch = "SYNC_REQUEST_MISMATCH";
inline constexpr std::string_view kSyncProtocolMismatch = "SYNC_PROTOCOL_MISMATCH";
inline constexpr std::string_view kSyncConnectionClosed = "SYNC_CONNECTION_CLOSED";
inline constexpr std::string_view kSyncAddressNotLocal = "SYNC_ADDRESS_NOT_LOCAL";
inline constexpr std::string_view kSyncStateUnavailable = "SYNC_STATE_UNAVAILABLE";
inline constexpr std::string_view kSyncNotRunning = "SYNC_NOT_RUNNING";
inline constexpr std::string_view kSyncInvalidPeer = "SYNC_INVALID_PEER";
inline constexpr std::string_view kSyncInvalidDeviceName = "SYNC_INVALID_DEVICE_NAME";
inline constexpr std::string_view kSyncPairInvalidOffer = "SYNC_PAIR_INVALID_OFFER";
inline constexpr std::string_view kSyncPairHostRequired = "SYNC_PAIR_HOST_REQUIRED";
inline constexpr std::string_view kSyncFileUnavailable = "SYNC_FILE_UNAVAILABLE";
// These two carry the operating system's description after the prefix.
inline constexpr std::string_view kSyncIoFailedPrefix = "SYNC_IO_FAILED: ";
inline constexpr std::string_view kSyncPeerUnreachablePrefix = "SYNC_PEER_UNREACHABLE: ";

// Pairing, trust and group recovery.
inline constexpr std::string_view kSyncInvalidInvitation = "SYNC_INVALID_INVITATION";
inline constexpr std::string_view kSyncRecoveryInvalid = "SYNC_RECOVERY_INVALID";
inline constexpr std::string_view kSyncRecoveryLoadFailed = "SYNC_RECOVERY_LOAD_FAILED";
inline constexpr std::string_view kSyncRecoverySaveFailed = "SYNC_RECOVERY_SAVE_FAILED";
inline constexpr std::string_view kSyncTrustLoadFailed = "SYNC_TRUST_LOAD_FAILED";
inline constexpr std::string_view kSyncTrustSaveFailed = "SYNC_TRUST_SAVE_FAILED";
inline constexpr std::string_view kSyncPairExpired = "SYNC_PAIR_EXPIRED";
inline constexpr std::string_view kSyncPairQueueFull = "SYNC_PAIR_QUEUE_FULL";
inline constexpr std::string_view kSyncPairAlreadyPending = "SYNC_PAIR_ALREADY_PENDING";

// The LAN status and the stored sending rule.
inline constexpr std::string_view kSyncSendingLoadFailed = "SYNC_SENDING_LOAD_FAILED";
inline constexpr std::string_view kSyncSendingSaveFailed = "SYNC_SENDING_SAVE_FAILED";

}  // namespace tova::lan_sync
