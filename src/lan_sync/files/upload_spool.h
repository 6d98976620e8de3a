// The upload spool of a file table: a file declared by name, size and SHA-256 arrives in chunks
// at exactly the offset this side has accepted, hashed beside the writes of the chunks after it,
// and once complete becomes a prepared file (or merges with the one already held). The owner is a member's upload name on the
// host, "receive:<transfer key>" on a receiving device; the upload key and the owner's reference
// are both "<owner>:<sha256>". The spool file has the declared size from its creation (a hole
// where nothing is written yet), so its pages can be read in ahead of the writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/files.h"

namespace tova::lan_sync {

struct ReceiveRegistry;

// "<owner>:<sha256>", the upload key and the reference of one owner's file.
std::string upload_key(std::string_view owner, std::string_view sha256);

// Starts or resumes `owner`'s upload of `file`; the offset to continue from: 0 for a new upload,
// the bytes received for one in progress, the size when the file is already prepared here (the
// owner's reference is added; nothing needs sending). A file of size 0 completes at once.
// Codes: the file's checks; "SYNC_STOPPED"; "SYNC_TRANSFER_CANCELLED" (a discarded upload still
// in the table); "SYNC_FILE_CHANGED" (the same key with another name or size, or the prepared file
// of that digest with another size); "SYNC_FILE_SPOOL_FULL" (10,000 prepared, 32 uploads, 16 GiB
// reserved); "SYNC_FILE_WRITE_FAILED"; "SYNC_FILE_HASH_MISMATCH" (an empty file declared with
// another digest); "SYNC_STATE_UNAVAILABLE"; the directory's codes.
Result<std::uint64_t> prepare_file_upload(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file);

// Writes one chunk at `offset`, which must be the received count, and gives the new count (the
// size once complete). The chunk is written at the received count, so one repeated after a failed
// write replaces whatever the failure left. A chunk for a file this owner already completed
// returns the size without writing. At the last byte the digest is compared with the declared
// one and the upload becomes the prepared file, or merges into it, with the owner's reference.
// Codes: "SYNC_STOPPED"; "SYNC_FILE_INVALID" (over 524,288 bytes); "SYNC_FILE_NOT_READY" (no such
// upload); "SYNC_TRANSFER_CANCELLED"; "SYNC_FILE_INVALID_OFFSET" (not at the count, or past the
// size); "SYNC_FILE_WRITE_FAILED" (the count stays); "SYNC_FILE_HASH_MISMATCH" (the upload is
// thrown away); "SYNC_STATE_UNAVAILABLE".
Result<std::uint64_t> accept_file_chunk(ReceiveRegistry& registry, std::string_view owner, std::string_view sha256,
                                        std::uint64_t offset, std::span<const std::uint8_t> chunk);
// The same for a chunk the caller gives away: once written, the digest takes its bytes without a
// copy (and the vector is left empty); a refused chunk is left as it was.
Result<std::uint64_t> accept_owned_file_chunk(ReceiveRegistry& registry, std::string_view owner,
                                              std::string_view sha256, std::uint64_t offset,
                                              std::vector<std::uint8_t>&& chunk);

// Adds `owner`'s reference to the prepared file of `file`'s digest and size: the file's checks,
// "SYNC_STOPPED", "SYNC_STATE_UNAVAILABLE", "SYNC_FILE_NOT_READY" (not prepared).
Status<> hold_prepared_file(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file);

// Drops `owner`'s reference; the prepared file is deleted once nothing keeps it. The file's
// checks, "SYNC_STATE_UNAVAILABLE", the deletion's codes.
Status<> release_prepared_file(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file);

// Ends `owner`'s upload of `sha256` (its spool file deleted and its bytes given back; when the
// deletion fails it stays in the table, cancelled and reserved), drops the owner's reference and
// deletes the prepared file nothing keeps any more. Never fails.
void discard_file_upload(ReceiveRegistry& registry, std::string_view owner, std::string_view sha256) noexcept;

}  // namespace tova::lan_sync
