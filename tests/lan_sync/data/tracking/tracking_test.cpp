/*
 * Runs plain SQL against a real store whose writer connection carries the temp tables and triggers
 * of the change tracking, then reads those tables to see what was noted. The fixture installs the
 * tracking, seeds one record of each kind and empties the noted rows, so each test starts with
 * known records and no changes. The first tests check what the triggers write; the later ones take
 * the tracking through removal, suspension, reinstall and refused installs, and check which rows
 * and session fields survive. Everything goes through the writer connection, because a SQLite temp
 * table is visible only to the connection that made it.
 */
#include "lan_sync/data/tracking/tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_sync/commands.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

using Rows = std::vector<std::string>;

// Holds the store, the application's session parts and the session installed from them. The
// helpers each take the storage state and the writer lock for one call, so a test must not call
// them while it holds the writer connection itself.
class SessionTrackingTest : public ::testing::Test {
 protected:
  // The order matters: seed ends by deleting from the tracking's temp tables, which exist only
  // once the install has succeeded.
  void SetUp() override {
    auto session = parts_->install_tracking(*store_.state(), "peer-a");
    ASSERT_TRUE(session) << session.error();
    session_ = *session;
    session_->parts = parts_;
    seed();
  }

  // Runs a batch, so one string may hold several statements split by semicolons. A failure ends
  // only this helper, and the message names the SQL that failed.
  void exec(const std::string& sql) {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  // Returns the single integer a query yields. It is mostly a row count, but the annotation test
  // also reads a stored key with it.
  std::int64_t count(const std::string& sql) {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    return (*conn)->query_i64(sql).value();
  }
  // "id=created" rows of one change table, by id.
  Rows changes(const std::string& table) {
    // Gives one string per noted record: an update to p1 reads p1=0, and a record inserted under
    // the tracking reads p1=1. Sorting by id makes the result comparable with a fixed list.
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    auto rows = (*conn)->prepare("SELECT id || '=' || created FROM temp." + table + " ORDER BY id");
    Rows out;
    while (rows->step().value()) out.push_back(rows->column_text(0));
    return out;
  }
  // Empties the five tables that the triggers fill in these tests. Group keys and mark intents
  // stay, as tests put those in by hand.
  void clear_changes() {
    exec("DELETE FROM temp.tovaline_lan_records; DELETE FROM temp.tovaline_lan_pastes; "
         "DELETE FROM temp.tovaline_lan_paths; DELETE FROM temp.tovaline_lan_session_records; "
         "DELETE FROM temp.tovaline_lan_annotations");
  }
  std::int64_t temp_objects(const std::string& type) {
    return count("SELECT count(*) FROM sqlite_temp_master WHERE type='" + type + "' AND name LIKE 'tovaline_lan_%'");
  }

  // One record of each kind, made before the tracking saw anything, and a tag on each.
  void seed() {
    // The triggers are already installed and fire for these inserts too. Without the clearing at
    // the end the records would stand as created 1, and since a later touch never lowers that, no
    // test could see a 0.
    exec("INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('o1', 1, 1, 1, 1)");
    const auto file = store_.insert_asset_file(std::string("assets/paste/a.txt"), std::nullopt);
    exec("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms, text_content) VALUES ('p1', "
         "'text', " + std::to_string(file) + ", 'a.txt', 1, 'hello')");
    store_.insert({.id = "r1", .original_path = "/tmp/x", .filename = "x"});
    exec("INSERT INTO tags (id, name, name_key) VALUES ('t1', 'Work', 'work')");
    // The link tables hold integer keys, so the tag and the records are looked up from their text
    // ids. With one record of each kind, each SELECT links exactly one row.
    exec("INSERT INTO ocr_record_tags SELECT record_pk, (SELECT tag_pk FROM tags WHERE id='t1') FROM ocr_records");
    exec("INSERT INTO paste_item_tags SELECT item_pk, (SELECT tag_pk FROM tags WHERE id='t1') FROM paste_items");
    exec("INSERT INTO path_reference_tags SELECT path_ref_pk, (SELECT tag_pk FROM tags WHERE id='t1') FROM "
         "path_references");
    clear_changes();
  }

  path_ref_seed::PathRefStore store_;
  const std::shared_ptr<const StorageSessionParts> parts_ = application_storage_session_parts();
  std::shared_ptr<SyncStorageSession> session_;
};

// The seven tables are the change tables for records, pastes and paths, plus session records,
// annotations, group keys and mark intents. The trigger count is asserted in four tests, so adding
// or dropping a trigger means changing all four.
TEST_F(SessionTrackingTest, InstallMakesTheTablesAndEveryTriggerByName) {
  EXPECT_EQ(temp_objects("table"), 7);
  EXPECT_EQ(temp_objects("trigger"), 48);
  EXPECT_EQ(session_->local_peer_id, "peer-a");
  EXPECT_FALSE(session_->closed);
  EXPECT_NE(session_->tables, nullptr);
}

TEST_F(SessionTrackingTest, RemovalLeavesNothingBehind) {
  {
    // The write guard has to end with this block, because temp_objects takes the storage state
    // again.
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    auto removed = remove_sync_change_tracking(*session_, **guard);
    ASSERT_TRUE(removed) << removed.error();
  }
  EXPECT_EQ(temp_objects("table"), 0);
  EXPECT_EQ(temp_objects("trigger"), 0);
}

// The application's session steps open every storage session with this tracking and the file
// transfer's tables.
TEST_F(SessionTrackingTest, TheApplicationsStepsOpenStorageSessionsWithTheTracking) {
  {
    // The fixture's own tracking goes first. Otherwise the counts below would pass even if opening
    // the session installed nothing.
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(remove_sync_change_tracking(*session_, **guard));
  }
  ASSERT_EQ(temp_objects("trigger"), 0);
  const auto parts = lan_session_steps(nullptr)->storage_session_parts();
  StorageSessionCache cache;
  auto opened = open_sync_storage_session(cache, parts, *store_.state(), "peer-b", "room", false);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(temp_objects("table"), 7);
  EXPECT_EQ(temp_objects("trigger"), 48);
  EXPECT_NE((*opened)->tables, nullptr);
  // Compares pointers: the steps and the fixture must share one parts object, not two equal ones.
  EXPECT_EQ((*opened)->parts, application_storage_session_parts());
}

// Follows the created column through one record of each kind. 1 stands for a record created or
// newly flagged as collected by hand, 0 for a mere change or deletion, and a 1 is not lowered
// while its row exists.
TEST_F(SessionTrackingTest, RecordTriggersMarkCreationsChangesAndDeletions) {
  // Created during the session: created 1, kept through a delete.
  exec("INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('o2', 1, 2, 1, 1)");
  // The delete trigger would note a 0 for a record without a row. Here the insert has already left
  // o2=1, and that stays.
  exec("DELETE FROM ocr_records WHERE id='o2'");
  // A touch, then the manual-collection flag raises it, clearing it keeps it.
  exec("UPDATE paste_items SET modified_at_ms=2 WHERE id='p1'");
  EXPECT_EQ(changes("tovaline_lan_pastes"), (Rows{"p1=0"}));
  exec("UPDATE paste_items SET unknown_json=json_object('clipboard_collection_manual', json('true')) WHERE id='p1'");
  EXPECT_EQ(changes("tovaline_lan_pastes"), (Rows{"p1=1"}));
  exec("UPDATE paste_items SET unknown_json='{}' WHERE id='p1'");
  // An already-manual record updated again is only a touch.
  exec("UPDATE ocr_records SET unknown_json=json_object('clipboard_collection_manual', json('true')) WHERE id='o1'");
  // Setting the flag had raised o1 to 1. With that row gone, the next update must note 0 although
  // the flag is still set: what raises a record is the flag turning on, not its being on.
  exec("DELETE FROM temp.tovaline_lan_records WHERE id='o1'");
  exec("UPDATE ocr_records SET updated_at_ms=5 WHERE id='o1'");
  // Deleted without an earlier change.
  exec("DELETE FROM path_references WHERE id='r1'");

  EXPECT_EQ(changes("tovaline_lan_records"), (Rows{"o1=0", "o2=1"}));
  EXPECT_EQ(changes("tovaline_lan_pastes"), (Rows{"p1=1"}));
  EXPECT_EQ(changes("tovaline_lan_paths"), (Rows{"r1=0"}));
  // Only o2 was inserted under the tracking. p1 also reads 1 in its change table, but through the
  // flag, and that does not enter it as a record made in this session.
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_session_records WHERE kind='ocr' AND id='o2'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_session_records"), 1);
}

TEST_F(SessionTrackingTest, OrganisationTriggersTouchTheirRecordsOnly) {
  // The cases run in order on one store and lean on each other: the note must be inserted before
  // it is changed or deleted, and the archive pin must exist before it is removed.
  struct Case {
    const char* what;
    std::string sql;
    Rows records, pastes, paths;
  } cases[] = {
      {"note on an image record", "INSERT INTO record_notes VALUES ('ocr', 'o1', 'n', 1, 1)", {"o1=0"}, {}, {}},
      {"note changed", "UPDATE record_notes SET content='m' WHERE kind='ocr'", {"o1=0"}, {}, {}},
      {"note deleted", "DELETE FROM record_notes", {"o1=0"}, {}, {}},
      {"history pin", "INSERT INTO history_pins SELECT record_pk, 0, 1 FROM ocr_records", {"o1=0"}, {}, {}},
      {"paste favourite pin", "INSERT INTO paste_favorite_pins SELECT item_pk, 0, 1 FROM paste_items", {}, {"p1=0"}, {}},
      {"path archive pin", "INSERT INTO path_reference_archive_pins SELECT path_ref_pk, 0, 1 FROM path_references", {},
       {}, {"r1=0"}},
      {"path archive unpin", "DELETE FROM path_reference_archive_pins", {}, {}, {"r1=0"}},
      {"tag removed from a paste item", "DELETE FROM paste_item_tags", {}, {"p1=0"}, {}},
      {"tag renamed", "UPDATE tags SET name='Job' WHERE id='t1'", {"o1=0"}, {}, {"r1=0"}},
  };
  // Each case checks all three change tables, so a trigger that touches a record of the wrong kind
  // fails as well. By the rename the paste item has already lost its tag, which is why only o1 and
  // r1 are noted there.
  for (const Case& c : cases) {
    exec(c.sql);
    EXPECT_EQ(changes("tovaline_lan_records"), c.records) << c.what;
    EXPECT_EQ(changes("tovaline_lan_pastes"), c.pastes) << c.what;
    EXPECT_EQ(changes("tovaline_lan_paths"), c.paths) << c.what;
    // Without this a row from one case would show up in the expected lists of the next.
    clear_changes();
  }
  // A touch never lowers a creation.
  exec("INSERT INTO temp.tovaline_lan_records VALUES ('o1', 1)");
  // The third case deleted the earlier note, so this is an insert again. It touches o1, whose row
  // stands at 1, and must leave it there.
  exec("INSERT INTO record_notes VALUES ('ocr', 'o1', 'again', 1, 1)");
  EXPECT_EQ(changes("tovaline_lan_records"), (Rows{"o1=1"}));
}

TEST_F(SessionTrackingTest, AnnotationDocumentsAreNotedBySourceFile) {
  // Two files with different keys, so the last check can tell whether the trigger noted the source
  // or the rendered one.
  const auto source = store_.insert_asset_file(std::string("assets/ocr/a.png"), std::nullopt);
  const auto rendered = store_.insert_asset_file(std::string("assets/annotations/a.png"), std::nullopt);
  const std::string values = std::to_string(source) + ", " + std::to_string(rendered);
  exec("INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
       "source_height, output_width, output_height, updated_at_ms) VALUES (" + values + ", '{}', 1, 1, 1, 1, 1)");
  exec("UPDATE annotation_documents SET updated_at_ms=2");
  exec("DELETE FROM annotation_documents");
  // Insert, update and delete of one document share a source and therefore leave one row, which
  // outlives the document.
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_annotations"), 1);
  EXPECT_EQ(count("SELECT source_pk FROM temp.tovaline_lan_annotations"), source);
}

// Separates what a reinstall after a removal carries over from what it resets. Group keys and the
// skipped images stay; the selection state, mark intents, noted changes and receive registry start
// anew.
TEST_F(SessionTrackingTest, ReinstallKeepsGroupKeysAndStartsTheRestOver) {
  exec("INSERT INTO temp.tovaline_lan_group_keys VALUES ('ocr', 'g1', 'peer-a:group-1')");
  exec("INSERT INTO temp.tovaline_lan_mark_intents VALUES ('ocr', 'o1', 'note')");
  // Leaves a noted change for o1, so the empty change table after the reinstall means something.
  exec("UPDATE ocr_records SET updated_at_ms=9");
  session_->selection.generation = 7;
  session_->images.skipped.insert("kept");
  // This copy keeps the old registry alive, so the new one cannot be given the same address and
  // the pointer comparison below is reliable.
  const auto old_tables = session_->tables;
  {
    auto guard = write_storage_state(*store_.state());
    // Removal drops the temp tables, g1's row with them. From here on that key can only come back
    // from what the session saved.
    ASSERT_TRUE(remove_sync_change_tracking(*session_, **guard));
  }
  // The writer connection lost nothing else meanwhile; a second key was saved only in the session.
  session_->saved_group_keys.push_back({"paste", "g2", "peer-a:group-2"});
  {
    auto guard = read_storage_state(*store_.state());
    auto reinstalled = parts_->reinstall_tracking(*session_, **guard);
    ASSERT_TRUE(reinstalled) << reinstalled.error();
  }
  EXPECT_FALSE(session_->closed);
  // A new receive registry; the old one goes with its last holder.
  EXPECT_NE(session_->tables, nullptr);
  EXPECT_NE(session_->tables, old_tables);
  EXPECT_EQ(session_->selection, SelectionState{});
  EXPECT_EQ(session_->images.skipped.count("kept"), 1u);
  // g1 was saved from the table at removal and g2 was pushed into the session by hand; both are
  // written back.
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_group_keys"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_records"), 0);
  EXPECT_EQ(temp_objects("trigger"), 48);
  // Installing afresh empties the keys.
  auto fresh = parts_->install_tracking(*store_.state(), "peer-a");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_group_keys"), 0);
}

