// The retired model caches through their commands: which folders are listed, how big they are, a
// token that changes with any change of the tree, removal only with a fresh token, and links never
// followed out of a folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/shell_plugins.h"
#include "privacy_model/commands.h"
#include "privacy_model/retired_caches.h"
#include "support/dispatch.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::privacy_model {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders too, and a size of 0 gives an empty file. The stream is a
// temporary, so the file is closed, with its size and times settled, before the next statement can
// take a fingerprint.
void write_bytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

class RetiredCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_privacy_model_commands(registry_);
    // Notes what would be launched instead of starting a file manager, and can be told to fail.
    launcher_ = std::make_shared<RecordingLauncher>();
    commands_internal::set_folder_launcher(launcher_);
  }
  void TearDown() override {
    commands_internal::set_folder_launcher(nullptr);
    runtime_.shutdown();
  }

  // Lies below the folder that XDG_CACHE_HOME names for the test, so whatever the commands remove
  // is scratch data.
  fs::path root() const { return scratch_.path() / "cache" / "Tovaline"; }
  // The commands know this folder by the id "legacy" and the next one by "gguf"; the folder names
  // themselves are not accepted as ids.
  fs::path legacy() const { return root() / "privacy-filter-v1"; }
  fs::path gguf() const { return root() / "privacy-filter-gguf-v1"; }

  CommandResult call(const std::string& name, const std::string& args) {
    Dispatcher dispatcher(registry_, states_, runtime_);
    return tova::testing::call_and_wait(dispatcher, name, CallBody(*json::parse(args)));
  }
  // The answer's compact JSON, or "error: <text>".
  std::string text(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    return r ? json::to_compact(r.value()) : "error: " + r.error().text();
  }
  // A failed call is reported here and gives an empty array, so a test that goes on to index the
  // entries has to assert the size first.
  json::Array listing() {
    auto r = call("privacy_retired_model_caches", "{}");
    EXPECT_TRUE(r) << r.error();
    if (!r || !r->is_array()) return {};
    return r->as_array();
  }
  // Takes a new listing each time, so the token describes the tree as it is now. An id that is not
  // listed fails the test and gives an empty string.
  std::string token_of(const std::string& id) {
    for (const auto& entry : listing())
      if (entry.get("id")->as_string() == id) return entry.get("token")->as_string();
    ADD_FAILURE() << id << " is not listed";
    return {};
  }
  // The arguments are built as JSON values rather than pasted into text, so an id or token with
  // odd characters arrives exactly as the test wrote it.
  std::string remove(const std::string& id, const std::string& token) {
    json::Object args;
    args.set("id", json::Value(id));
    args.set("token", json::Value(token));
    return text("privacy_remove_retired_model", json::to_compact(json::Value(std::move(args))));
  }
  std::string open(const std::string& id) {
    json::Object args;
    args.set("id", json::Value(id));
    return text("privacy_open_retired_model_folder", json::to_compact(json::Value(std::move(args))));
  }

  tova::testing::ScratchDir scratch_;
  // Both variables are set before any command runs and take their paths from the scratch folder,
  // which is declared ahead of them for that reason. A test that needs another cache root sets a
  // further variable of its own on top.
  tova::testing::ScopedEnvVar home_{"HOME", (scratch_.path() / "home").string()};
  tova::testing::ScopedEnvVar cache_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  std::shared_ptr<RecordingLauncher> launcher_;
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
};

