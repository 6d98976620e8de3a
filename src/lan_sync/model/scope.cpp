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

template <typename M>
void scope_patch_take(const std::optional<M>& set, M& field) {
  if (set) field = *set;
}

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
    r.field("images", &SyncScope::images).required();
    r.field("ocr", &SyncScope::ocr).required();
    r.field("favorites", &SyncScope::favorites).required();
    r.field("annotations", &SyncScope::annotations).required();
    r.field("paste", &SyncScope::paste).required();
    r.field("pasteText", &SyncScope::paste_text).required();
    r.field("pasteImages", &SyncScope::paste_images).required();
    r.field("pasteFavorites", &SyncScope::paste_favorites).required();
    r.field("files", &SyncScope::files).required();
    r.field("fileFavorites", &SyncScope::file_favorites).required();
    r.field("groups", &SyncScope::groups);
    r.field("pins", &SyncScope::pins);
    r.field("tags", &SyncScope::tags);
    r.field("notes", &SyncScope::notes);
    r.field("clipboardCollected", &SyncScope::clipboard_collected);
    r.field("pasteGroups", &SyncScope::paste_groups);
    r.field("pastePins", &SyncScope::paste_pins);
    r.field("pasteTags", &SyncScope::paste_tags);
    r.field("pasteNotes", &SyncScope::paste_notes);
    r.field("pasteClipboardCollected", &SyncScope::paste_clipboard_collected);
    r.field("fileGroups", &SyncScope::file_groups);
    r.field("filePins", &SyncScope::file_pins);
    r.field("fileTags", &SyncScope::file_tags);
    r.field("fileNotes", &SyncScope::file_notes);
    r.field("fileClipboardCollected", &SyncScope::file_clipboard_collected);
  });
  return r;
}

const json::Record<ScopePatch>& describe(json::Tag<ScopePatch>) {
  static const auto& r = json::describe_record<ScopePatch>("ScopePatch", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.whole_array();
    r.field("selection", &ScopePatch::selection);
    r.field("images", &ScopePatch::images);
    r.field("ocr", &ScopePatch::ocr);
    r.field("favorites", &ScopePatch::favorites);
    r.field("annotations", &ScopePatch::annotations);
    r.field("paste", &ScopePatch::paste);
    r.field("pasteText", &ScopePatch::paste_text);
    r.field("pasteImages", &ScopePatch::paste_images);
    r.field("pasteFavorites", &ScopePatch::paste_favorites);
    r.field("files", &ScopePatch::files);
    r.field("fileFavorites", &ScopePatch::file_favorites);
    r.field("groups", &ScopePatch::groups);
    r.field("pins", &ScopePatch::pins);
    r.field("tags", &ScopePatch::tags);
    r.field("notes", &ScopePatch::notes);
    r.field("clipboardCollected", &ScopePatch::clipboard_collected);
    r.field("pasteGroups", &ScopePatch::paste_groups);
    r.field("pastePins", &ScopePatch::paste_pins);
    r.field("pasteTags", &ScopePatch::paste_tags);
    r.field("pasteNotes", &ScopePatch::paste_notes);
    r.field("pasteClipboardCollected", &ScopePatch::paste_clipboard_collected);
    r.field("fileGroups", &ScopePatch::file_groups);
    r.field("filePins", &ScopePatch::file_pins);
    r.field("fileTags", &ScopePatch::file_tags);
    r.field("fileNotes", &ScopePatch::file_notes);
    r.field("fileClipboardCollected", &ScopePatch::file_clipboard_collected);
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
  scope_patch_take(patch.selection, out.selection);
  scope_patch_take(patch.images, out.images);
  scope_patch_take(patch.ocr, out.ocr);
  scope_patch_take(patch.favorites, out.favorites);
  scope_patch_take(patch.annotations, out.annotations);
  scope_patch_take(patch.paste, out.paste);
  scope_patch_take(patch.paste_text, out.paste_text);
  scope_patch_take(patch.paste_images, out.paste_images);
  scope_patch_take(patch.paste_favorites, out.paste_favorites);
  scope_patch_take(patch.files, out.files);
  scope_patch_take(patch.file_favorites, out.file_favorites);
  scope_patch_take(patch.groups, out.groups);
  scope_patch_take(patch.pins, out.pins);
  scope_patch_take(patch.tags, out.tags);
  scope_patch_take(patch.notes, out.notes);
  scope_patch_take(patch.clipboard_collected, out.clipboard_collected);
  scope_patch_take(patch.paste_groups, out.paste_groups);
  scope_patch_take(patch.paste_pins, out.paste_pins);
  scope_patch_take(patch.paste_tags, out.paste_tags);
  scope_patch_take(patch.paste_notes, out.paste_notes);
  scope_patch_take(patch.paste_clipboard_collected, out.paste_clipboard_collected);
  scope_patch_take(patch.file_groups, out.file_groups);
  scope_patch_take(patch.file_pins, out.file_pins);
  scope_patch_take(patch.file_tags, out.file_tags);
  scope_patch_take(patch.file_notes, out.file_notes);
  scope_patch_take(patch.file_clipboard_collected, out.file_clipboard_collected);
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
