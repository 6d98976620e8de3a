// The checks the hub runs on every change a member or the host hands it, before the change is
// stored or forwarded: a cheap shape check answering with a protocol code, then a content check
// that decodes and measures the change's data (with the data checks of local/) and answers with a
// message text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "storage/errors.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxSyncChangeKeyBytes = 256;     // shape check
inline constexpr std::size_t kMaxSyncRecordKeyBytes = 1'024;   // record key check
inline constexpr std::size_t kMaxSyncContentResultBytes = 2'097'152;
inline constexpr std::size_t kMaxSyncContentVersions = 128;
// The largest JSON encoding of one change the hub accepts (71 MiB).
inline constexpr std::size_t kMaxSyncChangeJsonBytes = 74'448'896;
// The content check's size estimate may not pass one message (72 MiB).
inline constexpr std::size_t kMaxSyncChangeEstimateBytes = 75'497'472;

// Length in bytes of the change's compact JSON encoding, as a request carries it.
std::size_t sync_change_json_size(const SyncChange& change);

// At most 1,024 bytes, valid UTF-8, no character below U+0020 nor in U+007F..U+009F, a colon that
// is neither the first nor the last character: else the data-format error "同步记录标识无效".
Status<StorageError> check_sync_record_key(std::string_view key);

// Success, "SYNC_INVALID_DATA" (key of 1 to 256 bytes without control characters, the part a
// created change of its kind needs and its timestamp, content result and version limits) or
// "SYNC_MESSAGE_TOO_LARGE" (JSON encoding over kMaxSyncChangeJsonBytes).
Status<> check_sync_change_shape(const SyncChange& change);

// Success or the message text of the first failed check: record key, the whole change with its
// file (validate_paste_sync_change), nothing to apply ("数据格式错误：同步事件没有可应用的内容"),
// content (encode_sync_versions_json), image (decode_sync_image_payload), annotation
// (validate_sync_annotation_document, then its rendered PNG and sizes), then the size estimate
// ("数据格式错误：同步事件超过消息大小限制"). A failure of local/'s checks is given as
// lan_storage_error_text gives it: a LAN code bare, anything else as its display text. Run only
// after the shape check passed.
Status<> check_sync_change_content(const SyncChange& change);

// Both checks of one change, worked out ahead (they are pure and may decode images), so a batch
// can be checked before the room mutex is taken and the results used in the check pass's order.
struct SyncChangeCheck {
  std::optional<std::string> shape_error;    // check_sync_change_shape's code
  std::optional<std::string> content_error;  // check_sync_change_content's text; unset when the shape failed
  std::size_t json_size = 0;                 // sync_change_json_size of the change; 0 when the shape failed
};
// Both checks of one change (the content check only when the shape passed).
SyncChangeCheck check_sync_change(const SyncChange& change);
// One entry per change, in order.
std::vector<SyncChangeCheck> check_sync_changes(const std::vector<SyncChange>& changes);

}  // namespace tova::lan_sync
