// The paste and path passes of the outgoing selection through the hub's exchange: the live text
// left out, items withheld while their kind is not shared, favourites and first offers of path
// references, deletions, the result order, and a re-kinded paste item withheld instead of failing
// every exchange.
#include "lan_sync/data/selection/paste_path_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_sync/data/selection/outgoing_fixture.h"

namespace tova::lan_sync {
namespace {

using OutgoingPastesTest = OutgoingFixture;
using OutgoingPathsTest = OutgoingFixture;

// The key sent is the device id, then paste- and the item's id, so p1 on device dev becomes
// dev:paste-p1. The session maps the local id to that key for later exchanges.
TEST_F(OutgoingPastesTest, ANewTextItemGoesOnceUnderItsPasteKey) {
  store_.insert_paste_text("p1", "hello");
  store_.touch("paste", "p1", true);
  const auto sent = exchange(base_scope());
  ASSERT_EQ(keys_of(sent), std::vector<std::string>{"dev:paste-p1"});
  EXPECT_EQ(sent[0].record_kind, SyncRecordKind::PasteText);
  EXPECT_TRUE(sent[0].created);
  EXPECT_EQ(sent[0].text, "hello");
  EXPECT_EQ(session_.pastes.key_map.at("p1"), "dev:paste-p1");
  EXPECT_EQ(rows_of("tovaline_lan_pastes"), 0);

  store_.touch("paste", "p1", false);
  EXPECT_TRUE(exchange(base_scope()).empty()) << "nothing new since it was sent";
}

TEST_F(OutgoingPastesTest, LiveTextAndItemsOfKindsNotSharedStayOut) {
  store_.insert_paste_text("lan-live-abc", "live");
  store_.insert_paste_text("text-off", "t");
  store_.insert_paste_image("image-off", png_file("image-off"));
  store_.touch("paste", "lan-live-abc", true);
  store_.touch("paste", "text-off", true);
  store_.touch("paste", "image-off", true);
  // A touch writes temp rows only, so it works for an id with no paste item behind it, which is
  // how an item deleted before its first exchange looks.
  store_.touch("paste", "vanished", true);  // its row is gone before the exchange

  SyncScope scope = base_scope();
  scope.paste_text = false;
  scope.paste_images = false;
  const OutgoingChanges out = collected(scope);
  EXPECT_TRUE(out.pastes.entries.empty());
  // The live text is in neither list: it is passed over, not withheld. The missing item is
  // withheld, since it has no key that a deletion could name.
  EXPECT_EQ(out.pastes.withheld_ids, (std::vector<std::string>{"image-off", "text-off", "vanished"}));

  scope.paste_text = true;
  scope.paste_images = true;
  // Does by hand what the hub does after a selection, because the direct call above left the
  // session's skipped set unchanged.
  session_.pastes.skipped.insert(out.pastes.withheld_ids.begin(), out.pastes.withheld_ids.end());
  store_.touch("paste", "lan-live-abc", false);
  store_.touch("paste", "text-off", false);
  store_.touch("paste", "image-off", false);
  EXPECT_TRUE(exchange(scope).empty()) << "withheld for the rest of the session; live text never";

  SyncScope paste_off = base_scope();
  // The text switch is still on here, so it is the general paste switch that withholds the item.
  paste_off.paste = false;
  store_.insert_paste_text("later", "t");
  store_.touch("paste", "later", true);
  EXPECT_EQ(collected(paste_off).pastes.withheld_ids, std::vector<std::string>{"later"});
}

// The clipboard_collection field in unknown_json is what sets such an item apart from ordinary
// text. Leaving it out is not final, unlike withholding: once the switch is on and the item is
// touched, it goes.
TEST_F(OutgoingPastesTest, AClipboardCollectedItemGoesOnlyWithItsClipboardSwitch) {
  store_.insert_paste_text("clip", "c", R"({"clipboard_collection":{"source":"x"}})");
  store_.touch("paste", "clip", true);
  EXPECT_TRUE(exchange(base_scope()).empty());
  EXPECT_FALSE(session_.pastes.skipped.contains("clip")) << "left out, not withheld";

  SyncScope scope = base_scope();
  scope.paste_clipboard_collected = true;
  store_.touch("paste", "clip", true);
  EXPECT_EQ(keys_of(exchange(scope)), std::vector<std::string>{"dev:paste-clip"});
}

// After the first exchange dev:paste-flip stands for a text item. The row then becomes an image
// under the same id, which the remembered text state cannot serve as a base for.
TEST_F(OutgoingPastesTest, AReKindedItemIsWithheldAndTheExchangeGoesOn) {
  store_.insert_paste_text("flip", "words");
  store_.insert_paste_text("steady", "more");
  store_.touch("paste", "flip", true);
  store_.touch("paste", "steady", true);
  ASSERT_EQ(exchange(base_scope()).size(), 2u);

  store_.execute("UPDATE paste_items SET kind = 'image', text_content = NULL, asset_file_pk = ?1 WHERE id = 'flip'",
                 {png_file("flip")});
  // A real change beside the re-kinded item, so the exchange has something to send and would show
  // if "flip" stopped it.
  store_.execute("UPDATE paste_items SET text_content = 'changed' WHERE id = 'steady'");
  store_.touch("paste", "flip", false);
  store_.touch("paste", "steady", false);
  const auto sent = exchange(base_scope());
  EXPECT_EQ(keys_of(sent), std::vector<std::string>{"dev:paste-steady"});
  EXPECT_TRUE(session_.pastes.skipped.contains("flip"));

  // Touched once more to prove that the skipped set, and not just a missing change row, keeps the
  // item out.
  store_.touch("paste", "flip", false);
  EXPECT_TRUE(exchange(base_scope()).empty()) << "and it stays out, without failing later exchanges";
}

// Paste items are deleted outright, without a deletion time in the row. The selection sees a
// change row with no item behind it and, as the session knows a key for the id, reports a
// deletion.
TEST_F(OutgoingPastesTest, ADeletedItemThatWasSentBecomesIgnored) {
  store_.insert_paste_text("p", "x");
  store_.touch("paste", "p", true);
  ASSERT_EQ(exchange(base_scope()).size(), 1u);
  store_.execute("DELETE FROM paste_items WHERE id = 'p'");
  store_.touch("paste", "p", false);

  const OutgoingChanges out = collected(base_scope());
  EXPECT_EQ(out.pastes.deleted, (std::vector<OutgoingDeletion>{{"p", "dev:paste-p"}}));
  // The deletion is handed to the hub for bookkeeping, but peers are told something only under a
  // marked-only rule.
  EXPECT_TRUE(out.pastes.deletion_changes.empty());

  // The direct call above used up the change row, so the hub needs a new one to empty the session
  // entry.
  store_.touch("paste", "p", false);
  EXPECT_TRUE(exchange(base_scope()).empty());
  EXPECT_FALSE(session_.pastes.record_map.at("dev:paste-p"));
}

// The ids are inserted against their alphabetical order, so a result in the change table's own
// order, a, m, z, would fail.
TEST_F(OutgoingPastesTest, EntriesComeInItemKeyOrder) {
  for (const std::string id : {"z", "m", "a"}) {
    store_.insert_paste_text(id, id);
    store_.touch("paste", id, true);
  }
  EXPECT_EQ(keys_of(exchange(base_scope())),
            (std::vector<std::string>{"dev:paste-z", "dev:paste-m", "dev:paste-a"}));
}

// The first offer states the favourite even when it is false, so the receiver starts from a known
// value. Later ones are compared with the remembered state: only the favourite differs, so it
// travels without timestamp or creation flag.
TEST_F(OutgoingPathsTest, AFirstOfferIsACreationWithItsTimeAndAFavouriteTravelsAlone) {
  store_.insert_path_reference("f", "{}", 4242);
  store_.touch("path_ref", "f", true);
  SyncScope scope = base_scope();
  scope.file_favorites = true;
  const auto first = exchange(scope);
  ASSERT_EQ(keys_of(first), std::vector<std::string>{"dev:path-f"});
  EXPECT_EQ(first[0].record_kind, SyncRecordKind::PathFile);
  EXPECT_TRUE(first[0].created);
  EXPECT_EQ(first[0].timestamp, 4242);
  EXPECT_EQ(first[0].favorite, false);
  // A path reference is offered without the file's content; the change holds details about it,
  // none of these parts.
  EXPECT_FALSE(first[0].content || first[0].text || first[0].image || first[0].file || first[0].annotation);

  store_.execute(R"(UPDATE path_references SET unknown_json = '{"favoriteAtMs":8}' WHERE id = 'f')");
  store_.touch("path_ref", "f", false);
  const auto favourite = exchange(scope);
  ASSERT_EQ(favourite.size(), 1u);
  EXPECT_FALSE(favourite[0].created);
  EXPECT_FALSE(favourite[0].timestamp);
  EXPECT_EQ(favourite[0].favorite, true);

  // Without the favourite switch the change is not sent, but the new state is remembered.
  scope.file_favorites = false;
  // The favourite goes back from true to false while its switch is off, so there is a difference
  // to remember and nothing to send.
  store_.execute("UPDATE path_references SET unknown_json = '{}' WHERE id = 'f'");
  store_.touch("path_ref", "f", false);
  const OutgoingChanges out = collected(scope);
  ASSERT_EQ(out.paths.entries.size(), 1u);
  // An entry without a change still reaches the hub, so the new state becomes the base for later
  // comparisons.
  EXPECT_FALSE(out.paths.entries[0].record.change);
  EXPECT_FALSE(out.paths.entries[0].reference.favorite);
}

// Compared with its remembered state, the record would yield a bare favourite change, as in the
// test before. Being newly selected, it is built as if never offered, with creation flag and time.
TEST_F(OutgoingPathsTest, AnOwnRecordNewlySelectedUnderAMarkedOnlyRuleIsSentWholeAgain) {
  store_.insert_path_reference("p", "{}", 77);
  store_.touch("path_ref", "p", true);
  SyncScope scope = marked_scope();
  scope.file_favorites = true;
  scope.selection.include_existing = true;
  ASSERT_EQ(exchange(base_scope()).size(), 1u);

  commit_rule(scope);
  store_.execute(R"(UPDATE path_references SET unknown_json = '{"favoriteAtMs":8}' WHERE id = 'p')");
  // No touch goes with it: the mark alone makes the path a candidate, and it comes after the
  // commit so that the new rule does not empty it.
  store_.mark("path_ref", "p", "favorite");
  const auto sent = exchange(scope);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].created) << "its remembered state is not used as the base";
  EXPECT_EQ(sent[0].timestamp, 77);
  EXPECT_EQ(sent[0].favorite, true);
  ASSERT_TRUE(sent[0].organization);
  EXPECT_EQ(sent[0].organization->selected, true);

}

