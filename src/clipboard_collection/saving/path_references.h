// Path references made from collected file lists: one reference per distinct regular file, the
// existing reference reused while its file is unchanged, all new ones in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/shared_states.h"
#include "core/json.h"
#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;

struct NewPathReferenceRow {
  std::string id;
  std::string original_path;
  std::string filename;
  std::uint64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
};

// Inserts the reference, or rewrites the one with the same id (keeping its flags but setting
// `sourceModifiedAtMs`), inside the caller's write transaction. Refuses a blank id or original
// path ("文件引用 id/original_path 不能为空") and a size past INTEGER ("引用文件大小超出 SQLite INTEGER").
Result<Unit, StorageError> insert_path_reference_row(const db::Connection& conn, const NewPathReferenceRow& row,
                                                     std::optional<std::int64_t> backup_asset_file_pk,
                                                     std::optional<std::int64_t> source_modified_at_ms,
                                                     const json::Object& unknown_json);

// Collected: new references carry the collection flags. Import: only `sourceModifiedAtMs`, and
// every reference of the list gets its import time touched.
enum class PathReferenceSaveMode { Collected, Import };

// "UPDATE path_references SET unknown_json=json_set(unknown_json,'$.lastImportedAtMs',now)" for
// each id, inside the caller's write transaction.
Result<Unit, StorageError> touch_path_reference_import_time(const db::Connection& conn,
                                                            const std::vector<std::string>& ids);

// The references of the listed files (kind PathReference, canonical paths) and how many were new.
Result<std::pair<CollectedRecords, std::uint64_t>, StorageError> save_collected_files(
    Storage& storage, const std::vector<std::string>& paths, PathReferenceSaveMode mode,
    const std::optional<ObservedApplication>& application);

}  // namespace tova
