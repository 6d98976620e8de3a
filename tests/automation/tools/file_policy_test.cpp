// The AI file access policy: where a path lies (data directory, its asset tree, the application's
// own folders, the allowed folders), which records use the file and what the grants and the record
// filter say of them; and the single open of an accepted file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/scratch_home.h"
#include "automation/tools/open_file.h"
#include "automation/tools/path_index.h"
#include "support/scoped_env.h"
#include "records/record_pages/seed.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
using tova::testing::AssetFileSeed;
using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::ScratchDir;
using tova::testing::SeedStorage;
using tova::testing::SeedStore;

fs::path policy_real(const fs::path& p) { return fs::canonical(p); }

void policy_write(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  tova::testing::write_file(path, content);
}

class FilePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.permissions = Permissions{};
    settings_.permissions.images = true;
    settings_.permissions.paste = true;
    settings_.permissions.references = true;
    settings_.restrict_file_access = false;
    user_ = policy_real(user_dir_.path());
  }

  // "ok" or the refusal text, for one requested path.
  std::string outcome(const fs::path& requested) { return outcome_text(requested.native()); }
  std::string outcome_text(std::string_view requested) {
    auto r = resolve_ai_file_path(store_.storage(), settings_, requested);
    return r ? "ok" : r.error();
  }
  std::string recheck_outcome(const fs::path& stored) {
    auto index = build_library_path_index(store_.storage());
    if (!index) return index.error();
    auto r = recheck_ai_file_path(store_.storage(), settings_, stored, **index);
    return r ? "ok" : r.error();
  }
  // A user file outside the data directory, canonical.
  fs::path user_file(const std::string& relative, const std::string& content = "x") {
    policy_write(user_ / relative, content);
    return user_ / relative;
  }
  // An external asset file row for `path` and an image record that shows it.
  std::int64_t external_file(const fs::path& path) {
    AssetFileSeed seed;
    seed.external_path = path.native();
    return store_.add_asset_file(seed);
  }
  fs::path data() { return policy_real(store_.data_dir()); }

  ScratchDir home_;
  tova::testing::ScopedEnvVar home_var_{"HOME", home_.path().native()};
  tova::testing::ScopedEnvVar cache_var_{"XDG_CACHE_HOME", (home_.path() / "cache").native()};
  tova::testing::ScopedEnvVar state_var_{"XDG_STATE_HOME", (home_.path() / "state").native()};
  tova::testing::ScopedEnvVar data_var_{"XDG_DATA_HOME", (home_.path() / "share").native()};
  tova::testing::ScratchConfigInForce config_;
  ScratchDir user_dir_;
  SeedStore store_;
  Config settings_;
  fs::path user_;
};

TEST_F(FilePolicyTest, RequestedPathsMustBeAbsoluteAndAreJudgedInCanonicalForm) {
  user_file("docs/a.txt");
  const struct {
    std::string requested;
    std::string expected;
  } cases[] = {
      {"", std::string(kAiPathNotAbsolute)},
      {"docs/a.txt", std::string(kAiPathNotAbsolute)},
      {"~/docs/a.txt", std::string(kAiPathNotAbsolute)},
      {(user_ / "docs/missing.txt").native(), std::string(kAiPathUnavailable)},
      {(user_ / "nowhere/../docs/a.txt").native(), std::string(kAiPathUnavailable)},
      {(user_ / "docs/a.txt").native() + std::string("\0/x", 3), std::string(kAiPathUnavailable)},
      {(user_ / "docs/../docs/./a.txt").native(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(c.requested), c.expected) << c.requested;

  auto r = resolve_ai_file_path(store_.storage(), settings_, (user_ / "docs/../docs/./a.txt").native());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, user_ / "docs/a.txt");
}

TEST_F(FilePolicyTest, TheDataDirectoryIsInternalExceptItsAssetTree) {
  fs::create_directories(data() / "assets/paste");
  policy_write(data() / "assets2/x.txt");
  policy_write(data() / "settings.json");
  fs::create_symlink(data() / "pelkaro.sqlite3", user_ / "innocent.txt");
  const struct {
    fs::path requested;
    std::string expected;
  } cases[] = {
      {data() / "pelkaro.sqlite3", std::string(kAiInternalDataRefused)},
      {data(), std::string(kAiInternalDataRefused)},
      {data() / "settings.json", std::string(kAiInternalDataRefused)},
      {data() / "assets2/x.txt", std::string(kAiInternalDataRefused)},
      // A link outside that points at the database is judged where it leads.
      {user_ / "innocent.txt", std::string(kAiInternalDataRefused)},
      {data() / "assets", "ok"},
      {data() / "assets/paste", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.requested), c.expected) << c.requested;

  // Folders of the asset tree need one workspace grant, whichever.
  settings_.permissions.images = false;
  settings_.permissions.paste = false;
  EXPECT_EQ(outcome(data() / "assets/paste"), "ok");
  settings_.permissions.references = false;
  EXPECT_EQ(outcome(data() / "assets/paste"), kAiWorkspaceFilesDenied);
  EXPECT_EQ(outcome(data() / "assets"), kAiWorkspaceFilesDenied);
}

TEST_F(FilePolicyTest, AStoreWithoutDatabaseFileHasNoDataDirectory) {
  SeedStore memory(SeedStorage::InMemory);
  const fs::path file = user_file("a.txt");
  auto r = resolve_ai_file_path(memory.storage(), settings_, file.native());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kAiDataDirectoryUnavailable);
}

