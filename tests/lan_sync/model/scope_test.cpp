#include "lan_sync/model/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

// The 25 switches: key, place among the 26 fields, member of the scope and of the patch.
struct ScopeSwitchRow {
  const char* key;
  std::size_t number;
  bool SyncScope::*scope_member;
  std::optional<bool> ScopePatch::*patch_member;
  bool required;
};

const std::vector<ScopeSwitchRow>& scope_switch_rows() {
  static const std::vector<ScopeSwitchRow> rows = {
      {"images", 1, &SyncScope::images, &ScopePatch::images, true},
      {"ocr", 2, &SyncScope::ocr, &ScopePatch::ocr, true},
      {"favorites", 3, &SyncScope::favorites, &ScopePatch::favorites, true},
      {"annotations", 4, &SyncScope::annotations, &ScopePatch::annotations, true},
      {"paste", 5, &SyncScope::paste, &ScopePatch::paste, true},
      {"pasteText", 6, &SyncScope::paste_text, &ScopePatch::paste_text, true},
      {"pasteImages", 7, &SyncScope::paste_images, &ScopePatch::paste_images, true},
      {"pasteFavorites", 8, &SyncScope::paste_favorites, &ScopePatch::paste_favorites, true},
      {"files", 9, &SyncScope::files, &ScopePatch::files, true},
      {"fileFavorites", 10, &SyncScope::file_favorites, &ScopePatch::file_favorites, true},
      {"groups", 11, &SyncScope::groups, &ScopePatch::groups, false},
      {"pins", 12, &SyncScope::pins, &ScopePatch::pins, false},
      {"tags", 13, &SyncScope::tags, &ScopePatch::tags, false},
      {"notes", 14, &SyncScope::notes, &ScopePatch::notes, false},
      {"clipboardCollected", 15, &SyncScope::clipboard_collected, &ScopePatch::clipboard_collected, false},
      {"pasteGroups", 16, &SyncScope::paste_groups, &ScopePatch::paste_groups, false},
      {"pastePins", 17, &SyncScope::paste_pins, &ScopePatch::paste_pins, false},
      {"pasteTags", 18, &SyncScope::paste_tags, &ScopePatch::paste_tags, false},
      {"pasteNotes", 19, &SyncScope::paste_notes, &ScopePatch::paste_notes, false},
      {"pasteClipboardCollected", 20, &SyncScope::paste_clipboard_collected,
       &ScopePatch::paste_clipboard_collected, false},
      {"fileGroups", 21, &SyncScope::file_groups, &ScopePatch::file_groups, false},
      {"filePins", 22, &SyncScope::file_pins, &ScopePatch::file_pins, false},
      {"fileTags", 23, &SyncScope::file_tags, &ScopePatch::file_tags, false},
      {"fileNotes", 24, &SyncScope::file_notes, &ScopePatch::file_notes, false},
      {"fileClipboardCollected", 25, &SyncScope::file_clipboard_collected, &ScopePatch::file_clipboard_collected,
       false},
  };
  return rows;
}

constexpr const char* kScopeDefaultRuleText =
    R"({"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,)"
    R"("allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,)"
    R"("allTags":true,"tagNames":[]})";

// The ten required switches, all true, as object members.
constexpr const char* kScopeRequiredMembers =
    R"("images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,)"
    R"("pasteImages":true,"pasteFavorites":true,"files":true,"fileFavorites":true)";

SelectionRule scope_busy_rule() {
  SelectionRule rule;
  rule.include_existing = true;
  rule.favorites = true;
  rule.groups = true;
  rule.all_groups = false;
  rule.group_keys = {"ocr:a1", "paste:b-2"};
  rule.whole_groups = true;
  rule.tags_enabled = true;
  rule.tag_names = {"say \"hi\"", "tab\there"};
  return rule;
}

// "[first,rest,rest,...]" with `count` elements in all.
std::string scope_array_text(const std::string& first, const std::string& rest, int count) {
  std::string text = "[" + first;
  for (int i = 1; i < count; ++i) text += "," + rest;
  return text + "]";
}

