// Where received files land and how their intent is kept across a crash: receive targets of five
// components under the data root, the directory walk that never passes a link or leaves the root,
// the spool "assets/files/lan-sync/.pending-v1" with its owner marker and one ledger file per
// target, the binding of a ledger entry to an `IncomingFile`, and the commit that publishes a
// completed file by hard link (an existing target is never replaced).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/files/incoming_files.h"
#include "lan_sync/files/ledger.h"

struct stat;

namespace tova::image {
enum class Format : std::uint8_t;
}

namespace tova::lan_sync {

inline constexpr std::string_view kReceiveSpoolDir = "assets/files/lan-sync/.pending-v1";
inline constexpr std::string_view kReceiveSpoolMarkerName = ".tovaline-receive-owner";
// The marker's whole content (38 bytes).
inline constexpr std::string_view kReceiveSpoolMarker = "TOVALINE-LAN-RECEIVE-LEDGER\nversion=1\n";
inline constexpr std::size_t kMaxReceiveSpoolMarkerBytes = 128;
inline constexpr std::string_view kReceiveFilesFolder = "assets/files";
inline constexpr std::string_view kReceiveSyncFolder = "lan-sync";
inline constexpr std::string_view kReceiveTransferFolder = "lan-transfer";

// The in-memory record of one received file, from the binding of its ledger entry until it is
// finished. It owns the open ledger file and its exclusive lock. Move-only: a moved-from record is
// empty (finished, no file). Releasing a record that is not finished abandons it
// (`abandon_incoming_file`), so whoever drops one leaves nothing unaccounted for.
struct IncomingFile {
  std::string database_path;  // the database file; removal opens its own connection on it
  std::string data_root;      // canonical data root
  std::string target;         // normalized receive target
  std::filesystem::path target_path;     // data root + target
  std::filesystem::path temporary_path;  // the target's folder + entry.temporary
  std::filesystem::path ledger_path;     // spool + ledger file name
  ReceiveLedgerEntry entry;
  std::optional<ReceivedFileIdentity> committed_identity;  // set by the commit
  UniqueFd ledger_file;  // open read-write, exclusively locked
  bool finished = false;  // the ledger file is deleted; nothing more to do
  // The image format found for a device-transferred file, or none (the store records it).
  std::optional<image::Format> image_format;

  IncomingFile() = default;
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&& other) noexcept;  // abandons what it held unfinished
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile();
};

// The normalized form of a receive target: exactly "assets" / "files" / "lan-sync"|"lan-transfer" /
// 64 lower-case hex digits / a portable file name, each a plain UTF-8 name. Every failure is
// "SYNC_FILE_INVALID".
Result<std::string> validate_lan_receive_target(std::string_view path);

// The relative target of a received file for a wire key: "assets/files/lan-transfer" when the key
// holds ":transfer-", else "assets/files/lan-sync"; then the key's SHA-256 in hex; then the name.
// Not yet validated.
std::string received_file_target(std::string_view wire_key, std::string_view file_name);

// Walks `relative` (plain names only, else "SYNC_FILE_INVALID" before anything is touched) level
// by level under `root`: with `create`, each level is made with mode 0700 ("SYNC_FILE_WRITE_FAILED"
// unless it exists) and the parent synced after a new one; each level must be a directory (a link
// is not) whose canonical path lies inside `root` ("SYNC_FILE_INVALID"); an examination failure
// is "SYNC_FILE_UNAVAILABLE", except that without `create` a missing level ends the walk early.
// Gives root + relative.
Result<std::filesystem::path> ensure_receive_directory(const std::filesystem::path& root, std::string_view relative,
                                                       bool create);

// Re-verifies, creating nothing, the folder chain of the record's target.
Status<> check_receive_directory(const IncomingFile& file);

// The spool folder under `data_root`. With `create`, missing levels are made and an empty spool
// gets its marker (create-new, 0600, fully synced); a spool holding anything but no marker is
// "SYNC_FILE_INVALID" and left alone. The marker is then always verified: a regular file (not a
// link) holding exactly the 38 marker bytes. Serialized process-wide; "SYNC_STATE_UNAVAILABLE"
// when that lock is poisoned.
Result<std::filesystem::path> open_lan_receive_spool(const std::filesystem::path& data_root, bool create);

// Opens `path` read-write with mode 0600, never following a final link; with `create_new` it fails
// when the path exists. "SYNC_FILE_WRITE_FAILED" on failure.
Result<UniqueFd> create_spool_file(const std::filesystem::path& path, bool create_new);

// Whether `path` itself (links not followed) is a regular file of at most 4096 bytes;
// "SYNC_FILE_UNAVAILABLE" when it cannot be examined.
Result<bool> spool_entry_metadata(const std::filesystem::path& path);

// 16 bytes of the system's entropy as 32 lower-case hex digits; "SYNC_CRYPTO_FAILED".
Result<std::string> new_receive_nonce();

// Binds an entry to its paths (the target's folder must exist and stay inside the root). Takes
// the open ledger file; on failure it is closed.
Result<IncomingFile> resolve_receive_ledger_paths(std::string_view database_path, std::string_view data_root,
                                                  const std::filesystem::path& ledger_path, UniqueFd ledger_file,
                                                  ReceiveLedgerEntry entry);

// The write protocol of one target, run by the store step: reserve the ledger file (create-new,
// or reuse a small regular one), lock it without waiting ("SYNC_FILE_NOT_READY" when held), read
// it (its error leaves it untouched), clear an interrupted earlier attempt's files and reuse the
// file, refuse an existing target (the ledger is deleted, "SYNC_FILE_NOT_READY"), write the new
// entry with a fresh nonce and fully sync it, then bind it. `spool` is from open_lan_receive_spool.
Result<IncomingFile> write_receive_ledger(std::string_view database_path, std::string_view data_root,
                                          const std::filesystem::path& spool, std::string_view normalized_target,
                                          std::string_view sha256, std::uint64_t size);

// Publishes the record's completed temporary file at its target and records the committed
// identity: "SYNC_FILE_NOT_READY" for a finished record; the folder chain re-checked; the temporary
// file must be a regular file ("SYNC_FILE_NOT_REGULAR") of the entry's size ("SYNC_FILE_CHANGED").
Status<> commit_received_file(IncomingFile& file);

// Hard-links `temporary` to `target` (failing when the target exists), removes the temporary name
// and syncs the target's folder. "SYNC_FILE_WRITE_FAILED" on any failure.
Status<> publish_received_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// The identity of examined metadata; "SYNC_FILE_NOT_REGULAR" for anything but a regular file.
Result<ReceivedFileIdentity> received_file_identity(const struct stat& st);

}  // namespace tova::lan_sync
