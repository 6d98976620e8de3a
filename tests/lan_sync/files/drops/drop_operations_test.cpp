// The table and file work of dropped files: names and limits at begin, strictly ordered chunks,
// the finish, and which refusals end a drop and which leave it alone.
#include "lan_sync/files/drops/drop_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/files/drops/drop_fixture.h"

namespace tova::lan_sync::drop_testing {
namespace {

namespace fs = std::filesystem;
using tova::testing::read_file;
using tova::testing::write_file;

mode_t drop_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using DropOperationsTest = DropTest;

TEST_F(DropOperationsTest, NamesFollowThePortableRuleAndAreKeptAsDeclared) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"report.", false},
      {"report ", false},
      {"a/b.txt", false},
      {"tab\there", false},
      {"next\xC2\x85line", false},  // U+0085
      {"con.tar.gz", false},
      {"conout$", false},
      {"lpt\xC2\xB3.txt", false},  // lpt³
      {"COM10", true},
      {"con1", true},
      {"console", true},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x96\x87\xE4\xBB\xB6.txt", true},
  };
  for (const auto& c : cases) {
    auto id = begin_pending_drop(drops_, kDropPeer, c.name, 1);
    EXPECT_EQ(id.ok(), c.accepted) << c.name;
    if (id) {
      EXPECT_EQ(path_of(*id).filename().string(), c.name);
      EXPECT_TRUE(fs::exists(path_of(*id)));
      ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, *id));
    } else {
      EXPECT_EQ(id.error(), "SYNC_FILE_INVALID") << c.name;
    }
  }
  // A refused name made nothing: no drop and no directory.
  EXPECT_TRUE(table().pending.empty());
  EXPECT_TRUE(temp_dirs().empty());
}

TEST_F(DropOperationsTest, BeginMakesAPrivateFolderAndFileUnderARandomId) {
  const std::string first = begin("photo.png", 10);
  const std::string second = begin("photo.png", 10);
  EXPECT_TRUE(is_lower_hex(first, 32)) << first;
  EXPECT_NE(first, second);
  ASSERT_EQ(temp_dirs().size(), 1u);
  const fs::path dir = temp_dirs().front();
  EXPECT_TRUE(dir.filename().string().starts_with("tovaline-lan-v1-drops-")) << dir;
  EXPECT_EQ(folder_of(first), dir / first);
  EXPECT_EQ(path_of(first), dir / first / "photo.png");
  EXPECT_EQ(drop_mode_of(folder_of(first)), 0700u);
  EXPECT_EQ(drop_mode_of(path_of(first)), 0600u);
  EXPECT_EQ(fs::file_size(path_of(first)), 0u);
  EXPECT_EQ(table().reserved_bytes, 20u);
}

TEST_F(DropOperationsTest, SizeAndCountLimitsAtTheirEdges) {
  EXPECT_EQ(begin_pending_drop(drops_, kDropPeer, "big.bin", kMaxDropFileBytes + 1).error(), "SYNC_FILE_TOO_LARGE");
  const std::string first = begin("a.bin", kMaxDropFileBytes);
  begin("b.bin", kMaxDropFileBytes);
  // Declared sizes count, not bytes received.
  EXPECT_EQ(begin_pending_drop(drops_, kDropPeer, "c.bin", 1).error(), "SYNC_FILE_SPOOL_FULL");
  EXPECT_EQ(table().pending.size(), 2u);
  ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, first));
  EXPECT_EQ(table().reserved_bytes, kMaxDropFileBytes);
  begin("c.bin", 1);
  ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, table().pending.begin()->first));
  ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, table().pending.begin()->first));

  for (std::size_t i = 0; i < kMaxPendingDrops; ++i) begin("f" + std::to_string(i), 0);
  EXPECT_EQ(begin_pending_drop(drops_, kDropPeer, "seventeen", 0).error(), "SYNC_FILE_SPOOL_FULL");
  EXPECT_EQ(table().pending.size(), kMaxPendingDrops);
}

