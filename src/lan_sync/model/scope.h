// The sharing scope of a LAN sync group: which kinds of record and which parts of their
// organisation devices send each other, the selection rule that limits sending to chosen
// records, and a partial change of a scope. One record description per type gives every reader
// and writer; the fingerprint of a rule is the SHA-256 of the rule's compact JSON text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::lan_sync {

// The member defaults are those a rule object takes for keys it does not give; the rule used
// where a scope carries none is default_selection_rule() (it also has all_tags true).
struct SelectionRule {
  bool include_existing = false;
  bool marked_only = false;
  bool favorites = false;
  bool pins = false;
  bool groups = false;
  bool all_groups = true;
  std::vector<std::string> group_keys;  // "<kind>:<id>", kept in order, never de-duplicated
  bool whole_groups = false;
  bool tags_enabled = false;
  bool notes = false;
  bool all_tags = false;
  std::vector<std::string> tag_names;  // normalised tag names, kept in order
  bool operator==(const SelectionRule&) const = default;
};

// all_groups and all_tags true, every other flag false, both lists empty.
SelectionRule default_selection_rule();

struct SyncScope {
  SelectionRule selection = default_selection_rule();
  // Required when read.
  bool images = false;
  bool ocr = false;
  bool favorites = false;
  bool annotations = false;
  bool paste = false;
  bool paste_text = false;
  bool paste_images = false;
  bool paste_favorites = false;
  bool files = false;
  bool file_favorites = false;
  // False when absent.
  bool groups = false;
  bool pins = false;
  bool tags = false;
  bool notes = false;
  bool clipboard_collected = false;
  bool paste_groups = false;
  bool paste_pins = false;
  bool paste_tags = false;
  bool paste_notes = false;
  bool paste_clipboard_collected = false;
  bool file_groups = false;
  bool file_pins = false;
  bool file_tags = false;
  bool file_notes = false;
  bool file_clipboard_collected = false;
  bool operator==(const SyncScope&) const = default;
};

// The fields of SyncScope, each set or unset (nullopt).
struct ScopePatch {
  std::optional<SelectionRule> selection;
  std::optional<bool> images;
  std::optional<bool> ocr;
  std::optional<bool> favorites;
  std::optional<bool> annotations;
  std::optional<bool> paste;
  std::optional<bool> paste_text;
  std::optional<bool> paste_images;
  std::optional<bool> paste_favorites;
  std::optional<bool> files;
  std::optional<bool> file_favorites;
  std::optional<bool> groups;
  std::optional<bool> pins;
  std::optional<bool> tags;
  std::optional<bool> notes;
  std::optional<bool> clipboard_collected;
  std::optional<bool> paste_groups;
  std::optional<bool> paste_pins;
  std::optional<bool> paste_tags;
  std::optional<bool> paste_notes;
  std::optional<bool> paste_clipboard_collected;
  std::optional<bool> file_groups;
  std::optional<bool> file_pins;
  std::optional<bool> file_tags;
  std::optional<bool> file_notes;
  std::optional<bool> file_clipboard_collected;
  bool operator==(const ScopePatch&) const = default;
};

// The record descriptions (keys in declaration order; foreign and repeated keys refused; the
// array form accepted: a patch's array must hold all 26 elements).
const json::Record<SelectionRule>& describe(json::Tag<SelectionRule>);
const json::Record<SyncScope>& describe(json::Tag<SyncScope>);
const json::Record<ScopePatch>& describe(json::Tag<ScopePatch>);

// Key -> field number (0-based, declaration order), exact and case-sensitive; any other key
// fails naming the accepted keys. ScopePatch shares the mapping of SyncScope.
Result<std::size_t> sync_scope_field_from_name(std::string_view key);
Result<std::size_t> selection_field_from_name(std::string_view key);

// Writers: compact JSON, every key written in declaration order.
// Appends the rule object.
void serialize_selection_rule(std::string& out, const SelectionRule& rule);
// Appends the entry "scope":{...} to an object being written into `out`, with a leading comma
// unless the object is still empty (its last byte is the opening brace).
void serialize_sync_scope(std::string& out, const SyncScope& scope);
// The same entry handed to a message's output (the same bytes in one piece); a failure of the
// output (a message over its size budget, say) is returned unchanged.
Status<> write_sync_scope_json(const std::function<Status<>(std::string_view)>& output, const SyncScope& scope);
// The entry "scope" of an exchange request: null without a patch, else all 26 keys with unset
// fields as null.
Status<> write_scope_patch_json(const std::function<Status<>(std::string_view)>& output,
                                const std::optional<ScopePatch>& patch);

// Lower-case hex SHA-256 of serialize_selection_rule's text.
std::string selection_rule_hash(const SelectionRule& rule);

// Every set field of the patch replaces the scope's; a set selection replaces the whole rule.
SyncScope apply_scope_patch(const SyncScope& scope, const ScopePatch& patch);
// The scope's 25 switches with the default rule.
SyncScope scope_without_rule(const SyncScope& scope);

// Readers; the failure is the JSON reader's description (containers map it to their own code).
// From text: one value (at most 128 levels deep) and nothing but white space after it.
Result<SyncScope> deserialize_sync_scope(std::string_view text);
Result<SelectionRule> deserialize_selection_rule(std::string_view text);
// From a value already parsed (repeated keys noted by the parser are refused here).
Result<SyncScope> sync_scope_from_content(const json::Value& value);
Result<SelectionRule> selection_rule_from_content(const json::Value& value);
Result<ScopePatch> scope_patch_from_content(const json::Value& value);

}  // namespace tova::lan_sync
