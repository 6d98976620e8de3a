// The end of every received file (`IncomingFile`, made and committed by the receive spool): once
// the database references its target the ledger is deleted; a record released unfinished is
// abandoned, removing what it wrote unless the database owns the target or the target is no
// longer the file the ledger describes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

struct stat;

namespace tova::lan_sync {

struct IncomingFile;

// A file's modification time as the platform gives it.
struct FileModifiedTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileModifiedTime&) const = default;
};

// What recognises a received file without reading it: size and modification time (absent when
// the platform gives none; two absent times are equal).
struct ReceivedFileIdentity {
  std::uint64_t size = 0;
  std::optional<FileModifiedTime> modified;
  bool operator==(const ReceivedFileIdentity&) const = default;
};
// The identity of examined metadata (size and st_mtim).
ReceivedFileIdentity file_identity_of(const struct stat& st);

// Removes `path` when it is a regular file (links not followed): "not found" is success; a link,
// directory or device is "SYNC_FILE_NOT_REGULAR" and stays; an examination failure is
// "SYNC_FILE_UNAVAILABLE", a deletion failure "SYNC_FILE_WRITE_FAILED".
Status<> remove_regular_file(const std::filesystem::path& path);

// Deletes the record's ledger ("not found" is success) and syncs the spool folder, then closes the
// ledger (releasing its lock) and marks the record finished. A deletion failure is
// "SYNC_FILE_WRITE_FAILED" and leaves the record open and unfinished.
Status<> delete_incoming_file(IncomingFile& file);

// The end of a record released unfinished: `remove_unreferenced_received_file`, then, when that
// succeeded, `delete_incoming_file`; both errors are dropped, so whatever stays (target, ledger)
// waits for the launch recovery. A finished record is left alone. Never throws.
void abandon_incoming_file(IncomingFile& file) noexcept;

}  // namespace tova::lan_sync