// The counterpart to the test before: here the tracking is suspended and never removed, so its
// tables are still there at the reinstall and their rows are kept.
TEST_F(SessionTrackingTest, AnEndedSessionsTrackingGoesOnNotingAndItsReinstallKeepsTheRows) {
  exec("UPDATE ocr_records SET updated_at_ms=9");
  // Suspending marks the session closed but leaves tables and triggers on the writer connection,
  // so the inserts that follow are noted although no session is open.
  suspend_sync_change_tracking(*session_);
  EXPECT_TRUE(session_->closed);
  // Written while no session runs (a link down, a rejoin under way).
  const auto file = store_.insert_asset_file(std::string("assets/paste/b.txt"), std::nullopt);
  exec("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms, text_content) VALUES ('p2', "
       "'text', " + std::to_string(file) + ", 'b.txt', 2, 'later')");
  exec("INSERT INTO temp.tovaline_lan_mark_intents VALUES ('paste', 'p2', 'note')");
  {
    auto guard = read_storage_state(*store_.state());
    auto reinstalled = parts_->reinstall_tracking(*session_, **guard);
    ASSERT_TRUE(reinstalled) << reinstalled.error();
  }
  EXPECT_FALSE(session_->closed);
  // o1 was changed before the suspension and p2 inserted during it. Both survive, p2 still as a
  // creation and as a record of the session.
  EXPECT_EQ(changes("tovaline_lan_records"), (Rows{"o1=0"}));
  EXPECT_EQ(changes("tovaline_lan_pastes"), (Rows{"p2=1"}));
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_session_records WHERE kind='paste' AND id='p2'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 1);
  EXPECT_EQ(temp_objects("trigger"), 48);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_temp_master WHERE name LIKE 'tovaline_lan_held_%'"), 0);
  // A session of another room starts afresh.
  auto fresh = parts_->install_tracking(*store_.state(), "peer-a");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(changes("tovaline_lan_pastes").empty());
}

