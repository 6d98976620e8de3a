/*
 * Answers one JSON-RPC request of the Model Context Protocol at a time. The envelope is checked
 * first, then the method is dispatched, and its result or error is wrapped with the request's id.
 * Tool calls pass through the catalogue, the permissions and a check of argument names before they
 * reach an installed hook, which does the actual work. That hook is shared by the whole process
 * and has to be set before the first tool call gets that far.
 */
#include "automation/protocol/mcp.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "automation/catalogue/catalogue.h"
#include "automation/config/gate.h"
#include "core/hook_slot.h"
#include "core/json_record.h"

namespace tova::automation {

namespace {

// Also the version offered when a client asks for one that is not supported.
constexpr std::string_view kMcpCurrentVersion = "2025-11-25";
constexpr std::string_view kMcpPermissionDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access.";

// These three codes and their meanings are fixed by JSON-RPC 2.0, so clients may rely on them.
constexpr std::int64_t kMcpInvalidRequest = -32600;
constexpr std::int64_t kMcpMethodNotFound = -32601;
constexpr std::int64_t kMcpInvalidParams = -32602;

// A function-local static is built on first use, so the hook can be set during start-up whatever
// order other statics are initialised in.
HookSlot<CallAutomationTool>& mcp_call_tool_slot() {
  static HookSlot<CallAutomationTool> slot;
  return slot;
}

// The catalogue as JSON, encoded from its record description once; every caller copies it.
const json::Array& mcp_catalogue_json() {
  static const json::Array entries = [] {
    json::Array out;
    out.reserve(tool_catalogue().size());
    for (const ToolDefinition& definition : tool_catalogue()) out.push_back(json::encode(definition));
    return out;
  }();
  return entries;
}

// Either a method's result object or a JSON-RPC error (code and message).
struct McpMethodError {
  std::int64_t code;
  // A view without ownership: the messages given in this file are string literals. A message built
  // at run time would dangle once its string is gone.
  std::string_view message;
};
using McpMethodResult = Result<json::Object, McpMethodError>;

McpMethodError mcp_invalid_params(std::string_view message) { return McpMethodError{kMcpInvalidParams, message}; }

json::Value mcp_text_content(std::string text) {
  return json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}};
}

// A tool that fails or is refused still yields a successful JSON-RPC response, marked by isError,
// so the client gets the text as tool output. McpMethodError is for requests that could not be
// carried out as asked.
json::Object mcp_tool_error_result(std::string text) {
  return json::Object{{"content", mcp_text_content(std::move(text))}, {"isError", true}};
}

json::Object mcp_initialize_result(const json::Object& params) {
  std::string_view version = kMcpCurrentVersion;
  const json::Value* asked = params.find("protocolVersion");
  // "2025-03-26" is echoed back, while an unknown version, a number or a missing field is answered
  // with kMcpCurrentVersion. The view may point into params, which must outlive the building of
  // the result.
  if (asked && asked->is_string() && is_supported_protocol_version(asked->as_string())) version = asked->as_string();
  return json::Object{
      {"protocolVersion", version},
      {"capabilities", json::Object{{"tools", json::Object{{"listChanged", true}}}, {"prompts", json::Object{}}}},
      {"serverInfo", json::Object{{"name", "Tovaline"}, {"version", "1.4.0"}}},
      {"instructions", mcp_instructions()},
  };
}

// Only the names are checked here: every argument must be a declared property and every required
// name present. Types and values are the tool's own argument reader's business.
bool mcp_argument_names_fit(const json::Object& arguments, const json::Value& input_schema) {
  const json::Value* properties = input_schema.get("properties");
  // A schema without a properties object declares no arguments, so only an empty object fits it.
  if (!properties || !properties->is_object()) return arguments.empty();
  for (const auto& [key, value] : arguments)
    if (!properties->as_object().contains(key)) return false;
  const json::Value* required = input_schema.get("required");
  if (required && required->is_array()) {
    for (const json::Value& name : required->as_array())
      if (name.is_string() && !arguments.contains(name.as_string())) return false;
  }
  return true;
}

// The order of the checks decides which answer wins: tool name, known tool, permission, arguments
// object, argument names, then the call. The params are mutable because the arguments are moved
// out of them.
McpMethodResult mcp_tools_call_result(json::Object& params, const Permissions& permissions, const AppHandle& app) {
  const json::Value* name_value = params.find("name");
  if (!name_value || !name_value->is_string()) return err(mcp_invalid_params("Missing tool name"));
  const std::string& name = name_value->as_string();
  const ToolDefinition* definition = find_tool_definition(name);
  if (!definition) return err(mcp_invalid_params("Unknown tool"));
  // The grant is decided before the arguments are looked at, so a refused tool never reveals
  // anything about its schema.
  if (!tool_permitted(name, permissions)) return mcp_tool_error_result(std::string(kMcpPermissionDenied));

  // Missing arguments count as {}, so a tool without required names can be called without them. An
  // explicit null is present but not an object, and is refused.
  json::Value arguments = json::Object{};
  if (json::Value* given = params.find("arguments")) {
    if (!given->is_object()) return err(mcp_invalid_params("Expected arguments object"));
    // Only the value is moved out and its entry stays in params, so the name reference taken
    // earlier remains valid.
    arguments = std::move(*given);
  }
  if (!mcp_argument_names_fit(arguments.as_object(), definition->input_schema))
    return err(mcp_invalid_params("Unknown or missing tool argument"));

  Result<json::Value> outcome = call_automation_tool(app, name, arguments);
  // Failure has two forms. An error from the hook becomes a plain error text, while a returned
  // value whose "status" is "failed" sets isError but still reaches the client in full as
  // structuredContent.
  if (!outcome) return mcp_tool_error_result(std::move(outcome).error());
  json::Value value = std::move(outcome).value();
  const json::Value* status = value.get("status");
  const bool failed = status && status->is_string() && status->as_string() == "failed";
  // Must be serialised before value is moved into structuredContent below.
  std::string text = json::to_compact(value);
  return json::Object{
      {"content", mcp_text_content(std::move(text))},
      {"structuredContent", std::move(value)},
      {"isError", failed},
  };
}

