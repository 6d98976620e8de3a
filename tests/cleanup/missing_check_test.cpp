// The missing-entry check: where it looks, what it refuses, and what its token binds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cleanup/inventory.h"
#include "cleanup/missing_seed.h"
#include "storage/assets_fs.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

using missing::digest;
namespace fs = std::filesystem;

CleanupEntry entry_at(const std::string& managed_path) {
  CleanupEntry e;
  e.asset_file_pk = 7;
  e.asset_pk = 3;
  e.role = "primary";
  e.managed_path = managed_path;
  e.byte_size = 4;
  e.sha256 = digest('a');
  e.created_at_ms = 1;
  e.modified_at_ms = 2;
  e.is_present = true;
  return e;
}

GcQueueFacts queue_for(const std::string& managed_path, std::int64_t gc_pk = 12) {
  GcQueueFacts q;
  q.gc_pk = gc_pk;
  q.managed_path = managed_path;
  q.expected_sha256 = digest('a');
  q.expected_byte_size = 4;
  q.eligible_at_ms = 5;
  q.state = "pending";
  q.created_at_ms = 5;
  q.updated_at_ms = 6;
  return q;
}

std::string code_of(const Result<MissingCheck, StorageError>& r) { return r ? std::string("ok") : r.error().display(); }

class MissingCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  fs::path root() const { return dir_.path() / "store"; }
  void put(const std::string& relative, const std::string& content = "data") {
    fs::create_directories((root() / relative).parent_path());
    write_file(root() / relative, content);
  }
  ScratchDir dir_;
};

struct CheckCase {
  const char* name;
  std::function<CleanupEntry(const fs::path& root)> arrange;
  const char* expected;  // "ok" or the display text
};

constexpr const char* kUnsafe = "数据格式错误：CLEANUP_MISSING_PATH_UNSAFE";
constexpr const char* kChanged = "数据格式错误：CLEANUP_MISSING_ENTRY_CHANGED";
constexpr const char* kPresent = "数据格式错误：CLEANUP_MISSING_FILE_PRESENT";
constexpr const char* kFailed = "数据格式错误：CLEANUP_MISSING_CHECK_FAILED";

void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file(path, "data");
}

