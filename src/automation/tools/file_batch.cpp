/*
 * Starts batches of file transfers and runs each one file by file on the runtime's blocking pool.
 * start_file_batch records the queued answer and the batch in the registry, then posts a task that
 * holds its own reference to the batch. That task, run_file_batch, checks each file again just
 * before handing it to the device services. Both sides share the batch's cancel flag, done flag
 * and error map, and a batch counts as active until its done flag is set.
 */
#include "automation/tools/file_batch.h"

#include <mutex>
#include <optional>
#include <utility>

#include "automation/codes.h"
#include "automation/state/lock.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/device_services.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/ledger.h"
#include "commands/managed_state.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// The permission a sender's file is checked against: the same grant send_files was admitted with.
constexpr std::string_view kSendFilesTool = "send_files";

// Counts by done flag and not by map size, so a finished batch still in the map takes no slot: six
// entries of which two are done give 4, and start_file_batch then refuses another.
std::size_t active_batch_count(const TransferRequestRegistry& registry) {
  std::size_t active = 0;
  for (const auto& [id, batch] : registry.batches)
    if (batch && batch->active()) ++active;
  return active;
}

// Sets the done flag however the sender leaves.
class BatchDoneMark {
 public:
  explicit BatchDoneMark(std::shared_ptr<std::atomic<bool>> done) : done_(std::move(done)) {}
  ~BatchDoneMark() { done_->store(true); }
  // A copy would set the flag when it was destroyed, while the sender might still be working.
  BatchDoneMark(const BatchDoneMark&) = delete;
  BatchDoneMark& operator=(const BatchDoneMark&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

// The settings, permission and path checks of one file under the configuration lock and the
// store's read side; both are released when this returns, before any network wait.
Result<std::string> check_file_before_hand_over(const FileBatchSender& sender, const FileBatchFile& file) {
  // Outermost of three locks: configuration, then automation state, then the store's read side. It
  // stays held after the automation lock is released.
  std::lock_guard configuration(settings_write_lock());
  const std::shared_ptr<AutomationState> automation =
      sender.app.states ? sender.app.states->try_get<AutomationState>() : nullptr;
  if (!automation) return err(std::string(kTransferStateUnavailable));
  // Declared outside the block so the settings outlive the automation lock, which is released
  // before the store is read.
  Config settings;
  {
    TOVA_TRY(LockedAutomation locked, lock_automation_state(*automation));
    TOVA_TRY(settings, recheck_tool_permission(locked, kSendFilesTool));
  }
  // states needs no null test here: without a registry, automation is null and the function has
  // already returned.
  const std::shared_ptr<StorageState> storage_state = sender.app.states->try_get<StorageState>();
  if (!storage_state) return err(std::string(kTransferStateUnavailable));
  TOVA_TRY(const StorageReadGuard store, read_storage_state(*storage_state));
  // Resolved afresh from the path kept in the batch, so a file that has since vanished or lost its
  // permission is refused now.
  TOVA_TRY(const std::filesystem::path accepted, resolve_ai_file_path(*store, settings, file.path));
  return accepted.string();
}

void record_file_error(FileBatchErrors& errors, const std::string& transfer_id, std::string error) {
  PoisonLock lock(errors.mutex);
  if (errors.mutex.poisoned()) return;  // the text is dropped; the state behind it is unknown
  errors.by_transfer_id[transfer_id] = std::move(error);
}

}  // namespace

// Hands out shared ownership, so the caller's batch stays valid even if the registry drops its
// entry.
std::shared_ptr<FileBatch> find_file_batch(const TransferRequestRegistry& registry, std::string_view request_id) {
  auto found = registry.batches.find(std::string(request_id));
  return found == registry.batches.end() ? nullptr : found->second;
}

// Both refusals come before anything is written, so a refused request leaves no trace in the
// registry. Counting and inserting form one step only under the caller's lock; without it, two
// requests could both see three active batches and both start.
Result<json::Value> start_file_batch(TransferRequestRegistry& registry, const std::string& request_id,
                                     const std::string& fingerprint, const ResolvedTargets& targets,
                                     const std::vector<std::filesystem::path>& accepted_paths,
                                     FileBatchSender sender) {
  if (active_batch_count(registry) >= kMaxActiveFileBatches) return err(std::string(kFourBatchesActive));
  // Without a pool the sender could never run and the batch would stay active for good.
  if (!sender.app.runtime) return err(std::string(kTransferStateUnavailable));

  auto batch = std::make_shared<FileBatch>();
  batch->local_peer_id = targets.local_peer_id;
  batch->files.reserve(accepted_paths.size());
  // Positions count from 0: request "r7" with two files gets "ai-r7-0" and "ai-r7-1". Ids stay
  // distinct even when a path is repeated.
  for (std::size_t position = 0; position < accepted_paths.size(); ++position)
    batch->files.push_back(
        FileBatchFile{"ai-" + request_id + "-" + std::to_string(position), accepted_paths[position].string()});

  json::Object result;
  result.append("requestId", json::Value(request_id));
  result.append("status", json::Value("queued"));
  result.append("targets", json::encode(targets.device_ids));
  result.append("files", file_list_json(batch->files));
  json::Value answer(std::move(result));

  // The answer and the batch are registered before the task is posted, so no sender runs for a
  // batch the registry does not hold.
  store_request_response(registry.requests, request_id, RequestEntry{fingerprint, answer});
  registry.batches[request_id] = batch;

  sender.device_ids = targets.device_ids;
  // Copied out first because the lambda's capture moves sender away.
  Runtime* runtime = sender.app.runtime;
  runtime->spawn_blocking([batch, sender = std::move(sender)]() mutable { run_file_batch(batch, std::move(sender)); });
  return answer;
}

void run_file_batch(std::shared_ptr<FileBatch> batch, FileBatchSender sender) {
  std::optional<AssistantCallGuard> inside_assistant;
  if (sender.started_by_assistant) inside_assistant.emplace();
  // Declared after the depth guard so the done flag is set before the depth is lowered.
  const BatchDoneMark done(batch->done);

  for (const FileBatchFile& file : batch->files) {
    // Cancellation is read between files only. A hand-over already begun is not interrupted from
    // here, and files not reached get no error entry.
    if (batch->cancel->load()) break;
    Result<std::string> checked = check_file_before_hand_over(sender, file);
    // A failed check and a failed hand-over both end up in handed, so one line records either, and
    // the loop goes on to the next file.
    Status<> handed = checked ? sender.services->run_device_transfer(batch->local_peer_id, *checked,
                                                                     sender.device_ids, file.id)
                              : Status<>(err(std::move(checked).error()));
    if (!handed) record_file_error(*batch->errors, file.id, std::move(handed).error());
  }
}

json::Value transfer_progress_json(const std::optional<lan_sync::LanFileTransferProgress>& progress) {
  if (!progress) return json::Value();
  return json::encode(*progress);
}

// Keeps the vector's order, so in a batch's list the entry at index 1 has the id ending in "-1".
json::Value file_list_json(const std::vector<FileBatchFile>& files) {
  json::Array list;
  list.reserve(files.size());
  for (const FileBatchFile& file : files) {
    json::Object entry;
    entry.append("id", json::Value(file.id));
    entry.append("path", json::Value(file.path));
    list.emplace_back(std::move(entry));
  }
  return json::Value(std::move(list));
}

}  // namespace tova::automation
