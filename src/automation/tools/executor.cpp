#include "automation/tools/executor.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "app_diagnostics/app_diagnostics.h"
#include "automation/audit/audit.h"
#include "automation/catalogue/catalogue.h"
#include "automation/codes.h"
#include "automation/config/load.h"
#include "automation/library/group_filter.h"
#include "automation/library/write_scope.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_services.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/ledger.h"
#include "automation/tools/permission.h"
#include "clipboard_collection/events.h"
#include "commands/local_change.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

constexpr std::size_t kRequestIdMaxBytes = 48;
constexpr std::size_t kRequestIdHardMaxBytes = 64;
constexpr std::size_t kTaskIdMaxBytes = 128;
constexpr std::size_t kTaskNameMaxBytes = 256;

bool is_request_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.get(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

struct StoredOperation {
  std::string fingerprint;
  std::string state;
  std::optional<std::string> response_json;
};

// The kind name the main window's lists hear about when an adding tool saved a record.
std::optional<std::string_view> saved_record_kind(std::string_view tool) {
  if (tool == "add_image") return "ocr";
  if (tool == "add_paste_text" || tool == "add_paste_image") return "paste";
  if (tool == "add_file_reference") return "path_ref";
  return std::nullopt;
}

// A write that committed but whose row stays 'running': the caller still gets its result; the
// failure goes to standard error and, as its kind alone, to the application error log.
void report_unfinished_operation(const std::string& error) {
  std::fputs("AI tool operation could not be finalized\n", stderr);
  record_app_diagnostic_event(classify_error_kind(AppDiagnosticOperation::HistoryWrite, error));
}

json::Value without_task_identity(const json::Value& arguments) {
  json::Value copy = arguments;
  if (copy.is_object()) {
    copy.as_object().erase("taskId");
    copy.as_object().erase("taskName");
  }
  return copy;
}

// Steps of the library road that run with the AutomationState lock and the storage read lock
// held. `fresh_success` is set only when a tool ran now and succeeded.
Result<json::Value> run_library_steps(Storage& storage, AutomationFields& fields, const Config& settings,
                                      std::string_view tool, const json::Value& arguments,
                                      const std::string& fingerprint, const LibraryToolSteps& steps,
                                      bool& fresh_success) {
  TOVA_CHECK(check_tool_permission(settings, tool));
  TOVA_CHECK(check_kind_grant(settings, arguments));
  if (is_read_only_workspace_tool(tool)) return steps.run(storage, settings, tool, arguments);

  TOVA_TRY(const std::string request_id, read_request_id(arguments));
  RequestTables& tables = request_tables_of(fields);
  const json::Value tool_arguments = without_task_identity(arguments);
  if (const RequestEntry* known = find_request_entry(tables.ledger, request_id)) {
    if (known->fingerprint != fingerprint) return err(std::string(kRequestIdReused));
    return steps.filter(storage, settings, tool, tool_arguments, known->response, /*strict=*/true);
  }
  if (tables.ledger.size() >= kRequestLedgerCapacity) return err(std::string(kRequestLedgerFull));
  TOVA_TRY(const TaskIdentity task, read_task_identity(arguments, request_id, tool));

  auto registered = register_tool_operation(storage, request_id, task, tool, fingerprint);
  if (!registered) return err(registered.error().display());
  if (!registered->fresh)
    return steps.filter(storage, settings, tool, tool_arguments, registered->stored_response, /*strict=*/true);

  Result<json::Value> outcome = err(std::string());
  {
    const AiWriteContextGuard context = enter_tool_write_context(request_id, settings);
    outcome = steps.run(storage, settings, tool, tool_arguments);
  }
  if (steps.after_run) steps.after_run();

  auto finished = finish_tool_operation(storage, request_id, outcome);
  if (!finished && !outcome) return err(finished.error().display());
  if (!finished) {
    // The tool's changes are committed: answering an error now would invite a second attempt
    // of a write that happened. One more try, then the row stays 'running' and is reported.
    finished = finish_tool_operation(storage, request_id, outcome);
    if (!finished) report_unfinished_operation(finished.error().display());
  }
  if (!outcome) return outcome;

  store_request_response(tables.ledger, request_id, RequestEntry{fingerprint, *outcome});
  fresh_success = true;
  auto filtered = steps.filter(storage, settings, tool, tool_arguments, *outcome, /*strict=*/false);
  if (filtered) return filtered;
  // Committed: a result that cannot be scoped now is acknowledged bare rather than answered as an
  // error.
  return std::move(reduce_group_result(/*replay=*/false, *outcome)).value();
}

struct LibraryCall {
  Result<json::Value> result = err(std::string());
  bool fresh_success = false;
  bool history_changed = false;
};

// Library road steps 1 to 12: both locks are released when this returns (the storage read lock
// first, being the later local).
LibraryCall run_library_call_locked(AutomationState& automation, const StateRegistry& states,
                                    std::string_view tool, const json::Value& arguments,
                                    const std::string& fingerprint, const LibraryToolSteps& steps) {
  LibraryCall call;
  auto locked = lock_automation_state(automation);
  if (!locked) {
    call.result = err(std::move(locked).error());
    return call;
  }
  auto loaded = load_automation_settings(*locked);
  if (!loaded) {
    call.result = err(std::move(loaded).error());
    return call;
  }
  const Config settings = **loaded;
  const std::shared_ptr<StorageState> storage_state = states.try_get<StorageState>();
  if (!storage_state) {
    call.result = err(std::string(kTransferStateUnavailable));
    return call;
  }
  auto store = read_storage_state(*storage_state);
  if (!store) {
    call.result = err(std::move(store).error());
    return call;
  }
  call.history_changed = !is_read_only_workspace_tool(tool);
  call.result =
      run_library_steps(**store, locked->fields(), settings, tool, arguments, fingerprint, steps, call.fresh_success);
  return call;
}

Result<json::Value> run_library_road(AutomationState& automation, const StateRegistry& states,
                                     std::string_view tool, const json::Value& arguments,
                                     const std::string& fingerprint, const LibraryToolSteps& steps) {
  LibraryCall call = run_library_call_locked(automation, states, tool, arguments, fingerprint, steps);
  // Emitted with no lock held; a window that is not there changes nothing.
  if (call.fresh_success) {
    mark_lan_local_change(states.try_get<LocalChangeFlag>());
    (void)emit_to_main_window(kWorkspaceChangedEvent);
    if (auto kind = saved_record_kind(tool)) notify_record_saved(*kind);
  }
  if (call.history_changed) (void)emit_to_main_window(kOperationHistoryChangedEvent);
  return std::move(call.result);
}

// The device, transfer, file-search, guide and access tools: their flows take the locks they need
// themselves, so the road only hands them the call.
Result<json::Value> run_device_road(const AppHandle& app, std::shared_ptr<AutomationState> automation,
                                    std::string_view tool, const json::Value& arguments, std::string fingerprint) {
  const DeviceToolCall call{
      .app = app,
      .automation = std::move(automation),
      .storage = app.states->try_get<StorageState>(),
      .services = device_transfer_services(*app.states),
      .fingerprint = std::move(fingerprint),
  };
  return run_device_tool(call, tool, arguments);
}

}  // namespace

