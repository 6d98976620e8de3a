/*
 * Runs prepare_outgoing_exchange and commit_selection_rule against a real store, with the
 * session's collection step replaced by lambdas that return chosen records. An exchange collects
 * inside a write transaction on a working copy of the selection state, then turns the records into
 * outgoing changes and updates the session's maps, skipped sets and warnings. The tests read those
 * results back from session_, and database effects through the writer connection. A failure has to
 * leave both the tables and the session as they were.
 */
#include "lan_sync/hub/exchange_transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "lan_sync/session/collecting_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

// A temp table exists only on the connection that created it, so count() has to query the writer
// connection. The fixture does not create this table; a test that needs it does so itself, and one
// test relies on its absence.
constexpr const char* kMarkIntentsTable =
    "CREATE TEMP TABLE tovaline_lan_mark_intents (kind TEXT NOT NULL, id TEXT NOT NULL, marker TEXT NOT NULL, "
    "PRIMARY KEY(kind,id,marker)) WITHOUT ROWID;";

// Favourite, timestamp and image are filled in so that the split test can tell which parts the
// second change leaves out.
SyncChange image_change(const std::string& key, bool created, bool with_annotation) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::Ocr;
  change.created = created;
  change.collected = true;
  change.timestamp = 42;
  change.favorite = true;
  change.image = SyncImage{std::string(64, 'a'), "AAAA"};
  if (with_annotation) {
    SyncAnnotation annotation;
    // One field set is enough to make this a document, as opposed to the empty AnnotationChange{}
    // that stands for a cleared annotation.
    annotation.source_width = 3;
    change.annotation = AnnotationChange{annotation};
  }
  return change;
}

// The map key gets the prefix "map:" so that it differs from the change key, and a mix-up of the
// two shows in the assertions. The state is a plain int behind a pointer, since the tests look
// only at whether the pointer is null.
CollectedRecord collected(const std::string& change_key, std::optional<SyncChange> change, int state = 1) {
  return CollectedRecord{std::make_shared<const int>(state), change_key, "map:" + change_key, change_key,
                         std::move(change)};
}

// The rule that a collection that does nothing else would store: the default check replaces it.
class ExchangeTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.local_peer_id = "peer";
    session_.database_path = store_.data_dir() / "pelkaro.sqlite3";
  }
  // The write guard lives just for this call, so a test can take a read guard as soon as it
  // returns. The same holds for commit().
  Result<OutgoingExchange> prepare(SyncScope rule = {}) {
    auto guard = write_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    return prepare_outgoing_exchange(session_, **guard, std::move(rule));
  }
  Status<> commit(const SyncScope& rule) {
    auto guard = write_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    return commit_selection_rule(session_, **guard, rule);
  }
  // Gives the session a collection that hands back `collection` (inside the transaction it checks).
  void collect(OutgoingCollection collection) {
    session_.parts = collecting_parts(
        [collection](SelectionState& working, const SyncScope& rule, std::set<std::string>, const SyncStorageSession&,
                     const Storage&, const db::Connection& conn) -> Result<OutgoingCollection, StorageError> {
          EXPECT_FALSE(conn.is_autocommit()) << "the collection runs inside the write transaction";
          // The collection has to store the rule in the working state itself; that state reaches
          // the session when the exchange succeeds.
          working.rule = rule.selection;
          return collection;
        });
  }
  std::int64_t count(const std::string& sql) {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    return (*conn)->query_i64(sql).value();
  }

  path_ref_seed::PathRefStore store_;
  SyncStorageSession session_;
};

TEST_F(ExchangeTransactionTest, AClosedSessionRefusesWithoutCollecting) {
  session_.closed = true;
  // Were the writer taken, its poisoned lock would be the answer.
  {
    auto guard = read_storage_state(*store_.state());
    (**guard).writer().mutex.mark_poisoned();
  }
  bool called = false;
  // The generic lambda accepts whatever arguments a collection gets, because the test cares only
  // about whether it is called.
  session_.parts = collecting_parts([&](auto&&...) -> Result<OutgoingCollection, StorageError> {
    called = true;
    return OutgoingCollection{};
  });
  auto result = prepare();
  ASSERT_FALSE(result);
  // The closed check comes before the writer lock: the answer is the closed text, not the poisoned
  // lock's.
  EXPECT_EQ(result.error(), "同步会话已关闭");
  EXPECT_FALSE(called);
}

