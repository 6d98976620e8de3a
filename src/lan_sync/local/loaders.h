// The record loaders of LAN sync and device transfer: one record of a kind read by its id into its
// snapshot (local/record_state.h), on a connection the caller holds (a pooled reader, or the writer
// inside the caller's transaction). They only read; storage errors come back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/model/content.h"
#include "lan_sync/model/files.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// The row of an image record that is not deleted, with its image file, its annotation (only when
// the rendered file row exists) and its organisation; `content` left empty. None when no live
// row has the id.
Result<std::optional<ImageRecordState>, StorageError> load_sync_ocr_record(const db::Connection& conn,
                                                                          std::string_view id);
// The same of a record in the trash; none when no trashed row has the id.
Result<std::optional<ImageRecordState>, StorageError> load_trashed_sync_ocr_record(const db::Connection& conn,
                                                                                  std::string_view id);

// The text and versions of image record `record_pk`, also while it lies in the trash.
Result<SyncContent, StorageError> read_image_record_content(const db::Connection& conn, std::int64_t record_pk);

// `current` completed with its content. Each part is taken over from `previous` (when it carries
// content) while that part's inputs are unchanged: the text and versions while the row version is
// the same, the image digest while the image file facts are, the annotation while its update
// time, sizes and rendered file are; otherwise it is read (the image digest by asset_file_sha256).
Result<ImageRecordState, StorageError> load_sync_record_content(const db::Connection& conn, const Storage& storage,
                                                                const ImageRecordState& current,
                                                                const ImageRecordState* previous);

// A paste item joined with its asset file (none without one), its image digest for image items
// and its organisation. "粘贴内容记录缺少文字内容" for a text item without text,
// "未知的粘贴内容记录类型" for any other kind.
Result<std::optional<SyncPasteItem>, StorageError> load_sync_paste_item(const db::Connection& conn,
                                                                        const Storage& storage, std::string_view id);

// One row of the version query (id, result, prompt_name, prompt_text, timestamp_ms, engine, model).
Result<SyncVersion, StorageError> map_sync_version_row(const db::Statement& row);

// The group a transfer names, checked against the store: none without a group; the validation's
// display text ("数据格式错误：SYNC_INVALID_DATA") for a malformed one; "SYNC_TRANSFER_CHANGED"
// unless the local group with id `source_id` still has `count` members, the record at `position`,
// the same name and the same creation time; else a copy of the group. Reads in a read
// transaction of its own on a pooled connection.
Result<std::optional<TransferGroup>> load_transfer_group_snapshot(Storage& storage,
                                                                  const TransferRecord& record);

}  // namespace tova::lan_sync
