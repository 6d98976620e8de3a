// Discarding dropped files: what a discard gives back, what it refuses to follow, a folder that
// will not go, the drops directory's life, and the two clearings the session runs.
#include "lan_sync/files/drops/drop_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lan_sync/files/drops/drop_fixture.h"

namespace tova::lan_sync::drop_testing {
namespace {

namespace fs = std::filesystem;
using tova::testing::read_file;
using tova::testing::write_file;

// Nests folders deeper than a removal walks, so the drop's folder cannot be removed.
fs::path nest_too_deep(const fs::path& folder) {
  fs::path deep = folder;
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  return deep;
}

void unnest(const fs::path& folder) {
  // Bottom-up, so no walk goes deeper than a few levels at a time.
  fs::path deep = folder;
  int depth = 0;
  while (fs::exists(deep / "d")) deep /= "d", ++depth;
  for (; depth > 0; --depth) {
    fs::remove(deep);
    deep = deep.parent_path();
  }
}

using DropTableTest = DropTest;

TEST_F(DropTableTest, DiscardingAnUnknownIdSucceedsAndChangesNothing) {
  const std::string id = begin("a.txt", 7);
  EXPECT_TRUE(discard_dropped_file(table(), std::string(32, '0')));
  EXPECT_TRUE(pending(id));
  EXPECT_EQ(table().reserved_bytes, 7u);
}

TEST_F(DropTableTest, AFolderDeletedFromOutsideStillGivesItsSizeBack) {
  const std::string gone = begin("a.txt", 10);
  const std::string kept = begin("b.txt", 20);
  fs::remove_all(folder_of(gone));
  EXPECT_TRUE(discard_dropped_file(table(), gone));
  EXPECT_FALSE(pending(gone));
  EXPECT_TRUE(pending(kept));
  EXPECT_EQ(table().reserved_bytes, 20u);
}

TEST_F(DropTableTest, LinksInsideADropAreRemovedNotFollowed) {
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "precious.txt", "keep");
  const std::string id = begin("a.txt", 1);
  fs::create_directory_symlink(outside, folder_of(id) / "link");
  const fs::path folder = folder_of(id);
  EXPECT_TRUE(discard_dropped_file(table(), id));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep");
}

TEST_F(DropTableTest, AFolderThatWillNotGoKeepsTheEntryClosedAndUnfinished) {
  const std::string id = begin("a.txt", 3);
  ASSERT_EQ(append(id, 0, "abc"), "ok");
  ASSERT_EQ(finish(id), path_of(id).string());
  const fs::path folder = folder_of(id);
  nest_too_deep(folder);

  EXPECT_EQ(discard_dropped_file(table(), id).error(), "SYNC_FILE_WRITE_FAILED");
  ASSERT_TRUE(pending(id));
  EXPECT_EQ(table().pending.at(id).file.get(), -1);
  EXPECT_FALSE(table().pending.at(id).finished);
  EXPECT_EQ(table().reserved_bytes, 3u);
  // Neither an append nor a finish can use it now (the removal went on past the failure and took
  // the file); each tries the discard again.
  EXPECT_EQ(append(id, 3, "d"), "SYNC_FILE_NOT_READY");
  EXPECT_EQ(finish(id), "SYNC_FILE_UNAVAILABLE");
  ASSERT_TRUE(pending(id));
  // The drops directory stays while a drop is left in it.
  release_idle_drop_temp_dir(table());
  EXPECT_EQ(temp_dirs().size(), 1u);

  unnest(folder);
  EXPECT_TRUE(discard_owned_drop(drops_, kDropPeer, id));
  EXPECT_FALSE(pending(id));
  EXPECT_EQ(table().reserved_bytes, 0u);
  EXPECT_TRUE(temp_dirs().empty());
}

TEST_F(DropTableTest, TheLastDiscardRemovesTheDirectoryAndTheNextBeginMakesANewOne) {
  const std::string first = begin("a.txt", 1);
  const std::string second = begin("b.txt", 1);
  ASSERT_EQ(temp_dirs().size(), 1u);
  const fs::path old_dir = temp_dirs().front();
  ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, first));
  EXPECT_TRUE(fs::exists(old_dir));
  ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, second));
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_FALSE(table().temp_dir);

  begin("c.txt", 1);
  ASSERT_EQ(temp_dirs().size(), 1u);
  EXPECT_NE(temp_dirs().front(), old_dir);
}

TEST_F(DropTableTest, ClearingDiscardsEveryDropEvenWhenTheLockIsBroken) {
  begin("a.txt", 1);
  begin("b.txt", 2, kOtherDropPeer);
  const std::string stuck = begin("c.txt", 4);
  const fs::path stuck_folder = folder_of(stuck);
  nest_too_deep(stuck_folder);
  drops_.mutex->mark_poisoned();

  clear_pending_dropped_files(drops_);
  // The one that would not go stays, and with it the directory; the others are gone.
  ASSERT_EQ(table().pending.size(), 1u);
  EXPECT_TRUE(pending(stuck));
  EXPECT_EQ(table().reserved_bytes, 4u);
  EXPECT_EQ(temp_dirs().size(), 1u);

  unnest(stuck_folder);
  clear_pending_dropped_files(drops_);
  EXPECT_TRUE(table().pending.empty());
  EXPECT_EQ(table().reserved_bytes, 0u);
  EXPECT_TRUE(temp_dirs().empty());
}

TEST_F(DropTableTest, AStoppedSessionTakesOnlyTheDropsOfItsLocalPeer) {
  const std::string mine = begin("a.txt", 1);
  const std::string also_mine = begin("b.txt", 2);
  const std::string theirs = begin("c.txt", 4, kOtherDropPeer);
  finish_stopped_session(drops_, kDropPeer);
  EXPECT_FALSE(pending(mine));
  EXPECT_FALSE(pending(also_mine));
  EXPECT_TRUE(pending(theirs));
  EXPECT_EQ(table().reserved_bytes, 4u);
  EXPECT_EQ(temp_dirs().size(), 1u);

  finish_stopped_session(drops_, kOtherDropPeer);
  EXPECT_TRUE(table().pending.empty());
  EXPECT_TRUE(temp_dirs().empty());
}

}  // namespace
}  // namespace tova::lan_sync::drop_testing