TEST_F(OutgoingPathsTest, PathsFirstSeenWhileFilesAreOffAreWithheld) {
  store_.insert_path_reference("p");
  store_.touch("path_ref", "p", true);
  SyncScope scope = base_scope();
  scope.files = false;
  EXPECT_TRUE(exchange(scope).empty());
  // The withheld id stays in the session's set, so the touch and the scope with files on that
  // follow bring nothing.
  EXPECT_TRUE(session_.paths.skipped.contains("p"));
  store_.touch("path_ref", "p", false);
  EXPECT_TRUE(exchange(base_scope()).empty());
}

TEST_F(OutgoingPathsTest, ADeletedSelectedPathSendsItsDeselectionUnderAMarkedOnlyRule) {
  const SyncScope scope = marked_scope();
  commit_rule(scope);
  store_.insert_path_reference("p", R"({"favoriteAtMs":1})");
  store_.touch("path_ref", "p", true);
  store_.mark("path_ref", "p", "favorite");
  ASSERT_EQ(keys_of(exchange(scope)), std::vector<std::string>{"dev:path-p"});

  store_.execute("DELETE FROM path_references WHERE id = 'p'");
  store_.touch("path_ref", "p", false);
  // The selection is called alone to look at its two lists: the deletion for the session's
  // bookkeeping, and the change that tells peers the path is no longer selected.
  const OutgoingChanges out = collected(scope);
  EXPECT_EQ(out.paths.deleted, (std::vector<OutgoingDeletion>{{"p", "dev:path-p"}}));
  ASSERT_EQ(out.paths.deletion_changes.size(), 1u);
  const SyncChange& change = out.paths.deletion_changes[0];
  EXPECT_EQ(change.key, "dev:path-p");
  EXPECT_EQ(change.record_kind, SyncRecordKind::PathFile);
  EXPECT_FALSE(change.created);
  ASSERT_TRUE(change.organization);
  EXPECT_EQ(change.organization->selected, false);

  const OutgoingCollection hub = to_outgoing_collection(out);
  ASSERT_EQ(hub.paths.size(), 1u) << "only the deletion with a key reaches the hub";
  // An empty state tells the hub to keep the key as ignored, while the change beside it is what
  // goes out.
  EXPECT_FALSE(hub.paths[0].record.state);
  EXPECT_EQ(hub.paths[0].record.change, change);
}

// The path never had a key, so no peer can know it and there is nothing to withdraw. The selection
// still lists the id with an empty key, and the conversion for the hub drops it.
TEST_F(OutgoingPathsTest, APathGoneBeforeItsFirstOfferIsReportedWithoutAKeyAndLeftAlone) {
  store_.insert_path_reference("brief");
  store_.touch("path_ref", "brief", true);
  store_.execute("DELETE FROM path_references WHERE id = 'brief'");
  const OutgoingChanges out = collected(base_scope());
  EXPECT_EQ(out.paths.deleted, (std::vector<OutgoingDeletion>{{"brief", std::nullopt}}));
  EXPECT_TRUE(to_outgoing_collection(out).paths.empty());
}

// Path references follow the same rule as the other passes: the order in which the rows were
// inserted, not the order of their ids.
TEST_F(OutgoingPathsTest, EntriesComeInPathKeyOrder) {
  for (const std::string id : {"z", "m", "a"}) {
    store_.insert_path_reference(id);
    store_.touch("path_ref", id, true);
  }
  EXPECT_EQ(keys_of(exchange(base_scope())), (std::vector<std::string>{"dev:path-z", "dev:path-m", "dev:path-a"}));
}

}  // namespace
}  // namespace tova::lan_sync
