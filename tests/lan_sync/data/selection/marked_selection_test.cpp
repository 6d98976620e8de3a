// The per-record verdict under a marked-only rule (markers, criteria, the generation table), the
// selection fields it writes into changes, and the shared per-record tests of the passes.
#include "lan_sync/data/selection/marked_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/selection/selection_store.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

using selection_store::SelectionStore;

// Turns on the marked-only switch and nothing else. The criteria stay as in the default rule, and
// each test sets the ones it is about.
SelectionRule marked_rule() {
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  return rule;
}

// The rule travels inside the scope. The kinds these tests evaluate are switched on, so a refusal
// comes from the rule unless a test turns a kind off.
SyncScope scope_with(const SelectionRule& rule) {
  SyncScope scope;
  scope.selection = rule;
  scope.images = scope.paste = scope.paste_text = scope.paste_images = scope.files = true;
  return scope;
}

// Tests prepare rows and markers in `store_`, then ask `verdict`, which goes through `evaluate`.
// `state_` is kept between calls, so one test can watch a record enter and leave the selection.
class MarkedSelectionTest : public ::testing::Test {
 protected:
  // Writes an image record's organisation into the store, where the record reader finds it.
  void organize(const std::string& id, const RecordOrganizationPart& part) {
    // Spliced into the pin and tag statements, both of which must therefore bind the record id as
    // ?1. The record has to be inserted before `organize` is called, or the subquery finds no key.
    const std::string pk = "(SELECT record_pk FROM ocr_records WHERE id=?1)";
    // The group lives in the record's own JSON, while pins, notes and tags are rows of other
    // tables. json_set adds the group beside keys such as favoriteAtMs.
    if (part.group)
      store_.execute("UPDATE ocr_records SET unknown_json=json_set(unknown_json, '$.imageGroup', "
                     "json_object('id', ?2, 'name', ?3, 'position', ?4)) WHERE id=?1",
                     {id, part.group->group_id, part.group->name, static_cast<std::int64_t>(part.group->position)});
    if (part.pinned_archive)
      store_.execute("INSERT INTO ocr_archive_pins (record_pk, position, pinned_at_ms) VALUES (" + pk + ", 0, 1)", {id});
    // An empty note writes no row, so here it equals having no note.
    if (part.note && !part.note->empty())
      store_.execute("INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) "
                     "VALUES ('ocr', ?1, ?2, 1, 1)",
                     {id, *part.note});
    // For record "rec-8" and tag "Work Stuff" the id is "rec-8:Work Stuff" and the key "rec-8:work
    // stuff"; the name itself stays unprefixed.
    for (const std::string& tag : part.tags) {
      // Each record its own tag rows: the ids and keys are unique in the store.
      store_.execute("INSERT INTO tags (id, name, name_key) VALUES (?1 || ':' || ?2, ?2, ?1 || ':' || lower(?2))",
                     {id, tag});
      store_.execute("INSERT INTO ocr_record_tags (record_pk, tag_pk) SELECT " + pk +
                         ", tag_pk FROM tags WHERE id = ?1 || ':' || ?2",
                     {id, tag});
    }
  }

  // Copies the scope's rule into the state first, so the two cannot disagree. Errors are handed
  // back, for the test that expects one.
  Result<SelectionVerdict, StorageError> evaluate(RecordKind kind, const std::string& id, const SyncScope& scope) {
    state_.rule = scope.selection;
    return store_.in_write_transaction([&](db::Connection& conn, Storage&) {
      return evaluate_record_selection(state_, conn, kind, id, scope);
    });
  }
  // For tests that expect success: an error is recorded as a failure and a default verdict
  // returned, so the test goes on to its own comparison.
  SelectionVerdict verdict(RecordKind kind, const std::string& id, const SyncScope& scope) {
    auto r = evaluate(kind, id, scope);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : SelectionVerdict{};
  }

  SelectionStore store_;
  // Holds the rule, the table of selected records and the generation counter. Resetting it makes
  // the evaluator forget earlier selections.
  SelectionState state_;
};