// Reads one text both ways (from text, and from an already parsed value) and checks that they agree.
Result<SyncScope> read_scope_both_ways(const std::string& text) {
  auto from_text = deserialize_sync_scope(text);
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::LaterWins, 128});
  if (parsed) {
    auto from_value = sync_scope_from_content(*parsed);
    EXPECT_EQ(from_text.ok(), from_value.ok()) << text;
    if (from_text && from_value) EXPECT_EQ(*from_text, *from_value) << text;
    if (!from_text && !from_value) EXPECT_EQ(from_text.error(), from_value.error()) << text;
  }
  return from_text;
}

TEST(SelectionRuleWriting, DefaultRuleTextAndFingerprint) {
  std::string text;
  serialize_selection_rule(text, default_selection_rule());
  EXPECT_EQ(text, kScopeDefaultRuleText);
  EXPECT_EQ(text.size(), 205u);
  // Digests computed by a separate SHA-256 tool over the same bytes.
  EXPECT_EQ(selection_rule_hash(default_selection_rule()),
            "4a125273cd6788d855cde12cca83ebbc201a8c5b3296a806919742358957e874");
}

TEST(SelectionRuleWriting, ListsAndEscapesReachTheFingerprint) {
  const SelectionRule rule = scope_busy_rule();
  std::string text;
  serialize_selection_rule(text, rule);
  EXPECT_EQ(text,
            R"({"includeExisting":true,"markedOnly":false,"favorites":true,"pins":false,"groups":true,)"
            R"("allGroups":false,"groupKeys":["ocr:a1","paste:b-2"],"wholeGroups":true,"tagsEnabled":true,)"
            R"("notes":false,"allTags":false,"tagNames":["say \"hi\"","tab\there"]})");
  EXPECT_EQ(selection_rule_hash(rule), "277a3cd5f84534eb50ee6dfa01eaa5c34facfd6c4c16a417b2979416ad7c1b71");

  SelectionRule swapped = rule;
  std::swap(swapped.tag_names[0], swapped.tag_names[1]);
  EXPECT_NE(selection_rule_hash(swapped), selection_rule_hash(rule));
}

TEST(SyncScopeWriting, EveryKeyInOrderEvenWhenAllFalse) {
  std::string out = "{";
  serialize_sync_scope(out, SyncScope{});
  std::string expected = std::string("{\"scope\":{\"selection\":") + kScopeDefaultRuleText;
  for (const auto& row : scope_switch_rows()) expected += std::string(",\"") + row.key + "\":false";
  expected += "}";
  EXPECT_EQ(out, expected);
}

TEST(SyncScopeWriting, EntryJoinsTheEnclosingObject) {
  std::string out = R"({"intervalSeconds":5)";
  serialize_sync_scope(out, SyncScope{});
  EXPECT_EQ(out.rfind(R"({"intervalSeconds":5,"scope":{"selection":{)", 0), 0u) << out;

  // The message writer's entry is byte for byte the buffer writer's.
  std::string buffered = "{";
  serialize_sync_scope(buffered, SyncScope{});
  std::string written;
  auto status = write_sync_scope_json(
      [&](std::string_view s) {
        written += s;
        return ok_status();
      },
      SyncScope{});
  ASSERT_TRUE(status);
  EXPECT_EQ("{" + written, buffered);
}

TEST(SyncScopeWriting, OutputFailureIsReturnedUnchanged) {
  const auto full = [](std::string_view) -> Status<> { return err(std::string(kSyncMessageTooLarge)); };
  auto scope = write_sync_scope_json(full, SyncScope{});
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(), kSyncMessageTooLarge);
  auto patch = write_scope_patch_json(full, ScopePatch{});
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), kSyncMessageTooLarge);
}

std::string written_patch_entry(const std::optional<ScopePatch>& patch) {
  std::string out;
  auto status = write_scope_patch_json(
      [&](std::string_view s) {
        out += s;
        return ok_status();
      },
      patch);
  EXPECT_TRUE(status);
  return out;
}