TEST_F(MissingCheckTest, RefusesOrConfirmsByWhatIsOnDisk) {
  const std::vector<CheckCase> cases = {
      {"file gone, folders present", [](const fs::path& r) {
         fs::create_directories(r / "assets" / "2026");
         return entry_at("assets/2026/x.png");
       }, "ok"},
      {"month folder gone", [](const fs::path& r) { return entry_at("assets/2026/x.png"); }, "ok"},
      {"file present", [](const fs::path& r) {
         make_file(r / "assets" / "x.png");
         return entry_at("assets/x.png");
       }, kPresent},
      {"file replaced by a symbolic link", [](const fs::path& r) {
         make_file(r / "elsewhere");
         fs::create_directories(r / "assets");
         fs::create_symlink(r / "elsewhere", r / "assets" / "x.png");
         return entry_at("assets/x.png");
       }, kUnsafe},
      {"file replaced by a dangling symbolic link", [](const fs::path& r) {
         fs::create_directories(r / "assets");
         fs::create_symlink(r / "nothing", r / "assets" / "x.png");
         return entry_at("assets/x.png");
       }, kUnsafe},
      {"folder on the way is a symbolic link", [](const fs::path& r) {
         fs::create_directories(r / "real");
         fs::create_directory_symlink(r / "real", r / "assets");
         return entry_at("assets/x.png");
       }, kUnsafe},
      {"folder on the way is a file", [](const fs::path& r) {
         make_file(r / "assets");
         return entry_at("assets/x.png");
       }, kUnsafe},
      {"managed path beginning with ./", [](const fs::path& r) { return entry_at("./assets/x.png"); }, kUnsafe},
      {"managed path with a dot inside is walked", [](const fs::path& r) { return entry_at("assets/./x.png"); }, "ok"},
      {"climbing managed path", [](const fs::path& r) { return entry_at("assets/../x.png"); }, kUnsafe},
      {"absolute managed path", [](const fs::path& r) { return entry_at("/tmp/x.png"); }, kUnsafe},
      {"empty managed path", [](const fs::path& r) { return entry_at(""); }, kUnsafe},
      {"external entry", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.managed_path.reset();
         e.external_path = "/nowhere/x.png";
         return e;
       }, kUnsafe},
      {"queue row with the digest in upper case still describes the file", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets/x.png");
         e.queue->expected_sha256 = std::string(64, 'A');
         return e;
       }, "ok"},
      {"queue row spelling the same components differently", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets//x.png/");
         return e;
       }, "ok"},
      {"queue row of another digest", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets/x.png");
         e.queue->expected_sha256 = digest('b');
         return e;
       }, kChanged},
      {"queue row of another size", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets/x.png");
         e.queue->expected_byte_size = 5;
         return e;
       }, kChanged},
      {"queue row of another path", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets/y.png");
         return e;
       }, kChanged},
      {"queue row but the entry has no digest", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.sha256.reset();
         e.queue = queue_for("assets/x.png");
         return e;
       }, kChanged},
      {"queue row with an unsafe path", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("../assets/x.png");
         return e;
       }, kUnsafe},
      {"file present only in the trash under its collector name", [](const fs::path& r) {
         make_file(r / ".asset-trash" / "12-x.png");
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets/x.png");
         return e;
       }, kPresent},
      {"a trash file of another queue row does not count", [](const fs::path& r) {
         make_file(r / ".asset-trash" / "13-x.png");
         CleanupEntry e = entry_at("assets/x.png");
         e.queue = queue_for("assets/x.png");
         return e;
       }, "ok"},
      {"file present at the quarantine path", [](const fs::path& r) {
         make_file(r / "quarantine" / "x");
         CleanupEntry e = entry_at("assets/x.png");
         e.quarantine_path = "quarantine/x";
         return e;
       }, kPresent},
      {"unsafe quarantine path", [](const fs::path& r) {
         CleanupEntry e = entry_at("assets/x.png");
         e.quarantine_path = "/quarantine/x";
         return e;
       }, kUnsafe},
      {"a name too long to look up", [](const fs::path& r) { return entry_at(std::string(300, 'n') + "/x.png"); },
       kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path r = scratch.path() / "store";
    fs::create_directories(r);
    EXPECT_EQ(code_of(check_missing_entry(r, c.arrange(r))), c.expected);
  }
}

TEST_F(MissingCheckTest, TokenIsTheDigestOfTheFactsPathsAndWalkedFolders) {
  fs::create_directories(root() / "assets" / "2026");
  CleanupEntry e = entry_at("assets/2026/01/x.png");
  e.retained = true;
  e.retained_at_ms = 9;
  e.retained_reason = "keep \"it\"";
  e.queue = queue_for("assets/2026/01/x.png");
  auto check = check_missing_entry(root(), e);
  ASSERT_TRUE(check) << check.error().display();
  // The root, then each folder the walk opened, once even when two candidates pass it.
  EXPECT_EQ(check->directories.size(), 3u);  // "", "assets", "assets/2026"; the trash folder is missing

  auto identity = [&](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return "[" + std::to_string(st.st_dev) + "," + std::to_string(st.st_ino) + "]";
  };
  const std::string canonical = fs::canonical(root()).string();
  const std::string input =
      "[\"tovaline-missing/1\",\"" + canonical + "\","
      "{\"id\":7,\"asset_id\":3,\"role\":\"primary\",\"managed\":\"assets/2026/01/x.png\",\"external\":null,"
      "\"size\":4,\"sha256\":\"" + digest('a') + "\",\"created_at\":1,\"modified_at\":2,\"retained\":true,"
      "\"retained_at\":9,\"retained_reason\":\"keep \\\"it\\\"\",\"is_present\":true,\"quarantine\":null,"
      "\"retry\":false,\"queue\":{\"id\":12,\"managed\":\"assets/2026/01/x.png\",\"sha256\":\"" + digest('a') +
      "\",\"size\":4,\"eligible_at\":5,\"state\":\"pending\",\"created_at\":5,\"updated_at\":6,\"attempts\":0}},"
      "[\"assets/2026/01/x.png\",\".asset-trash/12-x.png\"],"
      "[[\"\"," + identity(root()) + "],[\"assets\"," + identity(root() / "assets") + "],[\"assets/2026\"," +
      identity(root() / "assets" / "2026") + "]]]";
  EXPECT_EQ(check->token, tova::sha256_hex_of(input));
  EXPECT_EQ(check->token.size(), 64u);
}

