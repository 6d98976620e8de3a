// The image-record pass and the group-mark expansion of the outgoing selection, run through the
// hub's exchange transaction on a scratch store: what goes out once, what waits, what is
// withheld, what a deletion sends, and how group marks widen a marked-only selection.
#include "lan_sync/data/selection/outgoing_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_sync/data/selection/outgoing_fixture.h"

namespace tova::lan_sync {
namespace {

using OutgoingImagesTest = OutgoingFixture;

// Each exchange drains the change table and compares the touched rows with what the session
// remembers having sent, so a touch alone is not enough to send a record again.
TEST_F(OutgoingImagesTest, ARecordGoesOnceAndAgainOnlyWhenItsRowChanges) {
  new_image_record("r1");
  SyncScope scope = base_scope();
  scope.favorites = true;

  const auto first = exchange(scope);
  ASSERT_EQ(keys_of(first), std::vector<std::string>{"dev:r1"});
  EXPECT_TRUE(first[0].created);
  EXPECT_EQ(first[0].timestamp, 1000);
  EXPECT_TRUE(first[0].image);
  EXPECT_EQ(session_.images.key_map.at("r1"), "dev:r1");
  // The map's value is optional: a filled one is the remembered state of a live record, an empty
  // one marks a key the session ignores.
  ASSERT_TRUE(session_.images.record_map.at("dev:r1"));
  EXPECT_EQ(rows_of("tovaline_lan_records"), 0);

  EXPECT_TRUE(exchange(scope).empty()) << "no activity, nothing to send";
  store_.touch("ocr", "r1", false);
  EXPECT_TRUE(exchange(scope).empty()) << "touched but equal to what was sent";

  // The favourite lives inside the row's unknown_json, so setting favoriteAtMs there is what turns
  // the favorite flag of the next change to true.
  store_.execute(R"(UPDATE ocr_records SET unknown_json = '{"favoriteAtMs":5}', row_version = 2 WHERE id = 'r1')");
  store_.touch("ocr", "r1", false);
  const auto favourite = exchange(scope);
  ASSERT_EQ(favourite.size(), 1u);
  EXPECT_FALSE(favourite[0].created);
  // Creation flag and timestamp belong to the first offer; a later change carries just the fields
  // that differ.
  EXPECT_FALSE(favourite[0].timestamp);
  EXPECT_FALSE(favourite[0].image) << "the image did not change";
  EXPECT_EQ(favourite[0].favorite, true);
}

// The record itself is not touched after its first exchange, so the entry found here can come from
// the annotation row alone.
TEST_F(OutgoingImagesTest, AnAnnotationChangeMakesAnEntryForAnUnchangedRow) {
  new_image_record("r1");
  ASSERT_EQ(exchange(base_scope()).size(), 1u);
  const std::int64_t image_file = store_.count("SELECT image_asset_file_pk FROM ocr_records WHERE id = 'r1'");
  // Annotation changes are keyed by the image's asset file, not by record id, so the selection has
  // to find the record through its image_asset_file_pk.
  store_.execute("INSERT INTO temp.tovaline_lan_annotations VALUES (?1)", {image_file});

  const OutgoingChanges out = collected(base_scope());
  ASSERT_EQ(out.image_entries.size(), 1u);
  EXPECT_EQ(out.image_entries[0].change_key, "dev:r1");
  EXPECT_EQ(out.image_entries[0].map_key, "r1");
  // The selection commits its own transaction, so the annotation row is consumed even though the
  // hub's bookkeeping did not run.
  EXPECT_EQ(rows_of("tovaline_lan_annotations"), 0);
}

TEST_F(OutgoingImagesTest, ARecordFirstSeenWhileImagesAreOffStaysWithheld) {
  // Both rows are favourites from the start, so the marks made further down agree with what the
  // rows say.
  new_image_record("shot", R"({"favoriteAtMs":3})");
  new_image_record("lan-received", R"({"favoriteAtMs":3})");
  SyncScope off = base_scope();
  off.images = false;
  EXPECT_TRUE(exchange(off).empty());
  // Withholding puts the local id in the skipped set, which outlives the scope that caused it.
  // That is why the later exchange with images on stays empty.
  EXPECT_TRUE(session_.images.skipped.contains("shot"));
  EXPECT_TRUE(session_.images.skipped.contains("lan-received"));

  store_.touch("ocr", "shot", false);
  store_.touch("ocr", "lan-received", false);
  EXPECT_TRUE(exchange(base_scope()).empty()) << "switching images on does not send it";

  // A marked-only rule still offers this device's own record when it is marked, never a
  // received one.
  commit_rule(marked_scope());
  // The marks have to follow the rule's commit, since a changed rule empties the mark intents.
  // Both records get the same mark, so the different outcome comes from the ids: the one starting
  // with lan- counts as received.
  store_.mark("ocr", "shot", "favorite");
  store_.mark("ocr", "lan-received", "favorite");
  EXPECT_EQ(keys_of(exchange(marked_scope())), std::vector<std::string>{"dev:shot"});
}

TEST_F(OutgoingImagesTest, ARecordWithoutItsImageFileWaitsInTheCarryOverSet) {
  // No asset file key yet, as for a record saved before its image is written.
  store_.insert_image_record("pending", std::nullopt);
  store_.touch("ocr", "pending", true);
  EXPECT_TRUE(exchange(base_scope()).empty());
  EXPECT_EQ(session_.pending_images, std::set<std::string>{"pending"});
  EXPECT_TRUE(exchange(base_scope()).empty());
  EXPECT_EQ(session_.pending_images, std::set<std::string>{"pending"}) << "kept while the file is missing";

  // The file arrives without any change-table row: the carry-over set alone brings it.
  store_.execute("UPDATE ocr_records SET image_asset_file_pk = ?1 WHERE id = 'pending'", {png_file("late")});
  const auto sent = exchange(base_scope());
  ASSERT_EQ(keys_of(sent), std::vector<std::string>{"dev:pending"});
  // Still a creation, although the change row that said so was used up by an earlier exchange.
  EXPECT_TRUE(sent[0].created);
  EXPECT_TRUE(session_.pending_images.empty());
}

// Two deletions are compared: "brief" goes before any exchange gave it a key, "sent" after its key
// went out. An image record is deleted by setting deleted_at_ms, so its row stays and can be
// brought back.
TEST_F(OutgoingImagesTest, DeletionsEmptyTheSessionEntryAndSendNothingWithoutAMarkedOnlyRule) {
  new_image_record("brief");
  store_.execute("UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = 'brief'");
  new_image_record("sent");
  ASSERT_EQ(keys_of(exchange(base_scope())), std::vector<std::string>{"dev:sent"});
  EXPECT_FALSE(session_.images.key_map.contains("brief")) << "created and deleted between two exchanges";

  store_.execute("UPDATE ocr_records SET deleted_at_ms = 10 WHERE id = 'sent'");
  store_.touch("ocr", "sent", false);
  // Calling the selection alone shows its deletion list but leaves the session maps as they were.
  // The change row is used up all the same, hence the second touch before the hub's exchange
  // applies the deletion.
  const OutgoingChanges out = collected(base_scope());
  EXPECT_EQ(out.deleted_images, (std::vector<OutgoingDeletion>{{"sent", "dev:sent"}}));
  EXPECT_TRUE(out.image_deletion_changes.empty());

  store_.touch("ocr", "sent", false);
  EXPECT_TRUE(exchange(base_scope()).empty());
  ASSERT_TRUE(session_.images.record_map.contains("dev:sent"));
  // The entry must exist and be empty. A missing entry would read as a record not offered yet, and
  // the restored row below would then go out as new.
  EXPECT_FALSE(session_.images.record_map.at("dev:sent")) << "the key is dead for the session";
  store_.execute("UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = 'sent'");
  store_.touch("ocr", "sent", false);
  EXPECT_TRUE(exchange(base_scope()).empty()) << "an ignored key is never offered again";
}

TEST_F(OutgoingImagesTest, ASelectedRecordDeletedUnderAMarkedOnlyRuleSendsItsDeselection) {
  const SyncScope scope = marked_scope();
  // Committed before the mark is made, because the change of rule would otherwise wipe it.
  commit_rule(scope);
  new_image_record("fav", R"({"favoriteAtMs":3})");
  store_.mark("ocr", "fav", "favorite");
  const auto selected = exchange(scope);
  ASSERT_EQ(selected.size(), 1u);
  ASSERT_TRUE(selected[0].organization);
  EXPECT_EQ(selected[0].organization->selected, true);
  // Kept from the selecting change so that the deselection can be checked against the same
  // generation.
  const auto generation = selected[0].organization->selection_generation;

  store_.execute("UPDATE ocr_records SET deleted_at_ms = 10 WHERE id = 'fav'");
  store_.touch("ocr", "fav", false);
  const auto deselected = exchange(scope);
  ASSERT_EQ(deselected.size(), 1u);
  // Compared as a whole, so a stray field fails the test: a deselection carries the key, the kind
  // and the organization part, with no content and no creation flag.
  SyncChange expected;
  expected.key = "dev:fav";
  expected.record_kind = SyncRecordKind::Ocr;
  expected.organization = SyncOrganization{};
  expected.organization->selected = false;
  expected.organization->selection_rule = selection_rule_hash(scope.selection);
  expected.organization->selection_generation = generation;
  EXPECT_EQ(deselected[0], expected);
  EXPECT_FALSE(session_.images.record_map.at("dev:fav"));
}

// The change table is keyed by id and would give a, b, c when scanned; the rows were inserted as
// c, b, a and the result has to follow that order.
TEST_F(OutgoingImagesTest, EntriesComeInRecordKeyOrder) {
  // Ids in the reverse order of their keys, so the candidate order differs from the result's.
  for (const std::string id : {"c", "b", "a"}) new_image_record(id);
  const OutgoingChanges out = collected(base_scope());
  std::vector<std::string> order;
  for (const CollectedRecord& entry : out.image_entries) order.push_back(entry.map_key);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(OutgoingImagesTest, AFailingBuildRollsTheWholeExchangeBack) {
  // This record could be built without trouble. It is here to show that one failing neighbour also
  // undoes the work done for a good record.
  new_image_record("ok");
  // A record whose image file no longer matches its digest cannot be built.
  const std::int64_t bad = store_.insert_file_asset("assets/bad.png", "not a png", std::string(64, 'a'));
  store_.insert_image_record("broken", bad);
  store_.touch("ocr", "broken", true);
  store_.mark("ocr", "ok", "pin");

  {
    // The exchange is called directly because the fixture's helper expects success. The block ends
    // the write guard before the counts below take their own guard on the same state.
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    EXPECT_FALSE(prepare_outgoing_exchange(session_, **guard, base_scope()));
  }
  // The rollback has to cover the session's memory as well as the database: a key remembered here
  // would make "ok" look already sent on the next try.
  EXPECT_TRUE(session_.images.key_map.empty());
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM temp.tovaline_lan_records"), 2) << "the change rows stay for the next try";
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM temp.tovaline_lan_mark_intents"), 1);
}

// --- Group marks ---------------------------------------------------------------------------

class GroupMarksTest : public OutgoingFixture {
 protected:
  // With "imageGroup" and "g1" this gives {"imageGroup":{"id":"g1","name":"Trip","position":0}}.
  // Image records use the field imageGroup, paste items and path references recordGroup.
  static std::string group_json(const std::string& field, const std::string& id) {
    return R"({")" + field + R"(":{"id":")" + id + R"(","name":"Trip","position":0}})";
  }
  // Existing records are included because most tests insert rows without a session row, and those
  // would otherwise be counted as older than the session.
  static SyncScope group_scope() {
    SyncScope scope = base_scope();
    scope.selection.marked_only = true;
    scope.selection.groups = true;
    scope.selection.include_existing = true;
    return scope;
  }
  // Sets the rule directly instead of committing it, since a commit with a changed rule would
  // empty the marks the test has just made. No change is built here, so image records may lack
  // their file.
  Result<Unit, StorageError> expand(const SyncScope& scope) {
    session_.selection.rule = scope.selection;
    return store_.in_write_transaction(
        [&](db::Connection& conn, Storage&) { return expand_group_marks(session_.selection, scope, conn); });
  }
  // Expansion writes its own marker, group-expanded:g1, beside the user's group:g1, so the two can
  // be counted apart.
  std::int64_t expanded_marks() {
    return store_.count("SELECT COUNT(*) FROM temp.tovaline_lan_mark_intents WHERE marker = 'group-expanded:g1'");
  }
};

TEST_F(GroupMarksTest, MarkingOneMemberOfAWholeGroupMarksEveryLiveMember) {
  for (int i = 0; i < 50; ++i) store_.insert_image_record("m" + std::to_string(i), std::nullopt, group_json("imageGroup", "g1"));
  store_.insert_image_record("deleted-member", std::nullopt, group_json("imageGroup", "g1"));
  store_.execute("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'deleted-member'");
  // Shares the id g1 but belongs to another kind, so a match on the group id alone would wrongly
  // bring it in.
  store_.insert_paste_text("same-group-id-other-kind", "x", group_json("recordGroup", "g1"));
  store_.mark("ocr", "m7", "group:g1");
  store_.mark("ocr", "m8", "group:g1");  // the same group is expanded once

  SyncScope scope = group_scope();
  scope.selection.whole_groups = true;
  ASSERT_TRUE(expand(scope));
  // All of m0 to m49, with m7 and m8 included: the marker is part of the primary key, so they hold
  // both the user's mark and the expanded one.
  EXPECT_EQ(expanded_marks(), 50);
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM temp.tovaline_lan_mark_intents WHERE id = 'deleted-member'"), 0);
  EXPECT_EQ(session_.selection.report, (SelectionReport{50, 0, 0}));
  EXPECT_EQ(rows_of("tovaline_lan_records"), 50) << "every marked record is seeded as a change";
  EXPECT_EQ(rows_of("tovaline_lan_pastes"), 0);

  // Without wholeGroups only the marked members count.
  store_.execute("DELETE FROM temp.tovaline_lan_mark_intents WHERE marker LIKE 'group-expanded:%'");
  scope.selection.whole_groups = false;
  ASSERT_TRUE(expand(scope));
  EXPECT_EQ(expanded_marks(), 0);
  EXPECT_EQ(session_.selection.report, (SelectionReport{2, 0, 0}));
}

TEST_F(GroupMarksTest, StaleAndUnlistedMarksAddNothingAndKeepThePreviousReport) {
  // The mark below names g1 while the row says g2, as when a record changes group after being
  // marked; the row decides.
  store_.insert_image_record("moved", std::nullopt, group_json("imageGroup", "g2"));
  store_.insert_image_record("listed-elsewhere", std::nullopt, group_json("imageGroup", "g1"));
  store_.mark("ocr", "moved", "group:g1");
  store_.mark("ocr", "listed-elsewhere", "GROUP:g1");  // LIKE matches it; the prefix does not
  store_.mark("ocr", "listed-elsewhere", "group:g1");
  // Values no run here could produce, so a report reset to zeros would be told apart from one left
  // alone.
  session_.selection.report = SelectionReport{9, 9, 9};

  SyncScope scope = group_scope();
  scope.selection.whole_groups = true;
  scope.selection.all_groups = false;
  // A listed group is named by kind and id. This entry allows g1 among paste items, which does not
  // cover the image record marked with g1.
  scope.selection.group_keys = {"paste:g1"};
  ASSERT_TRUE(expand(scope));
  EXPECT_EQ(expanded_marks(), 0);
  EXPECT_EQ(session_.selection.report, (SelectionReport{9, 9, 9}));

  scope.selection.groups = false;
  // Every group is allowed now, so the groups switch is the one thing left that holds back the
  // valid mark.
  scope.selection.all_groups = true;
  ASSERT_TRUE(expand(scope));
  EXPECT_EQ(expanded_marks(), 0) << "the rule does not honour groups";
}

TEST_F(GroupMarksTest, TheReportCountsSkippedKindsAndRecordsFromBeforeTheSession) {
  store_.insert_paste_text("text-item", "x", group_json("recordGroup", "g1"));
  store_.insert_paste_image("image-item", store_.insert_file_asset("assets/i.png", "i"), group_json("recordGroup", "g1"));
  store_.insert_path_reference("old-path", group_json("recordGroup", "g1"));
  store_.insert_path_reference("new-path", group_json("recordGroup", "g1"));
  // Writes the session row that makes this path count as new; the three other items have none.
  store_.touch("path_ref", "new-path", true);
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"paste", "text-item"}, {"paste", "image-item"}, {"path_ref", "old-path"}, {"path_ref", "new-path"}})
    store_.mark(kind, id, "group:g1");

  SyncScope scope = group_scope();
  scope.selection.include_existing = false;
  scope.paste_images = false;
  ASSERT_TRUE(expand(scope));
  // text item: shared but from before the session; image item: its kind is off; old path: from
  // before; new path: made in the session.
  EXPECT_EQ(session_.selection.report, (SelectionReport{1, 2, 1}));
  // Items counted as skipped are seeded too. The paths also come to two, not three, because
  // new-path already had its change row from the touch.
  EXPECT_EQ(rows_of("tovaline_lan_pastes"), 2);
  EXPECT_EQ(rows_of("tovaline_lan_paths"), 2);
}

}  // namespace
}  // namespace tova::lan_sync