TEST_F(DropOperationsTest, ChunksInOrderMakeTheFileAndFinishingAgainGivesTheSamePath) {
  const std::string id = begin("notes.txt", 11);
  EXPECT_EQ(append(id, 0, "hello"), "ok");
  EXPECT_EQ(append(id, 5, " "), "ok");
  EXPECT_EQ(append(id, 6, "world"), "ok");
  const fs::path path = path_of(id);
  EXPECT_EQ(finish(id), path.string());
  EXPECT_TRUE(table().pending.at(id).finished);
  EXPECT_EQ(table().pending.at(id).file.get(), -1);
  EXPECT_EQ(read_file(path), "hello world");
  EXPECT_EQ(finish(id), path.string());
  // The file stays until the drop is discarded.
  ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, id));
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(DropOperationsTest, AnEmptyDropFinishesAtOnceAndTakesNoChunk) {
  const std::string empty = begin("empty.txt", 0);
  const fs::path path = path_of(empty);
  EXPECT_EQ(finish(empty), path.string());
  EXPECT_EQ(fs::file_size(path), 0u);

  const std::string other = begin("other.txt", 0);
  EXPECT_EQ(append(other, 0, "x"), "SYNC_FILE_INVALID_OFFSET");
  EXPECT_FALSE(pending(other));
}

// Each row: a drop of "abcdef" with "abc" accepted, something done to it, and the call that
// must fail with the code and end the drop.
TEST_F(DropOperationsTest, RefusalsAfterTheEntryIsFoundEndTheDrop) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& file)> meddle;
    std::function<std::string(DropOperationsTest&, const std::string& id)> call;
    std::string code;
  };
  auto nothing = [](const fs::path&) {};
  const fs::path outside = scratch_.path() / "outside.txt";
  write_file(outside, "keep");
  const std::vector<Case> cases = {
      {"chunk repeated", nothing, [](auto& t, auto& id) { return t.append(id, 0, "abc"); }, "SYNC_FILE_INVALID_OFFSET"},
      {"chunk overlapping", nothing, [](auto& t, auto& id) { return t.append(id, 2, "cd"); }, "SYNC_FILE_INVALID_OFFSET"},
      {"chunk skipping", nothing, [](auto& t, auto& id) { return t.append(id, 4, "e"); }, "SYNC_FILE_INVALID_OFFSET"},
      {"chunk past the size", nothing, [](auto& t, auto& id) { return t.append(id, 3, "defg"); },
       "SYNC_FILE_INVALID_OFFSET"},
      {"truncated outside", [](const fs::path& f) { fs::resize_file(f, 1); },
       [](auto& t, auto& id) { return t.append(id, 3, "def"); }, "SYNC_FILE_CHANGED"},
      {"extended outside", [](const fs::path& f) { fs::resize_file(f, 5); },
       [](auto& t, auto& id) { return t.append(id, 3, "def"); }, "SYNC_FILE_CHANGED"},
      {"finished early", nothing, [](auto& t, auto& id) { return t.finish(id); }, "SYNC_FILE_CHANGED"},
      {"replaced by a link", [outside](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(outside, f);
       },
       [](auto& t, auto& id) {
         EXPECT_EQ(t.append(id, 3, "def"), "ok");  // the write goes to the open file
         return t.finish(id);
       },
       "SYNC_FILE_NOT_REGULAR"},
      {"removed outside", [](const fs::path& f) { fs::remove(f); },
       [](auto& t, auto& id) {
         EXPECT_EQ(t.append(id, 3, "def"), "ok");
         return t.finish(id);
       },
       "SYNC_FILE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    const std::string id = begin("data.bin", 6);
    ASSERT_EQ(append(id, 0, "abc"), "ok");
    const fs::path folder = folder_of(id);
    c.meddle(path_of(id));
    EXPECT_EQ(c.call(*this, id), c.code) << c.label;
    EXPECT_FALSE(pending(id)) << c.label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << c.label;
    EXPECT_EQ(table().reserved_bytes, 0u) << c.label;
    // The drop is gone: a further chunk finds nothing.
    EXPECT_EQ(append(id, 3, "def"), "SYNC_FILE_NOT_READY") << c.label;
    // The last drop took the directory with it.
    EXPECT_TRUE(temp_dirs().empty()) << c.label;
  }
  // The link went with its drop; what it pointed at did not.
  EXPECT_EQ(read_file(outside), "keep");
}

TEST_F(DropOperationsTest, AppendingAfterFinishEndsTheDropAndRemovesTheFile) {
  const std::string id = begin("notes.txt", 3);
  ASSERT_EQ(append(id, 0, "abc"), "ok");
  const fs::path path = path_of(id);
  ASSERT_EQ(finish(id), path.string());
  EXPECT_EQ(append(id, 3, "d"), "SYNC_FILE_NOT_READY");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(finish(id), "SYNC_FILE_NOT_READY");
}

