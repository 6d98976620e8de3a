// The member's way of getting a prepared file to the host: "file_begin" tells the host the file
// and answers where to continue, then "file_write" carries it in 512 KiB chunks, each written only
// at the offset the host has accepted. Automatic files and device transfers share it; the device
// transfer passes its pause-and-cancel control and its request id as the progress key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

struct FileReply;
struct LanSession;
struct Request;
struct SessionFileTable;
struct SyncFile;
struct TransferControl;
struct TransferTable;

// The bytes of one "file_write".
inline constexpr std::uint64_t kUploadChunkBytes = 524'288;
// Transient failures one chunk survives in a row; each accepted chunk starts the count again.
inline constexpr unsigned kMaxUploadChunkRetries = 3;

// One file request to the host and its file reply, or the error text (send_file_request).
using FileRequestSender = std::function<Result<FileReply>(const Request&)>;

// What an upload uses of its session; the session's own comes from `upload_channel_of`, tests
// build one around a fake host.
struct UploadChannel {
  const std::atomic<bool>* stopped = nullptr;  // the session's stop flag; never null
  std::string local_peer_id;
  SessionFileTable* files = nullptr;  // holds the prepared file; null: "SYNC_FILE_UNAVAILABLE"
  FileRequestSender send;
  TransferTable* transfers = nullptr;  // the outgoing transfer table; null: progress not recorded
};

// The session's channel: its stop flag, peer id, file table, outgoing transfer table, and
// send_file_request on the session. The session must outlive it.
UploadChannel upload_channel_of(LanSession& session);

// Whether a failed chunk may be tried again after asking the host for its offset: "SYNC_IO_FAILED"
// with any detail, "SYNC_CONNECTION_CLOSED", "SYNC_TRUNCATED_FRAME".
bool is_transient_chunk_failure(std::string_view error);

// Uploads the prepared `file` under `transfer_key` (every request carries the key). Paused replies
// and a paused control are waited out; with a progress key every offset the host confirms is
// recorded as that entry's uploaded bytes. A file the host already holds sends no chunk.
// Codes: "SYNC_STOPPED", "SYNC_TRANSFER_CANCELLED" (control), "SYNC_INVALID_RESPONSE" (an offset
// outside the file, or a write that does not end at its chunk's end), the chunk read's codes, and
// the host's and the transport's codes.
Status<> upload_prepared_file(const UploadChannel& channel, const std::string& transfer_key, const SyncFile& file,
                              const TransferControl& control, const std::optional<std::string>& progress_key);
Status<> upload_prepared_file(LanSession& session, const std::string& transfer_key, const SyncFile& file,
                              const TransferControl& control, const std::optional<std::string>& progress_key);

}  // namespace tova::lan_sync