// Without marked-only the record is not even required to exist: an id that was never stored comes
// back selected with generation 0.
TEST_F(MarkedSelectionTest, WithoutMarkedOnlyEveryRecordIsSelectedAndChangesStayAsBuilt) {
  const SyncScope scope = scope_with(default_selection_rule());
  EXPECT_EQ(verdict(RecordKind::Ocr, "never-stored", scope), (SelectionVerdict{SelectionOutcome::Selected, false, 0}));
  // Such a selection is not entered in the table, so it cannot lead to a deselection later.
  EXPECT_TRUE(state_.table.empty());

  SyncChange change;
  change.key = "dev:r1";
  change.created = true;
  change.timestamp = 5;
  // The change comes back equal to what was built, creation and timestamp included, although it is
  // flagged as sent before. Under a marked-only rule that flag would strip both here.
  EXPECT_EQ(apply_selection_to_change({SelectionOutcome::Selected, false, 0}, change, "dev:r1", SyncRecordKind::Ocr,
                                      true, scope),
            change);
  // Under a marked-only rule the same arguments would give a bare deselection instead of nothing.
  EXPECT_EQ(apply_selection_to_change({SelectionOutcome::Deselected, false, 3}, std::nullopt, "dev:r1",
                                      SyncRecordKind::Ocr, true, scope),
            std::nullopt);
}

// The record has its marker and is a favourite, but `touch` is not called for it as in the other
// tests. That leaves include_existing as the one thing that decides.
TEST_F(MarkedSelectionTest, ARecordFromBeforeTheSessionIsNeverSelectedWithoutIncludeExisting) {
  store_.insert_image_record("old", std::nullopt, R"({"favoriteAtMs":7})");
  store_.mark("ocr", "old", "favorite");
  SelectionRule rule = marked_rule();
  rule.favorites = true;
  EXPECT_EQ(verdict(RecordKind::Ocr, "old", scope_with(rule)).outcome, SelectionOutcome::NotSelected);

  rule.include_existing = true;
  EXPECT_EQ(verdict(RecordKind::Ocr, "old", scope_with(rule)).outcome, SelectionOutcome::Selected);
}