TEST_F(FilePolicyTest, AssetFilesNeedAVisibleRecordInAGrantedWorkspace) {
  const std::int64_t lone = store_.add_managed_file("assets/image/lone.png", "png");
  (void)lone;
  const std::int64_t shown = store_.add_managed_file("assets/image/shown.png", "png");
  store_.add_image({.id = "img", .image_asset_file_pk = shown});
  const std::int64_t archived_item = store_.add_paste({.id = "old", .text = "t", .archived_month = "2020-01"});
  const std::string archived_file = "assets/paste/seed-1";
  policy_write(data() / archived_file);
  (void)archived_item;

  EXPECT_EQ(outcome(data() / "assets/image/lone.png"), kAiFileRecordsDenied);
  EXPECT_EQ(outcome(data() / "assets/image/shown.png"), "ok");
  EXPECT_EQ(outcome(data() / archived_file), "ok");

  settings_.record_filter.exclude_archived = true;
  EXPECT_EQ(outcome(data() / archived_file), kAiFileRecordsDenied);
  settings_.record_filter.exclude_archived = false;

  // The record is visible, but its workspace is closed.
  settings_.permissions.images = false;
  EXPECT_EQ(outcome(data() / "assets/image/shown.png"), kAiFileRecordsDenied);
  // A deleted image record hides its file.
  settings_.permissions.images = true;
  store_.exec("UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'img'");
  EXPECT_EQ(outcome(data() / "assets/image/shown.png"), kAiFileRecordsDenied);
}

TEST_F(FilePolicyTest, ExternalFilesAreJudgedByEveryRecordThatUsesThem) {
  const fs::path free_file = user_file("free.txt");
  EXPECT_EQ(outcome(free_file), "ok");

  // A private image record's file stays closed even in the redact mode.
  const fs::path secret = user_file("secret.png");
  const std::int64_t private_tag = store_.add_tag("system:private", "private");
  store_.tag("ocr", store_.add_image({.id = "private-img", .image_asset_file_pk = external_file(secret)}),
             private_tag);
  settings_.record_filter.private_records = PrivateRecordsMode::Redact;
  EXPECT_EQ(outcome(secret), kAiFileRecordsDenied);

  // A visible paste item's file while only images are granted; then also an image record's file.
  const fs::path shared = user_file("shared.png");
  const std::int64_t item = store_.add_paste({.id = "item", .kind = "image"});
  const std::int64_t shared_pk = external_file(shared);
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {shared_pk, item});
  settings_.permissions.paste = false;
  EXPECT_EQ(outcome(shared), kAiFileRecordsDenied);
  store_.add_image({.id = "also-image", .image_asset_file_pk = shared_pk});
  EXPECT_EQ(outcome(shared), "ok");
}

