#include "lan_sync/status/scope_check.h"

#include <string_view>

#include "records/tags_pins/tag_catalogue.h"

namespace tova::lan_sync {

namespace {

bool scope_check_group_id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

bool scope_check_group_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  const auto kind = key.substr(0, colon);
  if (kind != "ocr" && kind != "paste" && kind != "path_ref") return false;
  const auto id = key.substr(colon + 1);
  if (id.empty() || id.size() > kMaxGroupKeyIdBytes) return false;
  for (char c : id)
    if (!scope_check_group_id_byte(c)) return false;  // a second colon among them
  return true;
}

}  // namespace

bool is_valid_sync_scope(const SelectionRule& rule) {
  if (rule.tag_names.size() > kMaxSelectionTagNames) return false;
  if (rule.group_keys.size() > kMaxSelectionGroupKeys) return false;
  for (const auto& key : rule.group_keys)
    if (!scope_check_group_key(key)) return false;
  for (const auto& name : rule.tag_names) {
    const auto canonical = normalize_tag_name(name);
    if (!canonical || canonical->name != name) return false;
  }
  return true;
}

bool is_valid_sync_scope(const SyncScope& scope) { return is_valid_sync_scope(scope.selection); }

bool is_valid_sync_scope(const ScopePatch& patch) {
  return !patch.selection || is_valid_sync_scope(*patch.selection);
}

}  // namespace tova::lan_sync
