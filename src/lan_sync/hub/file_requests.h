// The host side of the eight file requests (file_control, file_state, file_begin, file_write,
// file_read, file_received, file_failed, file_status) for routed transfers and delivered automatic
// files, and the session file table they store the bytes in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct HubRoom;
struct Request;

// The session's file store: prepared files by SHA-256 and size, running and finished uploads, and
// named holds ("<name>:<sha256>") that keep a prepared file alive. Thread-safe behind its own
// mutex, which callers take after the room mutex. The real table comes with the file-transfer
// layer; every operation fails with a SYNC_ code.
struct SessionFileTable {
  virtual ~SessionFileTable() = default;
  // The path of the prepared file whose digest and size match.
  virtual Result<std::string> prepared_file_path(const SyncFile& file) = 0;
  // Adds the hold "<hold_name>:<sha256>" on the matching prepared file.
  virtual Status<> hold_prepared_file(std::string_view hold_name, const SyncFile& file) = 0;
  // Removes that hold; the prepared file goes when no hold is left on it.
  virtual Status<> release_prepared_file(std::string_view hold_name, const SyncFile& file) = 0;
  // Starts or resumes receiving an upload; the offset the uploader continues from.
  virtual Result<std::uint64_t> prepare_file_upload(std::string_view upload_name, const SyncFile& file) = 0;
  // Writes one chunk; the new offset. The last byte registers "<upload_name>:<sha256>" finished.
  virtual Result<std::uint64_t> accept_file_chunk(std::string_view upload_name, std::string_view sha256,
                                                  std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // At most 524,288 bytes of the prepared file from `offset`.
  virtual Result<std::vector<std::uint8_t>> read_sync_file_chunk(const SyncFile& file, std::uint64_t offset) = 0;
  // Forgets the upload (running or finished) and releases its prepared file; never fails.
  virtual void discard_file_upload(std::string_view upload_name, const SyncFile& file) = 0;
  // Whether a finished upload or a hold is registered under `name_and_sha` ("<name>:<sha256>");
  // false when the table cannot be read.
  virtual bool holds(std::string_view name_and_sha) = 0;
  // The session is over: nothing more is prepared, held or stored; what is prepared stays
  // readable. A table that never holds anything has nothing to stop.
  virtual void stop() {}
};

// The table a session has until the file-transfer layer is built: nothing is ever prepared, so
// every operation answers "SYNC_FILE_NOT_READY" and nothing is held.
std::shared_ptr<SessionFileTable> new_unbuilt_session_file_table();

// A text that is a sync code (longer than four characters, "SYNC_" then only A-Z and "_") is
// kept; anything else becomes "SYNC_LOCAL_DATA_ERROR".
std::string as_sync_error_code(std::string_view text);

// Handles one of the eight file requests of `request` with the room mutex held: the room answer
// with its file reply, or the error code. Any other request kind is "SYNC_INVALID_DATA".
Result<Response> hub_accept_transfer(HubRoom& room, const Request& request);

// The owner check of a key named in an upload: the requester's own transfer key with a valid id,
// or the requester's reserved automatic file key (kind path_file in the session records) that is
// not withdrawn ("SYNC_TRANSFER_CANCELLED" when it is); else "SYNC_INVALID_PEER".
Status<> check_transfer_key_owner(const HubRoom& room, std::string_view requester, std::string_view key);

// Whether the key's automatic file reservation is withdrawn, or no longer passes its owner's scope.
// False without a reservation.
bool auto_file_withdrawn(const HubRoom& room, std::string_view key);

}  // namespace tova::lan_sync
