// The builders of outgoing changes: one record's current snapshot, compared with the snapshot sent
// last in the session (none: the first time, or a device transfer), becomes the change that
// carries only what differs, or no change at all. They run on the caller's connection and thread;
// the only write is a first group wire key (local/group_keys.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/content.h"
#include "lan_sync/model/images.h"
#include "lan_sync/model/organization.h"
#include "lan_sync/model/scope.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// An image record's change (recordKind "ocr"); none when the images switch is off or nothing
// differs. A snapshot without its content has it read first (`previous` as cache).
// `source_label` forms new group wire keys.
Result<std::optional<SyncChange>, StorageError> build_record_sync_change(const db::Connection& conn,
                                                                         std::string_view source_label,
                                                                         const Storage& storage,
                                                                         const std::string& record_key,
                                                                         const ImageRecordState& snapshot,
                                                                         const ImageRecordState* previous,
                                                                         const SyncScope& scope);

// A paste item's change (recordKind the item's kind), checked like a received one; none when its
// kind is switched off or nothing differs.
Result<std::optional<SyncChange>, StorageError> build_paste_sync_change(const db::Connection& conn,
                                                                        std::string_view source_label,
                                                                        const Storage& storage,
                                                                        const std::string& record_key,
                                                                        const SyncPasteItem& snapshot,
                                                                        const SyncPasteItem* previous,
                                                                        const SyncScope& scope);

// The organisation part of a change of `kind`: the group (set with its wire key, or clear), pins,
// tags and note that the scope shares for the kind and that differ from `previous`; none when
// nothing does. Selection fields are left for the collection to fill.
Result<std::optional<SyncOrganization>, StorageError> build_sync_organization(const db::Connection& conn,
                                                                              std::string_view source_label,
                                                                              SyncRecordKind kind,
                                                                              const OrganizationState& current,
                                                                              const OrganizationState* previous,
                                                                              const SyncScope& scope);

// A record image as it travels: read (read_sync_image_file), a WebP turned into a PNG snapshot
// that keeps its colour profile and orientation, checked to decode within the limits.
Result<SyncImage, StorageError> build_sync_image(const Storage& storage, const SyncAssetFile& file);

// The content check of image records: at most 128 versions, at most 4 MiB of JSON
// ("同步识别内容超过大小限制"), version ids of 1 to 1,024 bytes and unique
// ("同步识别版本标识为空或重复").
Result<Unit, StorageError> encode_sync_versions_json(const SyncContent& content);

// Appends the content's JSON (the wire encoding); what encode_sync_versions_json measures.
void serialize_sync_versions(const SyncContent& content, std::string& out);

}  // namespace tova::lan_sync
