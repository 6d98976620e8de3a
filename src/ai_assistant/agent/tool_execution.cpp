#include "ai_assistant/agent/tool_execution.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "ai_assistant/codes.h"
#include "ai_assistant/conversations/text.h"
#include "automation/audit/audit.h"
#include "automation/catalogue/catalogue.h"
#include "automation/codes.h"
#include "automation/config/load.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "automation/tools/call_depth.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/json_record.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::ai_assistant {

namespace tool_execution_detail {

constexpr std::string_view kHistoryChangedEvent = "ai-operation-history-changed";
constexpr std::string_view kExpectedArgumentsObject = "Expected arguments object";
constexpr std::string_view kEmptyRpcResponse = "Empty RPC response";
constexpr std::int64_t kInvalidParamsCode = -32602;
constexpr std::int64_t kInternalErrorCode = -32603;
constexpr std::size_t kMaxRequestIdLength = 48;
// The tool layer refuses a longer taskId or taskName (counted in bytes), so the conversation's
// texts are cut to fit within these as well as to the character limits.
constexpr std::size_t kTaskIdLimit = 128;
constexpr std::size_t kTaskNameLimit = 256;

// The one request the dispatcher gets per call; every assistant call is request 1.
struct ToolCallParams {
  std::string name;
  json::Value arguments;
};

struct ToolCallRequest {
  std::string jsonrpc = "2.0";
  std::int64_t id = 1;
  std::string method = "tools/call";
  ToolCallParams params;
};

const json::Record<ToolCallParams>& describe(json::Tag<ToolCallParams>) {
  static const auto& r = json::describe_record<ToolCallParams>("ToolCallParams", [](auto& r) {
    r.field("name", &ToolCallParams::name).required();
    r.field("arguments", &ToolCallParams::arguments).required();
  });
  return r;
}

const json::Record<ToolCallRequest>& describe(json::Tag<ToolCallRequest>) {
  static const auto& r = json::describe_record<ToolCallRequest>("ToolCallRequest", [](auto& r) {
    r.field("jsonrpc", &ToolCallRequest::jsonrpc).required();
    r.field("id", &ToolCallRequest::id).required();
    r.field("method", &ToolCallRequest::method).required();
    r.field("params", &ToolCallRequest::params).required();
  });
  return r;
}

// Whether the model may have this tool in this turn at all: the offer, the mode, the model's
// image input and the diagnosis setting.
bool tool_call_available(const ToolCallInput& input) {
  if (!input.offered) return false;
  const std::string_view name = input.function_name;
  if (input.guide_only)
    return name == "search_app_guide" || (input.allow_settings_diagnosis && name == "get_settings_diagnosis");
  if (name == "get_record_image_path" && !input.vision) return false;
  if (name == "get_settings_diagnosis" && !input.allow_settings_diagnosis) return false;
  return true;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The sanitized text, further cut at a character boundary so that it fits `limit` bytes.
std::string task_text(std::string_view text, std::size_t limit) {
  std::string cleaned = sanitize_task_text(text, limit);
  if (cleaned.size() <= limit) return cleaned;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
  cleaned.resize(cut);
  return cleaned;
}

// Fills the arguments the model is not asked for; the request id, when the tool takes one.
std::optional<std::string> fill_bookkeeping_arguments(const automation::ToolDefinition& tool, json::Object& arguments,
                                                      const ToolCallInput& input) {
  std::optional<std::string> request_id;
  const json::Value* properties = tool.input_schema.get("properties");
  if (properties && properties->is_object() && properties->as_object().contains("requestId")) {
    const json::Value* given = arguments.find("requestId");
    if (given && given->is_string() && is_valid_tool_request_id(given->as_string())) {
      request_id = given->as_string();
    } else {
      request_id = new_tool_request_id();
      arguments.set("requestId", json::Value(*request_id));
    }
  }
  if (!tool.annotations.read_only_hint && automation::is_library_tool(tool.name)) {
    if (!is_blank(input.conversation_id) && !arguments.contains("taskId")) {
      std::string task_id = task_text(input.conversation_id, kTaskIdLimit);
      if (!task_id.empty()) arguments.set("taskId", json::Value(std::move(task_id)));
    }
    if (!is_blank(input.conversation_title) && !arguments.contains("taskName")) {
      std::string task_name = task_text(input.conversation_title, kTaskNameLimit);
      if (!task_name.empty()) arguments.set("taskName", json::Value(std::move(task_name)));
    }
  }
  return request_id;
}

// A successful answer: no error member (or a null one) and no tool result marked as an error.
bool response_succeeded(const json::Value& response) {
  if (const json::Value* error = response.get("error"); error && !error->is_null()) return false;
  const json::Value* result = response.get("result");
  return !(result && json::member_is_true(*result, "isError"));
}

// The permissions of the AI-access settings, copied under the state's mutex.
Result<automation::Permissions> copy_permissions(const automation::AppHandle& app) {
  auto state = app.states ? app.states->try_get<AutomationState>() : nullptr;
  if (!state) return err(std::string(automation::kTransferStateUnavailable));
  TOVA_TRY(automation::LockedAutomation locked, automation::lock_automation_state(*state));
  TOVA_TRY(const automation::Config* config, automation::load_automation_settings(locked));
  automation::Permissions permissions = config->permissions;
  locked.release();
  return permissions;
}

// Finishes the audit row (when the store can be had) and tells the main window; neither failure
// changes the call's result.
void close_audit_record(const StorageState& storage, const automation::ToolCallActivity& activity,
                        const json::Value& response) {
  if (auto store = read_storage_state(storage); store)
    (void)automation::finish_ai_operation(**store, activity, std::optional<json::Value>(response));
  (void)automation::emit_to_main_window(kHistoryChangedEvent);
}

// The request id as operation id when the call left a reviewable write under it.
std::optional<std::string> written_operation_id(const StorageState& storage, const std::string& request_id) {
  auto store = read_storage_state(storage);
  if (!store) return std::nullopt;
  auto writer = lock_writer_connection(**store);
  if (!writer) return std::nullopt;
  auto written = is_write_operation(**writer, request_id);
  if (!written || !*written) return std::nullopt;
  return request_id;
}

// Steps from the configuration lock to its release; the outcome shaped by the caller.
struct DispatchedCall {
  json::Value response;
  std::optional<std::string> operation_id;
};

Result<DispatchedCall> dispatch_under_configuration_lock(const ToolCallInput& input) {
  // A std::mutex: a holder that failed released it on the way out, so it is never poisoned.
  std::lock_guard configuration(settings_write_lock());
  automation::AssistantCallGuard marker;

  json::Value arguments = input.arguments;
  if (arguments.is_null()) arguments = json::Value(json::Object{});
  if (!arguments.is_object())
    return DispatchedCall{automation::mcp_error_response(json::Value(1), kInvalidParamsCode, kExpectedArgumentsObject),
                          std::nullopt};

  std::optional<std::string> request_id;
  if (const automation::ToolDefinition* tool = automation::find_tool_definition(input.function_name))
    request_id = fill_bookkeeping_arguments(*tool, arguments.as_object(), input);

  TOVA_TRY(const automation::Permissions permissions, copy_permissions(input.app));

  ToolCallRequest record;
  record.params = ToolCallParams{input.function_name, std::move(arguments)};
  json::Value request = json::encode(record);

  auto storage = input.app.states ? input.app.states->try_get<StorageState>() : nullptr;
  if (!storage) return err(std::string(automation::kTransferStateUnavailable));
  std::optional<automation::ToolCallActivity> activity;
  {
    TOVA_TRY(StorageReadGuard store, read_storage_state(*storage));
    auto begun = automation::begin_ai_operation(*store, request, automation::kActivitySourceBuiltin);
    if (!begun) return err(std::string(automation::kAiActivityUnavailable));
    activity = std::move(*begun);
  }

  std::optional<json::Value> answered;
  try {
    answered = automation::handle_mcp_request(std::move(request), permissions, input.app);
  } catch (...) {
    // A tool that threw leaves no answer: its row ends as a failed call rather than staying
    // "running"; the marker and the lock are released on the way out.
    if (activity)
      close_audit_record(*storage, *activity, json::Value(json::Object{{"result", json::Object{{"isError", true}}}}));
    throw;
  }
  json::Value response = answered ? std::move(*answered)
                                  : automation::mcp_error_response(json::Value(1), kInternalErrorCode, kEmptyRpcResponse);
  if (activity) close_audit_record(*storage, *activity, response);

  std::optional<std::string> operation_id;
  if (request_id && response_succeeded(response)) operation_id = written_operation_id(*storage, *request_id);
  return DispatchedCall{std::move(response), std::move(operation_id)};
}

}  // namespace tool_execution_detail

Result<ToolOutcome> execute_assistant_tool_call(const ToolCallInput& input) {
  // Read once: a stop that comes later does not interrupt a call that has started.
  if (input.stop.stop_requested()) return err(std::string(kDisabled));
  if (!tool_execution_detail::tool_call_available(input)) return refusal_outcome(input.function_name);
  TOVA_TRY(tool_execution_detail::DispatchedCall call, tool_execution_detail::dispatch_under_configuration_lock(input));
  return shape_tool_outcome(input.function_name, call.response, std::move(call.operation_id));
}

std::string sanitize_task_text(std::string_view text, std::size_t limit) {
  return conversation_text::first_scalars(conversation_text::without_controls(text), limit);
}

bool is_valid_tool_request_id(std::string_view id) {
  if (id.empty() || id.size() > tool_execution_detail::kMaxRequestIdLength) return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string new_tool_request_id() {
  std::array<std::uint8_t, 8> bytes{};
  if (fill_os_random(std::span<std::uint8_t>(bytes))) return "ba-" + hex_lower(bytes.data(), bytes.size());
  // No entropy: the time still keeps ids apart between calls (1 for a clock before the epoch).
  const std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t stamp = nanoseconds >= 0 ? nanoseconds : 1;
  return "ba-" + std::to_string(stamp);
}

db::StorageResult<bool> is_write_operation(const db::Connection& writer, std::string_view request_id) {
  // A BEGIN that failed opened nothing of ours: a transaction already open stays its owner's.
  if (auto begun = detail::begin_read_transaction(writer); !begun) return err(std::move(begun).error());
  auto exists = writer.query_i64("SELECT EXISTS(SELECT 1 FROM ai_operations WHERE id = ?1 AND category = 'write')",
                                 {std::string(request_id)});
  if (!exists) {
    detail::rollback_if_open(writer);
    return err(std::move(exists).error());
  }
  if (auto committed = detail::commit_transaction(writer); !committed) {
    detail::rollback_if_open(writer);
    return err(std::move(committed).error());
  }
  return *exists != 0;
}

}  // namespace tova::ai_assistant