Result<std::string> read_request_id(const json::Value& arguments) {
  const std::string* id = string_member(arguments, "requestId");
  if (!id) return err(std::string(kRequestIdRequired));
  if (id->empty() || id->size() > kRequestIdHardMaxBytes || !std::all_of(id->begin(), id->end(), is_request_id_byte))
    return err(std::string(kRequestIdInvalid));
  if (id->size() > kRequestIdMaxBytes) return err(std::string(kRequestIdTooLong));
  return *id;
}

Result<TaskIdentity> read_task_identity(const json::Value& arguments, std::string_view request_id,
                                        std::string_view tool) {
  const std::string* task_id = string_member(arguments, "taskId");
  const std::string* task_name = string_member(arguments, "taskName");
  TaskIdentity task{
      .task_id = task_id ? *task_id : std::string(request_id),
      .task_name = task_name ? *task_name : std::string(tool),
  };
  if (task.task_id.empty() || task.task_id.size() > kTaskIdMaxBytes || task.task_name.size() > kTaskNameMaxBytes)
    return err(std::string(kInvalidTaskIdentity));
  return task;
}

Result<Registration, StorageError> register_tool_operation(Storage& storage, std::string_view request_id,
                                                           const TaskIdentity& task, std::string_view tool,
                                                           std::string_view fingerprint) {
  const std::string id(request_id);
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Registration, StorageError> {
    TOVA_TRY(const std::optional<StoredOperation> row,
             conn.query_optional<StoredOperation>(
                 "SELECT fingerprint,state,response_json FROM ai_operations WHERE id=?1", {id},
                 [](const db::Statement& s) -> StorageResult<StoredOperation> {
                   TOVA_TRY(std::string stored_fingerprint, s.get_text(0));
                   TOVA_TRY(std::string state, s.get_text(1));
                   TOVA_TRY(std::optional<std::string> response, s.get_opt_text(2));
                   return StoredOperation{std::move(stored_fingerprint), std::move(state), std::move(response)};
                 }));
    if (row) {
      if (row->fingerprint != fingerprint) return err(history_error_code(std::string(kCodeRequestReused)));
      if (row->state != "completed") return err(history_error_code(std::string(kCodeRequestIncomplete)));
      if (!row->response_json) return err(history_error_code(std::string(kCodeHistoryInvalid)));
      auto parsed = json::parse(*row->response_json);
      if (!parsed) return err(json_error(parsed.error().message));
      return Registration{.fresh = false, .stored_response = std::move(parsed).value()};
    }
    TOVA_TRY(const std::int64_t receipt,
             conn.query_i64("SELECT EXISTS(SELECT 1 FROM ai_request_receipts WHERE id=?1)", {id}));
    if (receipt != 0) return err(history_error_code(std::string(kCodeRequestFinalized)));
    TOVA_CHECK(conn.execute(
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
        "VALUES(?1,?2,?3,?4,?5,?6,'running')",
        {id, task.task_id, task.task_name, std::string(tool), std::string(fingerprint), clock().now_ms()}));
    TOVA_CHECK(conn.execute("INSERT INTO ai_request_receipts(id,fingerprint) VALUES(?1,?2)",
                            {id, std::string(fingerprint)}));
    return Registration{.fresh = true, .stored_response = json::Value()};
  });
}

