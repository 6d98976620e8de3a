// The endpoint's JSON-RPC 2.0 dispatcher of the Model Context Protocol: one request object in, a
// response object or nothing (a notification) out. Stateless; also used by the in-app assistant
// with its own grants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "automation/app_handle.h"
#include "automation/config/model.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::automation {

// True exactly for "2025-03-26", "2025-06-18" and "2025-11-25".
bool is_supported_protocol_version(std::string_view version);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}.
json::Value mcp_error_response(const json::Value& id, std::int64_t code, std::string_view message);

// A copy of the catalogue's entries as JSON, in catalogue order.
json::Array tool_catalogue_entries();

// The instructions text of `initialize` and `prompts/get` (5,318 bytes).
std::string_view mcp_instructions();

// Never fails as a whole: every fault is an error response or an error tool result.
std::optional<json::Value> handle_mcp_request(json::Value request, const Permissions& permissions,
                                              const AppHandle& app);

// The tool executor, installed by the tools when the automation commands are registered, before
// the endpoint opens; a permitted call without it is a fault of the program and aborts.
using CallAutomationTool =
    std::function<Result<json::Value>(const AppHandle& app, std::string_view name, const json::Value& arguments)>;
void set_call_automation_tool_hook(CallAutomationTool hook);
Result<json::Value> call_automation_tool(const AppHandle& app, std::string_view name, const json::Value& arguments);

}  // namespace tova::automation
