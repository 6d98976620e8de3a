// Soft delete of image history records with an undo token, the undo of such a batch, and the
// removal of a single text version. Deleting never removes record rows: a record gets a deletion
// time and the batch id, so undo brings it back whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/history/history_dto.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// "delete-{now ms}-{process id}-{sequence}"; the sequence is one process-wide counter from 1.
std::string new_delete_batch_id();

// Ids of the records a batch id still holds deleted, in history order (sort_key, then record_pk,
// both descending), on the caller's connection.
Result<std::vector<std::string>, StorageError> select_delete_batch_record_ids(const db::Connection& conn,
                                                                              std::string_view batch_id);
// The same on a pooled read connection, without a transaction.
Result<std::vector<std::string>, StorageError> list_delete_batch_record_ids(Storage& storage,
                                                                            std::string_view batch_id);

// The newest version of a record (highest ordinal, then version_pk) with its OCR status; a record
// without versions is the no-rows error.
struct LatestHistoryVersion {
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::string> ocr_status;
};
Result<LatestHistoryVersion, StorageError> latest_history_version(const db::Connection& conn,
                                                                  std::int64_t record_pk);

// The bodies of the three commands, run under the storage read guard the caller holds. Each sets
// `committed` once its transaction committed a change, also when a later read-back fails, so the
// caller can wake the LAN session for a change that is stored.
Result<HistoryMutationResult, StorageError> soft_delete_history_records(Storage& storage,
                                                                        const std::vector<std::string>& ids,
                                                                        bool& committed);
Result<HistoryMutationResult, StorageError> restore_history_delete_batch(Storage& storage, std::string_view token,
                                                                         bool& committed);
Result<HistoryMutationResult, StorageError> remove_history_version(Storage& storage, std::string_view record_id,
                                                                   std::string_view version_id, bool& committed);

}  // namespace tova
