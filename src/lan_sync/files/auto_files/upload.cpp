/*
 * Sends a prepared file to the host chunk by chunk, with the host's replies deciding where to
 * continue. A begin request yields the starting offset, so a file the host already holds in part
 * is resumed rather than sent again. Each chunk is then read, sent and confirmed before the next
 * one is read. After a transient failure the begin request is repeated to learn the host's
 * position.
 */
#include "lan_sync/files/auto_files/upload.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/files/auto_files/pause.h"
#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {
namespace {

Err<std::string> invalid_response() { return err(std::string(kSyncInvalidResponse)); }

class Upload {
 public:
  Upload(const UploadChannel& channel, const std::string& key, const SyncFile& file, const TransferControl& control,
         const std::optional<std::string>& progress_key)
      : c_(channel), key_(key), file_(file), control_(control), progress_key_(progress_key) {}

  Status<> run() {
    TOVA_TRY(offset_, begin_at_host());
    record(offset_);
    unsigned retries = 0;
    // An empty file, or one the host already holds completely, sends no chunk: the begin request
    // alone completes it.
    while (offset_ < file_.size) {
      TOVA_CHECK(wait_while_transfer_paused(control_, *c_.stopped));
      const std::uint64_t end = std::min(offset_ + kUploadChunkBytes, file_.size);
      TOVA_TRY(std::vector<std::uint8_t> chunk, read_chunk(end));
      Request write{Request::FileWrite{c_.local_peer_id, file_.sha256, offset_, key_, std::move(chunk)}};
      auto written = c_.send(write);
      if (!written.ok()) {
        // Counts failures since the last confirmed chunk; a new position learned from the host
        // does not reset the count. An error from the repeated begin request below is not retried
        // here and ends the upload.
        if (retries >= kMaxUploadChunkRetries || !is_transient_chunk_failure(written.error())) {
          return err(std::move(written).error());
        }
        // The host may have taken the chunk, or part of it, before the link failed: ask it.
        TOVA_TRY(const FileReply again, send_begin());
        if (!again.paused) {
          // The position may move forward but never behind what was already confirmed. With offset
          // 100 and size 1000, a reply of 150 continues at 150, while 90 or 1001 is an invalid
          // response.
          if (again.offset < offset_ || again.offset > file_.size) return invalid_response();
          offset_ = again.offset;
          record(offset_);
        }
        ++retries;
        continue;
      }
      // A paused reply leaves the offset and the retry count alone, so the same chunk is read and
      // sent again.
      if (written->paused) {
        std::this_thread::sleep_for(kTransferPausePoll);
        continue;
      }
      if (written->offset != end) return invalid_response();
      offset_ = end;
      record(offset_);
      retries = 0;
    }
    return ok_status();
  }

 private:
  Result<FileReply> send_begin() {
    return c_.send(Request{Request::FileBegin{c_.local_peer_id, file_, key_}});
  }

  // Steps until the host names where to continue: a paused host is asked again.
  Result<std::uint64_t> begin_at_host() {
    for (;;) {
      TOVA_CHECK(wait_while_transfer_paused(control_, *c_.stopped));
      TOVA_TRY(const FileReply begun, send_begin());
      if (begun.paused) {
        std::this_thread::sleep_for(kTransferPausePoll);
        continue;
      }
      // An offset equal to the size is valid and means nothing is left to send.
      if (begun.offset > file_.size) return invalid_response();
      return begun.offset;
    }
  }

  // The chunk from the offset to `end`; a prepared file shorter than its description is not sent.
  Result<std::vector<std::uint8_t>> read_chunk(std::uint64_t end) {
    if (!c_.files) return err(kSyncFileUnavailable);
    TOVA_TRY(std::vector<std::uint8_t> chunk, c_.files->read_sync_file_chunk(file_, offset_));
    if (chunk.size() != end - offset_) return err(kSyncFileUnavailable);
    return chunk;
  }

  void record(std::uint64_t offset) {
    if (progress_key_ && c_.transfers) record_upload_progress(*c_.transfers, *progress_key_, offset);
  }

  const UploadChannel& c_;
  const std::string& key_;
  const SyncFile& file_;
  const TransferControl& control_;
  const std::optional<std::string>& progress_key_;
  std::uint64_t offset_ = 0;
};

}  // namespace

bool is_transient_chunk_failure(std::string_view error) {
  // The first code is matched as a prefix, so text following it still counts; the other two must
  // match exactly.
  return error.starts_with("SYNC_IO_FAILED") || error == kSyncConnectionClosed || error == kSyncTruncatedFrame;
}

Status<> upload_prepared_file(const UploadChannel& channel, const std::string& transfer_key, const SyncFile& file,
                              const TransferControl& control, const std::optional<std::string>& progress_key) {
  // The upload dereferences `stopped` and calls `send` without further checks, so both are
  // required here; `files` is checked only when a chunk is read.
  if (!channel.stopped || !channel.send) return err(kSyncNotRunning);
  return Upload(channel, transfer_key, file, control, progress_key).run();
}

}  // namespace tova::lan_sync