TEST(ScopePatchWriting, NoPatchIsNullAndUnsetFieldsAreNull) {
  EXPECT_EQ(written_patch_entry(std::nullopt), R"("scope":null)");

  ScopePatch only_images;
  only_images.images = true;
  std::string expected = R"("scope":{"selection":null)";
  for (const auto& row : scope_switch_rows())
    expected += std::string(",\"") + row.key + "\":" + (row.patch_member == &ScopePatch::images ? "true" : "null");
  expected += "}";
  EXPECT_EQ(written_patch_entry(only_images), expected);

  ScopePatch with_rule;
  with_rule.selection = default_selection_rule();
  with_rule.tags = false;
  const std::string text = written_patch_entry(with_rule);
  EXPECT_EQ(text.rfind(std::string(R"("scope":{"selection":)") + kScopeDefaultRuleText + R"(,"images":null,)", 0), 0u);
  EXPECT_NE(text.find(R"("tags":false,)"), std::string::npos);
}

TEST(ScopeFieldNames, KeysMapToTheirPlaceExactly) {
  EXPECT_EQ(*sync_scope_field_from_name("selection"), 0u);
  for (const auto& row : scope_switch_rows()) {
    auto number = sync_scope_field_from_name(row.key);
    ASSERT_TRUE(number) << row.key;
    EXPECT_EQ(*number, row.number) << row.key;
  }
  const char* rule_keys[] = {"includeExisting", "markedOnly", "favorites", "pins",  "groups",  "allGroups",
                             "groupKeys",       "wholeGroups", "tagsEnabled", "notes", "allTags", "tagNames"};
  for (std::size_t i = 0; i < std::size(rule_keys); ++i) EXPECT_EQ(*selection_field_from_name(rule_keys[i]), i);

  auto capital = sync_scope_field_from_name("Images");
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().find("`Images`"), std::string::npos);
  EXPECT_NE(capital.error().find("`selection`, `images`"), std::string::npos) << capital.error();
  EXPECT_FALSE(selection_field_from_name("tagnames"));
}

// Each switch alone, and a rule with lists, through the writer and back through both readers.
TEST(SyncScopeRoundTrip, EachSwitchAloneAndRules) {
  std::vector<SyncScope> scopes;
  for (const auto& row : scope_switch_rows()) {
    SyncScope scope;
    scope.*row.scope_member = true;
    scopes.push_back(scope);
  }
  SyncScope all_on;
  for (const auto& row : scope_switch_rows()) all_on.*row.scope_member = true;
  all_on.selection = scope_busy_rule();
  scopes.push_back(all_on);
  SyncScope empty_lists;
  empty_lists.selection = SelectionRule{};
  scopes.push_back(empty_lists);

  for (const auto& scope : scopes) {
    std::string text = "{";
    serialize_sync_scope(text, scope);
    text += "}";
    auto outer = json::parse(text);
    ASSERT_TRUE(outer) << text;
    const std::string inner = json::to_compact(*outer->get("scope"));
    auto back = read_scope_both_ways(inner);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, scope) << inner;
  }
}

TEST(SyncScopeRoundTrip, KeysInAnyOrder) {
  SyncScope scope;
  scope.ocr = true;
  scope.file_notes = true;
  scope.selection = scope_busy_rule();
  json::Value written = json::encode(scope);
  json::Object reversed;
  const auto& members = written.as_object().members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed.append(it->first, it->second);
  auto back = read_scope_both_ways(json::to_compact(json::Value(reversed)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, scope);
}

TEST(SyncScopeReading, OnlyRequiredSwitchesTakeTheDefaults) {
  auto scope = read_scope_both_ways(std::string("{") + kScopeRequiredMembers + "}");
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->selection, default_selection_rule());
  for (const auto& row : scope_switch_rows()) EXPECT_EQ((*scope).*row.scope_member, row.required) << row.key;

  // An empty selection object is a rule read without keys: allTags stays false.
  auto empty_rule = read_scope_both_ways(std::string(R"({"selection":{},)") + kScopeRequiredMembers + "}");
  ASSERT_TRUE(empty_rule) << empty_rule.error();
  EXPECT_TRUE(empty_rule->selection.all_groups);
  EXPECT_FALSE(empty_rule->selection.all_tags);
  EXPECT_EQ(empty_rule->selection, SelectionRule{});

  // The rule's limits are not checked by the reader.
  std::string many_keys = R"({"selection":{"groupKeys":[)";
  for (int i = 0; i < 129; ++i) many_keys += std::string(i ? "," : "") + "\"file:" + std::string(257, 'x') + "\"";
  many_keys += "]}," + std::string(kScopeRequiredMembers) + "}";
  auto unchecked = read_scope_both_ways(many_keys);
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(unchecked->selection.group_keys.size(), 129u);
}

