/*
 * Answers access questions from the settings passed in, so a verdict is only as current as that
 * copy. The tool check and the kind check do not call each other; a call that needs both must run
 * both.
 */
#include "automation/tools/permission.h"

#include <array>

#include "automation/config/gate.h"
#include "automation/config/model.h"
#include "automation/library/kind_argument.h"
#include "automation/tools/call_depth.h"
#include "automation/visibility/record_filter.h"

namespace tova::automation {

Status<> check_tool_permission(const Config& settings, std::string_view tool) {
  // Being inside the assistant replaces only the AI switch: with ai_enabled false and depth 1, a
  // tool without its grant is still refused.
  const bool caller_admitted = settings.ai_enabled || assistant_call_depth() > 0;
  if (caller_admitted && tool_permitted(tool, settings.permissions)) return ok_status();
  return err(std::string(kToolPermissionDenied));
}

Status<> check_kind_grant(const Config& settings, const json::Value& arguments) {
  const json::Value* kind_value = arguments.get("kind");
  // An absent kind passes, but an unreadable one fails before any grant is consulted.
  if (!kind_value) return ok_status();
  auto kind = read_record_kind_argument(*kind_value);
  if (!kind) return err("Invalid arguments: " + std::move(kind).error());
  if (!workspace_granted(settings.permissions, *kind)) return err(std::string(kWorkspacePermissionDenied));
  return ok_status();
}

bool is_read_only_workspace_tool(std::string_view tool) noexcept {
  static constexpr std::array<std::string_view, 6> kReadOnly = {
      "list_tags", "list_groups", "list_records", "read_record_text", "read_record_note", "get_record_image_path",
  };
  // Whole-name, case-sensitive match, so an unlisted tool counts as not read-only.
  for (std::string_view name : kReadOnly)
    if (name == tool) return true;
  return false;
}

StorageError history_error_code(std::string code) { return StorageError::invalid_data(std::move(code)); }

}  // namespace tova::automation
