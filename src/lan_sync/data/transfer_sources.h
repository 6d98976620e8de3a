// The loaders' share of device transfer (the group snapshot and the changes of stored image
// records and paste items) and the one start-up install of the loaders' hooks.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// The full change of an image record for a transfer under `key` (no previous snapshot, every
// switch of the default scope); none when the record is gone or has no image file.
Result<std::optional<SyncChange>, StorageError> build_ocr_transfer_change(db::Connection& writer,
                                                                          const Storage& storage,
                                                                          const std::string& record_id,
                                                                          const std::string& key);
// The same for a paste item, built with the source label "manual".
Result<std::optional<SyncChange>, StorageError> build_paste_transfer_change(db::Connection& writer,
                                                                            const Storage& storage,
                                                                            const std::string& record_id,
                                                                            const std::string& key);

// Fills the organisation reader slot and the loaders' members of the transfer change sources
// (the group snapshot and the two change builders), keeping the other members as they are.
void install_lan_data_loaders();

}  // namespace tova::lan_sync