// Each row: a rule switch, the record's markers and organisation, and whether it is selected.
TEST_F(MarkedSelectionTest, EachMarkerSelectsOnlyWithItsRuleSwitchAndAStandingCriterion) {
  // `rule` is a plain function pointer, so the rows' lambdas cannot capture anything. `markers` is
  // what tracking noted in the session; `unknown_json` and `organization` are what the record
  // holds now.
  struct Case {
    std::string name;
    void (*rule)(SelectionRule&);
    std::vector<std::string> markers;
    std::string unknown_json;
    RecordOrganizationPart organization;
    bool selected;
  };
  RecordOrganizationPart grouped;
  grouped.group = RecordGroupPart{"g1", "Trip", 0, std::nullopt};
  RecordOrganizationPart pinned;
  pinned.pinned_archive = true;
  RecordOrganizationPart noted;
  noted.note = "remember";
  RecordOrganizationPart tagged;
  tagged.tags = {"Work Stuff"};
  // A 41-character name does not count as a valid tag, so this record has a tag row but nothing
  // that meets the criterion.
  RecordOrganizationPart badly_tagged;
  badly_tagged.tags = {std::string(41, 'x')};
  // Selection takes three things together: a marker, its switch, and a criterion that still holds.
  // "favorites" contains "favorite" and still fails. "tag:whatever" passes with all_tags although
  // the record's tag is "Work Stuff", while a listed "work  STUFF" matches it after normalising
  // case and spaces. "paste:g1" does not cover group g1 of an image record.
  const std::vector<Case> cases = {
      {"favourite", [](SelectionRule& r) { r.favorites = true; }, {"favorite"}, R"({"favoriteAtMs":9})", {}, true},
      {"favourite switch off", [](SelectionRule&) {}, {"favorite"}, R"({"favoriteAtMs":9})", {}, false},
      {"no longer a favourite", [](SelectionRule& r) { r.favorites = true; }, {"favorite"}, R"({"favoriteAtMs":0})", {}, false},
      {"marker must be the whole word", [](SelectionRule& r) { r.favorites = true; }, {"favorites"}, R"({"favoriteAtMs":9})", {}, false},
      {"pin", [](SelectionRule& r) { r.pins = true; }, {"pin"}, "{}", pinned, true},
      {"pin removed since", [](SelectionRule& r) { r.pins = true; }, {"pin"}, "{}", {}, false},
      {"note", [](SelectionRule& r) { r.notes = true; }, {"note"}, "{}", noted, true},
      {"note emptied", [](SelectionRule& r) { r.notes = true; }, {"note"}, "{}", {}, false},
      {"any tag", [](SelectionRule& r) { r.tags_enabled = true; r.all_tags = true; }, {"tag:whatever"}, "{}", tagged, true},
      {"any tag, but no valid tag left", [](SelectionRule& r) { r.tags_enabled = true; r.all_tags = true; }, {"tag:x"}, "{}", badly_tagged, false},
      {"listed tag by key", [](SelectionRule& r) { r.tags_enabled = true; r.all_tags = false; r.tag_names = {"work  STUFF"}; }, {"tag:work stuff"}, "{}", tagged, true},
      {"unlisted tag", [](SelectionRule& r) { r.tags_enabled = true; r.all_tags = false; r.tag_names = {"home"}; }, {"tag:work stuff"}, "{}", tagged, false},
      {"tags switch off", [](SelectionRule& r) { r.all_tags = true; }, {"tag:work stuff"}, "{}", tagged, false},
      {"group mark, all groups", [](SelectionRule& r) { r.groups = true; }, {"group:g1"}, "{}", grouped, true},
      {"group mark, listed", [](SelectionRule& r) { r.groups = true; r.all_groups = false; r.group_keys = {"ocr:g1"}; }, {"group:g1"}, "{}", grouped, true},
      {"group mark, not listed", [](SelectionRule& r) { r.groups = true; r.all_groups = false; r.group_keys = {"paste:g1"}; }, {"group:g1"}, "{}", grouped, false},
      {"group mark for another group", [](SelectionRule& r) { r.groups = true; }, {"group:g2"}, "{}", {}, false},
      {"expanded mark without whole groups", [](SelectionRule& r) { r.groups = true; }, {"group-expanded:g1"}, "{}", grouped, false},
      {"expanded mark with whole groups", [](SelectionRule& r) { r.groups = true; r.whole_groups = true; }, {"group-expanded:g1"}, "{}", grouped, true},
  };
  // The rows share one store, so each gets its own record id: row 0 is "rec-0", row 1 "rec-1".
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "rec-" + std::to_string(i);
    store_.insert_image_record(id, std::nullopt, c.unknown_json);
    store_.touch("ocr", id, true);
    for (const std::string& marker : c.markers) store_.mark("ocr", id, marker);
    organize(id, c.organization);
    SelectionRule rule = marked_rule();
    c.rule(rule);
    // Clears the table and counter left by the previous row, so an unselected row reads
    // NotSelected and not Deselected.
    state_ = SelectionState{};
    EXPECT_EQ(verdict(RecordKind::Ocr, id, scope_with(rule)).outcome,
              c.selected ? SelectionOutcome::Selected : SelectionOutcome::NotSelected)
        << c.name;
  }
}

// The marker is set once and never renewed; what changes is the record's row. Generations run 1 on
// entry, 1 when repeated, 1 on deselection, then 2 on re-entry.
TEST_F(MarkedSelectionTest, ASelectedRecordThatStopsQualifyingIsDeselectedOnceAndReentersWithANewerGeneration) {
  store_.insert_image_record("r", std::nullopt, R"({"favoriteAtMs":9})");
  store_.touch("ocr", "r", true);
  store_.mark("ocr", "r", "favorite");
  SelectionRule rule = marked_rule();
  rule.favorites = true;
  const SyncScope scope = scope_with(rule);

  const SelectionVerdict first = verdict(RecordKind::Ocr, "r", scope);
  EXPECT_EQ(first, (SelectionVerdict{SelectionOutcome::Selected, true, 1}));
  // A repeated evaluation keeps generation 1 and is no longer new, so the record is not treated as
  // freshly selected each time.
  EXPECT_EQ(verdict(RecordKind::Ocr, "r", scope), (SelectionVerdict{SelectionOutcome::Selected, false, 1}));

  store_.execute("UPDATE ocr_records SET unknown_json = '{}' WHERE id = 'r'");
  // The deselection carries the generation the record was selected with and removes its table
  // entry. That removal is why the next evaluation gives NotSelected and not a second deselection.
  EXPECT_EQ(verdict(RecordKind::Ocr, "r", scope), (SelectionVerdict{SelectionOutcome::Deselected, false, 1}));
  EXPECT_TRUE(state_.table.empty());
  EXPECT_EQ(verdict(RecordKind::Ocr, "r", scope).outcome, SelectionOutcome::NotSelected);

  store_.execute(R"(UPDATE ocr_records SET unknown_json = '{"favoriteAtMs":10}' WHERE id = 'r')");
  // With no entry in the table the record counts as new again and takes the next number, 2, so
  // this selection can be told from the earlier one.
  EXPECT_EQ(verdict(RecordKind::Ocr, "r", scope), (SelectionVerdict{SelectionOutcome::Selected, true, 2}));

  // A deleted record that was selected is deselected (its row is gone).
  store_.execute("UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'r'");
  // The row is only stamped as deleted, yet it no longer qualifies. Its table entry still stands,
  // so the outcome is Deselected with generation 2.
  EXPECT_EQ(verdict(RecordKind::Ocr, "r", scope), (SelectionVerdict{SelectionOutcome::Deselected, false, 2}));
}

