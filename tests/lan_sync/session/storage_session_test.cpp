/*
 * Checks how a storage session is opened, kept for reuse and matched against the store, and how
 * the state of a LAN session is made and torn down. keep_storage_session puts an ended session
 * into a cache under a room and a database path; open_sync_storage_session then takes it back out
 * and reinstalls it, or drops it and builds a fresh one. Failures come back as results with an
 * error text, so the tests compare that text and also what the cache still holds. The last two
 * tests use neither store nor cache and watch stop flags and worker threads.
 */
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/lan_state.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

class StorageSessionTest : public ::testing::Test {
 protected:
  // Must name the file the store itself has open: opened sessions are expected to carry exactly
  // this path, and the reuse and lock checks compare against it.
  std::filesystem::path database() const { return store_.data_dir() / "pelkaro.sqlite3"; }

  // A session that ended with changes still waiting for the hub.
  std::shared_ptr<SyncStorageSession> ended_session(const std::string& peer) {
    auto session = std::make_shared<SyncStorageSession>();
    session->local_peer_id = peer;
    session->database_path = database();
    session->closed = true;
    // Differs from a default SelectionState on purpose, so that a reset of the selection during
    // reuse can be seen.
    session->selection.rule.marked_only = true;
    SyncChange change;
    change.key = "k";
    fill_outbox(session->outbox, {{change}}, {});
    // The counter and the waiting batch move to 7 together. A fresh numbering starts at 1, so a
    // front sequence of 1 after the open proves renumbering, and one still at 7 proves that
    // nothing was touched.
    session->outbox.last_sequence = 7;
    session->outbox.batches.front().sequence = 7;
    return session;
  }

  path_ref_seed::PathRefStore store_;
  StorageSessionCache cache_;
  // The parts sessions are opened with, an instance of their own so that a session shows it kept them.
  const std::shared_ptr<const StorageSessionParts> parts_ = std::make_shared<const BareStorageSessionParts>();
};

TEST_F(StorageSessionTest, AReusedSessionComesBackReinstalledWithItsOutboxRenumbered) {
  auto ended = ended_session("peer");
  keep_storage_session(cache_, "room", database(), ended);
  auto opened = open_sync_storage_session(cache_, parts_, *store_.state(), "peer", "room", true);
  ASSERT_TRUE(opened) << opened.error();
  // Compares addresses: the very object that was cached must come back, not a copy with equal
  // contents.
  EXPECT_EQ(opened->get(), ended.get());
  EXPECT_EQ(ended->parts, parts_);
  EXPECT_FALSE(ended->closed);
  EXPECT_EQ(ended->selection, SelectionState{});
  ASSERT_EQ(ended->outbox.batches.size(), 1u) << "the waiting change is not lost";
  EXPECT_EQ(outbox_front_sequence(ended->outbox), 1u);
  // Reuse moves the session out of the cache, room id included, so a second open cannot hand the
  // same session to another caller.
  EXPECT_EQ(cache_.session, nullptr);
  EXPECT_TRUE(cache_.room_id.empty());
}

// The cached session is kept for "room", "peer" and the row's path. Each row departs from a
// matching request in one point only, so a wrongly reused session names the condition that was not
// checked.
TEST_F(StorageSessionTest, AnythingButTheSameRoomPeerAndDatabaseOpensAFreshSession) {
  struct Row {
    const char* name;
    std::string room;
    std::string peer;
    bool reuse;
    std::filesystem::path cached_path;
  };
  const std::vector<Row> rows = {
      {"reuse not allowed", "room", "peer", false, database()},
      {"another room", "other", "peer", true, database()},
      {"another peer", "room", "other-peer", true, database()},
      {"another database", "room", "peer", true, store_.scratch() / "elsewhere" / "pelkaro.sqlite3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ended = ended_session("peer");
    keep_storage_session(cache_, "room", row.cached_path, ended);
    auto opened = open_sync_storage_session(cache_, parts_, *store_.state(), row.peer, row.room, row.reuse);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(opened->get(), ended.get());
    EXPECT_EQ((*opened)->local_peer_id, row.peer);
    EXPECT_EQ((*opened)->database_path, database());
    // The ended session had one waiting change, so an empty outbox shows that nothing was carried
    // over into the fresh one.
    EXPECT_TRUE(outbox_empty((*opened)->outbox));
    EXPECT_EQ((*opened)->parts, parts_);
    EXPECT_EQ(cache_.session, nullptr) << "the cached one is dropped";
  }
  // Nothing cached at all.
  auto opened = open_sync_storage_session(cache_, parts_, *store_.state(), "peer", "room", true);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->local_peer_id, "peer");
}

TEST_F(StorageSessionTest, TheOpenReportsItsFailures) {
  // A poisoned cache lock must end the open with an error instead of a fresh session. The
  // fixture's cache stays poisoned, which is why the rest of this test uses a local one.
  cache_.mutex.mark_poisoned();
  auto poisoned = open_sync_storage_session(cache_, parts_, *store_.state(), "peer", "room", true);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "SYNC_STATE_UNAVAILABLE");

  StorageSessionCache cache;
  // The two overrides fail with different texts, so the error tells which path the open took:
  // install_tracking for a fresh session, reinstall_tracking for a cached one.
  struct FailingParts final : BareStorageSessionParts {
    Result<std::shared_ptr<SyncStorageSession>> install_tracking(const StorageState&,
                                                                  const std::string&) const override {
      return err(std::string("install failed"));
    }
    Status<> reinstall_tracking(SyncStorageSession&, Storage&) const override {
      return err(std::string("reinstall failed"));
    }
  };
  const auto failing = std::make_shared<const FailingParts>();
  auto fresh = open_sync_storage_session(cache, failing, *store_.state(), "peer", "room", false);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "install failed");

  // A failed reinstall keeps the session with its waiting changes for the next attempt.
  auto ended = ended_session("peer");
  keep_storage_session(cache, "room", database(), ended);
  auto reused = open_sync_storage_session(cache, failing, *store_.state(), "peer", "room", true);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), "reinstall failed");
  EXPECT_EQ(cache.session, ended);
  EXPECT_EQ(cache.room_id, "room");
  // Still 7, not 1: the outbox must not be renumbered before the reinstall has succeeded, or the
  // kept session would come back changed by a failed attempt.
  EXPECT_EQ(ended->outbox.batches.front().sequence, 7u);
}