TEST_F(SessionTrackingTest, RefusedInstallsChangeNothing) {
  // Empty, one character over the limit of 128, and holding a colon, the character that parts the
  // peer from the rest in keys such as peer-a:group-1.
  struct Case {
    std::string peer;
    const char* error;
  } cases[] = {{"", "同步设备标识无效"}, {std::string(129, 'a'), "同步设备标识无效"}, {"a:b", "同步设备标识无效"}};
  // A successful install empties the group keys, so this row surviving shows that the refused ones
  // stopped before touching the tables.
  exec("INSERT INTO temp.tovaline_lan_group_keys VALUES ('ocr', 'g1', 'peer-a:group-1')");
  for (const Case& c : cases) {
    auto session = parts_->install_tracking(*store_.state(), c.peer);
    ASSERT_FALSE(session) << c.peer.size();
    EXPECT_EQ(session.error(), c.error);
  }
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_group_keys"), 1);
  // Exactly 128 characters pass. This has to follow the count above, because the install that
  // succeeds here clears the planted key.
  EXPECT_TRUE(parts_->install_tracking(*store_.state(), std::string(128, 'a')));

  // A state built on null has no store behind it. The peer name is valid, so the refusal comes
  // from the storage.
  StorageState closed(nullptr);
  auto refused = parts_->install_tracking(closed, "peer-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SYNC_STORAGE_UNAVAILABLE");
}

