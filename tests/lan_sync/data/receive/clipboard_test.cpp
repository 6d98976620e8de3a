/*
 * Checks how received records become clipboard text: a path loses its verbatim prefix, a transfer
 * key yields a batch slot, slots gather files until a batch is whole, and an outcome is resolved
 * to a file on disk. The first three work on plain values that each test owns. The path lookups
 * need a scratch store with real files and links, because the answer depends on the stored row and
 * on where its file really lies.
 */
#include "lan_sync/data/receive/clipboard.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lan_sync/data/receive/batch_fixture.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

using batch_fixture::outcome_of;

// The prefix is dropped when a UNC marker (in either letter case) or a drive letter follows it,
// and at the very start of the string. Anything else comes back unchanged, so a path is never cut
// in half: "\\?\UNCx" has no separator after UNC and stays whole.
TEST(ReceivedClipboardText, VerbatimPrefixesBecomeOrdinaryPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\?\\UNC\\server\\share\\a.txt", "\\\\server\\share\\a.txt"},
      {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
      {"\\\\?\\C:\\Users\\a.txt", "C:\\Users\\a.txt"},
      {"\\\\?\\z:\\x", "z:\\x"},
      {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},  // a digit is no drive letter
      {"\\\\?\\UNCx", "\\\\?\\UNCx"},
      {"\\\\?", "\\\\?"},
      {"/home/a/\\\\?\\C:\\x", "/home/a/\\\\?\\C:\\x"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(strip_verbatim_path_prefix(path), expected) << path;
}

TEST(TransferClipboardKeys, SingleAndMultiFileKeysFindTheirBatch) {
  const std::string id36 = "0123abcd-ABCD-4567-89ef-0123456789ab";
  // The cases below cut or extend this id by one or two characters, so they test the length rule
  // only if it starts at exactly 36.
  ASSERT_EQ(id36.size(), 36u);
  struct Case {
    std::string key;
    std::optional<TransferClipboardSlot> slot;
  };
  // A multi-file key reads count, index, rest. "3-1-X:transfer-files-<id>" gives count 3 and index
  // 1, and the count moves to the end of the batch key, so files announced with different counts
  // never share a batch. The numbers are parsed, not copied: "+3-+0-" lands in the same "-3" batch
  // as "3-0-" would.
  const std::vector<Case> cases = {
      {"peer:transfer-" + id36, TransferClipboardSlot{"peer:transfer-" + id36, 1, 0}},
      {":transfer-" + id36, std::nullopt},                      // nothing before the marker
      {"peer:transfer-" + id36.substr(1), std::nullopt},        // 35 characters
      {"peer:transfer-" + id36 + "a", std::nullopt},            // 37 characters
      {"peer:transfer-" + id36.substr(1) + "g", std::nullopt},  // not hexadecimal
      {"3-1-X:transfer-files-" + id36, TransferClipboardSlot{"X:transfer-files-" + id36 + "-3", 3, 1}},
      {"+3-+0-X:transfer-files-" + id36, TransferClipboardSlot{"X:transfer-files-" + id36 + "-3", 3, 0}},
      {"3-3-X:transfer-files-" + id36, std::nullopt},  // index equal to count
      {"0-0-X:transfer-files-" + id36, std::nullopt},
      {"a-0-X:transfer-files-" + id36, std::nullopt},
      {"99999999999999999999-0-X:transfer-files-" + id36, std::nullopt},  // overflow
      {"3-1-:transfer-files-" + id36, std::nullopt},
      // A single transfer whatever its prefix looks like.
      {"3-1-X:transfer-" + id36, TransferClipboardSlot{"3-1-X:transfer-" + id36, 1, 0}},
      {"3-1-X:transfer-x" + id36, std::nullopt},  // not single, and the rest lacks the files marker
      {"3-1-X:transfer-files-" + id36.substr(2), std::nullopt},
      {"peer:sync-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer_clipboard_slot(c.key), c.slot) << c.key;
}

TEST(TransferClipboardBatches, ABatchIsCopiedOnceCompleteInIndexOrder) {
  std::deque<ClipboardBatch> batches;
  // All slots of the batch share key and count; the lambda varies just the index.
  const TransferClipboardSlot base{"X-3", 3, 0};
  auto slot = [&](std::uint64_t index) {
    TransferClipboardSlot s = base;
    s.index = index;
    return s;
  };
  // The last index arrives first, so the order checked below can come from the indexes alone and
  // not from arrival.
  EXPECT_FALSE(add_transfer_clipboard_file(batches, slot(2), "/r/c", "c"));
  EXPECT_FALSE(add_transfer_clipboard_file(batches, slot(0), "/r/a", "a"));
  // The same index again replaces its file.
  EXPECT_FALSE(add_transfer_clipboard_file(batches, slot(0), "/r/a2", "a2"));
  // The batch has had three additions by now but two distinct indexes; this one fills the last gap
  // and returns the finished copy.
  auto done = add_transfer_clipboard_file(batches, slot(1), "/r/b", "b");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "/r/a2\n/r/b\n/r/c");
  EXPECT_EQ(done->count, 3u);
  // The name is that of index 0 after its replacement, neither the first to arrive ("c") nor the
  // last ("b").
  EXPECT_EQ(done->name, "a2");
  EXPECT_TRUE(batches.empty());

  // A single file of a one-file batch comes straight out, even with an empty path.
  auto single = add_transfer_clipboard_file(batches, TransferClipboardSlot{"k", 1, 0}, "", "n");
  // This asks whether a copy was returned at all; its text may still be empty.
  ASSERT_TRUE(single);
  EXPECT_EQ(single->text, "");
}

TEST(TransferClipboardBatches, The33rdBatchPushesTheOldestOut) {
  std::deque<ClipboardBatch> batches;
  // Each batch expects two files and gets one, so none completes and all 33 compete for the
  // pending places.
  for (int i = 0; i < 33; ++i)
    EXPECT_FALSE(add_transfer_clipboard_file(batches, {"b" + std::to_string(i), 2, 0}, "/p", "n"));
  ASSERT_EQ(batches.size(), kMaxPendingClipboardBatches);
  EXPECT_EQ(batches.front().batch_key, "b1");
  // The pushed-out batch starts over: its second file alone does not complete it.
  EXPECT_FALSE(add_transfer_clipboard_file(batches, {"b0", 2, 1}, "/q", "n"));
  // Bringing b0 back into a full queue pushed out b1, the oldest by then. That is why b2 is used
  // to show that a surviving batch still completes with its second file.
  EXPECT_TRUE(add_transfer_clipboard_file(batches, {"b2", 2, 1}, "/q", "n"));
}

class ReceivedClipboardPathTest : public ::testing::Test {
 protected:
  // The result has two levels: an error when the lookup fails, and an empty optional when there is
  // nothing to copy. The tests therefore check the outer value before they look at the inner one.
  // The read guard is held until the lookup has returned.
  Result<std::optional<std::filesystem::path>, StorageError> resolve(const ApplyOutcome& outcome) {
    auto guard = read_storage_state(*store_.state());
    return resolve_received_clipboard_path(**guard, outcome);
  }
  batch_fixture::BatchStore store_;
};

// This row carries no received mark, so its file counts although it lies outside the data folder.
TEST_F(ReceivedClipboardPathTest, APathReferenceGivesItsOwnFile) {
  const auto file = store_.scratch() / "outside" / "mine.txt";
  std::filesystem::create_directories(file.parent_path());
  tova::testing::write_file(file, "x");
  store_.insert_path_reference("ref-1", file.string());
  auto found = resolve(outcome_of("ref-1", SyncRecordKind::PathFile, true, true));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, file);
  // Without received content there is nothing to copy.
  auto none = resolve(outcome_of("ref-1", SyncRecordKind::PathFile, false, false));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ReceivedClipboardPathTest, AReceivedReferenceCountsOnlyInsideTheDataFolder) {
  const auto inside = store_.data_dir() / "assets" / "files" / "lan-sync" / "k" / "got.txt";
  std::filesystem::create_directories(inside.parent_path());
  tova::testing::write_file(inside, "x");
  const auto outside = store_.scratch() / "moved.txt";
  tova::testing::write_file(outside, "x");
  // A link inside the data folder that leads out of it does not count either.
  const auto link = store_.data_dir() / "assets" / "files" / "lan-sync" / "k" / "link.txt";
  // The link's own path is inside the data folder, so comparing path text alone would let it
  // through; its target has to be considered.
  std::filesystem::create_symlink(outside, link);

  // This mark in the row's extra JSON goes with the stricter rule; the three rows differ otherwise
  // in id and path.
  const std::string received = R"({"lanSyncReceived":true})";
  store_.insert_path_reference("lan-file-in", inside.string(), received);
  store_.insert_path_reference("lan-file-out", outside.string(), received);
  store_.insert_path_reference("lan-file-link", link.string(), received);

  auto in = resolve(outcome_of("lan-file-in", SyncRecordKind::PathFile, true, true));
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_EQ(*in, inside);
  for (const std::string id : {"lan-file-out", "lan-file-link"}) {
    auto out = resolve(outcome_of(id, SyncRecordKind::PathFile, true, true));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(*out) << id;  // no managed copy either
  }
}

TEST_F(ReceivedClipboardPathTest, AReceivedReferenceMovedOutFallsBackOnlyToItsManagedCopy) {
  const auto copy = store_.data_dir() / "assets" / "files" / "copy.txt";
  std::filesystem::create_directories(copy.parent_path());
  tova::testing::write_file(copy, "x");
  const auto outside = store_.scratch() / "elsewhere.txt";
  tova::testing::write_file(outside, "x");
  // The first argument is a path relative to the data folder, the second an external one. Both
  // rows below have a backup, but one points to a managed file and the other back outside.
  const std::int64_t managed = store_.insert_asset_file("assets/files/copy.txt", std::nullopt);
  const std::int64_t external = store_.insert_asset_file(std::nullopt, outside.string());
  store_.insert({.id = "lan-file-managed", .original_path = outside.string(), .filename = "a.txt",
                 .backup_asset_file_pk = managed, .unknown_json = R"({"lanSyncReceived":true})"});
  store_.insert({.id = "lan-file-external", .original_path = outside.string(), .filename = "a.txt",
                 .backup_asset_file_pk = external, .unknown_json = R"({"lanSyncReceived":true})"});

  auto with_copy = resolve(outcome_of("lan-file-managed", SyncRecordKind::PathFile, true, true));
  ASSERT_TRUE(with_copy) << with_copy.error().display();
  // The original path still exists, yet the copy is chosen because the original lies outside the
  // data folder.
  EXPECT_EQ(*with_copy, copy);
  auto external_only = resolve(outcome_of("lan-file-external", SyncRecordKind::PathFile, true, true));
  ASSERT_TRUE(external_only) << external_only.error().display();
  EXPECT_FALSE(*external_only);
}

TEST_F(ReceivedClipboardPathTest, GoneRecordsGiveNothing) {
  // A record can vanish between being applied and being copied, so a missing id is an empty answer
  // for these kinds and not an error.
  for (SyncRecordKind kind : {SyncRecordKind::Ocr, SyncRecordKind::PasteText, SyncRecordKind::PathFile}) {
    auto found = resolve(outcome_of("missing", kind, true, true));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_FALSE(*found);
  }
}

}  // namespace
}  // namespace tova::lan_sync
