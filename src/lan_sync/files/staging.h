// The sending side of a file before its first byte leaves the device: one pass that copies a
// local file into the session's LAN temporary directory while hashing it, checks that the source
// did not change meanwhile (size and nanosecond modification time), and publishes the copy as a
// prepared file named by its digest; and the chunked reads of prepared files for peers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/files.h"

namespace tova::lan_sync {

struct ReceiveRegistry;
struct SyncStorageSession;

// Called with (bytes copied, total bytes) as the copy goes on.
using StagingProgress = std::function<void(std::uint64_t copied, std::uint64_t total)>;
// Run before each chunk and once more before publishing; an error ends the staging with its text.
// Empty: never cancelled.
using StagingCancelCheck = std::function<Status<>()>;

// The source facts the copy is compared with once it reaches the end: its size and modification
// time (seconds and nanoseconds) as the open file first showed them.
struct StagingSourceStamp {
  std::uint64_t size = 0;
  bool has_mtime = false;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
};

// Process id, "-", nanoseconds since the Unix epoch (0 before it), "-", a process-wide counter
// that starts at 0; all decimal. Never the same twice in one process.
std::string unique_temp_stem();

// Copies the file at `source_path` into the registry's directory and publishes it as a prepared
// file referred to by `owner`; the description sent under `name` with its real digest.
// Codes: the cancellation check's text; "SYNC_STOPPED"; "SYNC_FILE_UNAVAILABLE" (location check,
// missing or unreadable source); "SYNC_FILE_NOT_REGULAR" (path or open file); the name's and
// size's checks; "SYNC_FILE_SPOOL_FULL" (10,000 prepared files, or 16 GiB reserved);
// "SYNC_FILE_CHANGED" (the source grew, shrank or was modified while copied);
// "SYNC_FILE_WRITE_FAILED"; "SYNC_STATE_UNAVAILABLE". After a failure the table is as before and
// no staging file is left.
Result<SyncFile> prepare_transfer_file(ReceiveRegistry& registry, std::string_view source_path, std::string_view name,
                                       const StagingProgress& progress, const StagingCancelCheck& cancel,
                                       std::string_view owner);

// The copy step of `prepare_transfer_file`: writes `staging_path` (create-new) from the open
// `source_fd` in 512 KiB chunks while hashing, compares the end with `first`, fully syncs, and
// publishes under the digest with `owner`'s reference. The staging file is the caller's to remove;
// the caller's reservation of `description.size` stands for the prepared file on success.
Result<SyncFile> stage_outgoing_file(const std::filesystem::path& staging_path, SyncFile description, int source_fd,
                                     const StagingSourceStamp& first, const StagingProgress& progress,
                                     const StagingCancelCheck& cancel, ReceiveRegistry& registry,
                                     std::string_view owner);

// Exactly min(size - offset, 524,288) bytes of the prepared file from `offset` (empty at the end):
// "SYNC_FILE_INVALID_OFFSET" past the size, `prepared_file_path`'s codes, "SYNC_FILE_UNAVAILABLE"
// when the file cannot be opened or read that far.
Result<std::vector<std::uint8_t>> read_sync_file_chunk(ReceiveRegistry& registry, const SyncFile& file,
                                                       std::uint64_t offset);

// A record transfer's file prepared with `prepare_transfer_file` on the session's registry under
// `upload_name`, with the description's name; "SYNC_NOT_RUNNING" for a session without tables.
Result<SyncFile> prepare_session_transfer_file(SyncStorageSession& session, const std::filesystem::path& path,
                                               const SyncFile& description, std::string_view upload_name);

}  // namespace tova::lan_sync