TEST_F(ExchangeTransactionTest, NothingCollectedStillRefreshesTheSelectionState) {
  // Leftovers of an earlier exchange: the changed rule has to drop the table and the report, while
  // the pending images belong to the collection and stay until one returns a new set.
  session_.pending_images = {"old"};
  session_.selection.table["t"] = SelectionEntry{"ocr", "x", 1};
  session_.selection.report = SelectionReport{1, 2, 3};
  SyncScope rule;
  rule.selection.marked_only = true;
  // Without a collection given, only the rule check runs.
  auto none = prepare(rule);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->changes.empty());
  EXPECT_TRUE(none->file_changes.empty());
  EXPECT_EQ(session_.selection.rule, rule.selection);
  EXPECT_TRUE(session_.selection.table.empty());
  EXPECT_FALSE(session_.selection.report);
  EXPECT_EQ(session_.pending_images, std::set<std::string>{"old"});

  OutgoingCollection collection;
  collection.pending_images = {"new"};
  session_.parts = collecting_parts([&](SelectionState& working, const SyncScope&, std::set<std::string> pending,
                                        const SyncStorageSession&, const Storage&, const db::Connection&)
                                        -> Result<OutgoingCollection, StorageError> {
    // The collection receives the session's previous pending set, and the set it returns replaces
    // that one instead of being merged into it.
    EXPECT_EQ(pending, std::set<std::string>{"old"});
    working.report = SelectionReport{4, 5, 6};
    return collection;
  });
  ASSERT_TRUE(prepare(rule));
  EXPECT_EQ(session_.pending_images, std::set<std::string>{"new"});
  // The rule is the same as in the first exchange, so the report written to the working state is
  // what ends up in the session.
  EXPECT_EQ(session_.selection.report, (SelectionReport{4, 5, 6}));
}

// The split needs both a created record and an annotation document. The record then goes first
// with a cleared annotation, and the document follows as a change to a record that already exists.
TEST_F(ExchangeTransactionTest, ACreatedImageWithAnAnnotationGoesAsTwoChanges) {
  enum class Note { None, Cleared, Document };
  struct Row {
    const char* name;
    bool created;
    Note annotation;
    bool marked_only;
    std::size_t expected;
  };
  const std::vector<Row> rows = {
      {"created with a document", true, Note::Document, false, 2},
      {"created with a document, marked only", true, Note::Document, true, 2},
      {"created without annotation", true, Note::None, false, 1},
      {"created, annotation cleared", true, Note::Cleared, false, 1},
      {"existing with a document", false, Note::Document, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncChange change = image_change("img", row.created, row.annotation == Note::Document);
    if (row.annotation == Note::Cleared) change.annotation = AnnotationChange{};
    // Generation 7, no rule hash and selected: the missing hash lets the test see that the second
    // change gets its hash from the exchange's rule.
    if (row.marked_only) change.organization = SyncOrganization{7, std::nullopt, true};
    OutgoingCollection collection;
    collection.images.push_back(collected("img", change));
    collect(collection);
    SyncScope rule;
    rule.selection.marked_only = row.marked_only;
    auto out = prepare(rule);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->changes.size(), row.expected);
    if (row.expected == 1) {
      // Without a split the change passes through untouched, so a cleared annotation stays in it
      // as it was collected.
      EXPECT_EQ(out->changes[0], change);
      continue;
    }
    SyncChange record = change;
    // Everything but the annotation stays in the first change, including the organisation part
    // exactly as collected.
    record.annotation = AnnotationChange{};
    EXPECT_EQ(out->changes[0], record);
    const SyncChange& second = out->changes[1];
    EXPECT_EQ(second.key, "img");
    // The second change must not be marked as created, since the first one already creates the
    // record under the same key.
    EXPECT_FALSE(second.created);
    EXPECT_TRUE(second.collected);
    EXPECT_FALSE(second.favorite);
    EXPECT_FALSE(second.image);
    EXPECT_FALSE(second.timestamp);
    EXPECT_EQ(second.annotation, change.annotation);
    if (row.marked_only) {
      ASSERT_TRUE(second.organization);
      EXPECT_EQ(second.organization->selection_generation, 7u);
      // The second change repeats the generation and the selected flag and adds the hash of the
      // current rule, but carries no other organisation part such as pins.
      EXPECT_EQ(second.organization->selection_rule, selection_rule_hash(rule.selection));
      EXPECT_EQ(second.organization->selected, true);
      EXPECT_FALSE(second.organization->pins);
    } else {
      EXPECT_FALSE(second.organization);
    }
  }
}

