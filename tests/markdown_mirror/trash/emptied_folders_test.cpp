// Erasing a version (a private record's text) or deleting a trashed one must not leave the
// emptied ".trash/<token>/" folders behind, and the tidying must never remove anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../files/mirror_scratch.h"
#include "core/crypto.h"
#include "markdown_mirror/state.h"
#include "markdown_mirror/trash.h"

namespace tova::markdown_mirror::gap_tests {
namespace {

namespace fs = std::filesystem;

// Two folders deep, so that a trashed copy leaves a chain of folders to tidy and not just one.
const std::string kTidyPath = "notes/2025/a.md";
const std::string kTidyOld = "old private text\n";

// An output folder holding one mirrored file, and a state folder holding the saved entry for it.
// The scratch folder must stay the first member, because the two paths after it are built from it
// in declaration order.
struct TidyFixture {
  mirror_testing::MirrorScratch scratch;
  fs::path out = scratch.path() / "out";
  fs::path state = scratch.path() / "state";
  Entry entry = new_record_entry(RecordKind::Paste, "p1");

  TidyFixture() {
    fs::create_directories(out / "notes/2025");
    fs::create_directories(state);
    mirror_testing::write_test_file(out / kTidyPath, kTidyOld);
    // The digest is taken from the bytes just written, so the entry matches the file on disk.
    entry.files[kTidyPath] = sha256_hex_of(kTidyOld);
    EXPECT_TRUE(save_mirror_entry(state, entry).ok());
  }
  // Everything under the output's trash folder, folders included.
  std::vector<std::string> trash_listing() const {
    std::vector<std::string> found;
    // Iterating over a folder that does not exist would throw. The result is also the same for a
    // missing and for an empty trash folder, so an empty listing does not say which one it is.
    if (!fs::exists(out / ".trash")) return found;
    for (const auto& item : fs::recursive_directory_iterator(out / ".trash")) {
      found.push_back(fs::relative(item.path(), out).string());
    }
    return found;
  }
};

TEST(MirrorEmptyFolders, RemovesOnlyEmptyRealFoldersBelowTheBase) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base, const fs::path& aside)> setup;
    const char* relative;
    // Also relative to the scratch folder, which is why these paths start with "base/".
    std::vector<const char*> gone;
    std::vector<const char*> kept;  // relative to the scratch folder
  };
  // In the first case y is removed, then x, then t, and the walk ends at the base. Checking that
  // "base/t" is gone covers the folders inside it.
  const std::vector<Case> cases = {
      {"empty chain, base stays", [](const fs::path& b, const fs::path&) { fs::create_directories(b / "t/x/y"); },
       "t/x/y", {"base/t"}, {"base"}},
      {"stops at the first folder holding something",
       [](const fs::path& b, const fs::path&) {
         // y and x are empty and go. t holds a file, so the walk must stop there.
         fs::create_directories(b / "t/x/y");
         mirror_testing::write_test_file(b / "t/keep.md", "user");
       },
       "t/x/y", {"base/t/x"}, {"base/t/keep.md"}},
      {"a file at the name is never removed",
       [](const fs::path& b, const fs::path&) {
         fs::create_directories(b / "t");
         mirror_testing::write_test_file(b / "t/f", "bytes");
       },
       "t/f", {}, {"base/t/f"}},
      {"a link to an empty folder stays, and so does its target",
       [](const fs::path& b, const fs::path& a) {
         // The name itself is a link. Removing the link or the folder it points to would both be
         // wrong.
         fs::create_directories(b / "t");
         fs::create_directories(a / "empty");
         fs::create_directory_symlink(a / "empty", b / "t/l");
       },
       "t/l", {}, {"base/t/l", "aside/empty"}},
      {"no empty folder is removed through a link on the way",
       [](const fs::path& b, const fs::path& a) {
         // Here the link is a step on the way: following "t" would reach the empty folder "inner"
         // outside the base and remove it.
         fs::create_directories(a / "inner");
         fs::create_directory_symlink(a, b / "t");
       },
       "t/inner", {}, {"base/t", "aside/inner"}},
      {"a folder already gone: its empty parent still goes",
       [](const fs::path& b, const fs::path&) { fs::create_directories(b / "t"); }, "t/missing", {"base/t"},
       {"base"}},
  };
  for (const auto& c : cases) {
    mirror_testing::MirrorScratch scratch;
    const fs::path base = scratch.path() / "base";
    const fs::path aside = scratch.path() / "aside";
    fs::create_directories(base);
    fs::create_directories(aside);
    c.setup(base, aside);
    const auto removed = remove_empty_mirror_folders(base, c.relative);
    // Having nothing to remove, or stopping early, counts as success. Errors are left for names
    // that are not acceptable.
    EXPECT_TRUE(removed.ok()) << c.name << ": " << (removed.ok() ? "" : removed.error());
    // symlink_status looks at the link itself. A plain exists would follow it, and a link with a
    // missing target would look removed.
    for (const char* path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / path))) << c.name << ": " << path;
    for (const char* path : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(scratch.path() / path))) << c.name << ": " << path;
  }
}

