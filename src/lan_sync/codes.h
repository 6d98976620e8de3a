// The error codes of LAN sync: the wire protocol, pairing, trust, group recovery and the sending
// rule. Callers pass them on unchanged and compare them literally, so each text is spelled once, here.
#pragma once

#include <string_view>

namespace tova::lan_sync {

// Each constant is a view of a string literal, so it has static storage and can be kept or
// returned without owning a copy. Being inline, it is one object across all sources that include
// the header. Comparison with == is exact and case-sensitive; a string_view cannot be a switch
// label, so dispatching on a code takes a chain of comparisons or a lookup table.
inline constexpr std::string_view kSyncInvalidMessage = "SYNC_INVALID_MESSAGE";
inline constexpr std::string_view kSyncMessageTooLarge = "SYNC_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kSyncAuthFailed = "SYNC_AUTH_FAILED";
inline constexpr std::string_view kSyncTimeout = "SYNC_TIMEOUT";
inline constexpr std::string_view kSyncInvalidData = "SYNC_INVALID_DATA";
inline constexpr std::string_view kSyncTruncatedFrame = "SYNC_TRUNCATED_FRAME";
inline constexpr std::string_view kSyncStopped = "SYNC_STOPPED";
inline constexpr std::string_view kSyncRandomFailed = "SYNC_RANDOM_FAILED";
inline constexpr std::string_view kSyncCryptoFailed = "SYNC_CRYPTO_FAILED";
// This text is also the beginning of SYNC_FILE_INVALID_OFFSET, so a starts_with test would confuse
// the two. Compare the whole string.
inline constexpr std::string_view kSyncFileInvalid = "SYNC_FILE_INVALID";
inline constexpr std::string_view kSyncFileTooLarge = "SYNC_FILE_TOO_LARGE";
inline constexpr std::string_view kSyncRequestMismatch = "SYNC_REQUEST_MISMATCH";
inline constexpr std::string_view kSyncProtocolMismatch = "SYNC_PROTOCOL_MISMATCH";
inline constexpr std::string_view kSyncConnectionClosed = "SYNC_CONNECTION_CLOSED";
inline constexpr std::string_view kSyncAddressNotLocal = "SYNC_ADDRESS_NOT_LOCAL";
// TRANSFER_STATE_UNAVAILABLE further down has the same ending but is a separate code; neither
// equals the other.
inline constexpr std::string_view kSyncStateUnavailable = "SYNC_STATE_UNAVAILABLE";
inline constexpr std::string_view kSyncNotRunning = "SYNC_NOT_RUNNING";
inline constexpr std::string_view kSyncInvalidPeer = "SYNC_INVALID_PEER";
inline constexpr std::string_view kSyncInvalidDeviceName = "SYNC_INVALID_DEVICE_NAME";
inline constexpr std::string_view kSyncPairInvalidOffer = "SYNC_PAIR_INVALID_OFFER";
inline constexpr std::string_view kSyncPairHostRequired = "SYNC_PAIR_HOST_REQUIRED";
inline constexpr std::string_view kSyncFileUnavailable = "SYNC_FILE_UNAVAILABLE";
// These two carry the operating system's description after the prefix.
inline constexpr std::string_view kSyncIoFailedPrefix = "SYNC_IO_FAILED: ";
// The colon and the space belong to the constant, so the description is appended directly: adding
// "timed out" gives "SYNC_PEER_UNREACHABLE: timed out". Equality with the constant fails on such a
// text; test with starts_with and take the description from position size(), which is 23 here.
inline constexpr std::string_view kSyncPeerUnreachablePrefix = "SYNC_PEER_UNREACHABLE: ";

// Pairing, trust and group recovery.
inline constexpr std::string_view kSyncInvalidInvitation = "SYNC_INVALID_INVITATION";
inline constexpr std::string_view kSyncRecoveryInvalid = "SYNC_RECOVERY_INVALID";
// Loading and saving have separate codes, here and for trust, the sending rule and the network, so
// a handler for one does not catch the other.
inline constexpr std::string_view kSyncRecoveryLoadFailed = "SYNC_RECOVERY_LOAD_FAILED";
inline constexpr std::string_view kSyncRecoverySaveFailed = "SYNC_RECOVERY_SAVE_FAILED";
inline constexpr std::string_view kSyncTrustLoadFailed = "SYNC_TRUST_LOAD_FAILED";
inline constexpr std::string_view kSyncTrustSaveFailed = "SYNC_TRUST_SAVE_FAILED";
inline constexpr std::string_view kSyncPairExpired = "SYNC_PAIR_EXPIRED";
// Distinct from SYNC_QUEUE_FULL below. Neither text is contained in the other, because PAIR_ sits
// between SYNC_ and QUEUE_FULL.
inline constexpr std::string_view kSyncPairQueueFull = "SYNC_PAIR_QUEUE_FULL";
inline constexpr std::string_view kSyncPairAlreadyPending = "SYNC_PAIR_ALREADY_PENDING";
// Does not stand for the other pairing codes: an exact comparison with it misses SYNC_PAIR_EXPIRED
// or SYNC_PAIR_QUEUE_FULL, so code that treats them alike must list each one.
inline constexpr std::string_view kSyncPairFailed = "SYNC_PAIR_FAILED";

// The LAN status and the stored sending rule.
inline constexpr std::string_view kSyncSendingLoadFailed = "SYNC_SENDING_LOAD_FAILED";
inline constexpr std::string_view kSyncSendingSaveFailed = "SYNC_SENDING_SAVE_FAILED";

// Discovery, sessions, commands, transfers and the data exchange.
inline constexpr std::string_view kSyncAlreadyRunning = "SYNC_ALREADY_RUNNING";
inline constexpr std::string_view kSyncAutoConnectDisabled = "SYNC_AUTO_CONNECT_DISABLED";
inline constexpr std::string_view kSyncAutoConnectUntrusted = "SYNC_AUTO_CONNECT_UNTRUSTED";
// Connection failures are split by path: SYNC_INVITE_CONNECT_FAILED and SYNC_JOIN_CONNECT_FAILED
// are codes of their own, and a check for this one matches neither.
inline constexpr std::string_view kSyncConnectFailed = "SYNC_CONNECT_FAILED";
// Here only the save has a code; there is no matching load code as there is for trust or recovery.
inline constexpr std::string_view kSyncDeviceNameSaveFailed = "SYNC_DEVICE_NAME_SAVE_FAILED";
inline constexpr std::string_view kSyncDisconnectConfirmFiles = "SYNC_DISCONNECT_CONFIRM_FILES";
inline constexpr std::string_view kSyncDiscoveryDeviceOnline = "SYNC_DISCOVERY_DEVICE_ONLINE";
inline constexpr std::string_view kSyncDiscoveryFailed = "SYNC_DISCOVERY_FAILED";
// Separate from SYNC_LISTEN_FAILED, so a caller can tell a failure to listen for discovery from
// the general one.
inline constexpr std::string_view kSyncDiscoveryListenFailed = "SYNC_DISCOVERY_LISTEN_FAILED";
inline constexpr std::string_view kSyncFileChanged = "SYNC_FILE_CHANGED";
inline constexpr std::string_view kSyncFileHashMismatch = "SYNC_FILE_HASH_MISMATCH";
inline constexpr std::string_view kSyncFileInvalidOffset = "SYNC_FILE_INVALID_OFFSET";
// Shares its first 16 characters with SYNC_FILE_NOT_REGULAR, up to "SYNC_FILE_NOT_RE", so a
// shortened text cannot tell the two apart.
inline constexpr std::string_view kSyncFileNotReady = "SYNC_FILE_NOT_READY";
inline constexpr std::string_view kSyncFileNotRegular = "SYNC_FILE_NOT_REGULAR";
inline constexpr std::string_view kSyncFileSpoolFull = "SYNC_FILE_SPOOL_FULL";
inline constexpr std::string_view kSyncFileWriteFailed = "SYNC_FILE_WRITE_FAILED";
inline constexpr std::string_view kSyncInvalidAddress = "SYNC_INVALID_ADDRESS";
inline constexpr std::string_view kSyncInvalidInterval = "SYNC_INVALID_INTERVAL";
inline constexpr std::string_view kSyncInvalidRecordOrigin = "SYNC_INVALID_RECORD_ORIGIN";
inline constexpr std::string_view kSyncInvalidResponse = "SYNC_INVALID_RESPONSE";
inline constexpr std::string_view kSyncInvalidSequence = "SYNC_INVALID_SEQUENCE";
inline constexpr std::string_view kSyncInviteConfirmationInterrupted = "SYNC_INVITE_CONFIRMATION_INTERRUPTED";
// Refusal and timeout have their own codes next to this one, so code that handles every failed
// invitation connection has to test all three.
inline constexpr std::string_view kSyncInviteConnectFailed = "SYNC_INVITE_CONNECT_FAILED";
inline constexpr std::string_view kSyncInviteConnectRefused = "SYNC_INVITE_CONNECT_REFUSED";
inline constexpr std::string_view kSyncInviteConnectTimeout = "SYNC_INVITE_CONNECT_TIMEOUT";
inline constexpr std::string_view kSyncInviteHandshakeFailed = "SYNC_INVITE_HANDSHAKE_FAILED";
inline constexpr std::string_view kSyncInviteJoinFailed = "SYNC_INVITE_JOIN_FAILED";
inline constexpr std::string_view kSyncJoinConnectFailed = "SYNC_JOIN_CONNECT_FAILED";
inline constexpr std::string_view kSyncListenFailed = "SYNC_LISTEN_FAILED";
inline constexpr std::string_view kSyncLocalDataError = "SYNC_LOCAL_DATA_ERROR";
inline constexpr std::string_view kSyncLocalSendingChanged = "SYNC_LOCAL_SENDING_CHANGED";
inline constexpr std::string_view kSyncNetworkError = "SYNC_NETWORK_ERROR";
inline constexpr std::string_view kSyncNetworkLoadFailed = "SYNC_NETWORK_LOAD_FAILED";
inline constexpr std::string_view kSyncNetworkSaveFailed = "SYNC_NETWORK_SAVE_FAILED";
inline constexpr std::string_view kSyncNoLanAddress = "SYNC_NO_LAN_ADDRESS";
inline constexpr std::string_view kSyncPairAlreadyAccepted = "SYNC_PAIR_ALREADY_ACCEPTED";
inline constexpr std::string_view kSyncPairDeviceBusy = "SYNC_PAIR_DEVICE_BUSY";
inline constexpr std::string_view kSyncPairOfferChanged = "SYNC_PAIR_OFFER_CHANGED";
inline constexpr std::string_view kSyncQueueFull = "SYNC_QUEUE_FULL";
inline constexpr std::string_view kSyncRecordOutsideSession = "SYNC_RECORD_OUTSIDE_SESSION";
// Differs from SYNC_SESSION_LIMIT; the word before LIMIT tells which of the two was reached.
inline constexpr std::string_view kSyncRecoveryLimit = "SYNC_RECOVERY_LIMIT";
inline constexpr std::string_view kSyncRecoveryNoGroup = "SYNC_RECOVERY_NO_GROUP";
inline constexpr std::string_view kSyncRecoveryUnreachable = "SYNC_RECOVERY_UNREACHABLE";
inline constexpr std::string_view kSyncSessionExpired = "SYNC_SESSION_EXPIRED";
// A file warning, not an error: the room could not hand a returning member everything it made
// while the member was away.
inline constexpr std::string_view kSyncChangesMissed = "SYNC_CHANGES_MISSED";
// A device of the remembered group is not in the room: what it changes arrives once it is back.
inline constexpr std::string_view kSyncGroupMembersAway = "SYNC_GROUP_MEMBERS_AWAY";
inline constexpr std::string_view kSyncSessionLimit = "SYNC_SESSION_LIMIT";
// Three codes end in CHANGED with a similar shape: this one, SYNC_FILE_CHANGED and
// SYNC_TRANSFER_CHANGED. They are unrelated as strings, so each needs its own comparison.
inline constexpr std::string_view kSyncStorageChanged = "SYNC_STORAGE_CHANGED";
inline constexpr std::string_view kSyncStorageUnavailable = "SYNC_STORAGE_UNAVAILABLE";
inline constexpr std::string_view kSyncTaskFailed = "SYNC_TASK_FAILED";
inline constexpr std::string_view kSyncTooManyChanges = "SYNC_TOO_MANY_CHANGES";
inline constexpr std::string_view kSyncTransferBusy = "SYNC_TRANSFER_BUSY";
inline constexpr std::string_view kSyncTransferCancelled = "SYNC_TRANSFER_CANCELLED";
inline constexpr std::string_view kSyncTransferChanged = "SYNC_TRANSFER_CHANGED";
// The three image codes share the prefix SYNC_TRANSFER_IMAGE_, which can serve to group them; a
// new code with that prefix would join the group too.
inline constexpr std::string_view kSyncTransferImageAnimated = "SYNC_TRANSFER_IMAGE_ANIMATED";
inline constexpr std::string_view kSyncTransferImageInvalid = "SYNC_TRANSFER_IMAGE_INVALID";
inline constexpr std::string_view kSyncTransferImageUnsupported = "SYNC_TRANSFER_IMAGE_UNSUPPORTED";
inline constexpr std::string_view kSyncTransferInvalidTarget = "SYNC_TRANSFER_INVALID_TARGET";
inline constexpr std::string_view kSyncTransferRecordMissing = "SYNC_TRANSFER_RECORD_MISSING";
inline constexpr std::string_view kSyncTransferTargetLeft = "SYNC_TRANSFER_TARGET_LEFT";
// An ordinary code like the rest: nothing in this header maps an unlisted text to it, so a caller
// that wants a fallback must choose it explicitly.
inline constexpr std::string_view kSyncUnknownError = "SYNC_UNKNOWN_ERROR";
inline constexpr std::string_view kSyncWorkerFailed = "SYNC_WORKER_FAILED";
// The automation's device-transfer state, as the live-text send reports it.
inline constexpr std::string_view kTransferInputChanged = "TRANSFER_INPUT_CHANGED";
// The TRANSFER_ codes carry no SYNC_ at the front, so a filter on that prefix passes over them.
// They are also different from the SYNC_TRANSFER_ family: TRANSFER_INPUT_CHANGED does not equal
// SYNC_TRANSFER_CHANGED.
inline constexpr std::string_view kTransferRealtimeDisabled = "TRANSFER_REALTIME_DISABLED";
inline constexpr std::string_view kTransferStateUnavailable = "TRANSFER_STATE_UNAVAILABLE";

}  // namespace tova::lan_sync