// The counter saturates. Wrapping to 0 would make a later selection look older than earlier ones.
TEST_F(MarkedSelectionTest, TheGenerationCounterStaysAtItsMaximum) {
  SelectionRule rule = marked_rule();
  rule.favorites = true;
  const SyncScope scope = scope_with(rule);
  state_.rule = rule;
  // One below the maximum: "a" takes the last free number, and "b" and "c" then have to share it.
  state_.generation = std::numeric_limits<std::uint64_t>::max() - 1;
  for (const std::string id : {"a", "b", "c"}) {
    store_.insert_image_record(id, std::nullopt, R"({"favoriteAtMs":9})");
    store_.touch("ocr", id, true);
    store_.mark("ocr", id, "favorite");
  }
  EXPECT_EQ(verdict(RecordKind::Ocr, "a", scope).generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(verdict(RecordKind::Ocr, "b", scope).generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(verdict(RecordKind::Ocr, "c", scope).generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(state_.generation, std::numeric_limits<std::uint64_t>::max());
}

// All three records are marked favourites and the rule accepts favourites, so the scope's switches
// alone decide the outcomes.
TEST_F(MarkedSelectionTest, KindsAndPasteKindsOutsideTheScopeNeverQualify) {
  store_.insert_paste_text("text-item", "hello", R"({"favoriteAtMs":9})");
  store_.insert_paste_image("image-item", store_.insert_file_asset("assets/p.png", "png"), R"({"favoriteAtMs":9})");
  store_.insert_path_reference("path-item", R"({"favoriteAtMs":9})");
  // The store's helpers take the kind as text, such as "path_ref", where the evaluator takes a
  // RecordKind.
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"paste", "text-item"}, {"paste", "image-item"}, {"path_ref", "path-item"}}) {
    store_.touch(kind, id, true);
    store_.mark(kind, id, "favorite");
  }
  SelectionRule rule = marked_rule();
  rule.favorites = true;
  SyncScope scope = scope_with(rule);

  // Order matters from here on. "text-item" is refused before it was ever selected, giving
  // NotSelected; "image-item" is selected first and so reads Deselected once its switch goes off.
  scope.paste_text = false;
  EXPECT_EQ(verdict(RecordKind::Paste, "text-item", scope).outcome, SelectionOutcome::NotSelected);
  EXPECT_EQ(verdict(RecordKind::Paste, "image-item", scope).outcome, SelectionOutcome::Selected);
  scope.paste_text = true;
  scope.paste_images = false;
  EXPECT_EQ(verdict(RecordKind::Paste, "text-item", scope).outcome, SelectionOutcome::Selected);
  // Already selected, now outside the scope: deselected.
  EXPECT_EQ(verdict(RecordKind::Paste, "image-item", scope).outcome, SelectionOutcome::Deselected);
  // "path-item" has not been evaluated before, so there is no selection to withdraw and the
  // outcome is NotSelected.
  scope.files = false;
  EXPECT_EQ(verdict(RecordKind::PathRef, "path-item", scope).outcome, SelectionOutcome::NotSelected);
}

