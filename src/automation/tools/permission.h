// The executor's access checks: AI access and the tool's grant, the workspace grant of a `kind`
// argument, and which library tools only read.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova::automation {

struct Config;

inline constexpr std::string_view kToolPermissionDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change "
    "permissions.";
inline constexpr std::string_view kWorkspacePermissionDenied = "AI permission denied for this record's workspace";

// Passes when (AI access is on, or the thread is inside the assistant) and the gate permits the
// tool under the settings' grants; else kToolPermissionDenied.
Status<> check_tool_permission(const Config& settings, std::string_view tool);

// For an object with a "kind" member: "Invalid arguments: " + the kind reader's message when it
// cannot be read, kWorkspacePermissionDenied when its workspace grant is off. Anything else passes.
Status<> check_kind_grant(const Config& settings, const json::Value& arguments);

// True for exactly list_tags, list_groups, list_records, read_record_text, read_record_note and
// get_record_image_path.
bool is_read_only_workspace_tool(std::string_view tool) noexcept;

// An InvalidData storage error carrying `code`: shown as "数据格式错误：" + code.
StorageError history_error_code(std::string code);

}  // namespace tova::automation
