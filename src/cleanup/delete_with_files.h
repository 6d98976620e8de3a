// Deleting records of one kind for good together with the managed files only they used, for the
// kinds whose delete-immediately setting is on.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/store.h"

namespace tova {

// The kind argument: "ocr", "paste" or "path" (not RecordKind's "path_ref").
enum class HistoryKind { Ocr, Paste, Path };
const json::Enum<HistoryKind>& describe(json::Tag<HistoryKind>);

// The most ids one call takes.
inline constexpr std::size_t kDeleteWithFilesIdLimit = 10000;

// The blocking body: the setting first, then the exclusive storage guard for the whole run, the
// id check, one write transaction and the collection pass for the queued files. Answers
// {removedIds, deletedFiles, keptFiles, fileErrors}.
Result<json::Value, std::string> delete_records_and_release_files(const StorageState& state, HistoryKind kind,
                                                                  const std::vector<std::string>& ids);

}  // namespace tova