// Covers one collection with each kind of result: skipped, emptied, changed and unchanged images,
// then pastes. Images come before pastes in the outgoing list.
TEST_F(ExchangeTransactionTest, TheBookkeepingFollowsTheCollectionInOrder) {
  session_.images.key_map["map:gone"] = "gone";
  session_.images.record_map["gone"] = std::make_shared<const int>(9);
  session_.images.record_map["kept"] = std::make_shared<const int>(8);
  OutgoingCollection collection;
  collection.skipped_images = {"s1"};
  // Emptied images are named by map key, so "map:gone" has to be resolved through key_map to
  // "gone" before its record is emptied. "map:unknown" has no entry there.
  collection.emptied_images = {"map:gone", "map:unknown"};
  collection.images.push_back(collected("i1", image_change("i1", false, false)));
  collection.images.push_back(collected("i2", std::nullopt));
  collection.skipped_pastes = {"s2"};
  SyncChange paste;
  paste.key = "p1";
  paste.record_kind = SyncRecordKind::PasteImage;
  collection.pastes.push_back(collected("p1", paste));
  collect(collection);

  auto out = prepare();
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->changes.size(), 2u);
  EXPECT_EQ(out->changes[0].key, "i1");
  EXPECT_EQ(out->changes[1].key, "p1");
  // The emptied entry keeps its key; an unknown key changes nothing.
  ASSERT_TRUE(session_.images.record_map.count("gone"));
  // The key stays with a null record, which differs from an erased key: the session still knows
  // the name but holds no state for it.
  EXPECT_EQ(session_.images.record_map["gone"], nullptr);
  EXPECT_NE(session_.images.record_map["kept"], nullptr);
  // A record without a change is remembered but sends nothing.
  EXPECT_NE(session_.images.record_map["i2"], nullptr);
  EXPECT_EQ(session_.images.key_map["map:i2"], "i2");
  EXPECT_EQ(session_.images.skipped, std::set<std::string>{"s1"});
  EXPECT_EQ(session_.pastes.skipped, std::set<std::string>{"s2"});
  // Pastes come in more than one kind, so the kind is kept per key, and known_session_records
  // reports it with the key.
  EXPECT_EQ(session_.pastes.record_kinds["p1"], SyncRecordKind::PasteImage);
  const auto known = known_session_records(session_);
  EXPECT_NE(std::find(known.begin(), known.end(), std::make_pair(std::string("p1"), SyncRecordKind::PasteImage)),
            known.end());
}

// Three path records show the choice: a created one with its file present goes to file_changes, a
// created one without its file is skipped with a warning, and an existing one goes as a plain
// change with no look at the file.
TEST_F(ExchangeTransactionTest, PathReferencesSendTheirFileOrBecomeAWarning) {
  const auto present = store_.write_file("files/here.txt", 3);
  auto path_record = [&](const std::string& id, bool created, const std::string& original) {
    SyncChange change;
    change.key = id;
    change.record_kind = SyncRecordKind::PathFile;
    change.created = created;
    CollectedPathRecord record{collected(id, change), {}};
    record.reference.id = id;
    record.reference.original_path = original;
    record.reference.filename = id + ".txt";
    return record;
  };
  // The warnings start at their limit of 20, so adding one must push out "old-0".
  for (int i = 0; i < 20; ++i) session_.file_warnings.push_back("old-" + std::to_string(i));
  OutgoingCollection collection;
  collection.skipped_paths = {"s"};
  collection.paths.push_back(path_record("missing", true, (store_.scratch() / "nowhere.txt").string()));
  collection.paths.push_back(path_record("here", true, present.string()));
  collection.paths.push_back(path_record("touched", false, (store_.scratch() / "nowhere.txt").string()));
  collect(collection);

  auto out = prepare();
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->file_changes.size(), 1u);
  EXPECT_EQ(out->file_changes[0].change.key, "here");
  EXPECT_EQ(out->file_changes[0].path, present);
  EXPECT_EQ(out->file_changes[0].file_name, "here.txt");
  ASSERT_EQ(out->changes.size(), 1u);
  EXPECT_EQ(out->changes[0].key, "touched");

  EXPECT_EQ(session_.paths.skipped, (std::set<std::string>{"s", "missing"}));
  // The missing file's record is left out of both maps, so the session does not treat it as sent;
  // its id goes to the skipped set next to the collection's own "s".
  EXPECT_FALSE(session_.paths.record_map.count("missing"));
  EXPECT_FALSE(session_.paths.key_map.count("map:missing"));
  EXPECT_TRUE(session_.paths.record_map.count("here"));
  EXPECT_TRUE(session_.paths.record_map.count("touched"));
  ASSERT_EQ(session_.file_warnings.size(), 20u);
  EXPECT_EQ(session_.file_warnings.front(), "old-1");
  // The warning names the file by the reference's filename, not by its id or full path, with the
  // error text on a second line.
  EXPECT_EQ(session_.file_warnings.back(), "missing.txt\n" + StorageError::invalid_data("SYNC_FILE_UNAVAILABLE").display());
}