TEST_F(FilePolicyTest, FilesOfTheSameContentOrAnnotationBelongToTheRecordToo) {
  const std::int64_t private_tag = store_.add_tag("system:private", "private");
  const std::int64_t source = store_.add_managed_file("assets/image/source.png", "png");
  const std::int64_t rendered = store_.add_managed_file("assets/image/rendered.png", "png2");
  store_.tag("ocr", store_.add_image({.id = "annotated", .image_asset_file_pk = source}), private_tag);
  store_.exec(
      "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
      "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 1, 1, 1, 1, 1)",
      {source, rendered});
  // A copy elsewhere with the same stored content as the rendered image.
  const fs::path copy = user_file("copy.png");
  store_.exec("INSERT INTO asset_files(asset_pk, external_path) SELECT asset_pk, ?1 FROM asset_files "
              "WHERE asset_file_pk = ?2",
              {copy.native(), rendered});

  EXPECT_EQ(outcome(data() / "assets/image/rendered.png"), kAiFileRecordsDenied);
  EXPECT_EQ(outcome(copy), kAiFileRecordsDenied);
  store_.exec("DELETE FROM ocr_record_tags");
  EXPECT_EQ(outcome(data() / "assets/image/rendered.png"), "ok");
  EXPECT_EQ(outcome(copy), "ok");
}

TEST_F(FilePolicyTest, PathReferencesAreFoundThroughTheirCanonicalStoredPaths) {
  const fs::path target = user_file("docs/report.pdf");
  fs::create_symlink(target, user_ / "report-link.pdf");
  // Stored by the link; hidden because its folder is excluded.
  store_.add_path_ref({.id = "ref", .original_path = (user_ / "report-link.pdf").native()});
  settings_.record_filter.excluded_reference_folders = {user_.native() + "/"};
  EXPECT_EQ(outcome(target), kAiFileRecordsDenied);
  settings_.record_filter.excluded_reference_folders.clear();
  EXPECT_EQ(outcome(target), "ok");
  settings_.permissions.references = false;
  EXPECT_EQ(outcome(target), kAiFileRecordsDenied);
  settings_.permissions.references = true;

  // A reference's backup in the asset tree is that reference's file.
  const std::int64_t backup = store_.add_managed_file("assets/references/backup.pdf", "pdf");
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'ref'", {backup});
  EXPECT_EQ(outcome(data() / "assets/references/backup.pdf"), "ok");
  settings_.record_filter.excluded_reference_folders = {user_.native() + "/"};
  EXPECT_EQ(outcome(data() / "assets/references/backup.pdf"), kAiFileRecordsDenied);
}

TEST_F(FilePolicyTest, RestrictedAccessKeepsToTheAllowedFoldersOutsideTheDataDirectory) {
  settings_.restrict_file_access = true;
  const fs::path inside = user_file("allowed/deep/a.txt");
  const fs::path beside = user_file("allowed2/a.txt");
  fs::create_symlink(user_ / "allowed", user_ / "allowed-link");
  settings_.allowed_folders = {(user_ / "allowed-link").native(), (user_ / "gone").native(), "relative"};
  const std::int64_t shown = store_.add_managed_file("assets/image/shown.png", "png");
  store_.add_image({.id = "img", .image_asset_file_pk = shown});

  const struct {
    fs::path requested;
    std::string expected;
  } cases[] = {
      {inside, "ok"},
      {user_ / "allowed", "ok"},
      {user_ / "allowed/deep", "ok"},
      {beside, std::string(kAiOutsideAllowedFolders)},
      {user_, std::string(kAiOutsideAllowedFolders)},
      // The asset tree is governed by its records alone.
      {data() / "assets/image/shown.png", "ok"},
      {data() / "pelkaro.sqlite3", std::string(kAiInternalDataRefused)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.requested), c.expected) << c.requested;
  EXPECT_EQ(recheck_outcome(beside), kAiOutsideAllowedFolders);
  EXPECT_EQ(recheck_outcome(inside), "ok");

  // An allowed folder that comes back into existence counts again at the next check.
  policy_write(user_ / "gone/b.txt");
  EXPECT_EQ(outcome(user_ / "gone/b.txt"), "ok");
  settings_.restrict_file_access = false;
  EXPECT_EQ(outcome(beside), "ok");
}

