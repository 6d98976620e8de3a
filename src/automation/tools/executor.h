// The tool executor: the one entry of every permitted tools/call, from the outside endpoint and
// the in-app assistant alike. Library tools run under the request ledger, their operation row
// and the AI write context; the others take the device road.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "automation/app_handle.h"
#include "automation/config/model.h"
#include "automation/library/dispatch.h"
#include "automation/library/group_filter.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/ai_write_context.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::automation {

// The executor's own answers (the storage codes travel behind "数据格式错误：").
inline constexpr std::string_view kRequestIdRequired = "requestId is required";
inline constexpr std::string_view kRequestIdInvalid = "SYNC_INVALID_DATA";
inline constexpr std::string_view kRequestIdTooLong = "requestId must be at most 48 characters";
inline constexpr std::string_view kRequestIdReused = "requestId was already used with different arguments";
inline constexpr std::string_view kRequestLedgerFull = "Workspace operation limit reached for this application session";
inline constexpr std::string_view kInvalidTaskIdentity = "Invalid taskId or taskName";
inline constexpr std::string_view kCodeRequestReused = "AI_REQUEST_REUSED";
inline constexpr std::string_view kCodeRequestIncomplete =
    "AI_REQUEST_INCOMPLETE: inspect operation history before retrying with a new requestId";
inline constexpr std::string_view kCodeRequestFinalized =
    "AI_REQUEST_FINALIZED: this requestId was already used; inspect current records";
inline constexpr std::string_view kCodeHistoryInvalid = "AI_HISTORY_INVALID";

// The events the library road emits to the main window (payload null).
inline constexpr std::string_view kWorkspaceChangedEvent = "ai-workspace-changed";
inline constexpr std::string_view kOperationHistoryChangedEvent = "ai-operation-history-changed";

// The request id of a write call's arguments, checked: kRequestIdRequired, kRequestIdInvalid or
// kRequestIdTooLong.
Result<std::string> read_request_id(const json::Value& arguments);

// `taskId` (1–128 bytes, default the request id) and `taskName` (0–256 bytes, default the tool);
// a member that is not a string counts as absent. kInvalidTaskIdentity otherwise.
struct TaskIdentity {
  std::string task_id;
  std::string task_name;
};
Result<TaskIdentity> read_task_identity(const json::Value& arguments, std::string_view request_id,
                                        std::string_view tool);

// What the registration transaction found: a fresh 'running' row, or the completed row's response.
struct Registration {
  bool fresh = false;
  json::Value stored_response;  // set when !fresh
};
// The operation row ('running') and the receipt of a new request, or the stored response of a
// completed one; AI_REQUEST_REUSED / AI_REQUEST_INCOMPLETE / AI_HISTORY_INVALID /
// AI_REQUEST_FINALIZED as InvalidData errors. A refusal changes nothing.
Result<Registration, StorageError> register_tool_operation(Storage& storage, std::string_view request_id,
                                                           const TaskIdentity& task, std::string_view tool,
                                                           std::string_view fingerprint);

// The end of a registered request: "completed" with the compact response, or "failed" with the
// error text, and the end time.
Result<Unit, StorageError> finish_tool_operation(Storage& storage, std::string_view request_id,
                                                 const Result<json::Value>& outcome);

// Installs the write context of one tool call on this thread (source "ai", operation id = the
// request id, no approved changes, the settings' strict write scope) until it goes away.
AiWriteContextGuard enter_tool_write_context(std::string_view request_id, const Config& settings);

// What the library road hands each call to: the dispatcher, and the last scoping of a result.
// Replaced only where the road itself is tested.
struct LibraryToolSteps {
  std::function<Result<json::Value>(Storage&, const Config&, std::string_view, const json::Value&)> run =
      call_workspace_tool;
  std::function<Result<json::Value>(Storage&, const Config&, std::string_view, const json::Value&,
                                    const json::Value&, bool)>
      filter = filter_group_result;
  // Runs once the tool returned and before its row is finished: where a test stops the process
  // between a committed write and its answer. Empty in production.
  std::function<void()> after_run;
};

namespace tools {

// The executor that fills the protocol's hook: preamble (state, settings, permission,
// fingerprint), then the library road or the device road. A JSON value or the error text.
Result<json::Value> call_automation_tool(const AppHandle& app, std::string_view tool, const json::Value& arguments);
// The same with the library road's steps given.
Result<json::Value> call_automation_tool_with(const AppHandle& app, std::string_view tool,
                                              const json::Value& arguments, const LibraryToolSteps& steps);

}  // namespace tools

}  // namespace tova::automation