TEST_F(DropOperationsTest, ForeignAndUnknownIdsLeaveTheTableAlone) {
  const std::string id = begin("notes.txt", 6);
  ASSERT_EQ(append(id, 0, "abc"), "ok");
  EXPECT_EQ(append(id, 3, "def", kOtherDropPeer), "SYNC_SESSION_EXPIRED");
  EXPECT_EQ(finish(id, kOtherDropPeer), "SYNC_SESSION_EXPIRED");
  EXPECT_EQ(discard_owned_drop(drops_, kOtherDropPeer, id).error(), "SYNC_SESSION_EXPIRED");
  EXPECT_EQ(append(std::string(32, 'f'), 0, "abc"), "SYNC_FILE_NOT_READY");
  EXPECT_EQ(finish(std::string(32, 'f')), "SYNC_FILE_NOT_READY");
  EXPECT_TRUE(discard_owned_drop(drops_, kDropPeer, std::string(32, 'f')));
  // The owner goes on where it stopped.
  EXPECT_EQ(table().pending.at(id).written, 3u);
  EXPECT_EQ(append(id, 3, "def"), "ok");
  EXPECT_EQ(finish(id), path_of(id).string());
  EXPECT_EQ(read_file(path_of(id)), "abcdef");
}

TEST_F(DropOperationsTest, ABrokenLockRefusesEveryOperation) {
  const std::string id = begin("notes.txt", 3);
  drops_.mutex->mark_poisoned();
  EXPECT_EQ(begin_pending_drop(drops_, kDropPeer, "b.txt", 1).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(append(id, 0, "abc"), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(finish(id), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(discard_owned_drop(drops_, kDropPeer, id).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_TRUE(pending(id));
}

TEST_F(DropOperationsTest, ABeginWithoutItsDirectoryLeavesNoEntry) {
  // A file where the LAN temporary folder must go: the directory cannot be made.
  fs::create_directories(cache_ / "com.pelkaro.desktop");
  ::chmod((cache_ / "com.pelkaro.desktop").c_str(), 0700);
  write_file(lan_tmp_, "not a folder");
  EXPECT_EQ(begin_pending_drop(drops_, kDropPeer, "a.txt", 1).error(), "SYNC_FILE_WRITE_FAILED");
  EXPECT_TRUE(table().pending.empty());
  EXPECT_FALSE(table().temp_dir);
  EXPECT_EQ(table().reserved_bytes, 0u);
}

TEST_F(DropOperationsTest, APathThatIsNotUtf8IsNeverHandedOut) {
  ::tova::testing::ScopedEnvVar cache("XDG_CACHE_HOME", (scratch_.path() / "cach\xFF").string());
  const std::string id = begin("a.txt", 1);
  ASSERT_EQ(append(id, 0, "x"), "ok");
  EXPECT_EQ(finish(id), "SYNC_FILE_INVALID");
  EXPECT_FALSE(pending(id));
  EXPECT_FALSE(table().temp_dir);
}

TEST(DropOffsetHeader, OnlyAnOptionalPlusAndDecimalDigitsWithin64Bits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"+5", 5},
      {"000", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-0", std::nullopt},
      {"0x10", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_drop_offset(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "SYNC_FILE_INVALID_OFFSET") << c.text;
    }
  }
}

TEST(DropHeaders, ReadByAnyCaseAndOnlyWhenVisibleAscii) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Drop-Id", "abc"}, {"x-drop-peer", ""}, {"x-drop-offset", "1\t2"}, {"x-other", "caf\xC3\xA9"}};
  EXPECT_EQ(read_drop_header(headers, "x-drop-id").value(), "abc");
  EXPECT_EQ(read_drop_header(headers, "x-drop-peer").error(), "SYNC_FILE_INVALID");
  EXPECT_EQ(read_drop_header(headers, "x-drop-offset").value(), "1\t2");
  EXPECT_EQ(read_drop_header(headers, "x-other").error(), "SYNC_FILE_INVALID");
  EXPECT_EQ(read_drop_header(headers, "x-missing").error(), "SYNC_FILE_INVALID");
}

}  // namespace
}  // namespace tova::lan_sync::drop_testing
