// Executing a previewed clipboard-collection cleanup, and the collection pass after a commit that
// deleting records with their files shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/clipboard_candidates.h"
#include "cleanup/clipboard_plan.h"
#include "cleanup/clipboard_replies.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/store.h"

namespace tova {

// What became of the files of removed records.
struct CleanupFileTally {
  std::uint64_t deleted_files = 0;
  std::uint64_t kept_files = 0;
  std::vector<std::string> file_errors;
};

struct ClipboardCleanupOutcome {
  ClipboardKindCounts counts;
  ClipboardKindIds removed_ids;
  std::uint64_t skipped_count = 0;
  CleanupFileTally files;
  std::vector<std::int64_t> queued;  // files handed to the collector, ascending
};

// The write transaction of an execution: re-selects every planned record, removes the unchanged
// and still allowed ones, retains every managed file that stays and queues the others.
StorageResult<ClipboardCleanupOutcome> apply_clipboard_cleanup_plan(Storage& storage, const ClipboardCleanupPlan& plan,
                                                                    const std::filesystem::path& data_dir,
                                                                    const DeleteImmediatelyFlags& flags);

// One collector pass for exactly `queued` (after the commit, under the exclusive guard): a pass
// that fails as a whole adds its text to the errors; otherwise the deleted count is set, files the
// pass left without a failure count as kept, and each failure adds its message.
void collect_clipboard_cleanup_files(const StorageWriteGuard& exclusive, const std::vector<std::int64_t>& queued,
                                     CleanupFileTally& tally);

// The blocking body of execute_clipboard_collection_cleanup: the content write lock, the settings,
// the exclusive storage guard, the registry, the transaction and the pass.
Result<json::Value, std::string> run_clipboard_cleanup_execution(const StorageState& state, const std::string& token);

}  // namespace tova