TEST(SyncScopeReading, EachRequiredSwitchIsNamedWhenMissing) {
  for (const auto& row : scope_switch_rows()) {
    if (!row.required) continue;
    json::Value value = json::encode(SyncScope{});
    value.as_object().erase(row.key);
    auto scope = read_scope_both_ways(json::to_compact(value));
    ASSERT_FALSE(scope) << row.key;
    EXPECT_EQ(scope.error(), json::missing_field(row.key));
  }
  // Looked for in declaration order.
  json::Value value = json::encode(SyncScope{});
  value.as_object().erase("files");
  value.as_object().erase("images");
  auto scope = read_scope_both_ways(json::to_compact(value));
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(), json::missing_field("images"));
}

struct ScopeRefusalRow {
  const char* name;
  std::string text;
  std::string expected_in_error;
};

TEST(SyncScopeReading, Refusals) {
  const std::string req = kScopeRequiredMembers;
  const std::vector<ScopeRefusalRow> rows = {
      {"null", "null", "expected struct SyncScope"},
      {"number", "5", "expected struct SyncScope"},
      {"string", R"("scope")", "expected struct SyncScope"},
      {"capital key", "{" + req + R"(,"Images":true})", "unknown field `Images`"},
      {"future switch", "{" + req + R"(,"fileArchive":true})", "unknown field `fileArchive`"},
      {"repeated switch", "{" + req + R"(,"pins":true,"pins":true})", "duplicate field `pins`"},
      {"repeated required switch", "{" + req + R"(,"ocr":true})", "duplicate field `ocr`"},
      {"null selection", R"({"selection":null,)" + req + "}", "invalid type: null"},
      {"null optional switch", "{" + req + R"(,"groups":null})", "invalid type: null"},
      {"null required switch", R"({"images":null,)" + req.substr(req.find(',') + 1) + "}", "invalid type: null"},
      {"switch as text", "{" + req + R"(,"tags":"true"})", R"(string "true")"},
      {"switch as number", "{" + req + R"(,"tags":1})", "integer `1`"},
      {"selection as array of wrong type", R"({"selection":[1],)" + req + "}", "integer `1`"},
      {"foreign rule key", R"({"selection":{"allgroups":true},)" + req + "}", "unknown field `allgroups`"},
      {"null rule flag", R"({"selection":{"notes":null},)" + req + "}", "invalid type: null"},
      {"null rule list", R"({"selection":{"tagNames":null},)" + req + "}", "invalid type: null"},
      {"rule list as text", R"({"selection":{"tagNames":"a"},)" + req + "}", R"(string "a")"},
      {"rule list with a number", R"({"selection":{"groupKeys":["ocr:a",2]},)" + req + "}", "integer `2`"},
      {"repeated rule key", R"({"selection":{"pins":true,"pins":false},)" + req + "}", "duplicate field `pins`"},
      {"array form too short", scope_array_text("{}", "true", 10),
       "invalid length 10, expected struct SyncScope with 26 elements"},
      {"array form too long", scope_array_text("{}", "false", 27), "invalid length 27"},
      {"text after the value", "{" + req + "} x", "trailing characters"},
  };
  for (const auto& row : rows) {
    auto scope = read_scope_both_ways(row.text);
    ASSERT_FALSE(scope) << row.name;
    EXPECT_NE(scope.error().find(row.expected_in_error), std::string::npos) << row.name << ": " << scope.error();
  }
}