TEST_F(RetiredCachesTest, ListsOnlyTheFoldersThatExistInTableOrderWithTheirBytes) {
  EXPECT_EQ(text("privacy_retired_model_caches"), "[]");  // no cache root at all
  fs::create_directories(root() / "morwenda-guard" / "rev");
  write_bytes(root() / "morwenda-guard" / "rev" / "model_int8.onnx", 9);
  EXPECT_EQ(text("privacy_retired_model_caches"), "[]");  // the current model is no retired cache

  // Files at two depths, 3 and 5 bytes, so the 8 expected below requires the size to be summed
  // over the whole tree.
  write_bytes(legacy() / "a.bin", 3);
  write_bytes(legacy() / "sub" / "deeper" / "b.bin", 5);
  auto only_legacy = listing();
  ASSERT_EQ(only_legacy.size(), 1u);
  EXPECT_EQ(only_legacy[0].get("id")->as_string(), "legacy");
  EXPECT_EQ(only_legacy[0].get("bytes")->as_uint(), 8u);
  const std::string token = only_legacy[0].get("token")->as_string();
  // A SHA-256 digest has 32 bytes and each is written as two hex digits, which makes 64, all in
  // lower case.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  fs::create_directories(gguf());
  const std::string both = text("privacy_retired_model_caches");
  // Position 1 is right after the opening bracket, which proves that gguf comes first although its
  // folder was made later.
  EXPECT_EQ(both.find("{\"id\":\"gguf\",\"bytes\":0,\"token\":\""), 1u) << both;  // empty folder: 0 bytes, first
  // The leading comma shows that legacy is second. Its token is the one from before: a new folder
  // beside it does not touch its fingerprint.
  EXPECT_NE(both.find(",{\"id\":\"legacy\",\"bytes\":8,\"token\":\"" + token + "\"}"), std::string::npos) << both;
  // The two folders never share a token, even with equal contents.
  fs::remove_all(legacy());
  fs::create_directories(legacy());
  auto empty_pair = listing();
  ASSERT_EQ(empty_pair.size(), 2u);
  EXPECT_NE(empty_pair[0].get("token")->as_string(), empty_pair[1].get("token")->as_string());
}

// The fingerprint's exact input, built here from the entries' own metadata: the id, the root, then
// each entry in visiting order (siblings in descending name order, each subtree before the next).
TEST_F(RetiredCachesTest, TokenIsTheDigestOfIdRootAndEachEntrysMetadata) {
  // A small tree with each kind of entry: a file, a folder with a file in it, and a link. The
  // names are chosen so that the descending order differs from the order of creation.
  write_bytes(legacy() / "a", 3);
  write_bytes(legacy() / "b" / "c", 2);
  fs::create_symlink("a", legacy() / "l");
  Sha256 digest;
  auto feed = [&](const std::string& bytes) { digest.update(bytes.data(), bytes.size()); };
  // Writes a number as a fixed count of bytes, lowest first: 3 with width 8 becomes 03 and seven
  // zero bytes. The fixed width keeps neighbouring fields from running into each other.
  auto le = [&](unsigned __int128 value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
    feed(out);
  };
  auto entry = [&](const std::string& relative) {
    struct stat st {};
    // Must be lstat, as the link's own metadata goes in and not that of the file it points to.
    ASSERT_EQ(::lstat((legacy() / relative).c_str(), &st), 0) << relative;
    feed(relative);
    // After the path come a NUL that ends it, a folder byte and a link byte: 0 1 0 for "b", 0 0 1
    // for "l", 0 0 0 for "a". The braces build the string from single characters, so the zeros are
    // kept.
    feed(std::string{'\0', static_cast<char>(S_ISDIR(st.st_mode) ? 1 : 0), static_cast<char>(S_ISLNK(st.st_mode) ? 1 : 0)});
    le(static_cast<std::uint64_t>(st.st_size), 8);
    // The modification time as one count of nanoseconds: 2 seconds and 5 nanoseconds give
    // 2000000005. It takes 16 bytes, while the change time further down goes in as two separate
    // fields of 8.
    le(static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + st.st_mtim.tv_nsec, 16);
    le(st.st_dev, 8);
    le(st.st_ino, 8);
    le(static_cast<std::uint64_t>(st.st_ctim.tv_sec), 8);
    le(static_cast<std::uint64_t>(st.st_ctim.tv_nsec), 8);
  };
  feed("legacy");
  feed(root().string());
  // The empty path is the folder itself, which is an entry like the others. Then the siblings go
  // from "l" down to "a", with "b/c" directly after its parent.
  for (const char* relative : {"", "l", "b", "b/c", "a"}) entry(relative);
  auto entries = listing();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].get("token")->as_string(), hex_lower(digest.finish()));
  // 3 for "a" and 2 for "b/c". The sizes of folders and of the link are in the digest but not in
  // this sum.
  EXPECT_EQ(entries[0].get("bytes")->as_uint(), 5u);
}

