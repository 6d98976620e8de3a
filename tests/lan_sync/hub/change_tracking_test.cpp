/*
 * Checks how a session's change tracking is taken down from the database. Tracking lives in TEMP
 * tables and triggers on the writer connection; remove_sync_change_tracking drops them in one
 * transaction, copies the group key table into saved_group_keys and marks the session closed. The
 * tests run that against hand-made objects, make it fail, repeat it, and pass the saved keys on to
 * a reopened session. The last one covers BareStorageSessionParts, which opens and reopens
 * sessions without creating tracking.
 */
#include "lan_sync/hub/change_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

// The session's tables as the tracking creates them, a record trigger and two organisation
// triggers, and two group keys.
constexpr const char* kTrackingFixture = R"sql(
CREATE TEMP TABLE tovaline_lan_session_records (kind TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY(kind,id)) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_mark_intents (kind TEXT NOT NULL, id TEXT NOT NULL, marker TEXT NOT NULL, PRIMARY KEY(kind,id,marker)) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_paths (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_pastes (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_records (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_group_keys
  (kind TEXT NOT NULL, local_id TEXT NOT NULL, wire_key TEXT NOT NULL,
  PRIMARY KEY(kind, local_id), UNIQUE(kind, wire_key)) WITHOUT ROWID;
CREATE TEMP TRIGGER tovaline_lan_path_insert AFTER INSERT ON main.path_references BEGIN
  INSERT INTO tovaline_lan_paths VALUES (NEW.id, 1) ON CONFLICT(id) DO UPDATE SET created = 1;
END;
CREATE TEMP TRIGGER tovaline_lan_org_ocr_tags_insert AFTER INSERT ON main.tags BEGIN SELECT 1; END;
CREATE TEMP TRIGGER tovaline_lan_org_path_ref_rename AFTER UPDATE OF name ON main.tags BEGIN SELECT 1; END;
INSERT INTO tovaline_lan_group_keys VALUES ('ocr', 'g1', 'wire-1'), ('paste', 'g2', 'wire-2');
)sql";

// Holds a real store and an open session pointing at it. Each helper takes its guards for the
// length of one call, so helper calls can follow each other, but the TEMP objects stay, because
// they belong to the connection.
class ChangeTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.local_peer_id = "peer";
    session_.database_path = store_.data_dir() / "pelkaro.sqlite3";
  }

  Status<> remove() {
    auto guard = write_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    return remove_sync_change_tracking(session_, **guard);
  }
  void batch(const std::string& sql) {
    auto guard = read_storage_state(*store_.state());
    // TEMP objects are visible to one connection alone, so everything here goes through the writer
    // connection that the tracking uses.
    auto conn = lock_writer_connection(**guard);
    auto done = (*conn)->execute_batch(sql);
    // A failed ASSERT ends this helper and not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(done) << done.error().display();
  }
  std::int64_t count(const std::string& sql) {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    return (*conn)->query_i64(sql).value();
  }
  std::vector<std::string> temp_objects() {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    // Sorted by name so that two snapshots can be compared as a whole. SQLite gives its automatic
    // indexes names that begin with sqlite_autoindex_, so the pattern leaves them out.
    auto rows = (*conn)->prepare("SELECT name FROM sqlite_temp_master WHERE name LIKE 'tovaline_lan_%' ORDER BY name");
    std::vector<std::string> names;
    while (rows->step().value()) names.push_back(rows->column_text(0));
    return names;
  }

  path_ref_seed::PathRefStore store_;
  SyncStorageSession session_;
};

TEST_F(ChangeTrackingTest, RemovalDropsEverythingAndSavesTheGroupKeys) {
  batch(kTrackingFixture);
  // The stale entry must disappear: the saved keys are replaced by the table's rows, not added to.
  session_.saved_group_keys = {SavedGroupKey{"ocr", "stale", "stale"}};
  ASSERT_FALSE(temp_objects().empty());
  auto removed = remove();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(temp_objects().empty());
  EXPECT_TRUE(session_.closed);
  EXPECT_EQ(session_.saved_group_keys,
            (std::vector<SavedGroupKey>{{"ocr", "g1", "wire-1"}, {"paste", "g2", "wire-2"}}));
  // A local write no longer leaves a trace for the ended session.
  store_.execute("CREATE TEMP TABLE tovaline_lan_paths (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID");
  // Had tovaline_lan_path_insert survived, this insert would write r1 into the recreated table and
  // the count would be 1.
  store_.insert(path_ref_seed::PathRefRow{"r1", "/tmp/r1", "r1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM temp.tovaline_lan_paths"), 0);
}

