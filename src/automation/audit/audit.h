// The audit of tool calls: one activity row in ai_operations per tools/call, from "running" to its
// outcome (or handed over to the write path's own row), the audited endpoint request around it,
// and the events to the main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/app_handle.h"
#include "automation/config/model.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::automation {

// Made only for "request" calls of catalogue tools with a valid request id (1 to 48 ASCII letters,
// digits or "-").
struct RequestIdentity {
  std::string request_id;
  std::string fingerprint;  // request_fingerprint(tool, arguments)
};

// 64 lower-case hex digits of SHA-256 over the tool name, ":" and the compact JSON of the
// arguments in received order. The one fingerprint of a request: the tools' ledger uses it too.
std::string request_fingerprint(std::string_view tool, const json::Value& arguments);

// One entry of the activity's `files`: the cleaned file name and the transfer phase.
struct ActivityFile {
  std::string name;
  std::string phase;
  bool operator==(const ActivityFile&) const = default;
};

// The row's activity_json, keys in this order, each written only when its rule applies.
struct ActivityRecord {
  std::string outcome = "running";
  std::string source;
  std::optional<std::string> kind;                 // arguments.kind when "ocr", "paste" or "path_ref"
  std::optional<std::uint64_t> text_length;        // "textLength"
  std::optional<std::vector<ActivityFile>> files;  // with `files_truncated`
  std::optional<bool> files_truncated;             // "filesTruncated"
  std::optional<std::uint64_t> result_count;       // "resultCount"
  bool operator==(const ActivityRecord&) const = default;
};

const json::Record<ActivityFile>& describe(json::Tag<ActivityFile>);
const json::Record<ActivityRecord>& describe(json::Tag<ActivityRecord>);

// The source labels of the activity.
inline constexpr std::string_view kActivitySourceMcp = "mcp";
inline constexpr std::string_view kActivitySourceBuiltin = "builtin";

struct ToolCallActivity {
  std::optional<std::uint64_t> text_length;
  std::string id;    // "activity:" + 32 hex digits
  std::string tool;  // the called name, or "unknown_tool"
  std::optional<RequestIdentity> request;
  ActivityRecord activity;  // the activity object as inserted
  std::string source;       // "mcp" or "builtin"
  bool replay = false;
};

// Opens the activity row of a tools/call with an id (no activity for anything else), or the
// storage error text. `writer` is the writer connection, already locked by the caller.
Result<std::optional<ToolCallActivity>> begin_ai_operation(db::Connection& writer, const json::Value& request,
                                                           std::string_view source);
// Closes it with the response (none for a notification).
Status<> finish_ai_operation(db::Connection& writer, const ToolCallActivity& activity,
                             const std::optional<json::Value>& response);
// The same on the store's writer connection, taken here (a poisoned one is the store's
// lock-poisoned error, as text).
Result<std::optional<ToolCallActivity>> begin_ai_operation(Storage& storage, const json::Value& request,
                                                           std::string_view source);
Status<> finish_ai_operation(Storage& storage, const ToolCallActivity& activity,
                             const std::optional<json::Value>& response);

// The endpoint's request: settings re-checked under the configuration lock, the audit around
// handle_mcp_request, "ai-operation-history-changed" after an audited call. An error text is
// answered with 503 by the endpoint. An exception out of the dispatcher (a tool that threw) ends
// the row as a failed call, sends the event and goes on to the caller.
Result<std::optional<json::Value>> handle_audited_mcp_request(const AppHandle& app, json::Value request,
                                                              const Config& admitted);

// Emits `name` with a null payload to the window "main" only; a name with characters other than
// letters, digits, "-", "/", ":" and "_" emits nothing and fails.
Status<> emit_to_main_window(std::string_view name);
// The same with `payload`.
Status<> emit_to_main_window(std::string_view name, json::Value payload);

}  // namespace tova::automation
