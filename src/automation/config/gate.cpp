/*
 * Decides from a Permissions value whether a named tool may run. One constant table pairs each
 * tool name with a predicate; tool_permitted finds the row and runs its predicate, while the name
 * list is built from the same rows, so the two cannot drift apart. No state is kept between calls,
 * so the answer depends only on the arguments. The two JSON readers at the end stand apart from
 * the table and only decode permission parts.
 */
#include "automation/config/gate.h"

#include <array>

#include "core/json_record.h"

namespace tova::automation {

namespace {

using Rule = bool (*)(const Permissions&);

// The other switches do not count: with tags alone on, create_tag is permitted but add_record_tags
// is not.
bool any_workspace(const Permissions& p) { return p.images || p.paste || p.references; }
// Switch and text grant must belong to the same workspace: images on with only read_text.paste set
// gives false.
bool text_readable(const Permissions& p) {
  return (p.images && p.read_text.images) || (p.paste && p.read_text.paste);
}
bool image_paths_readable(const Permissions& p) {
  return (p.images && p.image_paths.images) || (p.paste && p.image_paths.paste);
}
bool cleanup_evidence(const Permissions& p) {
  return (p.images && (p.read_text.images || p.image_paths.images)) ||
         (p.paste && (p.read_text.paste || p.image_paths.paste));
}
// Independent of the groups switch: groups alone permits create_group but not rename_group, and
// list_groups accepts either.
bool manage_groups(const Permissions& p) { return p.actions.manage_groups && any_workspace(p); }
bool group_building(const Permissions& p) { return p.groups && any_workspace(p); }
bool transfer(const Permissions& p) { return p.transfer; }

// The rule is a plain function pointer, so a lambda in the table must capture nothing.
struct Grant {
  std::string_view tool;
  Rule allowed;
};

// The one table of tool grants.
constexpr std::array<Grant, 34> kGrants{{
    {"get_ai_access", [](const Permissions&) { return true; }},
    {"search_app_guide", [](const Permissions&) { return true; }},
    {"get_settings_diagnosis", [](const Permissions&) { return true; }},
    {"list_records", any_workspace},
    {"read_record_text", text_readable},
    {"read_record_note", [](const Permissions& p) { return p.read_notes && any_workspace(p); }},
    {"get_record_image_path", image_paths_readable},
    {"add_image", [](const Permissions& p) { return p.images && p.actions.create_records; }},
    {"add_paste_text", [](const Permissions& p) { return p.paste && p.actions.create_records; }},
    {"add_paste_image", [](const Permissions& p) { return p.paste && p.actions.create_records; }},
    {"add_file_reference", [](const Permissions& p) { return p.references && p.actions.create_records; }},
    {"list_groups", [](const Permissions& p) { return (p.groups || p.actions.manage_groups) && any_workspace(p); }},
    {"create_group", group_building},
    {"add_group_members", group_building},
    {"rename_group", manage_groups},
    {"remove_group_members", manage_groups},
    {"reorder_group", manage_groups},
    {"dissolve_group", manage_groups},
    {"list_tags", [](const Permissions& p) { return p.tags || p.actions.remove_tags; }},
    {"create_tag", [](const Permissions& p) { return p.tags; }},
    {"add_record_tags", [](const Permissions& p) { return p.tags && any_workspace(p); }},
    {"remove_record_tags", [](const Permissions& p) { return p.actions.remove_tags && any_workspace(p); }},
    {"add_favorite", [](const Permissions& p) { return p.favorites && any_workspace(p); }},
    {"remove_favorite", [](const Permissions& p) { return p.actions.remove_favorites && any_workspace(p); }},
    {"set_record_pins", [](const Permissions& p) { return p.actions.manage_pins && any_workspace(p); }},
    {"update_record_text", [](const Permissions& p) { return p.actions.edit_text && text_readable(p); }},
    {"suggest_cleanup", [](const Permissions& p) { return p.actions.suggest_cleanup && cleanup_evidence(p); }},
    {"find_files", [](const Permissions& p) { return any_workspace(p) || p.transfer; }},
    {"list_devices", transfer},
    {"fill_text", transfer},
    {"send_text", transfer},
    {"send_files", transfer},
    {"get_transfer", transfer},
    {"cancel_transfer", transfer},
}};

// Filled at compile time in table order. The array size must match the rows: a spare slot would
// hold an empty name and a null rule.
constexpr std::array<std::string_view, kGrants.size()> kToolNames = [] {
  std::array<std::string_view, kGrants.size()> names{};
  for (std::size_t i = 0; i < kGrants.size(); ++i) names[i] = kGrants[i].tool;
  return names;
}();

}  // namespace

bool tool_permitted(std::string_view tool, const Permissions& permissions) {
  for (const auto& grant : kGrants)
    if (grant.tool == tool) return grant.allowed(permissions);
  // A name without a row is refused, so a new tool stays blocked until it gets one.
  return false;
}

// The span views static storage and stays valid after the call.
std::span<const std::string_view> gated_tool_names() { return kToolNames; }

Result<ContentWorkspaces> read_content_workspaces(const json::Value& value) {
  return json::decode<ContentWorkspaces>(value);
}

Result<ActionPermissions> read_action_permissions(const json::Value& value) {
  return json::decode<ActionPermissions>(value);
}

}  // namespace tova::automation
