#include "lan_sync/status/sending_rules.h"

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/fs_util.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/scope_check.h"
#include "storage/config_dir.h"

namespace tova::lan_sync {

namespace {

constexpr json::ParseOptions kSendingRulesParseOptions{json::DuplicateKeys::LaterWins, 128};

auto sending_load_failed() { return err(std::string(kSyncSendingLoadFailed)); }

// The file's bytes; nullopt for a missing file; a failure for every other read error.
Result<std::optional<std::string>> sending_rules_read_capped(const std::filesystem::path& path, std::size_t cap) {
  auto bytes = read_file_bounded(path, cap, /*regular_only=*/true);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  const auto& failure = bytes.error();
  if (failure.kind == FileReadError::Kind::Os && failure.os_code == ENOENT) return std::optional<std::string>();
  return sending_load_failed();
}

Result<json::Value> sending_rules_parse(std::string_view text) {
  auto value = json::parse(text, kSendingRulesParseOptions);
  if (!value) return sending_load_failed();
  return std::move(value).value();
}

// The member under `key` of an object that gave it once: nullptr when absent. A repeated key
// leaves which value was meant open, so it fails.
Result<const json::Value*> sending_rules_member(const json::Object& object, std::string_view key) {
  for (const auto& repeat : object.repeats())
    if (repeat.key == key) return sending_load_failed();
  for (const auto& [name, value] : object)
    if (name == key) return &value;
  return static_cast<const json::Value*>(nullptr);
}

// The remembered group's selection, or the default rule when no group or no selection is kept.
Result<SelectionRule> sending_rules_from_recovery(const std::filesystem::path& config_dir) {
  TOVA_TRY(auto bytes, sending_rules_read_capped(config_dir / kRecoveryFileName, kGroupRecoveryMaxBytes));
  if (!bytes) return default_selection_rule();
  TOVA_TRY(auto root, sending_rules_parse(*bytes));
  if (!root.is_object()) return sending_load_failed();
  TOVA_TRY(auto room, sending_rules_member(root.as_object(), "room"));
  if (!room) return sending_load_failed();
  if (room->is_null()) return default_selection_rule();
  if (!room->is_object()) return sending_load_failed();
  TOVA_TRY(auto scope, sending_rules_member(room->as_object(), "scope"));
  if (!scope || !scope->is_object()) return sending_load_failed();
  TOVA_TRY(auto selection, sending_rules_member(scope->as_object(), "selection"));
  if (!selection) return default_selection_rule();
  return selection_rule_from_stored_value(*selection);
}

}  // namespace

SelectionRule fallback_selection_rule() {
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  return rule;
}

Result<SelectionRule> selection_rule_from_stored_value(const json::Value& value) {
  if (!value.is_object()) return sending_load_failed();
  auto decoded = json::decode<SelectionRule>(value);
  if (!decoded) return sending_load_failed();
  SelectionRule rule = std::move(decoded).value();
  if (!value.get("allTags") && !rule.tags_enabled && rule.tag_names.empty()) rule.all_tags = true;
  return rule;
}

Result<SelectionRule> load_sending_rules() { return load_sending_rules_in(resolve_config_dir()); }

Result<SelectionRule> load_sending_rules_in(const std::filesystem::path& config_dir) {
  TOVA_TRY(auto bytes, sending_rules_read_capped(config_dir / kSendingRulesFileName, kMaxSendingRulesFileBytes));
  SelectionRule rule;
  if (bytes) {
    TOVA_TRY(auto value, sending_rules_parse(*bytes));
    TOVA_TRY(auto stored, selection_rule_from_stored_value(value));
    rule = std::move(stored);
  } else {
    TOVA_TRY(auto migrated, sending_rules_from_recovery(config_dir));
    rule = std::move(migrated);
  }
  if (!is_valid_sync_scope(rule)) return sending_load_failed();
  return rule;
}

std::string encode_sending_rules_file(const SelectionRule& rule) { return json::to_pretty(json::encode(rule)); }

Status<> write_sending_rules(const SelectionRule& rule) { return write_sending_rules_in(resolve_config_dir(), rule); }

Status<> write_sending_rules_in(const std::filesystem::path& config_dir, const SelectionRule& rule) {
  if (!atomic_write_file(config_dir / kSendingRulesFileName, encode_sending_rules_file(rule), kSendingRulesFileName))
    return err(std::string(kSyncSendingSaveFailed));
  return ok_status();
}

}  // namespace tova::lan_sync