TEST_F(ChangeTrackingTest, AClosedSessionIsLeftAloneAndAMissingKeyTableKeepsTheSavedKeys) {
  batch(kTrackingFixture);
  // Closed by hand while the objects still exist, so a removal that ignored the flag would be seen
  // to drop them.
  session_.closed = true;
  ASSERT_TRUE(remove());
  EXPECT_FALSE(temp_objects().empty()) << "nothing of the database is touched";

  // A connection without any tracking (never installed, or lost with the connection).
  path_ref_seed::PathRefStore bare;
  SyncStorageSession other;
  // With no key table to read, the keys kept from earlier must stay and not give way to an empty
  // list.
  other.saved_group_keys = {SavedGroupKey{"ocr", "g", "w"}};
  auto guard = write_storage_state(*bare.state());
  ASSERT_TRUE(remove_sync_change_tracking(other, **guard));
  EXPECT_TRUE(other.closed);
  EXPECT_EQ(other.saved_group_keys, (std::vector<SavedGroupKey>{{"ocr", "g", "w"}}));
}

TEST_F(ChangeTrackingTest, AFailedRemovalRollsBackAndCanBeRepeated) {
  batch(kTrackingFixture);
  // A view where the drop batch expects a table makes its statement fail half-way.
  store_.execute("CREATE TEMP VIEW tovaline_lan_annotations AS SELECT 1 AS source_pk");
  session_.saved_group_keys = {SavedGroupKey{"ocr", "earlier", "earlier"}};
  const auto before = temp_objects();
  auto failed = remove();
  ASSERT_FALSE(failed);
  // SQLite refuses DROP TABLE on a view and says so in its message, which shows that the planned
  // failure was hit and not some other one.
  EXPECT_NE(failed.error().find("view"), std::string::npos) << failed.error();
  EXPECT_FALSE(session_.closed);
  // Neither the flag nor the keys may change before the removal has succeeded; otherwise a second
  // attempt would return early on closed and leave the triggers behind.
  EXPECT_EQ(session_.saved_group_keys, (std::vector<SavedGroupKey>{{"ocr", "earlier", "earlier"}}));
  EXPECT_EQ(temp_objects(), before) << "the dropped triggers and tables come back with the rollback";

  store_.execute("DROP VIEW temp.tovaline_lan_annotations");
  ASSERT_TRUE(remove());
  EXPECT_TRUE(session_.closed);
  EXPECT_EQ(session_.saved_group_keys.size(), 2u);
}

TEST_F(ChangeTrackingTest, APoisonedWriterFailsTheRemoval) {
  {
    // The read guard ends with this block; remove() needs the write guard and could not get it
    // while this one is held.
    auto guard = read_storage_state(*store_.state());
    (**guard).writer().mutex.mark_poisoned();
  }
  auto failed = remove();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StorageError::lock_poisoned().display());
  EXPECT_FALSE(session_.closed);
}