TEST_F(MissingCheckTest, TokenFollowsTheFoldersAndTheFactsAndNothingElse) {
  const CleanupEntry e = entry_at("assets/2026/x.png");
  auto token = [&](const CleanupEntry& entry) {
    auto check = check_missing_entry(root(), entry);
    EXPECT_TRUE(check) << check.error().display();
    return check ? check->token : std::string();
  };
  const std::string without_folder = token(e);
  EXPECT_EQ(token(e), without_folder);  // repeatable

  fs::create_directories(root() / "assets" / "2026");
  const std::string with_folder = token(e);
  EXPECT_NE(with_folder, without_folder);

  // Another folder made under the month's name is another folder. (The first one is kept under
  // another name: a removed folder's inode number can be given to the next one made.)
  fs::rename(root() / "assets" / "2026", root() / "assets" / "2026-before");
  fs::create_directories(root() / "assets" / "2026");
  EXPECT_NE(token(e), with_folder);
  const std::string recreated = token(e);

  CleanupEntry flipped = e;
  flipped.is_present = false;
  EXPECT_NE(token(flipped), recreated);
  CleanupEntry queued = e;
  queued.queue = queue_for("assets/2026/x.png");
  const std::string with_queue = token(queued);
  EXPECT_NE(with_queue, recreated);
  queued.queue->attempts = 1;
  EXPECT_NE(token(queued), with_queue);
}

TEST_F(MissingCheckTest, HoldsTheWalkedFoldersOpen) {
  fs::create_directories(root() / "assets" / "2026");
  auto check = check_missing_entry(root(), entry_at("assets/2026/x.png"));
  ASSERT_TRUE(check);
  ASSERT_EQ(check->directories.size(), 3u);
  struct stat held {};
  ASSERT_EQ(::fstat(check->directories[2].get(), &held), 0);
  struct stat named {};
  ASSERT_EQ(::stat((root() / "assets" / "2026").c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_TRUE(S_ISDIR(held.st_mode));
}

TEST_F(MissingCheckTest, RootThatIsASymbolicLinkIsRefusedButLinksAboveItResolve) {
  fs::create_directory_symlink(root(), dir_.path() / "root-link");
  EXPECT_EQ(code_of(check_missing_entry(dir_.path() / "root-link", entry_at("assets/x.png"))), kUnsafe);

  fs::create_directory_symlink(dir_.path(), dir_.path() / "parent-link");
  auto through = check_missing_entry(dir_.path() / "parent-link" / "store", entry_at("assets/x.png"));
  ASSERT_TRUE(through) << through.error().display();
  // The same root reached another way binds the same canonical root and folders.
  auto direct = check_missing_entry(root(), entry_at("assets/x.png"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(through->token, direct->token);

  EXPECT_EQ(code_of(check_missing_entry(dir_.path() / "no-such-root", entry_at("assets/x.png"))), kFailed);
}

TEST_F(MissingCheckTest, PathsThatAreNotUtf8FailAsJson) {
  auto check = check_missing_entry(root(), entry_at("assets/bad\xff.png"));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().display(), "JSON 解析失败：path contains invalid UTF-8 characters");

  fs::create_directories(root() / "bad\xfe");
  auto folder = check_missing_entry(root(), entry_at("bad\xfe/x.png"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "JSON 解析失败：path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tova::testing