TEST_F(StorageSessionTest, TheSessionsDatabaseMustStillBeTheStores) {
  SyncStorageSession session;
  session.database_path = database();
  {
    // The block ends the guard's life before the next call, so the later lock calls do not run
    // while this one is still held.
    auto guard = lock_session_storage(*store_.state(), session);
    ASSERT_TRUE(guard) << guard.error();
  }
  // The same file written another way is the same database.
  session.database_path = store_.data_dir() / "." / "pelkaro.sqlite3";
  EXPECT_TRUE(lock_session_storage(*store_.state(), session));

  session.database_path = store_.scratch() / "moved" / "pelkaro.sqlite3";
  auto moved = lock_session_storage(*store_.state(), session);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "SYNC_STORAGE_CHANGED");

  // A state without an open storage is reported with the same code as a moved database, so callers
  // have one case to handle.
  StorageState closed(nullptr);
  auto none = lock_session_storage(closed, session);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "SYNC_STORAGE_CHANGED");
}

TEST_F(StorageSessionTest, KnownRecordsCarryTheirKindAndLeaveTransfersOut) {
  SyncStorageSession session;
  session.images.record_map["img"] = nullptr;  // an emptied entry is still known
  session.pastes.record_map["paste-text"] = std::make_shared<const int>(1);
  session.pastes.record_map["paste-image"] = std::make_shared<const int>(2);
  // Paste records count as PasteText unless record_kinds says otherwise; "paste-text" has no entry
  // there and must still get its kind.
  session.pastes.record_kinds["paste-image"] = SyncRecordKind::PasteImage;
  session.paths.record_map["path"] = std::make_shared<const int>(3);
  session.paths.record_map["peer:transfer-1"] = std::make_shared<const int>(4);
  auto known = known_session_records(session);
  // Sorting by key keeps the comparison independent of the order in which the maps are walked. The
  // transfer record "peer:transfer-1" is the one key missing from the expected list.
  std::sort(known.begin(), known.end());
  const std::vector<std::pair<std::string, SyncRecordKind>> expected = {{"img", SyncRecordKind::Ocr},
                                                                        {"paste-image", SyncRecordKind::PasteImage},
                                                                        {"paste-text", SyncRecordKind::PasteText},
                                                                        {"path", SyncRecordKind::PathFile}};
  EXPECT_EQ(known, expected);
}

TEST_F(StorageSessionTest, FileWarningsKeepTheNewestTwenty) {
  std::vector<std::string> warnings;
  for (int i = 0; i < 25; ++i) warnings.push_back(std::to_string(i));
  // New warnings are appended at the back, so trimming cuts from the front: of 0 to 24, the five
  // oldest (0 to 4) go and 5 becomes the first.
  trim_file_warnings(warnings);
  ASSERT_EQ(warnings.size(), 20u);
  EXPECT_EQ(warnings.front(), "5");
  EXPECT_EQ(warnings.back(), "24");
}

TEST(LanSessionStateTest, EachSessionHasItsOwnNumberAndStopFlag) {
  auto first = new_lan_session_state({});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto second = new_lan_session_state({flag, nullptr, "/db/pelkaro.sqlite3", "peer"});
  EXPECT_GT(second->session_number, first->session_number);
  ASSERT_NE(first->stop, nullptr);
  // A flag passed in is shared, not copied, so whoever holds it can stop the session. Without one
  // the session gets a flag of its own, which is why stopping the second leaves the first running.
  EXPECT_EQ(second->stop, flag);
  EXPECT_EQ(second->local_peer_id, "peer");
  flag->store(true);
  EXPECT_TRUE(second->stop_requested());
  EXPECT_FALSE(first->stop_requested());
}

// The session owns the worker and the worker holds the session, so the destructor can run on a
// thread from its own worker list. A thread cannot join itself, so teardown has to cope with that
// case.
TEST(LanSessionStateTest, AWorkerMayDropTheLastReferenceToItsSession) {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  {
    auto session = new_lan_session_state({});
    std::weak_ptr<LanSession> weak = session;
    PoisonLock lock(session->workers_mutex);
    // The worker waits for release, which is set only after the block has dropped the test's own
    // reference; this makes held the last one. The lambda is mutable because reset() changes the
    // captured pointer.
    session->workers.emplace_back([held = session, &release, &done]() mutable {
      while (!release.load()) std::this_thread::yield();
      held.reset();  // the last reference goes on the worker's own thread
      done.store(true);
    });
  }
  release.store(true);
  while (!done.load()) std::this_thread::yield();

  auto joined = new_lan_session_state({});
  std::atomic<int> ran{0};
  {
    PoisonLock lock(joined->workers_mutex);
    for (int i = 0; i < 3; ++i) joined->workers.emplace_back([&ran] { ran.fetch_add(1); });
  }
  // The count can be read right after the join because all three workers have finished by then.
  // The list must also end up empty, so that no joined thread is left in it.
  join_lan_session_workers(*joined);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(joined->workers.empty());
}

}  // namespace
}  // namespace tova::lan_sync