TEST_F(RetiredCachesTest, TokenIsStableAndRemovalWithItDeletesTheWholeTree) {
  write_bytes(legacy() / "one.bin", 4);
  write_bytes(legacy() / "d" / "two.bin", 4);
  write_bytes(gguf() / "kept.bin", 1);
  const std::string token = token_of("legacy");
  // Taking a listing must leave no trace in what the digest covers, or a token would be out of
  // date as soon as it was handed out.
  EXPECT_EQ(token_of("legacy"), token);
  EXPECT_EQ(remove("legacy", token), "null");
  // symlink_status looks at the name itself, so even a dangling link left in its place would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy())));
  EXPECT_TRUE(fs::exists(gguf() / "kept.bin"));
  auto rest = listing();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].get("id")->as_string(), "gguf");
}

TEST_F(RetiredCachesTest, AnyChangeOfTheTreeChangesTheTokenAndRefusesRemoval) {
  struct Change {
    const char* what;
    std::function<void(const fs::path& folder)> apply;
  };
  // Adding an empty file, renaming, touching, swapping and adding an empty folder all leave the
  // total at 8 bytes, so a token built on sizes alone would miss them.
  const std::vector<Change> changes = {
      {"file added", [](const fs::path& f) { write_bytes(f / "d" / "new.bin", 0); }},
      {"file removed", [](const fs::path& f) { fs::remove(f / "d" / "two.bin"); }},
      {"renamed", [](const fs::path& f) { fs::rename(f / "d" / "two.bin", f / "d" / "tw0.bin"); }},
      {"resized", [](const fs::path& f) { fs::resize_file(f / "d" / "two.bin", 5); }},
      {"touched",
       [](const fs::path& f) {
         // Leaves the access time as it is and sets only the modification time, so neither the
         // name nor the content changes.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f / "d" / "two.bin").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"replaced by another file of the same size",
       [](const fs::path& f) {
         const fs::path file = f / "d" / "two.bin";
         struct stat st {};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         // The new file has the same name, the same 4 bytes and, after the last step, the same
         // access and modification times as the old one. What still gives it away is its inode
         // number and change time, and the modification time of the folder around it.
         write_bytes(f / "d" / "swap", 4);
         fs::rename(f / "d" / "swap", file);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"empty folder added", [](const fs::path& f) { fs::create_directories(f / "d" / "e"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Every change starts from a freshly built tree, so the steps do not add up and each has to
    // alter the token alone.
    fs::remove_all(legacy());
    write_bytes(legacy() / "one.bin", 4);
    write_bytes(legacy() / "d" / "two.bin", 4);
    const std::string before = token_of("legacy");
    change.apply(legacy());
    EXPECT_NE(token_of("legacy"), before);
    EXPECT_EQ(remove("legacy", before), "error: privacy_cleanup_changed");
    // None of the changes touches one.bin, so if it is missing the refused removal had already
    // begun to delete.
    EXPECT_TRUE(fs::exists(legacy() / "one.bin"));
  }
}

TEST_F(RetiredCachesTest, ADifferentCacheRootGivesADifferentToken) {
  write_bytes(legacy() / "one.bin", 4);
  const std::string here = token_of("legacy");
  auto described = describe_retired_cache(root(), "legacy");
  ASSERT_TRUE(described);
  // Two layers to check: the outer result tells whether the folder could be described, the inner
  // optional whether there is such a folder at all.
  ASSERT_TRUE(described->has_value());
  EXPECT_EQ((*described)->token, here);
  // The same tree seen under another spelling of the root path is another fingerprint.
  auto elsewhere = describe_retired_cache(scratch_.path() / "cache" / "." / "Tovaline", "legacy");
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(elsewhere->has_value());
  EXPECT_NE((*elsewhere)->token, here);
}

TEST_F(RetiredCachesTest, TokensMustMatchExactly) {
  write_bytes(legacy() / "one.bin", 4);
  const std::string token = token_of("legacy");
  std::string upper = token;
  // The cast to unsigned char is required, since toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);  // a digest without a letter in it would not test anything
  // The same digits in upper case, one character too few (63), one too many (65), and none.
  // Neither a comparison that ignores case nor one that checks just a prefix would refuse them
  // all.
  for (const std::string& wrong : {upper, token.substr(0, 63), token + "0", std::string()}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(remove("legacy", wrong), "error: privacy_cleanup_changed");
    EXPECT_TRUE(fs::exists(legacy() / "one.bin"));
  }
}

TEST_F(RetiredCachesTest, ALinkInsideIsFingerprintedButNeitherCountedNorFollowed) {
  const fs::path outside = scratch_.path() / "outside";
  // Large enough to show in the sum: if a link were followed, the size would be 1002 or more
  // instead of 2.
  write_bytes(outside / "precious.bin", 1000);
  write_bytes(legacy() / "own.bin", 2);
  fs::create_directory_symlink(outside, legacy() / "to-outside");
  fs::create_symlink(outside / "precious.bin", legacy() / "file-link");
  auto entries = listing();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].get("bytes")->as_uint(), 2u);
  const std::string token = entries[0].get("token")->as_string();

  // Re-pointing a link is a change too.
  fs::remove(legacy() / "file-link");
  // The new target does not exist, and the folder can still be listed and removed: a link is
  // judged by its own metadata, so a dangling one is no obstacle.
  fs::create_symlink(outside / "elsewhere.bin", legacy() / "file-link");
  EXPECT_NE(token_of("legacy"), token);

  EXPECT_EQ(remove("legacy", token_of("legacy")), "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy())));
  // The removal took away the two links as entries of the folder and left what they point to, at
  // its full size.
  EXPECT_EQ(fs::file_size(outside / "precious.bin"), 1000u);
}

TEST_F(RetiredCachesTest, LinksAsTheFolderOrOnTheWayToTheRootAreRefused) {
  const fs::path target = scratch_.path() / "target";
  write_bytes(target / "precious.bin", 10);
  fs::create_directories(root());
  fs::create_directory_symlink(target, legacy());
  EXPECT_EQ(text("privacy_retired_model_caches"), "error: privacy_cleanup_unavailable");
  // The token has the right shape but matches nothing. The answer is "unavailable" and not
  // "changed", so the link is noticed before the token is compared.
  EXPECT_EQ(remove("legacy", std::string(64, '0')), "error: privacy_cleanup_unavailable");
  EXPECT_EQ(open("legacy"), "error: privacy_cleanup_unavailable");
  EXPECT_TRUE(fs::exists(target / "precious.bin"));
  EXPECT_TRUE(launcher_->launches().empty());
  // Removes the link, not the folder it points to, and so frees the name for the next case.
  fs::remove(legacy());

  // A file at the folder's name is no cache folder either.
  write_bytes(legacy(), 3);
  EXPECT_EQ(text("privacy_retired_model_caches"), "error: privacy_cleanup_unavailable");
  fs::remove(legacy());

  // The cache root reached through a link this user made.
  const fs::path real = scratch_.path() / "real-cache";
  write_bytes(real / "Tovaline" / "privacy-filter-v1" / "a.bin", 1);
  const fs::path link = scratch_.path() / "linked-cache";
  fs::create_directory_symlink(real, link);
  // Tests may run as root, whose links are trusted: hand this one to somebody else.
  if (::geteuid() == 0) ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  // Replaces the fixture's cache root until the end of the test. The commands look the variable up
  // when they are called, so no new registration is needed.
  tova::testing::ScopedEnvVar linked("XDG_CACHE_HOME", (scratch_.path() / "linked-cache").string());
  EXPECT_EQ(text("privacy_retired_model_caches"), "error: privacy_cleanup_unavailable");
  EXPECT_TRUE(fs::exists(real / "Tovaline" / "privacy-filter-v1" / "a.bin"));
}

TEST_F(RetiredCachesTest, SpecialFilesMakeTheFolderUnavailable) {
  fs::create_directories(legacy() / "d");
  // A pipe is neither file, folder nor link. One of them deep in the tree is enough to make the
  // whole listing fail, rather than being skipped or left out of the size.
  ASSERT_EQ(::mkfifo((legacy() / "d" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(text("privacy_retired_model_caches"), "error: privacy_cleanup_unavailable");
  EXPECT_EQ(open("legacy"), "error: privacy_cleanup_unavailable");
}

TEST_F(RetiredCachesTest, DepthBeyondSixtyFourLevelsIsRefused) {
  fs::path deepest = legacy();
  // The cache folder counts as level 0, so the 64 rounds put the last "d" at level 64 and anything
  // inside it at level 65.
  for (int level = 1; level <= 64; ++level) deepest /= "d";
  fs::create_directories(deepest);
  write_bytes(deepest / "f", 1);  // a file at level 65
  EXPECT_EQ(text("privacy_retired_model_caches"), "error: privacy_cleanup_unavailable");
  fs::remove(deepest / "f");      // the deepest folder, level 64, is the limit
  auto entries = listing();
  ASSERT_EQ(entries.size(), 1u);
  // The removal has to reach as deep as the listing, or a folder right at the limit could be
  // listed but not deleted.
  EXPECT_EQ(remove("legacy", entries[0].get("token")->as_string()), "null");
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(RetiredCachesTest, EntryCountLimitIncludesTheFolderItself) {
  // Three entries: the folder, "a" and "a/b".
  write_bytes(legacy() / "a" / "b", 1);
  // The limits are the number of entries, then the depth. The three entries here are exactly as
  // many as allowed, so the limit itself still passes.
  auto at_limit = retired_caches_internal::describe_retired_cache(root(), "legacy", {3, 64});
  ASSERT_TRUE(at_limit) << at_limit.error();
  ASSERT_TRUE(at_limit->has_value());
  EXPECT_EQ((*at_limit)->bytes, 1u);
  // One fewer than the tree holds: the answer is an error, not a description of the part that
  // fitted.
  auto over = retired_caches_internal::describe_retired_cache(root(), "legacy", {2, 64});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "privacy_cleanup_unavailable");
  // The default limits describe the same tree.
  auto usual = describe_retired_cache(root(), "legacy");
  ASSERT_TRUE(usual && usual->has_value());
  // The limits decide whether a tree is described, not what its token is.
  EXPECT_EQ((*usual)->token, (*at_limit)->token);
}

TEST_F(RetiredCachesTest, ACacheRemovedBySomeoneElseIsAChange) {
  write_bytes(legacy() / "one.bin", 4);
  const std::string token = token_of("legacy");
  fs::remove_all(legacy());
  // A folder that is gone counts as a change since the listing, while "unavailable" is kept for
  // something at that place which cannot be handled.
  EXPECT_EQ(remove("legacy", token), "error: privacy_cleanup_changed");
  EXPECT_EQ(open("legacy"), "error: privacy_cleanup_changed");
  EXPECT_TRUE(launcher_->launches().empty());
}

TEST_F(RetiredCachesTest, UnknownIdsAndMissingArgumentsAreRefused) {
  write_bytes(legacy() / "one.bin", 4);
  write_bytes(root() / "morwenda-guard" / "kept.bin", 4);
  const std::string token = token_of("legacy");
  // Ids are matched whole and exactly: wrong case, a trailing space, the folder of the current
  // model, a path that climbs out, and the real folder name in place of its id are all refused.
  for (const std::string id : {"", "LEGACY", "legacy ", "morwenda-guard", "../Tovaline", "privacy-filter-v1"}) {
    SCOPED_TRACE(id);
    // The token is the valid one for legacy, so the refusal can only be due to the id.
    EXPECT_EQ(remove(id, token), "error: privacy_cleanup_invalid");
    EXPECT_EQ(open(id), "error: privacy_cleanup_invalid");
  }
  EXPECT_TRUE(fs::exists(legacy() / "one.bin"));
  EXPECT_TRUE(fs::exists(root() / "morwenda-guard" / "kept.bin"));
  EXPECT_TRUE(launcher_->launches().empty());

  // The token is missing, the id is missing, the id is a number. All three fail as bad arguments,
  // with an answer that names the command, and nothing is deleted.
  for (const char* args : {R"({"id":"legacy"})", R"({"token":"x"})", R"({"id":1,"token":"x"})"}) {
    SCOPED_TRACE(args);
    const std::string answer = text("privacy_remove_retired_model", args);
    EXPECT_NE(answer.find("privacy_remove_retired_model"), std::string::npos) << answer;
  }
  EXPECT_NE(text("privacy_open_retired_model_folder", "{}").find("`id`"), std::string::npos);
  EXPECT_TRUE(fs::exists(legacy() / "one.bin"));
}

TEST_F(RetiredCachesTest, OpeningHandsTheFolderToTheFileManager) {
  write_bytes(gguf() / "one.bin", 4);
  EXPECT_EQ(open("gguf"), "null");
  ASSERT_EQ(launcher_->launches().size(), 1u);
  // The path goes over as a single argument of its own, so nothing in it needs quoting.
  EXPECT_EQ(launcher_->launches()[0], (LaunchRecord{"xdg-open", {gguf().string()}}));
  EXPECT_TRUE(fs::exists(gguf() / "one.bin"));

  launcher_->fail_with("cannot start xdg-open");
  EXPECT_EQ(open("gguf"), "error: privacy_cleanup_open_failed");
  // The launcher is still set to fail, yet the answer is "changed": the folder is looked up before
  // anything is launched.
  EXPECT_EQ(open("legacy"), "error: privacy_cleanup_changed");  // absent
}

TEST_F(RetiredCachesTest, ALinkedAncestorOwnedByRootIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link owned by root";
  const fs::path real = scratch_.path() / "moved-cache";
  write_bytes(real / "Tovaline" / "privacy-filter-v1" / "a.bin", 6);
  // Made by root and left with that owner, unlike the link in the refusal test, which is given to
  // another user. The owner is what decides between following and refusing.
  fs::create_directory_symlink(real, scratch_.path() / "root-link");
  tova::testing::ScopedEnvVar linked("XDG_CACHE_HOME", (scratch_.path() / "root-link").string());
  auto entries = listing();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].get("bytes")->as_uint(), 6u);
  EXPECT_EQ(remove("legacy", entries[0].get("token")->as_string()), "null");
  // Checked at the real place: the removal went through the linked ancestor and deleted the folder
  // itself.
  EXPECT_FALSE(fs::exists(real / "Tovaline" / "privacy-filter-v1"));
}

// A holder that failed mid-way leaves the lock poisoned for good, so this runs in a child process.
TEST(RetiredCacheLockDeathTest, APoisonedLockRefusesListingAndRemoval) {
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // bare fork, so threads of earlier tests cannot disturb it. The poisoned lock disappears with
  // that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when listing and removal both fail with the
  // cleanup-unavailable code, 1 otherwise. It leaves by _Exit, so no destructors or exit handlers
  // run with the lock poisoned.
  EXPECT_EXIT(
      {
        RETIRED_CACHE_LOCK.mark_poisoned();
        auto listed = list_retired_caches();
        auto removed = remove_retired_cache("legacy", std::string(64, '0'));
        const bool refused = !listed && listed.error() == kCleanupUnavailable && !removed &&
                             removed.error() == kCleanupUnavailable;
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tova::privacy_model
