// The file table of a receive registry: files complete in the registry's LAN temporary directory
// ("files" kind), each stored under its own SHA-256 so one content is kept once, the references
// ("<owner>:<sha256>") that keep them alive, the uploads being received into it, and the bytes
// reserved against the table's limits. Staging local files is staging.h; the upload side is
// upload_spool.h; the methods the hub calls forward to both.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/result.h"
#include "lan_sync/files/page_cache_warmer.h"
#include "lan_sync/files/pipelined_sha256.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/model/files.h"
#include "core/poison.h"

namespace tova::lan_sync {

struct ReceiveRegistry;

inline constexpr std::size_t kMaxPreparedFiles = 10'000;
inline constexpr std::uint64_t kMaxReservedFileBytes = 17'179'869'184;  // 16 GiB
// Uploads in the table at once; a new one is refused beyond this.
inline constexpr std::size_t kMaxFileUploads = 32;
// The largest chunk written into an upload or read out of a prepared file.
inline constexpr std::size_t kMaxFileChunkBytes = 524'288;

// One file arriving in chunks (a member's upload on the host, a download on a receiver), kept
// under its upload key "<owner>:<sha256>" until it is complete.
struct FileUpload {
  SyncFile file;                 // as declared, already checked
  std::filesystem::path path;    // <LAN temporary directory>/upload-<unique stem>
  std::uint64_t received = 0;    // bytes written so far; the next chunk starts here
  // Over the received bytes, in order, hashed beside the writes of the chunks after them.
  PipelinedSha256 digest{};
  // Reads the spool file's pages in ahead of the writes (the file has its whole size from the start).
  PageCacheWarmer warmer{};
  bool cancelled = false;        // discarded, but its spool file could not be deleted
};

// What the table's mutex guards.
struct FileTableState {
  // One per holder of a prepared file: owner text, ":", the file's 64-digit SHA-256.
  std::set<std::string, std::less<>> references;
  // Complete files by SHA-256, each at <LAN temporary directory>/<sha256>.
  std::map<std::string, SyncFile, std::less<>> prepared;
  // Uploads in progress by upload key (owner, ":", sha256).
  std::map<std::string, FileUpload, std::less<>> uploads;
  // Sizes of the prepared files and of every upload in the table, plus the reservations of
  // stagings under way.
  std::uint64_t reserved_bytes = 0;
};

// The table as the hub sees it (`SessionFileTable`), living inside its registry: the registry's
// LAN temporary directory holds the files, and the table is shared by sharing the registry.
class RegistryFileTable final : public SessionFileTable {
 public:
  explicit RegistryFileTable(ReceiveRegistry& registry) : registry_(registry) {}

  // `prepared_file_path(registry, file)`.
  Result<std::string> prepared_file_path(const SyncFile& file) override;
  // Adds "<hold_name>:<sha256>" for a prepared file of that digest and size: the file's check
  // codes, "SYNC_STOPPED", "SYNC_STATE_UNAVAILABLE", "SYNC_FILE_NOT_READY" (none prepared).
  Status<> hold_prepared_file(std::string_view hold_name, const SyncFile& file) override;
  // Drops that reference; the prepared file is deleted when no reference names its digest.
  Status<> release_prepared_file(std::string_view hold_name, const SyncFile& file) override;
  // The upload spool's `prepare_file_upload` and `accept_file_chunk` under `upload_name`.
  Result<std::uint64_t> prepare_file_upload(std::string_view upload_name, const SyncFile& file) override;
  Result<std::uint64_t> accept_file_chunk(std::string_view upload_name, std::string_view sha256,
                                          std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  // The upload spool's `accept_owned_file_chunk`: the digest takes the written bytes uncopied.
  Result<std::uint64_t> accept_owned_file_chunk(std::string_view upload_name, std::string_view sha256,
                                                std::uint64_t offset, std::vector<std::uint8_t>&& bytes);
  // Staging's `read_sync_file_chunk`.
  Result<std::vector<std::uint8_t>> read_sync_file_chunk(const SyncFile& file, std::uint64_t offset) override;
  // The upload spool's `discard_file_upload`: the upload under "<upload_name>:<sha256>" and its
  // reference go, and the prepared file nothing keeps any more.
  void discard_file_upload(std::string_view upload_name, const SyncFile& file) override;
  // Whether the reference set holds `name_and_sha`; false when the table cannot be read.
  bool holds(std::string_view name_and_sha) override;
  // Sets `stopped`: every later hold, preparation and store is "SYNC_STOPPED".
  void stop() override { stopped.store(true); }

  PoisonMutex mutex;
  FileTableState state;
  // Set when the session stops; read without the lock.
  std::atomic<bool> stopped{false};

 private:
  ReceiveRegistry& registry_;
};

// The path of the prepared file of `file`'s digest and size: `validate_transfer_file`'s codes,
// "SYNC_STATE_UNAVAILABLE" (poisoned table or directory slot), "SYNC_FILE_NOT_READY" (none, or
// another size), the directory's codes.
Result<std::string> prepared_file_path(ReceiveRegistry& registry, const SyncFile& file);

// Reserves `size` bytes for a file about to be written into the table: "SYNC_FILE_SPOOL_FULL"
// once 10,000 files are prepared or the reserved bytes would pass 16 GiB (saturating),
// "SYNC_STATE_UNAVAILABLE" for a poisoned table.
Status<> reserve_file_bytes(ReceiveRegistry& registry, std::uint64_t size);
// Takes `size` off the reserved bytes, never below 0 (the table lock held).
void take_off_reserved_bytes(FileTableState& state, std::uint64_t size) noexcept;
// Gives a reservation back (never below 0); a poisoned table is left alone.
void release_reserved_file_bytes(ReceiveRegistry& registry, std::uint64_t size) noexcept;

// Publishes a complete, verified file at `written` (inside the registry's directory) as the
// prepared file of `file.sha256`, reserved before with `reserve_file_bytes`: moved to its digest
// name, or, when that digest is already prepared, left for the caller to remove and its
// reservation given back. Adds the reference "<owner>:<sha256>" either way.
// "SYNC_STATE_UNAVAILABLE", "SYNC_FILE_WRITE_FAILED" (the move), the directory's codes.
Status<> publish_prepared_file(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file,
                               const std::filesystem::path& written);

// `publish_prepared_file` for a caller that already holds the table lock (the chunk that completes
// an upload).
Status<> publish_prepared_file_locked(ReceiveRegistry& registry, FileTableState& state, std::string_view owner,
                                      const SyncFile& file, const std::filesystem::path& written);

// With the table lock held: deletes the prepared file of `sha256` when no reference ends with
// ":<sha256>" and no upload that is not cancelled declares it, and gives its bytes back. "SYNC_STATE_UNAVAILABLE", "SYNC_FILE_NOT_READY" (no
// directory), "SYNC_FILE_WRITE_FAILED" (the entry stays).
Status<> release_prepared_file_if_unreferenced(ReceiveRegistry& registry, FileTableState& state,
                                               std::string_view sha256);

}  // namespace tova::lan_sync
