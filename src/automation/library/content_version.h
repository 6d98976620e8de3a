// The fingerprint of what an AI client saw of an image record or paste item: its saved text, its
// file and its annotation. Listing hands it out, a cleanup suggestion gives it back and keeps it,
// and the cleanup review compares it with the record as it is now.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::db {
class Connection;
}

namespace tova::automation {

// "sha256:" and 64 lower-case hex digits over the kind code, the id, the file keys, the text and
// the annotation document (texts streamed in 64 KiB chunks, never loaded whole). Only reads, on
// the caller's connection and inside the caller's transaction (its statements must share one
// snapshot). Path references: invalid data "AI_CLEANUP_UNSUPPORTED_KIND"; a missing or
// soft-deleted record: invalid data "AI_CLEANUP_NOT_FOUND"; SQLite failures unchanged.
Result<std::string, StorageError> record_content_version(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id);

}  // namespace tova::automation