Result<Unit, StorageError> finish_tool_operation(Storage& storage, std::string_view request_id,
                                                 const Result<json::Value>& outcome) {
  const db::SqlValue state = std::string(outcome ? "completed" : "failed");
  const db::SqlValue response = outcome ? db::SqlValue(json::to_compact(*outcome)) : db::SqlValue(nullptr);
  const db::SqlValue error = outcome ? db::SqlValue(nullptr) : db::SqlValue(outcome.error());
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(conn.execute("UPDATE ai_operations SET state=?2,response_json=?3,error=?4,ended_at_ms=?5 WHERE id=?1",
                            {std::string(request_id), state, response, error, clock().now_ms()}));
    return Unit{};
  });
}

AiWriteContextGuard enter_tool_write_context(std::string_view request_id, const Config& settings) {
  AiWriteContext context;
  context.source = kWriteSourceAi;
  context.operation_id = std::string(request_id);
  context.scope = ai_write_scope_of(settings);
  return AiWriteContextGuard(std::move(context));
}

namespace tools {

Result<json::Value> call_automation_tool(const AppHandle& app, std::string_view tool, const json::Value& arguments) {
  static const LibraryToolSteps kSteps;
  return call_automation_tool_with(app, tool, arguments, kSteps);
}

Result<json::Value> call_automation_tool_with(const AppHandle& app, std::string_view tool,
                                              const json::Value& arguments, const LibraryToolSteps& steps) {
  const std::shared_ptr<AutomationState> automation = app.states ? app.states->try_get<AutomationState>() : nullptr;
  if (!automation) return err(std::string(kTransferStateUnavailable));

  Config settings;
  {
    TOVA_TRY(LockedAutomation locked, lock_automation_state(*automation));
    TOVA_TRY(const Config* loaded, load_automation_settings(locked));
    settings = *loaded;
  }
  TOVA_CHECK(check_tool_permission(settings, tool));
  std::string fingerprint = request_fingerprint(tool, arguments);
  if (!is_library_tool(tool)) return run_device_road(app, automation, tool, arguments, std::move(fingerprint));
  return run_library_road(*automation, *app.states, tool, arguments, fingerprint, steps);
}

}  // namespace tools

}  // namespace tova::automation
