// send_files, get_transfer and cancel_transfer: the file batches of one LAN connection started,
// followed and cancelled by AI clients.

#include <algorithm>
#include <memory>
#include <utility>

#include "automation/codes.h"
#include "automation/state/lock.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/device_args.h"
#include "automation/tools/device_services.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/file_batch.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/ledger.h"
#include "automation/tools/path_index.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

constexpr std::string_view kCancelTransferTool = "cancel_transfer";

Result<StorageReadGuard> read_call_storage(const DeviceToolCall& call) {
  if (!call.storage) return err(std::string(kTransferStateUnavailable));
  TOVA_TRY(StorageReadGuard store, read_storage_state(*call.storage));
  return store;
}

// The batch's files judged again by the policy of this moment, with one index for all of them.
Status<> recheck_batch_paths(Storage& storage, const Config& settings, const std::vector<FileBatchFile>& files,
                             const LibraryPathIndex& index) {
  for (const FileBatchFile& file : files) TOVA_CHECK(recheck_ai_file_path(storage, settings, file.path, index));
  return ok_status();
}

bool is_failed_progress(const lan_sync::LanFileTransferProgress& progress) {
  // "error" is the word the reports were first written against; the LAN transfer says "failed",
  // always with an error text, so both read as a failure.
  return progress.phase == "error" || progress.phase == lan_sync::kTransferPhaseFailed || progress.error.has_value();
}

std::string_view batch_status(bool complete, bool cancelled, bool failed) {
  if (complete) return "complete";
  if (cancelled) return "cancelled";
  if (failed) return "failed";
  return "transferring";
}

Result<json::Value> report_batch(const FileBatch& batch, const std::string& request_id,
                                 DeviceTransferServices& services) {
  std::map<std::string, std::string> errors;
  {
    PoisonLock lock(batch.errors->mutex);
    if (batch.errors->mutex.poisoned()) return err(std::string(kTransferStateUnavailable));
    errors = batch.errors->by_transfer_id;
  }
  bool complete = true;
  bool failed = false;
  json::Array files;
  files.reserve(batch.files.size());
  for (const FileBatchFile& file : batch.files) {
    TOVA_TRY(const std::optional<lan_sync::LanFileTransferProgress> progress,
             services.transfer_progress(batch.local_peer_id, file.id));
    const auto stored = errors.find(file.id);
    const bool has_error = stored != errors.end();
    complete = complete && progress && progress->phase == lan_sync::kTransferPhaseComplete;
    failed = failed || has_error || (progress && is_failed_progress(*progress));

    json::Object report;
    report.append("id", json::Value(file.id));
    report.append("path", json::Value(file.path));
    report.append("progress", transfer_progress_json(progress));
    report.append("error", has_error ? json::Value(stored->second) : json::Value());
    files.emplace_back(std::move(report));
  }
  json::Object result;
  result.append("requestId", json::Value(request_id));
  result.append("status", json::Value(batch_status(complete, batch.cancel->load(), failed)));
  result.append("files", json::Value(std::move(files)));
  return json::Value(std::move(result));
}

Status<> cancel_batch(const FileBatch& batch, DeviceTransferServices& services) {
  // Set first so the sender starts nothing more, and left set whatever the cancellations answer.
  batch.cancel->store(true);
  for (const FileBatchFile& file : batch.files) {
    TOVA_CHECK(services.transfer_progress(batch.local_peer_id, file.id));
    TOVA_CHECK(services.cancel_transfer(batch.local_peer_id, file.id));
  }
  return ok_status();
}

}  // namespace

Result<json::Value> send_files(const DeviceToolCall& call, const json::Value& arguments) {
  TOVA_TRY(const FileArgs args, read_file_args(arguments));
  if (args.paths.empty() || args.paths.size() > kMaxFilesPerBatch) return err(std::string(kChooseFilesToSend));

  TOVA_TRY(const CallTargets targets, resolve_targets_of_call(call, args.target));
  const ResolvedTargets& resolved = targets.resolved;

  TOVA_TRY(LockedAutomation locked, lock_automation_state(*call.automation));
  TOVA_TRY(const Config settings, recheck_tool_permission(locked, "send_files"));
  TOVA_TRY(const StorageReadGuard store, read_call_storage(call));
  TOVA_TRY(const std::shared_ptr<const LibraryPathIndex> index, build_library_path_index(*store));
  TOVA_TRY(const std::vector<std::filesystem::path> accepted,
           check_send_file_paths(args.paths, *index, *store, settings, *call.services));

  TransferRequestRegistry& registry = request_tables_of(locked.fields()).transfers;
  TOVA_TRY(const Admission admission,
           admit_transfer_request(registry, resolved.local_peer_id, args.request_id, call.fingerprint));
  if (admission.replay) {
    const std::shared_ptr<FileBatch> batch = find_file_batch(registry, args.request_id);
    if (!batch) return err(std::string(kUnknownFileOperation));
    TOVA_CHECK(recheck_batch_paths(*store, settings, batch->files, *index));
    return admission.stored_result;
  }
  return start_file_batch(registry, args.request_id, call.fingerprint, resolved, accepted,
                          FileBatchSender{.app = call.app,
                                          .services = call.services,
                                          .device_ids = {},
                                          .started_by_assistant = assistant_call_depth() > 0});
}

Result<json::Value> run_transfer_report_tool(const DeviceToolCall& call, std::string_view tool,
                                             const json::Value& arguments) {
  TOVA_TRY(const TaskArgs args, read_task_args(arguments));

  FileBatch batch;
  {
    TOVA_TRY(LockedAutomation locked, lock_automation_state(*call.automation));
    TOVA_TRY(const Config settings, recheck_tool_permission(locked, tool));
    const std::shared_ptr<FileBatch> found =
        find_file_batch(request_tables_of(locked.fields()).transfers, args.request_id);
    if (!found) return err(std::string(kUnknownFileOperation));
    // A copy: the file list is read without the lock, the flags and errors stay shared.
    batch = *found;
    // The store is needed for the re-check alone. Its read side is let go with the automation
    // lock, before the session is asked anything: a session applying received changes waits for
    // the write side, and a cancel waiting on that session would stall until it timed out.
    TOVA_TRY(const StorageReadGuard store, read_call_storage(call));
    TOVA_TRY(const std::shared_ptr<const LibraryPathIndex> index, build_library_path_index(*store));
    TOVA_CHECK(recheck_batch_paths(*store, settings, batch.files, *index));
  }

  const lan_sync::LanSyncStatus status = call.services->status_snapshot();
  if (!status.local_peer_id || *status.local_peer_id != batch.local_peer_id)
    return err(std::string(kConnectionChangedForBatch));

  if (tool == kCancelTransferTool) TOVA_CHECK(cancel_batch(batch, *call.services));
  return report_batch(batch, args.request_id, *call.services);
}

}  // namespace tova::automation
