// The structural checks of a SyncChange, outgoing or received: the parts its record kind takes,
// the organisation it carries (selection, group, note, tags) and the transfer group of a device
// transfer. Pure: nothing here reads the store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "storage/errors.h"

namespace tova::lan_sync {

struct SyncChange;
struct SyncOrganization;
struct TransferGroup;

inline constexpr std::size_t kMaxSyncPasteTextBytes = 4'194'304;
inline constexpr std::size_t kMaxSyncGroupKeyBytes = 512;
inline constexpr std::size_t kMaxSyncGroupNameChars = 80;
inline constexpr std::uint64_t kMaxSyncGroupPosition = 999;
inline constexpr std::size_t kMaxTransferGroupIdChars = 64;
inline constexpr std::size_t kMaxTransferGroupSourceIdBytes = 256;
inline constexpr std::uint64_t kMaxTransferGroupCount = 1'000;

// In order, the first failure decides: the organisation (a deselected record carries no creation,
// payload, content or annotation; validate_sync_organization; no transfer key), the transfer group
// (validate_transfer_group; created; the key continues after its first ":" with "transfer-"), the
// file (validate_transfer_file's code as the message), a created change's timestamp and payload
// ("首次同步记录必须包含内容和创建时间"), the parts the kind refuses ("同步内容与记录类型不匹配"),
// a paste text over 4 MiB ("同步粘贴文字超过大小限制"). Failures without a text of their own are
// the data-format error "SYNC_INVALID_DATA".
Status<StorageError> validate_sync_change(const SyncChange& change);

// The whole-change check the hub runs on what a member hands it: the same rules as
// validate_sync_change.
Status<StorageError> validate_paste_sync_change(const SyncChange& change);

// A note equal to its normal form (else normalize_record_note's error or "SYNC_INVALID_DATA");
// without a note at least one of group, pins, tags or selected; selected with both selectionRule
// (64 hexadecimal digits) and selectionGeneration (not 0) or with neither; a set group with a key
// of at most 512 bytes holding a ":" with bytes on both sides and no control character, a name
// that is not blank, at most 80 characters without control characters, a position of at most 999
// and a createdAtMs above 0; tags each equal to their normal form (else normalize_tag_name's
// error) with no two of one name key. Other failures: "SYNC_INVALID_DATA".
Status<StorageError> validate_sync_organization(const SyncOrganization& organization);

// id of 1 to 64 ASCII letters, digits or "-"; sourceId of 1 to 256 bytes; a name that is not
// blank, at most 80 characters without control characters; count 1 to 1,000; position below
// count; createdAtMs at least 1 when given. Else the data-format error "SYNC_INVALID_DATA".
Status<StorageError> validate_transfer_group(const TransferGroup& group);

}  // namespace tova::lan_sync
