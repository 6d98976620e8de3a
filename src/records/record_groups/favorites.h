// Favourites of single records of any kind, set or cleared inside a write transaction that the
// caller owns (the group executors, the content favourite command, the automation tools).
#pragma once

#include <string_view>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// Sets (`favorite` true) or clears the favourite of one record on the caller's writer connection.
// An earlier positive integer `favoriteAtMs` is kept; clearing also deletes the record's
// favourite pin. Image records go to apply_history_favorite. A paste item or path reference that
// the UPDATE does not find fails with InvalidData "image_group_record_unavailable"; a missing id
// fails the first read with SQLite's no-rows error.
Result<Unit, StorageError> set_record_favorite(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                               bool favorite);

}  // namespace tova
