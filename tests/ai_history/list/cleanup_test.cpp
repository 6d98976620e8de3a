/*
 * Checks the two-step cleanup of AI history against rows seeded through a store helper. A preview
 * call returns the number of selected operations and a token computed from their ids. A second
 * call hands that token back with the apply flag set, and rows go away when the token still
 * matches the selection made at that moment. Both calls therefore need the same filter, and a
 * change to the selected set in between calls for a new preview. The cases cover which operations
 * are held back, which rows leave with an operation, and which tokens are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_history/history_list.h"
#include "ai_history/list/history_store.h"
#include "core/crypto.h"

namespace tova::ai_history {
namespace {

using list_testing::ChangeRow;
using list_testing::HistoryStore;
using list_testing::OperationRow;

// Returns the bare message of an InvalidData error, without the prefix that display() puts in
// front of it. Another kind of error yields its display text, so a failed comparison prints what
// really happened instead of dereferencing a null pointer.
std::string error_code(const StorageError& e) {
  const auto* data = e.as<StorageError::InvalidData>();
  return data ? data->message : e.display();
}

// First step: no token and apply false, so the call reports count and token and deletes nothing.
Result<CleanupRun, StorageError> preview(HistoryStore& store, const HistoryFilter& filter = {}) {
  return run_ai_history_cleanup(store.storage(), filter, std::nullopt, false);
}
// Second step: apply is true and the token must come from a preview made with the same filter.
Result<CleanupRun, StorageError> cleanup(HistoryStore& store, const std::string& token, const HistoryFilter& filter = {}) {
  return run_ai_history_cleanup(store.storage(), filter, token, true);
}

// The literal digest and the digest of "[]" must agree, which fixes both the hash and the text
// being hashed. The second id contains a quote, which has to be escaped as in JSON before hashing.
// Swapping two ids changes the token, so the selection must list its ids in a stable order or a
// preview could not be confirmed.
TEST(CleanupPreviewToken, IsTheDigestOfTheCompactIdArray) {
  EXPECT_EQ(cleanup_preview_token({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(cleanup_preview_token({}), sha256_hex_of("[]"));
  EXPECT_EQ(cleanup_preview_token({"a", "b\"c"}), sha256_hex_of(R"(["a","b\"c"])"));
  EXPECT_NE(cleanup_preview_token({"a", "b"}), cleanup_preview_token({"b", "a"}));
}

TEST(HistoryCleanup, EmptySelectionPreviewsTheEmptyTokenAndRemovesNothing) {
  HistoryStore store;
  // The store is not empty here: the one operation is left out because it is still running.
  store.add_operation({.id = "running", .state = "running"});
  auto seen = preview(store);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->count, 0);
  EXPECT_EQ(seen->token, sha256_hex_of("[]"));
  // An empty selection still has a token, and applying it succeeds with zero removed rather than
  // failing.
  auto done = cleanup(store, seen->token);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->removed, 0);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_operations"), 1);
}

TEST(HistoryCleanup, RefusesAnInvalidFilterAndPendingAsAStatus) {
  HistoryStore store;
  // This operation is finished and has no changes, so the token for "a" passed below fits the
  // unfiltered selection. The refusals then come from the filter, with the code INVALID and not
  // CONFLICT.
  store.add_operation({.id = "a", .ended_at_ms = 5});
  // "pending" is a proper status when listing, but a cleanup refuses it, even next to an accepted
  // one such as "confirmed". "done" is no status at all.
  const std::vector<std::vector<std::string>> refused_statuses = {{"pending"}, {"confirmed", "pending"}, {"done"}};
  for (const auto& statuses : refused_statuses) {
    HistoryFilter filter;
    filter.statuses = statuses;
    // Both steps must validate the filter, so a bad one fails at the preview already.
    for (const bool apply : {false, true}) {
      auto r = run_ai_history_cleanup(store.storage(), filter, cleanup_preview_token({"a"}), apply);
      ASSERT_FALSE(r) << json_string_array(statuses);
      EXPECT_EQ(error_code(r.error()), "AI_HISTORY_INVALID");
      EXPECT_EQ(r.error().display(), "数据格式错误：AI_HISTORY_INVALID");
    }
  }
  // The lower bound is inclusive and the upper one exclusive, so 5 to 5 can hold no time. It is
  // reported as an error instead of being treated as an empty selection.
  HistoryFilter empty_range;
  empty_range.from_ms = 5;
  empty_range.to_ms = 5;
  auto r = preview(store, empty_range);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), "AI_HISTORY_INVALID");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_operations"), 1);
}

// Seeds fourteen operations, seven deletable and seven held, and runs a full preview and cleanup
// over them. Most come in pairs: one operation whose change is referred to, and another whose
// change refers to it. When adding a pair, update the counts and both id lists at the end.
TEST(HistoryCleanup, NeverSelectsWhatAnUndoStillNeeds) {
  HistoryStore store;
  // Deletable: resolved, nothing of another operation builds on them.
  store.add_operation({.id = "done", .ended_at_ms = 10});
  store.add_change({.id = "done1", .operation_id = "done", .status = "confirmed", .resolved_at_ms = 11});
  store.add_operation({.id = "empty", .ended_at_ms = 10});
  // Still running, or holding a pending change.
  store.add_operation({.id = "running", .state = "running"});
  store.add_operation({.id = "pending", .ended_at_ms = 10});
  store.add_change({.id = "pending1", .operation_id = "pending", .status = "pending", .retained = true});
  // One pending change is enough to hold the whole operation, although this second change is
  // already confirmed.
  store.add_change({.id = "pending2", .operation_id = "pending", .status = "confirmed", .resolved_at_ms = 12});
  // A retained change of a later operation replaced this one's change (its undo restores to it).
  store.add_operation({.id = "base", .ended_at_ms = 10});
  store.add_change({.id = "base1", .operation_id = "base", .status = "confirmed", .resolved_at_ms = 11});
  store.add_operation({.id = "later", .ended_at_ms = 20});
  // previous_token carries the id of the change that was replaced, here base1. That reference
  // holds "base", while "later" is held by its own pending change.
  store.add_change({.id = "later1", .operation_id = "later", .status = "pending", .retained = true,
                    .previous_token = "base1"});
  // The same, but the later change is no longer retained: nothing needs the token any more.
  store.add_operation({.id = "freed", .ended_at_ms = 10});
  store.add_change({.id = "freed1", .operation_id = "freed", .status = "confirmed", .resolved_at_ms = 11});
  store.add_operation({.id = "after", .ended_at_ms = 20});
  store.add_change({.id = "after1", .operation_id = "after", .status = "superseded", .resolved_at_ms = 21,
                    .previous_token = "freed1"});
  // An operation whose own later change builds on its earlier one is not held by itself.
  store.add_operation({.id = "chain", .ended_at_ms = 10});
  store.add_change({.id = "chain1", .operation_id = "chain", .status = "confirmed", .resolved_at_ms = 11});
  // This change is retained and points at chain1, but both belong to "chain". A reference counts
  // as a hold when it comes from another operation, and being retained does not block a change's
  // own operation.
  store.add_change({.id = "chain2", .operation_id = "chain", .status = "confirmed", .resolved_at_ms = 11,
                    .retained = true, .previous_token = "chain1"});
  // Group membership: a revision or a snapshot of a retained change of another operation.
  store.add_operation({.id = "grouped", .ended_at_ms = 10});
  store.add_change({.id = "grouped1", .operation_id = "grouped", .status = "undone", .resolved_at_ms = 11});
  store.add_operation({.id = "snapped", .ended_at_ms = 10});
  store.add_change({.id = "snapped1", .operation_id = "snapped", .status = "undone", .resolved_at_ms = 11});
  store.add_operation({.id = "regroup", .ended_at_ms = 30});
  // Two retained changes are used so that the revision and the snapshot hang on different ones,
  // and each kind of reference has to hold its target by itself.
  store.add_change({.id = "regroup1", .operation_id = "regroup", .status = "pending", .retained = true});
  store.add_change({.id = "regroup2", .operation_id = "regroup", .status = "pending", .retained = true});
  store.exec("INSERT INTO ai_group_revisions(change_id,kind,group_id,previous_token) VALUES "
             "('regroup1','content','g','grouped1')");
  store.exec("INSERT INTO ai_group_snapshots(change_id,kind,group_id,token) VALUES ('regroup2','content','g','snapped1')");
  // A revision or snapshot of a change that is no longer retained holds nothing.
  store.add_operation({.id = "loose", .ended_at_ms = 10});
  store.add_change({.id = "loose1", .operation_id = "loose", .status = "undone", .resolved_at_ms = 11});
  store.add_operation({.id = "dropped", .ended_at_ms = 30});
  store.add_change({.id = "dropped1", .operation_id = "dropped", .status = "undone", .resolved_at_ms = 31});
  store.exec("INSERT INTO ai_group_revisions(change_id,kind,group_id,previous_token) VALUES "
             "('dropped1','content','h','loose1')");

  auto seen = preview(store);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->count, 7);
  // The ids are in ascending order, not in the order of insertion: "after" was added ninth or
  // later among the rows but comes first. Any other order would give a different token.
  EXPECT_EQ(seen->token, cleanup_preview_token({"after", "chain", "done", "dropped", "empty", "freed", "loose"}));
  // The preview changes nothing.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_operations"), 14);

  auto done = cleanup(store, seen->token);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->removed, 7);
  EXPECT_EQ(store.ids("SELECT id FROM ai_operations ORDER BY id"), "base,grouped,later,pending,regroup,running,snapped");
  // A second round finds nothing more: what is left is held.
  auto again = preview(store);
  ASSERT_TRUE(again);
  // Deleting the seven does not release others, because the operations that do the holding,
  // "later" and "regroup", are still there.
  EXPECT_EQ(again->count, 0);
}

TEST(HistoryCleanup, DeletesTheOperationsWithTheirChangeBoundRowsAndKeepsReceipts) {
  HistoryStore store;
  store.exec("INSERT INTO assets(kind,content_sha256,byte_size,created_at_ms) VALUES ('image',NULL,1,1)");
  store.exec("INSERT INTO asset_files(asset_pk,managed_path,byte_size) VALUES ((SELECT MAX(asset_pk) FROM assets),'a.png',1)");
  // Reads the key back instead of assuming a value, since the reference rows below must point at
  // an existing file row.
  const std::int64_t asset = store.count("SELECT MAX(asset_file_pk) FROM asset_files");
  store.add_operation({.id = "old", .ended_at_ms = 10});
  store.add_change({.id = "old1", .operation_id = "old", .status = "undone", .resolved_at_ms = 11});
  store.add_change({.id = "old2", .operation_id = "old", .status = "undone", .resolved_at_ms = 12});
  store.exec("INSERT INTO ai_group_revisions(change_id,kind,group_id,previous_token) VALUES ('old1','content','g',NULL)");
  store.exec("INSERT INTO ai_group_snapshots(change_id,kind,group_id,token) VALUES ('old2','content','g',NULL)");
  // The same file is also referenced by kept1 further down. Removing "old" must drop this
  // reference row alone and leave both the other reference and the file row.
  store.exec("INSERT INTO ai_asset_refs(change_id,asset_file_pk) VALUES ('old1',?1)", {asset});
  // The receipt has the same id as the operation, yet it must outlive it, as the check for "old"
  // near the end shows.
  store.exec("INSERT INTO ai_request_receipts(id,fingerprint) VALUES ('old','fp')");
  store.add_operation({.id = "kept", .ended_at_ms = 500});
  store.add_change({.id = "kept1", .operation_id = "kept", .status = "undone", .resolved_at_ms = 501});
  store.exec("INSERT INTO ai_asset_refs(change_id,asset_file_pk) VALUES ('kept1',?1)", {asset});

  HistoryFilter filter;
  // The bound is compared with resolution times: the latest for "old" is 12, below 100, while
  // "kept" was resolved at 501 and stays out.
  filter.to_ms = 100;
  auto seen = preview(store, filter);
  ASSERT_TRUE(seen) << seen.error().display();
  ASSERT_EQ(seen->count, 1);
  // The filter is passed again because without it "kept" would be selected too, and the token for
  // "old" alone would no longer match.
  auto done = cleanup(store, seen->token, filter);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->removed, 1);
  EXPECT_EQ(store.ids("SELECT id FROM ai_operations"), "kept");
  EXPECT_EQ(store.ids("SELECT id FROM ai_changes"), "kept1");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_group_revisions"), 0);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_group_snapshots"), 0);
  EXPECT_EQ(store.ids("SELECT change_id FROM ai_asset_refs"), "kept1");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM asset_files"), 1);
  EXPECT_EQ(store.ids("SELECT id FROM ai_request_receipts"), "old");
  // The write context rows are gone with the transaction.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_write_context"), 0);
}

TEST(HistoryCleanup, OperationIdsRestrictTheSelection) {
  HistoryStore store;
  for (const char* id : {"a", "b", "c"}) store.add_operation({.id = id, .ended_at_ms = 10});
  // No list means no restriction, so all three match. An empty list selects nothing, and the
  // unknown id "zz" is ignored without an error, which leaves two.
  const struct {
    std::optional<std::vector<std::string>> ids;
    std::int64_t count;
  } cases[] = {{std::nullopt, 3}, {std::vector<std::string>{}, 0}, {std::vector<std::string>{"c", "a", "zz"}, 2}};
  for (const auto& c : cases) {
    HistoryFilter filter;
    filter.operation_ids = c.ids;
    // Paging and change ids play no part in a cleanup.
    filter.limit = 1;
    filter.offset = 2;
    filter.change_ids = {"nothing"};
    auto seen = preview(store, filter);
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_EQ(seen->count, c.count) << (c.ids ? json_string_array(*c.ids) : "null");
  }
  HistoryFilter two;
  two.operation_ids = std::vector<std::string>{"c", "a"};
  auto seen = preview(store, two);
  ASSERT_TRUE(seen);
  // The filter names "c" before "a", yet the token is that of the sorted ids, so the caller's
  // order has no influence.
  EXPECT_EQ(seen->token, cleanup_preview_token({"a", "c"}));
}

TEST(HistoryCleanup, AStaleTokenDeletesNothing) {
  HistoryStore store;
  store.add_operation({.id = "a", .ended_at_ms = 10});
  store.add_operation({.id = "b", .ended_at_ms = 10});
  // The pending change holds "b" back, so the first preview covers "a" alone.
  store.add_change({.id = "b1", .operation_id = "b", .status = "pending", .retained = true});
  auto seen = preview(store);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->count, 1);

  // Another operation becomes deletable after the preview.
  store.exec("UPDATE ai_changes SET status='confirmed', resolved_at_ms=20 WHERE id='b1'");
  // The token stands for ["a"], but the selection is now ["a","b"]. The whole cleanup is refused:
  // "a" stays as well, although it was part of the preview.
  auto stale = cleanup(store, seen->token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "数据格式错误：AI_HISTORY_CONFLICT");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_operations"), 2);

  // A token of another length, or off by one byte.
  std::string altered = seen->token;
  // Replaces the last digit by one that is sure to differ: '0' becomes '1', and anything else
  // becomes '0'. The length stays the same.
  altered.back() = altered.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {std::string(), seen->token + "0", altered, seen->token.substr(1)}) {
    auto r = cleanup(store, wrong);
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(error_code(r.error()), "AI_HISTORY_CONFLICT");
  }
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_operations"), 2);

  // Preview again, then the cleanup takes both.
  auto fresh = preview(store);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->count, 2);
  auto done = cleanup(store, fresh->token);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->removed, 2);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM ai_operations"), 0);
}

TEST(HistoryCleanup, ATokenStaysValidWhileTheSetIsTheSame) {
  HistoryStore store;
  store.add_operation({.id = "a", .ended_at_ms = 10});
  store.add_operation({.id = "p", .ended_at_ms = 10});
  store.add_change({.id = "p1", .operation_id = "p", .status = "pending", .retained = true});
  auto seen = preview(store);
  ASSERT_TRUE(seen);
  // Changes outside the set (a new pending operation, a label edit) leave the token good.
  store.add_operation({.id = "n", .state = "running"});
  store.exec("UPDATE ai_changes SET label='renamed' WHERE id='p1'");
  auto done = cleanup(store, seen->token);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->removed, 1);
  EXPECT_EQ(store.ids("SELECT id FROM ai_operations ORDER BY id"), "n,p");
}

// Compares the whole encoded text, so renaming a key, reordering the fields or adding one makes
// this fail.
TEST(HistoryCleanup, TheResultObjectsKeepTheirKeys) {
  EXPECT_EQ(json::encode_text(CleanupPreview{3, "t"}), R"({"count":3,"token":"t"})");
  EXPECT_EQ(json::encode_text(CleanupOutcome{2}), R"({"removed":2})");
}

}  // namespace
}  // namespace tova::ai_history
