// File batches of send_files: the batch record shared with its background sender, its start under
// the automation lock (transfer ids, the four-active rule), the sender on the blocking pool, and the
// JSON of files and their progress.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/app_handle.h"
#include "automation/tools/device_args.h"
#include "core/json.h"
#include "core/poison.h"
#include "core/result.h"
#include "lan_sync/local/transfer_records.h"

namespace tova {
class Runtime;
class StateRegistry;
}  // namespace tova

namespace tova::automation {

class DeviceTransferServices;
struct TransferRequestRegistry;

inline constexpr std::string_view kFourBatchesActive = "Four file batches are already active; wait or cancel one";
inline constexpr std::size_t kMaxActiveFileBatches = 4;
inline constexpr std::string_view kChooseFilesToSend = "Choose 1 to 100 individual files";
inline constexpr std::size_t kMaxFilesPerBatch = 100;
inline constexpr std::string_view kUnknownFileOperation = "Unknown file operation in this application session";
inline constexpr std::string_view kConnectionChangedForBatch = "Connection changed; the old operation cannot be resumed";

struct FileBatchFile {
  std::string id;    // transfer id: "ai-" + request id + "-" + position
  std::string path;  // as accepted
  bool operator==(const FileBatchFile&) const = default;
};

// The failures of a batch's files by transfer id, under their own lock.
struct FileBatchErrors {
  PoisonMutex mutex;
  std::map<std::string, std::string> by_transfer_id;
};

// One send_files operation. A copy shares the flags and errors with the original and the sender.
struct FileBatch {
  std::string local_peer_id;
  std::vector<FileBatchFile> files;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FileBatchErrors> errors = std::make_shared<FileBatchErrors>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  bool active() const { return !done->load(); }
};

// The batch of `request_id` in the registry, or null.
std::shared_ptr<FileBatch> find_file_batch(const TransferRequestRegistry& registry, std::string_view request_id);

// What a sender needs besides the batch: where it runs and what it calls.
struct FileBatchSender {
  AppHandle app;                                      // runtime (blocking pool) and states
  std::shared_ptr<DeviceTransferServices> services;
  std::vector<std::string> device_ids;
  bool started_by_assistant = false;                  // assistant_call_depth() > 0 at the start
};

// The part of send_files after a new admission, with the automation lock held: kFourBatchesActive
// (or "TRANSFER_STATE_UNAVAILABLE" when the sender has no runtime to run on), else the transfer ids, the result {"requestId", "status": "queued", "targets", "files"} recorded in
// the registry, the batch stored and its sender started on the blocking pool. The result.
Result<json::Value> start_file_batch(TransferRequestRegistry& registry, const std::string& request_id,
                                     const std::string& fingerprint, const ResolvedTargets& targets,
                                     const std::vector<std::filesystem::path>& accepted_paths,
                                     FileBatchSender sender);

// The sender of one batch (what start_file_batch runs on the pool): file by file, the settings and
// path re-checked under the configuration lock and the store's read side, both released before the
// hand-over; failures stored per file; the done flag at the end.
void run_file_batch(std::shared_ptr<FileBatch> batch, FileBatchSender sender);

// The progress object of one transfer, or null.
json::Value transfer_progress_json(const std::optional<lan_sync::LanFileTransferProgress>& progress);
// {"id", "path"} per file.
json::Value file_list_json(const std::vector<FileBatchFile>& files);

}  // namespace tova::automation