TEST_F(SessionTrackingTest, ARuleChangeEmptiesTheMarkIntents) {
  exec("INSERT INTO temp.tovaline_lan_mark_intents VALUES ('ocr', 'o1', 'note')");
  // A local state, apart from the session's own selection, filled in every part so that each one
  // can be seen to be cleared or kept.
  SelectionState state;
  state.rule.tag_names = {"a", "b"};
  state.table["ocr:o1"] = SelectionEntry{"ocr", "o1", 3};
  state.report = SelectionReport{};
  state.generation = 4;
  // The writer connection stays locked to the end of the test, so the checks below query it
  // directly instead of calling exec or count, which would lock it again.
  auto guard = read_storage_state(*store_.state());
  auto conn = lock_writer_connection(**guard);
  // The same rule leaves everything.
  SelectionRule same = state.rule;
  ASSERT_TRUE(clear_mark_intents_on_rule_change(*session_, state, **conn, same));
  EXPECT_EQ(state.table.size(), 1u);
  EXPECT_EQ((*conn)->query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents").value(), 1);
  // Only the order differs: a change.
  SelectionRule reordered = state.rule;
  // Tag names are compared as a sequence: a, b against b, a counts as another rule, although it
  // names the same tags.
  reordered.tag_names = {"b", "a"};
  ASSERT_TRUE(clear_mark_intents_on_rule_change(*session_, state, **conn, reordered));
  EXPECT_EQ((*conn)->query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents").value(), 0);
  // The change empties the table and the report and stores the new rule, but the generation stays
  // at 4; this function does not advance it.
  EXPECT_TRUE(state.table.empty());
  EXPECT_FALSE(state.report);
  EXPECT_EQ(state.rule, reordered);
  EXPECT_EQ(state.generation, 4u);
  // Without the tracking (a closed session) the rule is still stored.
  ASSERT_TRUE((*conn)->execute_batch("DROP TABLE temp.tovaline_lan_mark_intents"));
  SelectionRule other = default_selection_rule();
  // With the intents table dropped, the call must skip the emptying rather than fail on it.
  ASSERT_TRUE(clear_mark_intents_on_rule_change(*session_, state, **conn, other));
  EXPECT_EQ(state.rule, other);
}

}  // namespace
}  // namespace tova::lan_sync