TEST_F(FilePolicyTest, TheApplicationsOwnFoldersAreInternal) {
  const fs::path home = policy_real(home_.path());
  const struct {
    fs::path file;
    std::string expected;
  } cases[] = {
      {home / "cache/com.pelkaro.desktop/ai-tmp/tovaline-ai-x.png", std::string(kAiInternalDataRefused)},
      {home / "cache/com.pelkaro.desktop/lan-tmp/part", std::string(kAiInternalDataRefused)},
      {home / "state/com.pelkaro.desktop/logs/app.log", std::string(kAiInternalDataRefused)},
      {home / "share/com.pelkaro.desktop/webview/x", std::string(kAiInternalDataRefused)},
      {home / ".pelkaro/config_dir.txt", std::string(kAiInternalDataRefused)},
      {policy_real(config_.folder()) / "ai-settings.json", std::string(kAiInternalDataRefused)},
      {home / "cache/other-app/file", "ok"},
      {home / "share/com.pelkaro.desktop2/x", "ok"},
  };
  for (const auto& c : cases) policy_write(c.file);
  for (const auto& c : cases) EXPECT_EQ(outcome(c.file), c.expected) << c.file;

  // Before the allowed folders: allowing the whole cache home opens nothing of the application's.
  settings_.restrict_file_access = true;
  settings_.allowed_folders = {home.native()};
  EXPECT_EQ(outcome(cases[0].file), kAiInternalDataRefused);
  EXPECT_EQ(recheck_outcome(cases[2].file), kAiInternalDataRefused);
  EXPECT_EQ(outcome(cases[6].file), "ok");

  // Unset or relative, an XDG home is its default below the home folder.
  const fs::path default_cache = home / ".cache/com.pelkaro.desktop/ai-tmp/x.png";
  const fs::path default_state = home / ".local/state/com.pelkaro.desktop/lock";
  policy_write(default_cache);
  policy_write(default_state);
  settings_.restrict_file_access = false;
  EXPECT_EQ(outcome(default_cache), "ok");
  const tova::testing::ScopedEnvVar no_cache("XDG_CACHE_HOME", std::nullopt);
  const tova::testing::ScopedEnvVar relative_state("XDG_STATE_HOME", std::string("state"));
  EXPECT_EQ(outcome(default_cache), kAiInternalDataRefused);
  EXPECT_EQ(outcome(default_state), kAiInternalDataRefused);
}

TEST_F(FilePolicyTest, PathsThatAreNotUtf8AreRefused) {
  const fs::path odd = user_ / std::string("caf\xe9.txt");
  policy_write(odd);
  EXPECT_EQ(outcome(odd), kAiPathNotUtf8);
  EXPECT_EQ(recheck_outcome(odd), kAiPathNotUtf8);
}

TEST_F(FilePolicyTest, ARecheckJudgesTheStoredPathAsItIsNow) {
  const fs::path file = user_file("sent.txt");
  EXPECT_EQ(recheck_outcome(file), "ok");
  // A record that the user hides from AI now uses the file.
  const std::int64_t hidden_tag = store_.add_tag("tag-hidden", "hidden");
  store_.tag("ocr", store_.add_image({.id = "img", .image_asset_file_pk = external_file(file)}), hidden_tag);
  settings_.record_filter.excluded_tag_ids = {"tag-hidden"};
  EXPECT_EQ(recheck_outcome(file), kAiFileRecordsDenied);
  // Gone from the disk, it is still judged by its records, not refused as unavailable.
  fs::remove(file);
  EXPECT_EQ(recheck_outcome(file), kAiFileRecordsDenied);
  settings_.record_filter.excluded_tag_ids.clear();
  EXPECT_EQ(recheck_outcome(file), "ok");
}

TEST_F(FilePolicyTest, AnAcceptedFileIsOpenedOnceAndOnlyWhereItWasAccepted) {
  const fs::path file = user_file("docs/a.txt", "hello");
  auto opened = open_accepted_file(file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(S_ISREG(opened->st.st_mode));
  char buf[8] = {};
  EXPECT_EQ(::read(opened->fd.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A link put at the accepted path is not followed.
  fs::create_symlink(file, user_ / "link.txt");
  auto link = open_accepted_file(user_ / "link.txt");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, AcceptedFileError::Kind::Open);
  EXPECT_EQ(link.error().code, ELOOP);

  // A folder above it swapped for a link leads the open elsewhere: refused.
  fs::create_symlink(user_ / "docs", user_ / "docs-link");
  auto moved = open_accepted_file(user_ / "docs-link/a.txt");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, AcceptedFileError::Kind::Moved);

  auto missing = open_accepted_file(user_ / "docs/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // A FIFO is opened without waiting for a writer; the caller sees what it is.
  ASSERT_EQ(::mkfifo((user_ / "pipe").c_str(), 0600), 0);
  auto pipe = open_accepted_file(user_ / "pipe");
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(S_ISFIFO(pipe->st.st_mode));
}

}  // namespace
}  // namespace tova::automation