// The collection deletes a row, changes the working state and only then fails, so there is
// something to undo in the database and in memory.
TEST_F(ExchangeTransactionTest, AFailedCollectionRollsBackAndLeavesTheSessionAsItWas) {
  store_.execute(kMarkIntentsTable);
  store_.execute("INSERT INTO temp.tovaline_lan_mark_intents VALUES ('ocr', 'r1', 'note')");
  session_.pending_images = {"p"};
  const SelectionState before = session_.selection;
  session_.parts = collecting_parts([](SelectionState& working, const SyncScope& rule, std::set<std::string>,
                                       const SyncStorageSession&, const Storage&,
                                       const db::Connection& conn) -> Result<OutgoingCollection, StorageError> {
    TOVA_CHECK(conn.execute_batch("DELETE FROM temp.tovaline_lan_mark_intents"));
    working.rule = rule.selection;
    working.report = SelectionReport{1, 1, 1};
    return err(StorageError::invalid_data("broken record"));
  });
  SyncScope rule;
  rule.selection.notes = true;
  auto out = prepare(rule);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), StorageError::invalid_data("broken record").display());
  EXPECT_EQ(session_.selection, before);
  EXPECT_EQ(session_.pending_images, std::set<std::string>{"p"});
  // The row is back because the delete ran inside the transaction that was rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM temp.tovaline_lan_mark_intents"), 1);
  // The connection was left outside any transaction: the next exchange runs.
  session_.parts = nullptr;
  // SQLite refuses to begin a transaction inside an open one, so a forgotten rollback would make
  // this exchange fail.
  EXPECT_TRUE(prepare(rule));
}

TEST_F(ExchangeTransactionTest, APoisonedWriterFailsWithThePoisonedLockText) {
  {
    auto guard = read_storage_state(*store_.state());
    (**guard).writer().mutex.mark_poisoned();
  }
  auto out = prepare();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), StorageError::lock_poisoned().display());
  // Committing a rule needs the same writer lock, so it fails as well.
  EXPECT_FALSE(commit({}));
}

TEST_F(ExchangeTransactionTest, CommittingARuleChangesOnlyTheSelectionState) {
  // The check as the tracking does it: a changed rule deletes the mark intents.
  struct DeletingParts final : BareStorageSessionParts {
    Result<Unit, StorageError> clear_mark_intents(SelectionState& state, const db::Connection& conn,
                                                  const SelectionRule& rule) const override {
      // An unchanged rule returns before any SQL, which is why the first commit succeeds although
      // the table does not exist yet.
      if (state.rule == rule) return Unit{};
      TOVA_CHECK(conn.execute_batch("DELETE FROM temp.tovaline_lan_mark_intents"));
      state.table.clear();
      state.report.reset();
      state.rule = rule;
      return Unit{};
    }
  };
  session_.parts = std::make_shared<DeletingParts>();
  session_.pending_images = {"p"};
  session_.closed = true;  // no closed check here
  SyncScope same;
  same.selection = session_.selection.rule;
  EXPECT_TRUE(commit(same)) << "an unchanged rule touches no table";

  SyncScope changed;
  changed.selection.tags_enabled = true;
  // The table is still missing, so the delete fails and the error names it. The session must keep
  // the old rule, because the check stops before storing the new one.
  auto missing = commit(changed);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("tovaline_lan_mark_intents"), std::string::npos) << missing.error();
  EXPECT_EQ(session_.selection.rule, same.selection);

  store_.execute(kMarkIntentsTable);
  store_.execute("INSERT INTO temp.tovaline_lan_mark_intents VALUES ('paste', 'p', 'pin')");
  // The same rule is committed again, now with the table in place: the intent row is deleted and
  // the rule reaches the session, while the pending images stay.
  ASSERT_TRUE(commit(changed));
  EXPECT_EQ(session_.selection.rule, changed.selection);
  EXPECT_EQ(session_.pending_images, std::set<std::string>{"p"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM temp.tovaline_lan_mark_intents"), 0);
}

}  // namespace
}  // namespace tova::lan_sync
