// The asset garbage collector: works the queue of released managed files in passes. Before it
// touches the disk it proves that the occurrence row still describes the queued file, that nothing
// needs it any longer and that every path lies physically inside the data directory without
// symbolic links; it then moves the file into ".asset-trash", checks again, deletes it and removes
// the rows. A failing entry is rescheduled with an exponential back-off and reported.
//
// Every entry is collected with the storage state held exclusively: the entry points take the
// exclusive guard (write_storage_state) as proof, so no relocation or other storage user overlaps
// the work on a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

inline constexpr const char* kAssetTrashDirName = ".asset-trash";

struct AssetGcFailure {
  std::string managed_path;
  std::string error;
  std::int64_t gc_pk = 0;
  std::int64_t asset_file_pk = 0;
};

struct AssetGcReport {
  std::vector<std::string> purged_record_ids;
  std::vector<std::int64_t> enqueued_asset_file_pks;
  std::vector<std::int64_t> removed_asset_file_pks;
  std::vector<AssetGcFailure> failures;
  std::uint64_t deleted_assets = 0;
  std::uint64_t pending = 0;
};

struct GcQueueEntry {
  std::int64_t gc_pk = 0;
  std::int64_t asset_file_pk = 0;
  std::string managed_path;
  std::string expected_sha256;
  std::uint64_t expected_byte_size = 0;
  std::optional<std::string> quarantine_path;
  std::string state;
  std::uint32_t attempts = 0;
  std::int64_t eligible_at_ms = 0;
  std::optional<std::string> last_error;
};

// One pass over the due queue (at most 256 entries), then the number of queue rows left.
Result<AssetGcReport, StorageError> collect_asset_garbage(const StorageWriteGuard& exclusive, std::int64_t now_ms);
// A pass limited to the given occurrences (`pending` stays 0); an empty list touches nothing.
Result<AssetGcReport, StorageError> collect_asset_garbage_for(const StorageWriteGuard& exclusive,
                                                              const std::vector<std::int64_t>& asset_file_pks);
// The pass itself; the report is added to.
Result<Unit, StorageError> run_asset_gc_pass(AssetGcReport& report, const StorageWriteGuard& exclusive,
                                             std::int64_t now_ms, std::uint32_t limit,
                                             const std::optional<std::vector<std::int64_t>>& asset_file_pks);

// The pass in two halves, for a caller that holds the storage state exclusively for one entry at a
// time: the due entries (at most `limit`, oldest first; of the given occurrences only, when given),
// then each entry collected on its own. The entry's queue row is read again first; one that is no
// longer queued or no longer due (another pass took it in between) is left alone and gives false.
Result<std::vector<GcQueueEntry>, StorageError> select_due_asset_gc(
    Storage& storage, std::int64_t now_ms, std::uint32_t limit,
    const std::optional<std::vector<std::int64_t>>& asset_file_pks);
Result<bool, StorageError> collect_asset_gc_entry(AssetGcReport& report, const StorageWriteGuard& exclusive,
                                                  const GcQueueEntry& chosen, std::int64_t now_ms);
Result<std::uint64_t, StorageError> count_pending_asset_gc(Storage& storage);

// The retry delay of an entry that reached the move step `attempts` times.
std::int64_t asset_gc_retry_delay_ms(std::uint32_t attempts);
// ".asset-trash/{gc_pk}-{last name of the managed path}" ("asset" when that name is missing or
// not UTF-8).
std::string default_quarantine_path(std::int64_t gc_pk, std::string_view managed_path);

// ---------------------------------------------------------------------------------------------
// Path safety checks. D is the data directory as the storage holds it, R its canonical form taken
// at the start of the entry; `label` names the object in the messages.

Result<std::filesystem::path, StorageError> resolve_gc_data_dir(const std::filesystem::path& d);
// Whether anything exists at the path (links not followed; a dangling link counts).
Result<bool, StorageError> check_gc_path(const std::filesystem::path& p);
Result<Unit, StorageError> check_gc_path_components(const std::filesystem::path& d, const std::filesystem::path& p,
                                                    std::string_view label);
Result<Unit, StorageError> check_gc_real_path(const std::filesystem::path& d, const std::filesystem::path& r,
                                              const std::filesystem::path& p, std::string_view label);
Result<Unit, StorageError> gc_file_metadata(const std::filesystem::path& d, const std::filesystem::path& r,
                                            const std::filesystem::path& p, std::string_view label);
Result<Unit, StorageError> check_gc_directory(const std::filesystem::path& d, const std::filesystem::path& r,
                                              const std::filesystem::path& p, std::string_view label);
Result<Unit, StorageError> ensure_gc_directory(const std::filesystem::path& d, const std::filesystem::path& r,
                                               const std::filesystem::path& p, std::string_view label);
Result<Unit, StorageError> verify_gc_file_identity(const std::filesystem::path& d, const std::filesystem::path& r,
                                                   const GcQueueEntry& entry, const std::filesystem::path& p,
                                                   std::string_view label);
Result<std::string, StorageError> sha256_of_gc_file(const std::filesystem::path& p);

}  // namespace tova