// The record has no marker and no tag, yet the evaluation fails: a bad name in the rule is an
// error and is not skipped as a name that matches nothing.
TEST_F(MarkedSelectionTest, ARuleTagNameThatDoesNotNormaliseFailsTheEvaluation) {
  store_.insert_image_record("r", std::nullopt);
  store_.touch("ocr", "r", true);
  SelectionRule rule = marked_rule();
  rule.tags_enabled = true;
  // One bad name beside a good one is enough. The hex escape ends before "name" because 'n' is not
  // a hex digit.
  rule.tag_names = {"fine", "bad\x01name"};
  auto r = evaluate(RecordKind::Ocr, "r", scope_with(rule));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "数据格式错误：标签名称不能包含控制字符");
}

// The arguments are the verdict, the built change if there is one, the key, the kind, whether the
// record was sent before, and the scope.
TEST(ApplySelectionToChange, WritesTheVerdictIntoTheChangeUnderAMarkedOnlyRule) {
  SelectionRule rule = marked_rule();
  SyncScope scope = scope_with(rule);
  const std::string hash = selection_rule_hash(rule);
  // Every body part is filled, if only with an empty value, so a part that is wrongly kept or
  // dropped shows up below.
  SyncChange built;
  built.key = "dev:r";
  built.created = true;
  built.timestamp = 11;
  built.text = "t";
  built.favorite = true;
  built.content = SyncContent{};
  built.image = SyncImage{};
  built.annotation = AnnotationChange{};
  built.file = SyncFile{};

  // Deselected and never sent: nothing.
  EXPECT_EQ(apply_selection_to_change({SelectionOutcome::Deselected, false, 4}, built, "dev:r", SyncRecordKind::Ocr,
                                      false, scope),
            std::nullopt);
  // Deselected, sent before, nothing built: the bare deselection.
  auto bare = apply_selection_to_change({SelectionOutcome::Deselected, false, 4}, std::nullopt, "peer:r",
                                        SyncRecordKind::PasteImage, true, scope);
  ASSERT_TRUE(bare);
  // With no built change to start from, key and kind come from the arguments. The organisation
  // holds generation 4, the rule's hash and selected = false, with its four optional parts unset.
  SyncChange expected_bare;
  expected_bare.key = "peer:r";
  expected_bare.record_kind = SyncRecordKind::PasteImage;
  expected_bare.organization = SyncOrganization{4, hash, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(*bare, expected_bare);
  // Deselected with a change: no creation, no timestamp, no body parts; favourite stays.
  auto stripped =
      apply_selection_to_change({SelectionOutcome::Deselected, false, 4}, built, "dev:r", SyncRecordKind::Ocr, true, scope);
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(stripped->created);
  // These are optionals tested for presence, so an empty SyncContent left in place would still
  // fail the check.
  EXPECT_FALSE(stripped->timestamp || stripped->content || stripped->text || stripped->image || stripped->file ||
               stripped->annotation);
  EXPECT_EQ(stripped->favorite, true);
  EXPECT_EQ(stripped->organization->selected, false);
  // Selected again after being sent: no creation; newly selected keeps it.
  auto again =
      apply_selection_to_change({SelectionOutcome::Selected, false, 6}, built, "dev:r", SyncRecordKind::Ocr, true, scope);
  ASSERT_TRUE(again);
  // Sent before and not newly selected: the receiver is not told of a creation twice, but the text
  // still goes out as an update.
  EXPECT_FALSE(again->created);
  EXPECT_FALSE(again->timestamp);
  EXPECT_EQ(again->text, "t");
  EXPECT_EQ(again->organization,
            (SyncOrganization{6, hash, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The same call with the newly-selected flag set: it outweighs having been sent before, so
  // creation and timestamp 11 stay.
  auto fresh =
      apply_selection_to_change({SelectionOutcome::Selected, true, 7}, built, "dev:r", SyncRecordKind::Ocr, true, scope);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
  EXPECT_EQ(fresh->timestamp, 11);
  // A built organisation keeps its parts beside the selection fields.
  SyncChange organised = built;
  // The built organisation has a note and no selection fields of its own; the verdict's generation
  // 8 is written in without replacing the note.
  organised.organization = SyncOrganization{};
  organised.organization->note = "n";
  auto kept =
      apply_selection_to_change({SelectionOutcome::Selected, true, 8}, organised, "dev:r", SyncRecordKind::Ocr, false, scope);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->organization->note, "n");
  EXPECT_EQ(kept->organization->selection_generation, 8u);
  // Selected with nothing built: nothing.
  EXPECT_EQ(apply_selection_to_change({SelectionOutcome::Selected, true, 8}, std::nullopt, "dev:r", SyncRecordKind::Ocr,
                                      true, scope),
            std::nullopt);
}

// The last argument of the filter says whether clipboard-collected records are admitted. With true
// every row passes; with false the row's own JSON decides.
TEST_F(MarkedSelectionTest, TheClipboardFilterLetsCollectedRecordsThroughOnlyWhenAdmitted) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"{}", true},
      {R"({"clipboard_collection":{"source":"x"}})", false},
      {R"({"lanSyncClipboardCollected":true})", false},
      {R"({"lanSyncClipboardCollected":1})", true},
  };
  // A clipboard_collection object or lanSyncClipboardCollected set to JSON true marks a record as
  // collected. The number 1 does not count as true, so the last row passes.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    store_.insert_paste_text(id, "x", rows[i].first);
    // Both answers are taken in one transaction: first with collected records not admitted, then
    // with them admitted. Each value is true when the record passes.
    auto result = store_.in_write_transaction([&](db::Connection& conn, Storage&) -> Result<std::pair<bool, bool>, StorageError> {
      TOVA_TRY(const bool refused_kind, passes_clipboard_filter(conn, RecordKind::Paste, id, false));
      TOVA_TRY(const bool admitted, passes_clipboard_filter(conn, RecordKind::Paste, id, true));
      return std::pair{refused_kind, admitted};
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->first, rows[i].second) << rows[i].first;
    EXPECT_TRUE(result->second);
  }
  // A record that does not exist carries no collection mark, so it passes even when collected
  // records are not admitted.
  auto missing = store_.in_write_transaction(
      [](db::Connection& conn, Storage&) { return passes_clipboard_filter(conn, RecordKind::Ocr, "nobody", false); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing);
}

// Three conditions have to hold together: the outcome is Selected, the record is newly selected,
// and its key is absent or belongs to this device.
TEST(NeedsFullResend, OnlyANewlySelectedRecordOfThisDevice) {
  struct Case {
    SelectionOutcome outcome;
    bool newly;
    std::optional<std::string> key;
    bool expected;
  };
  // The device is "dev" and its keys start with "dev:". "device:r1" shares the letters but not the
  // colon, and a bare "dev" has no colon, so neither belongs to it. No key at all counts as this
  // device's own record.
  const std::vector<Case> cases = {
      {SelectionOutcome::Selected, true, std::nullopt, true},
      {SelectionOutcome::Selected, true, "dev:r1", true},
      {SelectionOutcome::Selected, true, "dev:paste-1", true},
      {SelectionOutcome::Selected, true, "peer:r1", false},
      {SelectionOutcome::Selected, true, "device:r1", false},
      {SelectionOutcome::Selected, true, "dev", false},
      {SelectionOutcome::Selected, false, "dev:r1", false},
      {SelectionOutcome::Deselected, true, "dev:r1", false},
      {SelectionOutcome::NotSelected, true, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(needs_full_resend(c.outcome, c.newly, c.key, "dev"), c.expected) << c.key.value_or("(none)");
}

// The groups switch comes first, then all_groups, and the listed refs matter once all_groups is
// off.
TEST(GroupSelectedByRule, ByTheGroupsSwitchAndTheListedRefs) {
  SelectionRule rule = default_selection_rule();
  rule.groups = false;
  EXPECT_FALSE(group_selected_by_rule(rule, "ocr", "g"));
  rule.groups = true;
  EXPECT_TRUE(group_selected_by_rule(rule, "ocr", "g"));
  rule.all_groups = false;
  // A ref joins kind and group id, so listing "paste:g" selects group g for paste records and
  // leaves the image group with the same id out.
  rule.group_keys = {"paste:g", "ocr:h"};
  EXPECT_FALSE(group_selected_by_rule(rule, "ocr", "g"));
  EXPECT_TRUE(group_selected_by_rule(rule, "paste", "g"));
  EXPECT_TRUE(group_selected_by_rule(rule, "ocr", "h"));
}

}  // namespace
}  // namespace tova::lan_sync
