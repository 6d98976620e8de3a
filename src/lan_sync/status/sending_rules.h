// The stored sending rule, `lan-sending.json` in the configuration directory: one pretty-printed
// object of the rule's twelve keys. While that file is missing, the selection of the remembered
// group in `lan-group-recovery.json` serves as the stored rule (read, never copied over).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

inline constexpr std::string_view kSendingRulesFileName = "lan-sending.json";
// A larger file is refused unread (the recovery file's own cap is kGroupRecoveryMaxBytes).
inline constexpr std::size_t kMaxSendingRulesFileBytes = 65'536;

// What start-up uses when the stored rule cannot be loaded: marked records only, with no
// criterion chosen (all_groups and all_tags true, everything else false, both lists empty).
SelectionRule fallback_selection_rule();

// A stored rule from a parsed value: an object of the twelve keys, each optional, flags strictly
// booleans, lists arrays of strings; a foreign or repeated key, null, or any other JSON type fails.
// An object without "allTags" whose tagsEnabled is false and whose tagNames is empty reads with
// all_tags true (rules stored before the key existed meant every tag). Fails with
// "SYNC_SENDING_LOAD_FAILED" only.
Result<SelectionRule> selection_rule_from_stored_value(const json::Value& value);

// The stored rule of the configuration directory in force, or "SYNC_SENDING_LOAD_FAILED" for
// every failure: a read error other than a missing file, a file over its cap, text that is not
// one JSON value, a refused value, a rule that fails is_valid_sync_scope. Without the file the
// remembered group's selection is read ("room" null, or a scope without "selection": the
// default rule; no recovery file: the default rule). Only reads.
Result<SelectionRule> load_sending_rules();
Result<SelectionRule> load_sending_rules_in(const std::filesystem::path& config_dir);

// The file's text: two-space indentation, one key per line in declaration order, list entries
// on their own lines, "[]" for an empty list, no final line break.
std::string encode_sending_rules_file(const SelectionRule& rule);

// Replaces the stored rule atomically (a temporary sibling, flushed, renamed over the file);
// "SYNC_SENDING_SAVE_FAILED" for every failure, the old file left as it was. Does not validate.
Status<> write_sending_rules(const SelectionRule& rule);
Status<> write_sending_rules_in(const std::filesystem::path& config_dir, const SelectionRule& rule);

}  // namespace tova::lan_sync
