/*
 * Checks which changes a scope lets through and how two scopes combine, mostly with tables of rows
 * fed to change_matches_scope and combine_sending_rules. Scopes are written as JSON and read back
 * through deserialize_sync_scope, so the rows name switches as the JSON does. Changes start from a
 * bare record, to which a selection mark and the hash of a selection rule can be added. A mark
 * counts only under the rule it was made with, so a test must finish the scope's rule before it
 * takes selection_rule_hash of it.
 */
#include "lan_sync/hub/scope_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tova::lan_sync {
namespace {

// The 25 kind switches by their JSON names, so the tests do not share the code's field list.
const std::vector<std::string>& scope_switch_names() {
  // Built on the first call and then shared. The list feeds both the JSON of scope_switches_off
  // and the loop of the combining test, so a new switch stays untested there until its name is
  // added by hand.
  static const std::vector<std::string> names = {
      "images",      "ocr",         "favorites",       "annotations",   "paste",
      "pasteText",   "pasteImages", "pasteFavorites",  "files",         "fileFavorites",
      "groups",      "pins",        "tags",            "notes",         "clipboardCollected",
      "pasteGroups", "pastePins",   "pasteTags",       "pasteNotes",    "pasteClipboardCollected",
      "fileGroups",  "filePins",    "fileTags",        "fileNotes",     "fileClipboardCollected"};
  return names;
}

// Every switch on except those named.
SyncScope scope_switches_off(const std::vector<std::string>& off) {
  // With "images" off the text begins {"images":false,"ocr":true and so on. It has no entry for
  // the selection rule, so tests that need a certain rule assign scope.selection afterwards.
  std::string text = "{";
  for (const auto& name : scope_switch_names()) {
    // The size is 1 while the text is just the opening brace, so the first name gets no comma
    // before it.
    if (text.size() > 1) text += ",";
    // Names in a row must be spelled exactly as in the list, since a name that matches nothing
    // turns nothing off.
    const bool on = std::find(off.begin(), off.end(), name) == off.end();
    text += "\"" + name + "\":" + (on ? "true" : "false");
  }
  text += "}";
  auto scope = deserialize_sync_scope(text);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot stand in a
  // function that returns a scope. After a failed read the test goes on with a default scope and
  // is already marked as failed.
  EXPECT_TRUE(scope.ok()) << (scope.ok() ? "" : scope.error());
  return scope.ok() ? *scope : SyncScope{};
}

// Leaves the collected flag and the organisation at their defaults. The tests rely on that: they
// use the result as a change that was not collected and that carries no organisation.
SyncChange scope_change_of(SyncRecordKind kind) {
  SyncChange change;
  change.key = "peer:1";
  change.record_kind = kind;
  change.favorite = true;
  return change;
}

// The organisation is present whatever the arguments are. An empty `selected` gives an
// organisation without a mark, and an empty `fingerprint` a mark that names no rule; both differ
// from a change with no organisation at all.
SyncChange scope_marked_change(SyncRecordKind kind, std::optional<bool> selected, std::optional<std::string> fingerprint) {
  SyncChange change = scope_change_of(kind);
  change.organization = SyncOrganization{};
  change.organization->selected = selected;
  change.organization->selection_rule = std::move(fingerprint);
  return change;
}

// The two "all" flags are cleared before `set` runs, so a row starts with no criterion and turns
// on just what it is about. Because `set` comes last, it can also switch these flags back on.
SelectionRule scope_marked_rule(const std::function<void(SelectionRule&)>& set) {
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  rule.all_groups = false;
  rule.all_tags = false;
  set(rule);
  return rule;
}

TEST(ScopeRules, KindGateNeedsEverySwitchOfTheKind) {
  struct Row {
    SyncRecordKind kind;
    std::vector<std::string> off;
    bool matches;
  };
  // Both paste kinds need "paste" as well as their own switch. Ocr depends on "images": with the
  // switch named "ocr" off it still passes. The true rows turn off switches of other kinds to show
  // that those have no say.
  const std::vector<Row> rows = {
      {SyncRecordKind::Ocr, {}, true},
      {SyncRecordKind::Ocr, {"images"}, false},
      {SyncRecordKind::Ocr, {"paste", "files", "ocr"}, true},
      {SyncRecordKind::PasteText, {"paste"}, false},
      {SyncRecordKind::PasteText, {"pasteText"}, false},
      {SyncRecordKind::PasteText, {"pasteImages", "images"}, true},
      {SyncRecordKind::PasteImage, {"pasteImages"}, false},
      {SyncRecordKind::PasteImage, {"paste"}, false},
      {SyncRecordKind::PasteImage, {"pasteText"}, true},
      {SyncRecordKind::PathFile, {"files"}, false},
      {SyncRecordKind::PathFile, {"images", "paste"}, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(change_matches_scope(scope_switches_off(row.off), scope_change_of(row.kind)), row.matches)
        << sync_record_kind_name(row.kind) << " with " << row.off.size() << " switch(es) off";
  }
}

TEST(ScopeRules, CollectedChangesNeedTheCollectedSwitchOfTheirKind) {
  struct Row {
    SyncRecordKind kind;
    std::vector<std::string> off;
    bool matches;
  };
  // Ocr answers to "clipboardCollected", both paste kinds share "pasteClipboardCollected", and
  // PathFile has "fileClipboardCollected".
  const std::vector<Row> rows = {
      {SyncRecordKind::Ocr, {}, true},
      {SyncRecordKind::Ocr, {"clipboardCollected"}, false},
      {SyncRecordKind::Ocr, {"pasteClipboardCollected", "fileClipboardCollected"}, true},
      {SyncRecordKind::PasteText, {"pasteClipboardCollected"}, false},
      {SyncRecordKind::PasteImage, {"pasteClipboardCollected"}, false},
      {SyncRecordKind::PasteImage, {"clipboardCollected"}, true},
      {SyncRecordKind::PathFile, {"fileClipboardCollected"}, false},
      {SyncRecordKind::PathFile, {"clipboardCollected", "pasteClipboardCollected"}, true},
  };
  for (const auto& row : rows) {
    // Differs from the change checked at the end of the loop in this flag alone, so a refusal can
    // come only from the collected switch and not from the kind gate.
    SyncChange collected = scope_change_of(row.kind);
    collected.collected = true;
    const SyncScope scope = scope_switches_off(row.off);
    EXPECT_EQ(change_matches_scope(scope, collected), row.matches) << sync_record_kind_name(row.kind);
    // The same record not collected by the clipboard needs no collected switch.
    EXPECT_TRUE(change_matches_scope(scope, scope_change_of(row.kind))) << sync_record_kind_name(row.kind);
  }
}

TEST(ScopeRules, WithoutMarkedOnlyAChangeCarryingASelectionMarkNeverMatches) {
  const SyncScope scope = scope_switches_off({});
  // The mark is made under the scope's own rule, so the two refusals below cannot be put down to a
  // hash that does not fit.
  const std::string fingerprint = selection_rule_hash(scope.selection);
  EXPECT_FALSE(change_matches_scope(scope, scope_marked_change(SyncRecordKind::PasteText, true, fingerprint)));
  EXPECT_FALSE(change_matches_scope(scope, scope_marked_change(SyncRecordKind::PasteText, false, fingerprint)));
  // An organisation without a mark is an ordinary change.
  EXPECT_TRUE(change_matches_scope(scope, scope_marked_change(SyncRecordKind::PasteText, std::nullopt, fingerprint)));
}

TEST(ScopeRules, MarkedOnlyNeedsAMarkMadeUnderThisVeryRule) {
  // With these two switches off, a collected paste change would be refused by an ordinary scope.
  // The last row of the table shows that a marked-only scope lets it through.
  SyncScope scope = scope_switches_off({"clipboardCollected", "pasteClipboardCollected"});
  scope.selection = scope_marked_rule([](SelectionRule& r) { r.favorites = true; });
  const std::string fingerprint = selection_rule_hash(scope.selection);
  // Differs in one flag and could select records itself, so the row that uses its hash fails for
  // the mismatch alone.
  SelectionRule other = scope.selection;
  other.pins = true;
  std::string upper = fingerprint;
  // The cast is needed because std::toupper is undefined for a negative char. The changed text
  // serves a row showing that letter case counts when fingerprints are compared.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Row {
    const char* what;
    SyncChange change;
    bool matches;
  };
  SyncChange collected = scope_marked_change(SyncRecordKind::PasteText, true, fingerprint);
  collected.collected = true;
  SyncChange outside_kind = scope_marked_change(SyncRecordKind::PathFile, true, fingerprint);
  // The hash covers the selection and not the kind switches, so the mark still fits after files is
  // turned off, and the kind gate is the one reason left to refuse the change. It needs a scope of
  // its own and so stands outside the table.
  SyncScope no_files = scope;
  no_files.files = false;
  // A deselected mark passes just like a selected one: the gate asks whether a mark was made under
  // this rule, not which way it went.
  const std::vector<Row> rows = {
      {"selected under the rule", scope_marked_change(SyncRecordKind::PasteText, true, fingerprint), true},
      {"deselected under the rule", scope_marked_change(SyncRecordKind::PasteText, false, fingerprint), true},
      {"no organisation", scope_change_of(SyncRecordKind::PasteText), false},
      {"organisation without a mark", scope_marked_change(SyncRecordKind::PasteText, std::nullopt, fingerprint), false},
      {"mark without fingerprint", scope_marked_change(SyncRecordKind::PasteText, true, std::nullopt), false},
      {"mark under another rule",
       scope_marked_change(SyncRecordKind::PasteText, true, selection_rule_hash(other)), false},
      {"fingerprint in capitals", scope_marked_change(SyncRecordKind::PasteText, true, upper), false},
      {"collected switches play no part", collected, true},
  };
  for (const auto& row : rows) EXPECT_EQ(change_matches_scope(scope, row.change), row.matches) << row.what;
  EXPECT_FALSE(change_matches_scope(no_files, outside_kind)) << "the kind gate still applies";
}

TEST(ScopeRules, MarkedOnlyRulesThatSelectNothingOrBreakTheLimitsMatchNoChange) {
  struct Row {
    const char* what;
    SelectionRule rule;
    bool matches;
  };
  // Tags count as a criterion only with a name or all_tags, groups only with a key or all_groups,
  // and all_groups without groups counts for nothing. The last two rows have a working criterion,
  // favourites, so what fails them is the malformed entry beside it.
  const std::vector<Row> rows = {
      {"no criterion", scope_marked_rule([](SelectionRule&) {}), false},
      {"the marked-only rule without criterion", scope_marked_rule([](SelectionRule& r) {
         r.all_groups = true;
         r.all_tags = true;
       }), false},
      {"tags enabled, no names, not all tags", scope_marked_rule([](SelectionRule& r) { r.tags_enabled = true; }), false},
      {"tags enabled, all tags", scope_marked_rule([](SelectionRule& r) {
         r.tags_enabled = true;
         r.all_tags = true;
       }), true},
      {"tags enabled, one name", scope_marked_rule([](SelectionRule& r) {
         r.tags_enabled = true;
         r.tag_names = {"work"};
       }), true},
      {"groups, no keys, not all groups", scope_marked_rule([](SelectionRule& r) { r.groups = true; }), false},
      {"groups, all groups", scope_marked_rule([](SelectionRule& r) {
         r.groups = true;
         r.all_groups = true;
       }), true},
      {"groups, one key", scope_marked_rule([](SelectionRule& r) {
         r.groups = true;
         r.group_keys = {"paste:g1"};
       }), true},
      {"all groups without groups", scope_marked_rule([](SelectionRule& r) { r.all_groups = true; }), false},
      {"notes", scope_marked_rule([](SelectionRule& r) { r.notes = true; }), true},
      {"pins", scope_marked_rule([](SelectionRule& r) { r.pins = true; }), true},
      {"favourites but a group key of another kind", scope_marked_rule([](SelectionRule& r) {
         r.favorites = true;
         r.group_keys = {"image:g1"};
       }), false},
      {"favourites but a tag name not in its normal form", scope_marked_rule([](SelectionRule& r) {
         // The leading space is the fault: "work" without it is accepted in a row above.
         r.favorites = true;
         r.tag_names = {" work"};
       }), false},
  };
  for (const auto& row : rows) {
    SyncScope scope = scope_switches_off({});
    scope.selection = row.rule;
    // The mark is made under the row's own rule, so its fingerprint fits in each row and a refusal
    // comes from the rule itself.
    const auto change = scope_marked_change(SyncRecordKind::Ocr, true, selection_rule_hash(row.rule));
    EXPECT_EQ(change_matches_scope(scope, change), row.matches) << row.what;
  }
}

TEST(ScopeRules, CombiningAndsEveryKindSwitch) {
  const SyncScope all_on = scope_switches_off({});
  for (const auto& name : scope_switch_names()) {
    const SyncScope one_off = scope_switches_off({name});
    // Whole scopes are compared, so this also checks that the other 24 switches stay on and that
    // the shared selection rule is kept. Both orders are tried so that neither side can be
    // ignored.
    EXPECT_EQ(combine_sending_rules(all_on, one_off), one_off) << name << " off on the right";
    EXPECT_EQ(combine_sending_rules(one_off, all_on), one_off) << name << " off on the left";
  }
  const SyncScope left = scope_switches_off({"images", "paste"});
  const SyncScope right = scope_switches_off({"paste", "files"});
  // "paste" is off on both sides, "images" on the left and "files" on the right; the result has
  // all three off.
  EXPECT_EQ(combine_sending_rules(left, right), scope_switches_off({"images", "paste", "files"}));
}

TEST(ScopeRules, CombiningKeepsTheRuleOnlyWhenBothRulesAreEqual) {
  SyncScope left = scope_switches_off({});
  // Values are set here so that the rows have something to differ from, such as include_existing
  // going from true to false.
  left.selection.include_existing = true;
  left.selection.group_keys = {"ocr:a", "paste:b"};
  left.selection.tag_names = {"x"};

  struct Row {
    const char* what;
    std::function<void(SelectionRule&)> change;
    bool kept;
  };
  // Equality is strict: the same two group keys in another order already count as a different
  // rule.
  const std::vector<Row> rows = {
      {"equal", [](SelectionRule&) {}, true},
      {"include existing differs", [](SelectionRule& r) { r.include_existing = false; }, false},
      {"whole groups differs", [](SelectionRule& r) { r.whole_groups = true; }, false},
      {"marked only differs", [](SelectionRule& r) { r.marked_only = true; }, false},
      {"all tags differs", [](SelectionRule& r) { r.all_tags = !r.all_tags; }, false},
      {"group keys in another order", [](SelectionRule& r) { r.group_keys = {"paste:b", "ocr:a"}; }, false},
      {"one tag name more", [](SelectionRule& r) { r.tag_names.push_back("y"); }, false},
  };
  for (const auto& row : rows) {
    // Starting from a copy of the left side leaves the row's edit as the one difference.
    SyncScope right = left;
    row.change(right.selection);
    const SyncScope combined = combine_sending_rules(left, right);
    if (row.kept) {
      EXPECT_EQ(combined.selection, left.selection) << row.what;
      continue;
    }
    // The marked-only rule with no criterion: nothing passes it, not even a change marked under it.
    SelectionRule expected = default_selection_rule();
    expected.marked_only = true;
    // The expected rule is built from the default, so the keys, tag names and include_existing of
    // the left side must all be gone.
    EXPECT_EQ(combined.selection, expected) << row.what;
    EXPECT_FALSE(change_matches_scope(
        combined, scope_marked_change(SyncRecordKind::Ocr, true, selection_rule_hash(combined.selection))))
        << row.what;
    EXPECT_FALSE(change_matches_scope(combined, scope_change_of(SyncRecordKind::Ocr))) << row.what;
  }
}

}  // namespace
}  // namespace tova::lan_sync