TEST(SyncScopeReading, ArrayForm) {
  // Elements 2 to 11 present: the rest false; the first element may be a rule array too.
  auto short_form = read_scope_both_ways(R"([[true],true,false,true,false,true,false,true,false,true,false])");
  ASSERT_TRUE(short_form) << short_form.error();
  SelectionRule expected_rule;
  expected_rule.include_existing = true;
  EXPECT_EQ(short_form->selection, expected_rule);
  EXPECT_TRUE(short_form->images);
  EXPECT_FALSE(short_form->ocr);
  EXPECT_FALSE(short_form->file_favorites);
  EXPECT_FALSE(short_form->groups);

  SyncScope full;
  for (const auto& row : scope_switch_rows()) full.*row.scope_member = row.number % 3 == 0;
  full.selection = scope_busy_rule();
  const json::Value written = json::encode(full);
  json::Array elements;
  for (const auto& [key, value] : written.as_object()) elements.push_back(value);
  auto back = read_scope_both_ways(json::to_compact(json::Value(elements)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(SelectionRuleReading, DefaultsListsAndArrayForm) {
  auto empty = deserialize_selection_rule("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SelectionRule{});
  EXPECT_TRUE(empty->all_groups);
  EXPECT_FALSE(empty->all_tags);

  auto busy = deserialize_selection_rule(R"({"tagNames":["say \"hi\"","tab\there"],"allGroups":false,)"
                                         R"("groupKeys":["ocr:a1","paste:b-2"],"includeExisting":true,)"
                                         R"("favorites":true,"groups":true,"wholeGroups":true,"tagsEnabled":true})");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(*busy, scope_busy_rule());
  auto from_value = selection_rule_from_content(json::encode(scope_busy_rule()));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, scope_busy_rule());

  // Missing trailing elements take the table's values.
  auto short_array = deserialize_selection_rule("[true,true]");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_TRUE(short_array->include_existing);
  EXPECT_TRUE(short_array->marked_only);
  EXPECT_TRUE(short_array->all_groups);
  EXPECT_FALSE(short_array->all_tags);

  EXPECT_FALSE(deserialize_selection_rule(scope_array_text("false", "false", 13)));
  EXPECT_FALSE(deserialize_selection_rule("null"));
  EXPECT_FALSE(deserialize_selection_rule(R"({"future":true})"));
}

Result<ScopePatch> read_patch_text(const std::string& text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::LaterWins, 128});
  if (!parsed) return err(parsed.error().to_string());
  return scope_patch_from_content(*parsed);
}

TEST(ScopePatchReading, SetUnsetAndNull) {
  auto only_ocr = read_patch_text(R"({"ocr":false})");
  ASSERT_TRUE(only_ocr) << only_ocr.error();
  ScopePatch expected;
  expected.ocr = false;
  EXPECT_EQ(*only_ocr, expected);

  auto null_ocr = read_patch_text(R"({"ocr":null})");
  ASSERT_TRUE(null_ocr);
  EXPECT_EQ(*null_ocr, ScopePatch{});
  auto empty = read_patch_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ScopePatch{});

  auto null_rule = read_patch_text(R"({"selection":null,"images":true})");
  ASSERT_TRUE(null_rule);
  EXPECT_FALSE(null_rule->selection);
  EXPECT_EQ(null_rule->images, true);

  auto empty_rule = read_patch_text(R"({"selection":{}})");
  ASSERT_TRUE(empty_rule);
  ASSERT_TRUE(empty_rule->selection);
  EXPECT_EQ(*empty_rule->selection, SelectionRule{});

  auto all_null = read_patch_text(scope_array_text("null", "null", 26));
  ASSERT_TRUE(all_null) << all_null.error();
  EXPECT_EQ(*all_null, ScopePatch{});
  auto positional = read_patch_text("[{},true,null," + scope_array_text("false", "false", 23).substr(1));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->selection, SelectionRule{});
  EXPECT_EQ(positional->images, true);
  EXPECT_FALSE(positional->ocr.has_value());
  EXPECT_EQ(positional->file_clipboard_collected, false);
}

