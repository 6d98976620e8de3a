/*
 * Calls the view, folder, choices and cleanup commands through the in-process dispatcher and
 * checks both the answers and what the disk holds afterwards. The guarded commands take the
 * revision and storage revision of a view and refuse to work once either has moved on. The cleanup
 * tests put a file and its receipt into the opened mirror folders, ask the preview for a review of
 * that set, then hand the review back to the purge. The helpers fetch their guards anew for every
 * call, so a refusal there comes from the review or from the folders, not from old guards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/state.h"
#include "markdown_mirror/trash.h"

namespace tova::markdown_mirror::command_tests {
namespace {

using ::tova::markdown_mirror::mirror_testing::read_test_file;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

// Stricter than a general hex test, because fingerprints are compared as text: "AB" fails on its
// first letter, and "abc" with length 2 fails on the size before a character is read.
bool is_lower_hex(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The view

TEST_F(MirrorCommandTest, ViewOfAFreshStoreShowsTheDefaultsAndTheirRevision) {
  const json::Value v = view();
  const json::Value* config = v.get("config");
  ASSERT_TRUE(config && config->is_object());
  // The exact number of keys is part of the check, so a setting added to or dropped from the
  // configuration's JSON form fails here even if no other line reads it.
  EXPECT_EQ(config->as_object().size(), 23u);
  EXPECT_EQ(config->get("directory")->as_string(), "");
  EXPECT_EQ(config->get("mirrorId")->as_string(), "");
  EXPECT_TRUE(config->get("startedAt")->is_null());
  EXPECT_FALSE(config->get("enabled")->as_bool());
  // The source is filled in before anything has been saved, while mirrorId and startedAt stay
  // empty until a save stamps them. It depends on the data folder, so the same folder gives the
  // same value.
  EXPECT_TRUE(is_lower_hex(config->get("source")->as_string(), 64));
  EXPECT_EQ(config->get("source")->as_string(), mirror_source_id(data_));

  const std::string revision = v.get("revision")->as_string();
  EXPECT_TRUE(is_lower_hex(revision, 64)) << revision;
  // The revision is the fingerprint of the configuration in force, here the defaults, since no
  // file exists yet. A first save can therefore be guarded like a later one.
  EXPECT_EQ(revision, mirror_config_fingerprint(stored_config()));
  EXPECT_EQ(v.get("storageRevision")->as_uint(), 0u);
  EXPECT_TRUE(v.get("outputDirectory")->is_null());
  const json::Value* status = v.get("status");
  ASSERT_TRUE(status && status->is_object());
  EXPECT_FALSE(status->get("running")->as_bool());
  EXPECT_EQ(status->get("written")->as_uint(), 0u);
  EXPECT_TRUE(status->get("error")->is_null());
  // Reading the view writes nothing.
  EXPECT_FALSE(fs::exists(data_ / std::string(kMirrorConfigFileName)));
}

TEST_F(MirrorCommandTest, ViewFollowsTheStoredFileAndRefusesABrokenOne) {
  // The file is written directly, past the commands, so the view has to read it at the time of the
  // call to show these values.
  MirrorConfig config = store_enabled_config();
  json::Value v = view();
  EXPECT_EQ(v.get("config")->get("directory")->as_string(), config.directory);
  EXPECT_EQ(v.get("revision")->as_string(), mirror_config_fingerprint(config));
  // The output folder is shown only once it exists.
  EXPECT_TRUE(v.get("outputDirectory")->is_null());
  // The folder's name is a fixed prefix followed by the mirror id. Creating it by hand is enough
  // for the view to report it; no pass has run.
  fs::create_directory(fs::path(config.directory) / ("Tovaline-" + config.mirror_id));
  v = view();
  EXPECT_EQ(v.get("outputDirectory")->as_string(), (fs::path(config.directory) / ("Tovaline-" + config.mirror_id)).string());

  // The text breaks off inside "true", so it cannot be parsed. The view must answer an error
  // instead of falling back to the defaults, which would look like a mirror that was never set up.
  write_test_file(data_ / std::string(kMirrorConfigFileName), "{\"enabled\":tru");
  EXPECT_EQ(error_of("get_markdown_mirror", "{}"), "mirror_invalid_state");
  fs::remove(data_ / std::string(kMirrorConfigFileName));
  // A folder under the file's name exists but cannot be read as a file. It has to be told apart
  // from an absent file, which gives the defaults. The broken file is removed first to free the
  // name.
  fs::create_directory(data_ / std::string(kMirrorConfigFileName));
  EXPECT_EQ(error_of("get_markdown_mirror", "{}"), "mirror_invalid_state");
}

TEST_F(MirrorCommandTest, ViewOfABrokenStatusLockIsBusy) {
  // With the status lock marked this way the view answers an error rather than a configuration
  // without its status.
  mirror().status_mutex.mark_poisoned();
  EXPECT_EQ(error_of("get_markdown_mirror", "{}"), "mirror_busy");
}

// ---------------------------------------------------------------------------------------------
// The chosen folder

TEST_F(MirrorCommandTest, ResolveDirectoryGivesTheCanonicalFolderOrUnavailable) {
  // The expected strings are built from this path as it stands, so it has to be canonical already:
  // a symlink inside it would be resolved in the answers and fail the good cases.
  const fs::path root = scratch_.path();
  fs::create_directories(root / "a" / "b");
  write_test_file(root / "file.txt", "x");
  fs::create_directory_symlink(root / "a", root / "link-to-a");
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  fs::create_symlink(root / "gone", root / "dangling");
  struct Case {
    std::string path;
    std::string expected;  // empty: "mirror_directory_unavailable"
  };
  // The good cases drop a trailing slash, fold "." and ".." (a/b/.././b gives a/b) and follow
  // links at the end or in the middle of a path. The last case holds a NUL after an existing
  // folder: a system call would stop reading there and find "a", so the whole text must be refused
  // instead of being cut short.
  const std::vector<Case> cases = {
      {(root / "a").string(), (root / "a").string()},
      {(root / "a").string() + "/", (root / "a").string()},
      {(root / "a" / "b" / ".." / "." / "b").string(), (root / "a" / "b").string()},
      {(root / "link-to-a").string(), (root / "a").string()},
      {(root / "link-to-a" / "b").string(), (root / "a" / "b").string()},
      {(root / "file.txt").string(), ""},
      {(root / "link-to-file").string(), ""},
      {(root / "dangling").string(), ""},
      {(root / "missing").string(), ""},
      {(root / "file.txt" / "below").string(), ""},
      {"", ""},
      {(root / "a").string() + std::string(1, '\0') + "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Built as a value, not as JSON text for call(), so that the NUL and any other character reach
    // the command without escaping.
    json::Object args;
    args.append("path", json::Value(c.path));
    auto r = ::tova::testing::call_and_wait(*dispatcher_, "resolve_markdown_mirror_directory", json::Value(args));
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "mirror_directory_unavailable");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->as_string(), c.expected);
    }
  }
}

TEST_F(MirrorCommandTest, ResolveDirectoryTakesPathsRelativeToTheWorkingFolder) {
  fs::create_directories(scratch_.path() / "rel" / "inner");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so the relative path is resolved against
  // "rel" by whichever thread runs the command.
  fs::current_path(scratch_.path() / "rel");
  auto r = call("resolve_markdown_mirror_directory", R"({"path":"inner"})");
  // Restored before the assertions: a failed ASSERT returns from the test at once and would leave
  // the tests after it in this scratch folder.
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->as_string(), (scratch_.path() / "rel" / "inner").string());
}

// ---------------------------------------------------------------------------------------------
// The filter choices

using MirrorChoicesTest = MirrorCommandTest;

// Both lists are present and empty, not null or left out, so a caller can walk them without a
// check.
TEST_F(MirrorChoicesTest, AnEmptyStoreOffersNothing) {
  auto r = call("get_markdown_mirror_choices");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(json::to_compact(*r), R"({"tags":[],"groups":[]})");
}

TEST_F(MirrorChoicesTest, UserTagsInListOrderAndEveryGroup) {
  // Beta goes in first but is expected second, so insertion order would fail. Raw byte order of
  // the names would fail too, as "Ä" starts with 0xC3 in UTF-8 and "B" is 0x42. The two tags whose
  // ids start with "system:" must not be offered at all.
  exec("INSERT INTO tags(id, name, name_key) VALUES ('t-b', 'Beta', 'beta')");
  exec("INSERT INTO tags(id, name, name_key) VALUES ('t-a', 'Ärger', 'aerger')");
  exec("INSERT INTO tags(id, name, name_key) VALUES ('system:private', 'Private', 'private')");
  exec("INSERT INTO tags(id, name, name_key) VALUES ('system:custom', 'Custom', 'custom')");
  // A group is listed once it has a present member; one continues a legacy group under its id.
  add_text_paste("p-1", "member");
  add_text_paste("p-2", "old member");
  exec("INSERT INTO content_groups(id, name, created_at_ms) VALUES ('g-1', 'Reading', 5)");
  exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('paste', 'p-1', 'g-1', 0)");
  exec("INSERT INTO content_groups(id, name, created_at_ms, legacy_kind, legacy_id) "
       "VALUES ('legacy:paste:old', 'Old shelf', 6, 'paste', 'old')");
  exec("INSERT INTO content_group_members(kind, record_id, group_id, position) "
       "VALUES ('paste', 'p-2', 'legacy:paste:old', 0)");
  auto r = call("get_markdown_mirror_choices");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const json::Value* tags = r->get("tags");
  ASSERT_TRUE(tags && tags->is_array());
  EXPECT_EQ(json::to_compact(*tags), R"([{"value":"t-a","label":"Ärger"},{"value":"t-b","label":"Beta"}])");
  const json::Value* groups = r->get("groups");
  ASSERT_TRUE(groups && groups->is_array());
  std::vector<std::string> listed;
  for (const auto& g : groups->as_array()) listed.push_back(json::to_compact(g));
  // The order of the groups is not part of the check, so the compact texts are sorted before
  // comparing: "g-1" comes before "legacy:paste:old".
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{R"({"value":"g-1","label":"Reading"})",
                                              R"({"value":"legacy:paste:old","label":"Old shelf"})"}));
}

// ---------------------------------------------------------------------------------------------
// Guards and argument decoding, on the commands that work on the mirror's files

TEST_F(MirrorCommandTest, GuardedCommandsRefuseStaleOrUndecodableGuards) {
  store_enabled_config();
  const json::Value v = view();
  const std::string revision = v.get("revision")->as_string();
  std::string upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed fingerprint of a default configuration, which differs from the stored one. It is
  // refused as stale, not as a bad argument.
  const std::string old_revision = mirror_config_fingerprint(MirrorConfig{});
  // Set after the view was read, from which only the revision is used; the guards below spell out
  // the 5. Since 4 and 6 are both refused, the comparison is for equality and not for "at least".
  state_->generation().store(5);
  const std::string ok_guard = "\"revision\":\"" + revision + "\",\"storageRevision\":5";
  const std::string review = R"(,"review":{"token":"x","count":0,"bytes":0,"cutoff":0})";
  struct Case {
    std::string guard;
    std::string expected;  // "invalid": the shell's argument error for that key
    std::string key;
  };
  // Decoding and comparing fail differently. 18446744073709551615 is the largest unsigned 64-bit
  // number, so it decodes and is merely not 5, which gives mirror_settings_changed. One more no
  // longer fits and is an argument error, as are a negative, a fraction, a text and a missing key.
  const std::vector<Case> cases = {
      {"\"revision\":\"" + old_revision + "\",\"storageRevision\":5", "mirror_settings_changed", ""},
      {"\"revision\":\"" + upper + "\",\"storageRevision\":5", "mirror_settings_changed", ""},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":4", "mirror_settings_changed", ""},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":6", "mirror_settings_changed", ""},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":18446744073709551615", "mirror_settings_changed", ""},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":-1", "invalid", "storageRevision"},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":5.5", "invalid", "storageRevision"},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":18446744073709551616", "invalid", "storageRevision"},
      {"\"revision\":\"" + revision + "\",\"storageRevision\":\"5\"", "invalid", "storageRevision"},
      {"\"revision\":\"" + revision + "\"", "invalid", "storageRevision"},
      {"\"revision\":7,\"storageRevision\":5", "invalid", "revision"},
  };
  for (const std::string name : {"preview_markdown_mirror_cleanup", "purge_markdown_mirror_cleanup"}) {
    // The purge also needs a review. A well-formed one is added so that the guard is the only
    // thing wrong in a case.
    const std::string extra = name == "purge_markdown_mirror_cleanup" ? review : "";
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.guard);
      const std::string text = error_of(name, "{" + c.guard + extra + "}");
      if (c.expected == "invalid") {
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves the rest of the message open.
        EXPECT_EQ(text.rfind("invalid args `" + c.key + "` for command `" + name + "`", 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.expected);
      }
    }
    // The right guards pass (the preview answers, the purge then compares its token).
    auto r = call(name, "{" + ok_guard + extra + "}");
    if (name == "preview_markdown_mirror_cleanup") {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "mirror_settings_changed");
    }
  }
}

TEST_F(MirrorCommandTest, AStaleGuardClaimsNoOutputFolder) {
  const MirrorConfig config = store_enabled_config();
  const std::string stale = mirror_config_fingerprint(MirrorConfig{});
  EXPECT_EQ(error_of("preview_markdown_mirror_cleanup", "{\"revision\":\"" + stale + "\",\"storageRevision\":0}"),
            "mirror_settings_changed");
  // The guards are checked before the folders are opened, so a refused call leaves neither the
  // output folder nor the mirror's state folder behind.
  EXPECT_FALSE(fs::exists(fs::path(config.directory) / ("Tovaline-" + config.mirror_id)));
  EXPECT_FALSE(fs::exists(data_ / "markdown-mirror-state"));
}

TEST_F(MirrorCommandTest, GuardedCommandsAnswerBusyAtOnceWhileAnOperationRuns) {
  store_enabled_config();
  // Fetched before the lock is taken, so that the two calls below are the only ones made while it
  // is held.
  const std::string g = guards();
  // Held until the test ends. A command that waited for the lock would never get it during its
  // call, so mirror_busy shows that it only tries.
  auto held = try_pass_lock(mirror());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(error_of("preview_markdown_mirror_cleanup", "{" + g + "}"), "mirror_busy");
  EXPECT_EQ(error_of("purge_markdown_mirror_cleanup",
                     "{" + g + R"(,"review":{"token":"x","count":0,"bytes":0,"cutoff":0}})"),
            "mirror_busy");
}

// ---------------------------------------------------------------------------------------------
// Emptying the trash

class MirrorCleanupTest : public MirrorCommandTest {
 protected:
  // The base comes first, then the configuration, whose helper creates the chosen folder, then the
  // opening, which yields the output and state folders the helpers write to. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    MirrorCommandTest::SetUp();
    config_ = store_enabled_config();
    auto folders = open_mirror_output(data_, config_);
    ASSERT_TRUE(folders.ok()) << folders.error();
    folders_ = *folders;
  }
  // A trashed file with its receipt, created now.
  std::string trash(const std::string& token, const std::string& name, const std::string& bytes) {
    // The slot is a path relative to the output folder, and the same slot names the receipt in the
    // state folder. The receipt records the SHA-256 of the bytes, so a later change of the file
    // can be noticed. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    const std::string slot = trash_slot_for(token, name);
    fs::create_directories((folders_.output / slot).parent_path());
    write_test_file(folders_.output / slot, bytes);
    auto written = write_trash_receipt(folders_.state, slot, sha256_hex_of(bytes));
    EXPECT_TRUE(written.ok()) << (written ? "" : written.error());
    return slot;
  }
  // Returns the review as the command gave it, ready to be passed to purge(). A refusal throws, so
  // tests that expect one call error_of() instead.
  json::Value preview() {
    auto r = call("preview_markdown_mirror_cleanup", "{" + guards() + "}");
    if (!r) throw std::runtime_error("preview failed: " + r.error().text());
    return *r;
  }
  // The guards are read again here, so a configuration or store revision changed since the preview
  // is not noticed through this helper; only the review ties the purge to the preview.
  CommandResult purge(const json::Value& review) {
    return call("purge_markdown_mirror_cleanup", "{" + guards() + ",\"review\":" + json::to_compact(review) + "}");
  }

  MirrorConfig config_;
  MirrorFolders folders_;
};

TEST_F(MirrorCleanupTest, EmptyTrashPreviewsTheEmptySetAndPurgesNothing) {
  // The lower bound for the cutoff, taken before the call. The token of an empty set is the hash
  // of "[]", and comparing the compact text also fixes the order of the four keys.
  const std::int64_t before = clock().now_ms();
  const json::Value review = preview();
  const std::uint64_t cutoff = review.get("cutoff")->as_uint();
  EXPECT_GE(cutoff, static_cast<std::uint64_t>(before));
  EXPECT_EQ(json::to_compact(review), "{\"token\":\"" + sha256_hex_of("[]") +
                                          "\",\"count\":0,\"bytes\":0,\"cutoff\":" + std::to_string(cutoff) + "}");
  auto purged = purge(review);
  ASSERT_TRUE(purged.ok()) << purged.error().text();
  EXPECT_EQ(purged->as_uint(), 0u);
}

TEST_F(MirrorCleanupTest, PreviewCountsAndMeasuresThenPurgeDeletesThatSetOnly) {
  const std::string a = trash("aaaa", "notes/a.md", "first version");
  const std::string b = trash("bbbb", "notes/b.md", "second");
  const json::Value review = preview();
  EXPECT_EQ(review.get("count")->as_uint(), 2u);
  // 13 and 6 bytes, 19 together.
  EXPECT_EQ(review.get("bytes")->as_uint(), std::string("first version").size() + std::string("second").size());

  // Trashed after the preview: outside its cutoff, kept, and the purge is still accepted.
  const std::uint64_t cutoff = review.get("cutoff")->as_uint();
  while (static_cast<std::uint64_t>(clock().now_ms()) <= cutoff) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string later = trash("cccc", "notes/c.md", "later");

  // The count and size are not compared; the token binds the set.
  json::Object changed = review.as_object();
  changed.set("count", json::Value(99u));
  changed.set("bytes", json::Value(1u));
  auto purged = purge(json::Value(changed));
  ASSERT_TRUE(purged.ok()) << purged.error().text();
  // The answer counts the files deleted, 2, and not the 99 sent in the review.
  EXPECT_EQ(purged->as_uint(), 2u);
  EXPECT_FALSE(fs::exists(folders_.output / a));
  EXPECT_FALSE(fs::exists(folders_.output / b));
  // A receipt goes with its file. One left behind would describe a file that is gone.
  EXPECT_FALSE(fs::exists(folders_.state / "trash" / receipt_file_name(a)));
  EXPECT_EQ(read_test_file(folders_.output / later), "later");
  EXPECT_TRUE(fs::exists(folders_.state / "trash" / receipt_file_name(later)));

  const json::Value next = preview();
  EXPECT_EQ(next.get("count")->as_uint(), 1u);
}

TEST_F(MirrorCleanupTest, ATrashedFileChangedOrRemovedAfterThePreviewStopsThePurge) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& file);
  };
  const std::vector<Case> cases = {
      {"edited", [](const fs::path& file) { write_test_file(file, "edited by hand"); }},
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds work on one store, so the second preview also meets what the first round left in
    // the trash. The case name in the token keeps their slots apart.
    const std::string kept = trash(std::string("k-") + c.name, "notes/kept.md", "kept");
    const std::string touched = trash(std::string("t-") + c.name, "notes/touched.md", "touched");
    const json::Value review = preview();
    // The configuration stays as it is, so the refusal can come only from the token, which no
    // longer fits the trash.
    c.change(folders_.output / touched);
    auto purged = purge(review);
    ASSERT_FALSE(purged.ok());
    EXPECT_EQ(purged.error().text(), "mirror_settings_changed");
    // The purge is all or nothing: one changed file also keeps the untouched file of the set,
    // together with its receipt.
    EXPECT_EQ(read_test_file(folders_.output / kept), "kept");
    EXPECT_TRUE(fs::exists(folders_.state / "trash" / receipt_file_name(kept)));
  }
}

TEST_F(MirrorCleanupTest, AReviewOfAnotherFormNeverReachesThePurge) {
  const std::string slot = trash("aaaa", "notes/a.md", "bytes");
  const json::Value review = preview();
  // The real token and cutoff are used so that only the form is wrong in each case. A decoder that
  // overlooked the extra key or took the first of two counts would go on to delete the file.
  const std::string token = review.get("token")->as_string();
  const std::string cutoff = json::to_compact(*review.get("cutoff"));
  const std::vector<std::string> reviews = {
      "{\"token\":\"" + token + "\",\"count\":1,\"bytes\":5}",
      "{\"token\":\"" + token + "\",\"count\":1,\"bytes\":5,\"cutoff\":" + cutoff + ",\"extra\":1}",
      "{\"token\":\"" + token + "\",\"count\":1,\"count\":1,\"bytes\":5,\"cutoff\":" + cutoff + "}",
      "{\"token\":\"" + token + "\",\"count\":-1,\"bytes\":5,\"cutoff\":" + cutoff + "}",
      "{\"token\":\"" + token + "\",\"count\":1,\"bytes\":5.5,\"cutoff\":" + cutoff + "}",
      "{\"token\":\"" + token + "\",\"count\":1,\"bytes\":5,\"cutoff\":\"" + cutoff + "\"}",
      "[\"" + token + "\",1,5," + cutoff + ",0]",
  };
  for (const auto& r : reviews) {
    SCOPED_TRACE(r);
    const std::string text = error_of("purge_markdown_mirror_cleanup", "{" + guards() + ",\"review\":" + r + "}");
    EXPECT_EQ(text.rfind("invalid args `review` for command `purge_markdown_mirror_cleanup`", 0), 0u) << text;
  }
  EXPECT_EQ(read_test_file(folders_.output / slot), "bytes");
}

TEST_F(MirrorCleanupTest, AnOldCutoffNeedsTheTokenOfTheEmptySet) {
  const std::string slot = trash("aaaa", "notes/a.md", "bytes");
  json::Object review;
  // No file was trashed five milliseconds before the epoch, so the set at cutoff -5 is empty and
  // its token is the hash of "[]". The purge accepts it and deletes nothing, although the trash
  // holds a file. The cutoff may be negative, unlike the count.
  review.append("token", json::Value(sha256_hex_of("[]")));
  review.append("count", json::Value(0u));
  review.append("bytes", json::Value(0u));
  review.append("cutoff", json::Value(std::int64_t{-5}));
  auto purged = purge(json::Value(review));
  ASSERT_TRUE(purged.ok()) << purged.error().text();
  EXPECT_EQ(purged->as_uint(), 0u);
  EXPECT_TRUE(fs::exists(folders_.output / slot));
}

TEST_F(MirrorCleanupTest, AForeignOutputFolderIsRefused) {
  // A new id leads to a folder that the opening in SetUp has not claimed. The guards below are
  // read after this configuration is stored, so the folder is the only reason to refuse.
  MirrorConfig other = config_;
  other.mirror_id = "fedcba9876543210fedcba9876543210";
  store_config(other);
  const fs::path foreign = fs::path(other.directory) / ("Tovaline-" + other.mirror_id);
  fs::create_directory(foreign);
  write_test_file(foreign / "someone-elses.txt", "x");
  EXPECT_EQ(error_of("preview_markdown_mirror_cleanup", "{" + guards() + "}"), "mirror_foreign_directory");
  // A refused folder gets no marker, otherwise the next call could take it for the mirror's own.
  EXPECT_FALSE(fs::exists(foreign / ".tovaline-mirror.json"));
}

}  // namespace
}  // namespace tova::markdown_mirror::command_tests
