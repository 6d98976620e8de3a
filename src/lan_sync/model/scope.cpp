#include "lan_sync/model/scope.h"

#include "core/crypto.h"
#include "core/json_record.h"

namespace tova::lan_sync {

namespace {

constexpr json::ParseOptions kScopeParseOptions{json::DuplicateKeys::LaterWins, 128};

template <typename T>
Result<T> scope_decode_text(std::string_view text) {
  // Repeats are kept by the parser and refused by the record, which names the key.
  return json::decode_text<T>(text, kScopeParseOptions);
}

template <typename T>
Result<std::size_t> scope_field_number(std::string_view key) {
  const auto& record = describe(json::Tag<T>{});
  if (auto index = record.index_of(key)) return *index;
  return err(json::unknown_field(key, record.keys()));
}

// The 25 switches in declaration order (after `selection`): one list for the scope, the patch
// and the patch's application, so the three cannot drift apart.
struct ScopeSwitchField {
  std::string_view key;
  bool SyncScope::*whole;
  std::optional<bool> ScopePatch::*patch;
  bool required;  // in a SyncScope
};

constexpr ScopeSwitchField kScopeSwitchFields[] = {
    {"images", &SyncScope::images, &ScopePatch::images, true},
    {"ocr", &SyncScope::ocr, &ScopePatch::ocr, true},
    {"favorites", &SyncScope::favorites, &ScopePatch::favorites, true},
    {"annotations", &SyncScope::annotations, &ScopePatch::annotations, true},
    {"paste", &SyncScope::paste, &ScopePatch::paste, true},
    {"pasteText", &SyncScope::paste_text, &ScopePatch::paste_text, true},
    {"pasteImages", &SyncScope::paste_images, &ScopePatch::paste_images, true},
    {"pasteFavorites", &SyncScope::paste_favorites, &ScopePatch::paste_favorites, true},
    {"files", &SyncScope::files, &ScopePatch::files, true},
    {"fileFavorites", &SyncScope::file_favorites, &ScopePatch::file_favorites, true},
    {"groups", &SyncScope::groups, &ScopePatch::groups, false},
    {"pins", &SyncScope::pins, &ScopePatch::pins, false},
    {"tags", &SyncScope::tags, &ScopePatch::tags, false},
    {"notes", &SyncScope::notes, &ScopePatch::notes, false},
    {"clipboardCollected", &SyncScope::clipboard_collected, &ScopePatch::clipboard_collected, false},
    {"pasteGroups", &SyncScope::paste_groups, &ScopePatch::paste_groups, false},
    {"pastePins", &SyncScope::paste_pins, &ScopePatch::paste_pins, false},
    {"pasteTags", &SyncScope::paste_tags, &ScopePatch::paste_tags, false},
    {"pasteNotes", &SyncScope::paste_notes, &ScopePatch::paste_notes, false},
    {"pasteClipboardCollected", &SyncScope::paste_clipboard_collected, &ScopePatch::paste_clipboard_collected,
     false},
    {"fileGroups", &SyncScope::file_groups, &ScopePatch::file_groups, false},
    {"filePins", &SyncScope::file_pins, &ScopePatch::file_pins, false},
    {"fileTags", &SyncScope::file_tags, &ScopePatch::file_tags, false},
    {"fileNotes", &SyncScope::file_notes, &ScopePatch::file_notes, false},
    {"fileClipboardCollected", &SyncScope::file_clipboard_collected, &ScopePatch::file_clipboard_collected, false},
};

}  // namespace

SelectionRule default_selection_rule() {
  SelectionRule rule;
  rule.all_groups = true;
  rule.all_tags = true;
  return rule;
}

const json::Record<SelectionRule>& describe(json::Tag<SelectionRule>) {
  static const auto& r = json::describe_record<SelectionRule>("SelectionRule", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("includeExisting", &SelectionRule::include_existing);
    r.field("markedOnly", &SelectionRule::marked_only);
    r.field("favorites", &SelectionRule::favorites);
    r.field("pins", &SelectionRule::pins);
    r.field("groups", &SelectionRule::groups);
    r.field("allGroups", &SelectionRule::all_groups);
    r.field("groupKeys", &SelectionRule::group_keys);
    r.field("wholeGroups", &SelectionRule::whole_groups);
    r.field("tagsEnabled", &SelectionRule::tags_enabled);
    r.field("notes", &SelectionRule::notes);
    r.field("allTags", &SelectionRule::all_tags);
    r.field("tagNames", &SelectionRule::tag_names);
  });
  return r;
}

const json::Record<SyncScope>& describe(json::Tag<SyncScope>) {
  static const auto& r = json::describe_record<SyncScope>("SyncScope", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("selection", &SyncScope::selection);
    for (const auto& f : kScopeSwitchFields) {
      auto marks = r.field(f.key, f.whole);
      if (f.required) marks.required();
    }
  });
  return r;
}

const json::Record<ScopePatch>& describe(json::Tag<ScopePatch>) {
  static const auto& r = json::describe_record<ScopePatch>("ScopePatch", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.whole_array();
    r.field("selection", &ScopePatch::selection);
    for (const auto& f : kScopeSwitchFields) r.field(f.key, f.patch);
  });
  return r;
}

Result<std::size_t> sync_scope_field_from_name(std::string_view key) { return scope_field_number<SyncScope>(key); }

Result<std::size_t> selection_field_from_name(std::string_view key) {
  return scope_field_number<SelectionRule>(key);
}

void serialize_selection_rule(std::string& out, const SelectionRule& rule) { json::encode_into(out, rule); }

void serialize_sync_scope(std::string& out, const SyncScope& scope) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
  out += "\"scope\":";
  json::encode_into(out, scope);
}

Status<> write_sync_scope_json(const std::function<Status<>(std::string_view)>& output, const SyncScope& scope) {
  std::string entry = "\"scope\":";
  json::encode_into(entry, scope);
  return output(entry);
}

Status<> write_scope_patch_json(const std::function<Status<>(std::string_view)>& output,
                                const std::optional<ScopePatch>& patch) {
  std::string entry = "\"scope\":";
  json::encode_into(entry, patch);
  return output(entry);
}

std::string selection_rule_hash(const SelectionRule& rule) {
  std::string text;
  serialize_selection_rule(text, rule);
  return sha256_hex_of(text);
}

SyncScope apply_scope_patch(const SyncScope& scope, const ScopePatch& patch) {
  SyncScope out = scope;
  if (patch.selection) out.selection = *patch.selection;
  for (const auto& f : kScopeSwitchFields)
    if (const auto& set = patch.*f.patch) out.*f.whole = *set;
  return out;
}

SyncScope scope_without_rule(const SyncScope& scope) {
  SyncScope out = scope;
  out.selection = default_selection_rule();
  return out;
}

Result<SyncScope> deserialize_sync_scope(std::string_view text) { return scope_decode_text<SyncScope>(text); }

Result<SelectionRule> deserialize_selection_rule(std::string_view text) {
  return scope_decode_text<SelectionRule>(text);
}

Result<SyncScope> sync_scope_from_content(const json::Value& value) { return json::decode<SyncScope>(value); }

Result<SelectionRule> selection_rule_from_content(const json::Value& value) {
  return json::decode<SelectionRule>(value);
}

Result<ScopePatch> scope_patch_from_content(const json::Value& value) { return json::decode<ScopePatch>(value); }

}  // namespace tova::lan_sync