TEST(ScopePatchReading, Refusals) {
  const std::vector<ScopeRefusalRow> rows = {
      {"null patch value", "null", "expected struct ScopePatch"},
      {"boolean", "true", "expected struct ScopePatch"},
      {"singular of a key", R"({"fileGroup":true})", "unknown field `fileGroup`"},
      {"repeated key", R"({"pins":true,"pins":true})", "duplicate field `pins`"},
      {"repeated with null", R"({"pins":null,"pins":null})", "duplicate field `pins`"},
      {"switch as text", R"({"tags":"true"})", R"(string "true")"},
      {"switch as number", R"({"tags":1})", "integer `1`"},
      {"selection as text", R"({"selection":"all"})", R"(string "all")"},
      {"foreign rule key", R"({"selection":{"everything":true}})", "unknown field `everything`"},
      {"25 elements", scope_array_text("null", "null", 25), "invalid length 25, expected struct ScopePatch with 26 elements"},
      {"27 elements", scope_array_text("null", "null", 27), "invalid length 27"},
      {"empty array", "[]", "invalid length 0"},
  };
  for (const auto& row : rows) {
    auto patch = read_patch_text(row.text);
    ASSERT_FALSE(patch) << row.name;
    EXPECT_NE(patch.error().find(row.expected_in_error), std::string::npos) << row.name << ": " << patch.error();
  }
}

TEST(ScopePatchRoundTrip, EachFieldSetAloneBothWays) {
  std::vector<ScopePatch> patches;
  for (const auto& row : scope_switch_rows())
    for (bool value : {true, false}) {
      ScopePatch patch;
      patch.*row.patch_member = value;
      patches.push_back(patch);
    }
  ScopePatch rule_only;
  rule_only.selection = scope_busy_rule();
  patches.push_back(rule_only);
  patches.push_back(ScopePatch{});

  for (const auto& patch : patches) {
    const std::string entry = written_patch_entry(patch);
    auto outer = json::parse("{" + entry + "}");
    ASSERT_TRUE(outer) << entry;
    auto back = scope_patch_from_content(*outer->get("scope"));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, patch) << entry;
  }
}

TEST(ScopePatchApplying, SetFieldsReplaceUnsetFieldsKeep) {
  SyncScope base;
  for (const auto& row : scope_switch_rows()) base.*row.scope_member = row.number % 2 == 0;
  base.selection = scope_busy_rule();

  EXPECT_EQ(apply_scope_patch(base, ScopePatch{}), base);

  // One field at a time, to both values: only that field may change.
  for (const auto& row : scope_switch_rows())
    for (bool value : {true, false}) {
      ScopePatch patch;
      patch.*row.patch_member = value;
      SyncScope expected = base;
      expected.*row.scope_member = value;
      EXPECT_EQ(apply_scope_patch(base, patch), expected) << row.key << "=" << value;
    }

  // A set rule replaces the whole rule, lists included.
  ScopePatch new_rule;
  new_rule.selection = SelectionRule{};
  new_rule.selection->tags_enabled = true;
  SyncScope replaced = apply_scope_patch(base, new_rule);
  EXPECT_EQ(replaced.selection, *new_rule.selection);
  EXPECT_TRUE(replaced.selection.tag_names.empty());
  replaced.selection = base.selection;
  EXPECT_EQ(replaced, base);
}

TEST(ScopeWithoutRule, KeepsSwitchesDropsRule) {
  SyncScope scope;
  for (const auto& row : scope_switch_rows()) scope.*row.scope_member = row.number % 3 != 0;
  scope.selection = scope_busy_rule();
  SyncScope bare = scope_without_rule(scope);
  EXPECT_EQ(bare.selection, default_selection_rule());
  for (const auto& row : scope_switch_rows()) EXPECT_EQ(bare.*row.scope_member, scope.*row.scope_member) << row.key;
}

}  // namespace
}  // namespace tova::lan_sync
