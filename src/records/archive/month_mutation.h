// Rewriting one archive month in a single call: image records (soft-deleted when taken out) and
// path references (deleted when taken out), with the copies of what was taken out returned in the
// form that brings them back. Image and backup files are read before the transaction and
// registered inside it, so a failed call or a record that is not written registers nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/history_dto.h"
#include "records/record_pages/archive_items.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The four arguments of one call; the record lists hold the incoming records as decoded.
template <typename Dto>
struct ArchiveMonthMutation {
  std::string month;
  std::vector<std::string> remove_ids;
  std::vector<Dto> restore_records;
  std::vector<Dto> upsert_records;
};
using HistoryArchiveMutation = ArchiveMonthMutation<HistoryRecordDto>;
using PathRefArchiveMutation = ArchiveMonthMutation<PathRefArchiveDto>;

// The answer: the records the call took out, in the order of `removeIds`.
struct HistoryArchiveRemoved {
  std::vector<HistoryRecordDto> removed;
};
struct PathRefArchiveRemoved {
  std::vector<PathRefArchiveDto> removed;
};
const json::Record<HistoryArchiveRemoved>& describe(json::Tag<HistoryArchiveRemoved>);
const json::Record<PathRefArchiveRemoved>& describe(json::Tag<PathRefArchiveRemoved>);

// The checks that need no storage: the month, then every id of the restore list and then of the
// upsert list (blank, or seen before byte for byte).
Result<Unit, StorageError> check_archive_month_mutation(std::string_view month,
                                                        const std::vector<std::string_view>& record_ids);

// The whole call under the storage guard the caller holds. It runs under the default write
// context, never one a pool thread was left with.
Result<HistoryArchiveRemoved, StorageError> mutate_history_archive(Storage& storage,
                                                                   HistoryArchiveMutation mutation);
Result<PathRefArchiveRemoved, StorageError> mutate_path_ref_archive(Storage& storage,
                                                                    PathRefArchiveMutation mutation);

// The archived path reference with that id, read on `conn` (inside the caller's transaction);
// nothing when no archived row has it.
Result<std::optional<PathRefArchiveDto>, StorageError> read_archived_path_reference(const db::Connection& conn,
                                                                                    Storage& storage,
                                                                                    std::string_view id);
// Writes one path reference inside the caller's write transaction: an insert with its clipboard
// keys and tags, or (with `replace_existing`) an update that keeps the row's `unknown_json` and
// tags; both then take the record's LAN marks (only ever set) and favourite time (set or removed).
Result<Unit, StorageError> upsert_archived_path_reference(const db::Connection& conn, const PathRefArchiveDto& record,
                                                          std::optional<std::int64_t> backup_asset_file_pk,
                                                          bool replace_existing);

}  // namespace tova