TEST(MirrorEmptyFolders, RefusesNamesThatLeaveTheBase) {
  mirror_testing::MirrorScratch scratch;
  const fs::path base = scratch.path() / "base";
  fs::create_directories(base / "t");
  fs::create_directories(scratch.path() / "outside");
  // Besides names that climb out, this covers the empty name, doubled, leading and trailing
  // slashes, a "." part, a colon and a backslash. "t/" and "./t" would mean the empty folder t, so
  // finding t afterwards shows that they were refused and not tidied up into "t".
  for (const char* relative : {"", "..", "../outside", "t/../..", "t//x", "/t", "t/", "./t", "a:b", "a\\b"}) {
    const auto removed = remove_empty_mirror_folders(base, relative);
    ASSERT_FALSE(removed.ok()) << relative;
    EXPECT_EQ(removed.error(), kMirrorUnsafePath) << relative;
  }
  EXPECT_TRUE(fs::exists(base / "t"));
  EXPECT_TRUE(fs::exists(scratch.path() / "outside"));
}

TEST(MirrorEmptyFolders, ErasingLeavesNoTokenFolder) {
  {
    TidyFixture f;
    // The old text is replaced in erase mode, so neither a trashed copy nor the folder used on the
    // way may remain.
    auto written = commit_mirror_file(f.out, f.state, f.entry, kTidyPath, std::string("masked\n"), DisposeMode::Erase);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(f.trash_listing(), std::vector<std::string>{}) << "replacement";
  }
  {
    TidyFixture f;
    auto retired = retire_mirror_file(f.out, f.state, f.entry, kTidyPath, std::nullopt, DisposeMode::Erase);
    ASSERT_TRUE(retired.ok()) << retired.error();
    EXPECT_EQ(f.trash_listing(), std::vector<std::string>{}) << "retirement";
  }
  {
    // Stopped between the move and the unlink: recovery erases the slot and its folder.
    TidyFixture f;
    // Builds by hand the state a stopped erase leaves behind: a token folder with the private slot
    // in it.
    const std::string slot = trash_slot_for(std::string(32, 'a'), kErasingSlotName);
    fs::create_directories((f.out / slot).parent_path());
    fs::rename(f.out / kTidyPath, f.out / slot);
    // The pending write has no next digest, so it is a removal without a replacement. The slot
    // holds the expected old bytes, which tells recovery that the move was already done.
    f.entry.pending = Pending{kTidyPath, sha256_hex_of(kTidyOld), std::nullopt, slot};
    ASSERT_TRUE(recover_pending_entry(f.out, f.state, f.entry).ok());
    EXPECT_EQ(f.trash_listing(), std::vector<std::string>{}) << "recovery";
    // Recovery also finishes the bookkeeping: the entry no longer claims the removed file.
    EXPECT_TRUE(f.entry.files.empty());
  }
}

TEST(MirrorEmptyFolders, TrashedVersionKeepsItsFolderUntilDeleted) {
  TidyFixture f;
  auto retired = retire_mirror_file(f.out, f.state, f.entry, kTidyPath, std::nullopt, DisposeMode::Trash);
  ASSERT_TRUE(retired.ok()) << retired.error();
  const auto listing = f.trash_listing();
  ASSERT_EQ(listing.size(), 4u) << "token, notes, 2025 and the file";
  std::string trashed;
  for (const auto& path : listing) {
    // The folders are prefixes of the file's path, so the longest path is the file.
    if (path.size() > trashed.size()) trashed = path;
  }
  ASSERT_EQ(mirror_testing::read_test_file(f.out / trashed), kTidyOld);

  // A user's file put into the token folder is never removed with it.
  const fs::path token_folder = f.out / fs::path(trashed).parent_path().parent_path().parent_path();
  mirror_testing::write_test_file(token_folder / "mine.txt", "user");
  // The time is made up, and the delete below still succeeds with it.
  const Receipt receipt{trashed, sha256_hex_of(kTidyOld), 1};
  ASSERT_TRUE(delete_trash_item(f.out, f.state, receipt).ok());
  const std::string token = fs::relative(token_folder, f.out).string();
  // The emptied notes and 2025 folders are gone, but the token folder has to stay for the user's
  // file.
  EXPECT_EQ(f.trash_listing(), (std::vector<std::string>{token, token + "/mine.txt"}));

  // The same deletion with nothing foreign in the token folder, so this time the whole chain can
  // go.
  TidyFixture g;
  ASSERT_TRUE(retire_mirror_file(g.out, g.state, g.entry, kTidyPath, std::nullopt, DisposeMode::Trash).ok());
  std::string again;
  for (const auto& path : g.trash_listing()) {
    if (path.size() > again.size()) again = path;
  }
  ASSERT_TRUE(delete_trash_item(g.out, g.state, Receipt{again, sha256_hex_of(kTidyOld), 1}).ok());
  EXPECT_EQ(g.trash_listing(), std::vector<std::string>{}) << "neither the version's folders nor the erasing slot's";
}

}  // namespace
}  // namespace tova::markdown_mirror::gap_tests