McpMethodResult mcp_prompts_get_result(const json::Object& params) {
  const json::Value* name = params.find("name");
  // Both names get the same description and instructions; prompts/list names only the first.
  const bool known =
      name && name->is_string() && (name->as_string() == "tovaline" || name->as_string() == "device_transfer");
  if (!known) return err(mcp_invalid_params("Unknown prompt"));
  return json::Object{
      {"description", "Tovaline AI access"},
      {"messages", json::Array{json::Object{
                       {"role", "user"},
                       {"content", json::Object{{"type", "text"}, {"text", mcp_instructions()}}},
                   }}},
  };
}

McpMethodResult mcp_dispatch(std::string_view method, json::Object& params, const Permissions& permissions,
                      const AppHandle& app) {
  if (method == "ping") return json::Object{};
  if (method == "initialize") return mcp_initialize_result(params);
  // The whole catalogue is listed whatever the permissions are; they take effect only in
  // tools/call.
  if (method == "tools/list") return json::Object{{"tools", tool_catalogue_entries()}};
  if (method == "tools/call") return mcp_tools_call_result(params, permissions, app);
  if (method == "prompts/list") {
    json::Object prompt{
        {"name", "tovaline"},
        {"description", "Add and organize content in explicitly enabled Tovaline workspaces"},
    };
    return json::Object{{"prompts", json::Array{std::move(prompt)}}};
  }
  if (method == "prompts/get") return mcp_prompts_get_result(params);
  return err(McpMethodError{kMcpMethodNotFound, "Method not found"});
}

}  // namespace

bool is_supported_protocol_version(std::string_view version) {
  return version == "2025-03-26" || version == "2025-06-18" || version == kMcpCurrentVersion;
}

json::Value mcp_error_response(const json::Value& id, std::int64_t code, std::string_view message) {
  return json::Object{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"error", json::Object{{"code", code}, {"message", message}}},
  };
}

json::Array tool_catalogue_entries() { return mcp_catalogue_json(); }

std::optional<json::Value> handle_mcp_request(json::Value request, const Permissions& permissions,
                                              const AppHandle& app) {
  // A batch (an array) lands here too: batches are not part of the protocol.
  if (!request.is_object()) return mcp_error_response(nullptr, kMcpInvalidRequest, "Invalid Request");
  json::Object& fields = request.as_object();

  // The id is taken out before validation so that error responses can carry it. A present id of
  // null still counts as present, and fails the number-or-string test below.
  json::Value* id_field = fields.find("id");
  const bool has_id = id_field != nullptr;
  json::Value id = has_id ? std::move(*id_field) : json::Value(nullptr);

  const json::Value* jsonrpc = fields.find("jsonrpc");
  const json::Value* method_field = fields.find("method");
  const bool well_formed = jsonrpc && jsonrpc->is_string() && jsonrpc->as_string() == "2.0" && method_field &&
                           method_field->is_string() && (!has_id || id.is_number() || id.is_string());
  // Comes before the notification test, so a malformed message without an id is still answered,
  // with a null id.
  if (!well_formed) return mcp_error_response(id, kMcpInvalidRequest, "Invalid Request");
  // A notification is never answered and never acted on, whatever it names.
  if (!has_id) return std::nullopt;

  // Stays an empty object when the request has no params, so the methods can look fields up
  // without a separate case.
  json::Object params;
  if (json::Value* given = fields.find("params")) {
    // Checked before the method is looked up: bad params win over an unknown method.
    if (!given->is_object()) return mcp_error_response(id, kMcpInvalidParams, "Invalid params");
    params = std::move(given->as_object());
  }

  // The method name lives in fields, not in the moved params, so its pointer is still good here.
  McpMethodResult result = mcp_dispatch(method_field->as_string(), params, permissions, app);
  if (!result) return mcp_error_response(id, result.error().code, result.error().message);
  return json::Value(json::Object{
      {"jsonrpc", "2.0"},
      {"id", std::move(id)},
      {"result", std::move(result).value()},
  });
}

void set_call_automation_tool_hook(CallAutomationTool hook) { mcp_call_tool_slot().set(std::move(hook)); }

Result<json::Value> call_automation_tool(const AppHandle& app, std::string_view name, const json::Value& arguments) {
  // Kept as a local for the whole call, so setting another hook meanwhile does not affect the one
  // running.
  const CallAutomationTool hook = mcp_call_tool_slot().get();
  if (!hook) {
    // A string_view need not end in a null character, so the length is passed as the precision,
    // which printf requires to be an int.
    std::fprintf(stderr, "automation: tool %.*s called before the tools were installed\n",
                 static_cast<int>(name.size()), name.data());
    // A missing hook is a start-up mistake and not something a client can cause, so the process
    // stops instead of answering with an error.
    std::abort();
  }
  return hook(app, name, arguments);
}

}  // namespace tova::automation