TEST_F(ChangeTrackingTest, EveryOrganisationTriggerIsDroppedAndNothingElse) {
  std::string triggers;
  std::vector<std::string> org;
  for (const char* kind : {"ocr", "paste", "path_ref"}) {
    for (const char* suffix : {"notes_insert", "notes_update", "notes_delete", "history_insert", "history_delete",
                               "favorites_insert", "favorites_delete", "archive_insert", "archive_delete",
                               "tags_insert", "tags_delete", "rename"}) {
      const std::string name = std::string("tovaline_lan_org_") + kind + "_" + suffix;
      // The table and body are the same throughout because dropping goes by trigger name.
      triggers += "CREATE TEMP TRIGGER " + name + " AFTER INSERT ON main.tags BEGIN SELECT 1; END;\n";
      org.push_back(name);
    }
  }
  triggers += "CREATE TEMP TRIGGER tovaline_lan_paste_insert AFTER INSERT ON main.paste_items BEGIN SELECT 1; END;\n";
  batch(triggers);
  // 3 kinds x 12 suffixes are 36 organisation triggers, plus the paste trigger that must survive.
  ASSERT_EQ(temp_objects().size(), 37u);
  auto guard = read_storage_state(*store_.state());
  auto conn = lock_writer_connection(**guard);
  ASSERT_TRUE(drop_org_change_triggers(**conn));
  // temp_objects locks the writer connection itself, so it has to be free before the call.
  conn->release();
  EXPECT_EQ(temp_objects(), std::vector<std::string>{"tovaline_lan_paste_insert"});
}

TEST_F(ChangeTrackingTest, TheGroupKeysOfAnEndedSessionReachTheNextSessionsReinstall) {
  batch(kTrackingFixture);
  auto session = std::make_shared<SyncStorageSession>(session_);
  {
    // Scoped so that the write guard is released before the session is opened again on the same
    // state.
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(remove_sync_change_tracking(*session, **guard));
  }
  StorageSessionCache cache;
  keep_storage_session(cache, "room", session->database_path, session);
  // Parts whose reinstall notes the keys it is handed.
  struct NotingParts final : BareStorageSessionParts {
    std::vector<SavedGroupKey>* handed = nullptr;
    Status<> reinstall_tracking(SyncStorageSession& reused, Storage&) const override {
      *handed = reused.saved_group_keys;
      reused.closed = false;
      return ok_status();
    }
  };
  std::vector<SavedGroupKey> handed;
  auto parts = std::make_shared<NotingParts>();
  parts->handed = &handed;
  auto reopened = open_sync_storage_session(cache, parts, *store_.state(), "peer", "room", true);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->get(), session.get());
  EXPECT_EQ((*reopened)->parts, parts) << "the reused session goes on with the parts it was opened with";
  EXPECT_EQ(handed, (std::vector<SavedGroupKey>{{"ocr", "g1", "wire-1"}, {"paste", "g2", "wire-2"}}));
}

TEST_F(ChangeTrackingTest, WithoutTheDataExchangeASessionOpensWithoutTracking) {
  const BareStorageSessionParts bare;
  auto fresh = bare.install_tracking(*store_.state(), "peer-1");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)->local_peer_id, "peer-1");
  EXPECT_EQ((*fresh)->database_path, store_.data_dir() / "pelkaro.sqlite3");
  EXPECT_FALSE((*fresh)->closed);
  EXPECT_TRUE(temp_objects().empty());

  // Refused are an empty id, one with a colon and one of 129 bytes; 128 bytes are the longest
  // accepted.
  for (const std::string& bad : {std::string(), std::string("a:b"), std::string(129, 'a')}) {
    auto refused = bare.install_tracking(*store_.state(), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "同步设备标识无效");
  }
  EXPECT_TRUE(bare.install_tracking(*store_.state(), std::string(128, 'a')));
  StorageState closed(nullptr);
  auto none = bare.install_tracking(closed, "peer");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "SYNC_STORAGE_UNAVAILABLE");

  SyncStorageSession reused;
  reused.closed = true;
  // Set away from their defaults so that the reset done by reinstall_tracking shows. Selection and
  // flag start over, but the saved group keys must be left for the reopened session.
  reused.selection.rule.marked_only = true;
  reused.selection.generation = 4;
  reused.saved_group_keys = {SavedGroupKey{"ocr", "g", "w"}};
  auto guard = write_storage_state(*store_.state());
  ASSERT_TRUE(bare.reinstall_tracking(reused, **guard));
  EXPECT_FALSE(reused.closed);
  EXPECT_EQ(reused.selection, SelectionState{});
  EXPECT_EQ(reused.saved_group_keys.size(), 1u);
}

}  // namespace
}  // namespace tova::lan_sync
