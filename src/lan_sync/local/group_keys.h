// Group wire keys: the name under which a local group travels for a whole session, one per group,
// kept in temp.tovaline_lan_group_keys (kind, local_id, wire_key).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::lan_sync {

// The table's kind text of a record kind: "ocr", "paste" (both paste kinds) or "path_ref".
std::string_view group_key_kind(SyncRecordKind kind);

// The group's wire key in this session: the stored one, else "<source_label>:<local_id>", which
// is stored first. Database errors come back unchanged.
Result<std::string, StorageError> group_wire_key(const db::Connection& conn, std::string_view kind,
                                                 std::string_view local_id, std::string_view source_label);

}  // namespace tova::lan_sync
