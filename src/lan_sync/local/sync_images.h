// A record's own image as LAN sync reads it for sending: its bytes (bounded, checked against the
// stored digest and kept inside the data folder) and its digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/record_state.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// The largest image a synced record carries (24 MiB).
inline constexpr std::uint64_t kSyncRecordImageMaxBytes = 25'165'824;
// The text for a record image over that limit (stored size, bytes read or PNG snapshot).
extern const std::string_view kSyncRecordImageTooLargeMessage;

// The file's bytes. Invalid data: "同步图片不存在" (marked absent), the 24 MiB text (by stored
// size or bytes read), "同步图片路径超出数据目录" (a managed path resolving outside the data
// folder), "局域网同步不读取网络图片路径" (an external "//", "\\\\" or "://" path, never opened),
// "同步图片缺少路径", "同步图片不是普通文件", "同步原图已被外部修改，请重新导入图片" (bytes not
// matching a stored digest). I/O errors "解析同步图片", "读取同步图片", "读取同步图片大小". Only a
// managed path needs the data folder (sync_data_directory's errors).
Result<std::vector<std::uint8_t>, StorageError> read_sync_image_file(const Storage& storage,
                                                                     const SyncAssetFile& file);

// The stored digest when it is 64 characters of 0-9 and a-f (the file is not read), else the
// SHA-256 of the bytes read_sync_image_file gives, or its error.
Result<std::string, StorageError> asset_file_sha256(const Storage& storage, const SyncAssetFile& file);

// Invalid data "同步图片无法完整解码"; the decoder's own error is dropped.
StorageError sync_image_decode_error();

}  // namespace tova::lan_sync
