// The tools that add records for AI clients, on a real store in a scratch folder with the AI
// write context of a tool call installed: each tool's rows and answer, the refusals that leave no
// row, the snapshot handed to the garbage collector when the record cannot be stored, retention
// archiving a record hidden from the AI inside an add, and the id and folder helpers.
#include "automation/library/adding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/write_scope.h"
#include "core/crypto.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
namespace fx = tova::image::fixtures;
using tova::testing::SeedStore;

// The folder tests expect this one text. It speaks of the user's access scope and does not name
// the excluded folder.
constexpr const char* kAddingUnavailable =
    "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";

// A scratch home for the per-user folders, a store, settings with every grant on and the sources
// folder allowed, and retention keys the test may change.
class AddingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      // An unset variable is remembered as an empty optional, so TearDown() can tell it from one
      // set to an empty value and unset it again.
      const char* old = std::getenv(name);
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, (home_.path() / name).c_str(), 1);
    }
    // The folder has to exist before fs::canonical() can resolve it below.
    fs::create_directories(sources());
    settings_.ai_enabled = true;
    Permissions& p = settings_.permissions;
    p.images = p.paste = p.references = p.tags = p.favorites = p.groups = true;
    p.actions.create_records = true;
    // Stored in resolved form because the tools resolve a client's path, links included, before
    // they use it; a scratch folder reached through a link might not match otherwise.
    settings_.allowed_folders = {fs::canonical(sources()).string()};
    // The members are read at each call, so a test may change the retention keys or set an error
    // after SetUp(). The lambda holds this fixture's address, so TearDown() has to remove it.
    set_retention_settings_reader([this]() -> Result<RetentionSettingsKeys, std::string> {
      if (retention_error_) return err(*retention_error_);
      return retention_;
    });
  }
  void TearDown() override {
    set_retention_settings_reader(nullptr);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  fs::path sources() const { return home_.path() / "src"; }
  // SetUp() points each variable at a folder of the same name in the scratch home, which makes
  // XDG_CACHE_HOME a path component here.
  fs::path staging() const { return home_.path() / "XDG_CACHE_HOME" / "com.pelkaro.desktop" / "ai-tmp"; }
  fs::path write_source(const std::string& name, const fx::Bytes& bytes) const {
    const fs::path path = sources() / name;
    // Names such as "docs/report.txt" may carry subfolders, so the parent is created first.
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk when the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static fx::Bytes adding_png() {
    fx::PngSpec spec;
    spec.width = 3;
    spec.height = 2;
    // Three by two pixels at one byte each are the six bytes given here.
    spec.rows = fx::Bytes(6, 0x33);
    return fx::make_png(spec);
  }

  // Runs one add as the executor would: an operation row for the tool, the AI write context of
  // the request with the settings' write scope.
  template <typename F>
  Result<json::Value> as_tool(const std::string& tool, const std::string& request_id, F&& run) {
    // The row takes the request id as its own id, and the context below uses it as operation_id,
    // so a test can find the changes of one call by that id.
    store_.exec(
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
        "VALUES(?1,'task','Task',?2,'fp',1,'running')",
        {db::SqlValue(request_id), db::SqlValue(tool)});
    AiWriteContext context;
    context.source = kWriteSourceAi;
    context.operation_id = request_id;
    // The scope is worked out from the settings at the time of the call, so a test must set its
    // filters before it runs the add.
    context.scope = ai_write_scope_of(settings_);
    // The guard lives until run() has returned, so the tool's writes fall under the AI context and
    // the queries a test makes afterwards do not.
    AiWriteContextGuard guard(std::move(context));
    return run();
  }
  Result<json::Value> add_image(const std::string& request_id, const std::string& path) {
    // The request id goes to two places: the operation row made by as_tool() and the request
    // itself, whose answer repeats it as requestId.
    return as_tool("add_image", request_id, [&] { return add_image_for_ai(store_.storage(), settings_, {request_id, path}); });
  }
  Result<json::Value> add_paste_image(const std::string& request_id, const std::string& path) {
    return as_tool("add_paste_image", request_id,
                   [&] { return add_paste_image_for_ai(store_.storage(), settings_, {request_id, path}); });
  }
  Result<json::Value> add_paste_text(const std::string& request_id, const std::string& text) {
    return as_tool("add_paste_text", request_id,
                   [&] { return add_paste_text_for_ai(store_.storage(), settings_, {request_id, text}); });
  }
  Result<json::Value> add_reference(const std::string& request_id, const std::string& path) {
    return as_tool("add_file_reference", request_id,
                   [&] { return add_file_reference_for_ai(store_.storage(), settings_, {request_id, path}); });
  }

  std::int64_t count(const std::string& sql) { return store_.query_i64(sql); }
  // Callers wrap nullable columns in COALESCE because joining with || gives NULL as soon as one
  // operand is NULL. A failed query is reported with its SQL and yields an empty string, so the
  // test can go on to its own comparison.
  std::string text(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn.ok());
    auto value = (*conn)->query_text(sql, params);
    EXPECT_TRUE(value.ok()) << sql;
    return value ? *value : std::string();
  }
  // A missing folder counts as empty, since an add that never staged anything need not have
  // created it.
  bool staging_empty() const { return !fs::exists(staging()) || fs::is_empty(staging()); }

  static constexpr const char* kEnvNames[] = {"HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                              "XDG_CONFIG_HOME"};
  // Declared before the store, so the folder is removed after the store has been destroyed.
  tova::testing::ScratchDir home_;
  SeedStore store_;
  Config settings_;
  RetentionSettingsKeys retention_;
  // While this holds a text, the retention reader fails with it and ignores the keys above.
  std::optional<std::string> retention_error_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

std::string adding_result_text(const json::Value& value) { return json::to_compact(value); }

TEST_F(AddingFixture, AddImageStoresAnUnrecognisedRecordOverASnapshot) {
  const fx::Bytes png = adding_png();
  const fs::path source = write_source("shot.png", png);
  auto added = add_image("req-image", source.string());
  ASSERT_TRUE(added.ok()) << added.error();
  const std::string id = added->as_object().find("recordId")->as_string();
  // The id is made for the record: "ai-" and 32 lowercase hex digits. It differs from run to run,
  // so its shape is checked here and its value is spliced into the expected answer below.
  EXPECT_TRUE(std::regex_match(id, std::regex("ai-[0-9a-f]{32}"))) << id;
  // Comparing the whole compact text also fixes the order of the keys and rules out extra ones.
  EXPECT_EQ(adding_result_text(*added),
            R"({"requestId":"req-image","status":"added","kind":"ocr","recordId":")" + id + "\"}");

  // The columns are joined with bars, and a dash stands for NULL. The expected "|-|-|{}" thus
  // reads: empty result, no status, no engine, and an empty JSON object.
  EXPECT_EQ(text("SELECT result || '|' || COALESCE(ocr_status,'-') || '|' || COALESCE(engine,'-') || '|' || "
                 "unknown_json FROM ocr_records WHERE id=?1",
                 {db::SqlValue(id)}),
            "|-|-|{}");
  const std::string managed = text(
      "SELECT f.managed_path FROM ocr_records r JOIN asset_files f ON f.asset_file_pk=r.image_asset_file_pk "
      "WHERE r.id=?1",
      {db::SqlValue(id)});
  // The path is relative to the data folder, which is why it is joined to data_dir() to open the
  // file.
  EXPECT_TRUE(managed.starts_with("assets/ocr/")) << managed;
  std::ifstream stored(store_.data_dir() / managed, std::ios::binary);
  // Compared byte for byte, so the snapshot must be a plain copy and not a re-encoded image.
  EXPECT_EQ(fx::Bytes(std::istreambuf_iterator<char>(stored), {}), png);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_versions"), 0);
  // The addition is the AI operation's creation, and the client's file is untouched.
  EXPECT_EQ(text("SELECT group_concat(field || ':' || bundle_id) FROM ai_changes WHERE record_id=?1",
                 {db::SqlValue(id)}),
            "record:creation");
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(staging_empty());
}

TEST_F(AddingFixture, PasteToolsAnswerTheItemsOwnId) {
  auto image = add_paste_image("req-pimg", write_source("clip.png", adding_png()).string());
  ASSERT_TRUE(image.ok()) << image.error();
  // The leading spaces, the tab, the trailing blanks and the final newline would be lost to any
  // trimming, so the comparison at the end shows that the text is stored as sent.
  const std::string text_body = "  line one\n\tline two  \n";
  auto pasted = add_paste_text("req-ptext", text_body);
  ASSERT_TRUE(pasted.ok()) << pasted.error();

  const struct {
    const json::Value* result;
    std::string request;
    std::string kind;
  } cases[] = {{&*image, "req-pimg", "image"}, {&*pasted, "req-ptext", "text"}};
  for (const auto& c : cases) {
    const auto& object = c.result->as_object();
    EXPECT_EQ(object.find("requestId")->as_string(), c.request);
    EXPECT_EQ(object.find("status")->as_string(), "added");
    EXPECT_EQ(object.find("kind")->as_string(), "paste");
    const std::string id = object.find("recordId")->as_string();
    // The id is the one the paste store gives the item: the digest of its file's managed path.
    const std::string managed = text(
        "SELECT f.managed_path FROM paste_items p JOIN asset_files f ON f.asset_file_pk=p.asset_file_pk "
        "WHERE p.id=?1 AND p.kind=?2",
        {db::SqlValue(id), db::SqlValue(c.kind)});
    // An empty path here would mean that no item has this id and kind, so the digest comparison
    // below would say nothing useful.
    ASSERT_FALSE(managed.empty()) << id;
    EXPECT_EQ(id, "paste-file-" + sha256_hex_of(managed));
  }
  EXPECT_EQ(text("SELECT text_content FROM paste_items WHERE kind='text'"), text_body);
  EXPECT_TRUE(staging_empty());
}

TEST_F(AddingFixture, SameImageAddedAgainIsANewItemAndLeavesTheEarlierOne) {
  // Snapshots are named by content: the second add must not take over the first item's file.
  const fs::path source = write_source("same.png", adding_png());
  auto first = add_paste_image("req-first", source.string());
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string first_id = first->as_object().find("recordId")->as_string();
  // A WHERE clause is not needed because one item exists so far. The odd month and time are
  // markers that a second add would overwrite if it reused this row.
  store_.exec("UPDATE paste_items SET archived_month='2020-01', modified_at_ms=5");
  auto second = add_paste_image("req-second", source.string());
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string second_id = second->as_object().find("recordId")->as_string();
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(text("SELECT archived_month || '|' || modified_at_ms FROM paste_items WHERE id=?1",
                 {db::SqlValue(first_id)}),
            "2020-01|5");
  const std::string second_file = text(
      "SELECT f.managed_path FROM paste_items p JOIN asset_files f ON f.asset_file_pk=p.asset_file_pk WHERE p.id=?1",
      {db::SqlValue(second_id)});
  // The id is the digest of the file's path, so two different ids for the same bytes mean that the
  // second add was given a path of its own.
  EXPECT_EQ(second_id, "paste-file-" + sha256_hex_of(second_file));
  std::ifstream stored(store_.data_dir() / second_file, std::ios::binary);
  EXPECT_EQ(fx::Bytes(std::istreambuf_iterator<char>(stored), {}), adding_png());
  // The change log has to agree: the second operation recorded nothing against the first item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_changes WHERE record_id='" + first_id + "' AND operation_id='req-second'"), 0);

  // Image records may share one snapshot: each add is its own record.
  auto a = add_image("req-img-a", source.string());
  auto b = add_image("req-img-b", source.string());
  ASSERT_TRUE(a.ok() && b.ok());
  // Image record ids are generated and not derived from a path, so two records can point to the
  // same file and still differ.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM ocr_records"), 2);
}

TEST_F(AddingFixture, FileReferenceStoresTheResolvedPathWithoutABackup) {
  // The text is exactly 12 bytes long, which is the size expected in the row below.
  const fs::path file = write_source("docs/report.txt", fx::bytes_of("twelve bytes"));
  const fs::path link = sources() / "report-link.txt";
  // Both the link and its target lie in the allowed folder, so the add is accepted and the test
  // can show which of the two paths is stored.
  fs::create_symlink(file, link);
  auto added = add_reference("req-ref", link.string());
  ASSERT_TRUE(added.ok()) << added.error();
  const std::string id = added->as_object().find("recordId")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("ai-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(added->as_object().find("kind")->as_string(), "path_ref");
  // The name comes from the target, report.txt, and not from the link. COALESCE falls through to
  // 'none' only when neither a backup file nor a backup path is set.
  EXPECT_EQ(text("SELECT original_path || '|' || filename || '|' || byte_size || '|' || "
                 "COALESCE(backup_asset_file_pk,backup_path,'none') FROM path_references WHERE id=?1",
                 {db::SqlValue(id)}),
            fs::canonical(file).string() + "|report.txt|12|none");
}

TEST_F(AddingFixture, FileReferenceRefusalsLeaveNoRow) {
  // Resolved first, because the tool works with resolved paths and the folder entry has to be in
  // the same form to match.
  const fs::path folder = fs::canonical(sources()) / "excluded";
  write_source("excluded/inside.txt", fx::bytes_of("x"));
  write_source("excluded/sub/deeper.txt", fx::bytes_of("y"));
  // The trailing slash is deliberate: the entry must match the parent of inside.txt, which has
  // none.
  settings_.record_filter.excluded_reference_folders = {folder.string() + "/"};
  const fs::path fifo = sources() / "pipe";
  // No process opens the other end of this pipe, so an open that waited for a writer would hang
  // the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string text;
  } refused[] = {
      {sources().string(), "Choose an individual file"},
      // Opened without waiting for a writer, and refused by what the handle says it is.
      {fifo.string(), "Choose an individual file"},
      {(folder / "inside.txt").string(), kAddingUnavailable},
      {"relative/name.txt", "Use an absolute path on the computer running Tovaline"},
  };
  int n = 0;
  for (const auto& c : refused) {
    // Numbered ids give each refused call an operation row of its own.
    auto r = add_reference("req-refused-" + std::to_string(n++), c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.text) << c.path;
  }
  // Checked before the accepted add below, which does store a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM path_references"), 0);
  // Only files lying directly in the excluded folder are refused.
  EXPECT_TRUE(add_reference("req-sub", (folder / "sub" / "deeper.txt").string()).ok());
}

TEST_F(AddingFixture, FailedImageInsertHandsTheSnapshotToTheCollector) {
  // The trigger aborts the insert of the record itself. By then the image has been copied and
  // registered in asset_files, and that is the state in which the snapshot would otherwise have no
  // owner.
  store_.exec("CREATE TRIGGER adding_refuse_ocr BEFORE INSERT ON ocr_records BEGIN SELECT RAISE(ABORT,'no ocr'); END");
  store_.exec(
      "CREATE TRIGGER adding_refuse_paste BEFORE INSERT ON paste_items BEGIN SELECT RAISE(ABORT,'no paste'); END");
  const fs::path source = write_source("img.png", adding_png());
  const struct {
    std::string tool;
    std::string refusal;
  } cases[] = {{"add_image", "no ocr"}, {"add_paste_image", "no paste"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Counted afresh in each pass, since the first failed add has already left a row behind.
    const std::int64_t files_before = count("SELECT COUNT(*) FROM asset_files");
    auto r = c.tool == "add_image" ? add_image("req-" + c.tool, source.string())
                                   : add_paste_image("req-" + c.tool, source.string());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
    // The file row is still there after the failure: removal is left to the collector, so the
    // queue entry below is what matters.
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), files_before + 1);
    // The snapshot no record holds is queued for collection, not left behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_gc_queue WHERE asset_file_pk=(SELECT MAX(asset_file_pk) FROM "
                    "asset_files)"),
              1);
    EXPECT_TRUE(staging_empty());
  }
  // Counts cannot be negative, so a sum of zero means that both tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records") + count("SELECT COUNT(*) FROM paste_items"), 0);

  // A retention policy that cannot be read fails add_image with its own text, snapshot queued too.
  store_.exec("DROP TRIGGER adding_refuse_ocr");
  // The trigger on image records is gone now, so the unreadable policy is the one thing left to
  // fail this add.
  retention_error_ = "settings unreadable";
  // A different image, so that a new snapshot is made. Its 12 bytes are 2 by 2 pixels at 24 bits.
  auto r = add_image("req-retention", write_source("other.png", fx::make_bmp(2, 2, 24, fx::Bytes(12, 9))).string());
  ASSERT_FALSE(r.ok());
  // The reader's own text follows a fixed prefix, so the cause reaches the caller.
  EXPECT_EQ(r.error(), "读取统一留存设置失败：settings unreadable");
  // Two entries come from the loop above and one from this add.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_gc_queue"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records"), 0);
}

TEST_F(AddingFixture, StagingRefusalStoresNothing) {
  // The content begins with a GIF signature. The format is refused while the file is being staged,
  // before anything is registered, so asset_files stays empty here, unlike after a failed insert.
  auto r = add_image("req-gif", write_source("anim.gif", fx::bytes_of("GIF89a and the rest of it")).string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Supported image formats: PNG, JPEG, BMP, TIFF, WebP");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records"), 0);
  EXPECT_TRUE(staging_empty());
}

TEST_F(AddingFixture, RetentionArchivesAHiddenItemDuringAnAdd) {
  // An old paste item the AI may not see (its tag is excluded) falls past the age limit while the
  // AI adds a text: the add stands, the item is archived, and the archiving is recorded.
  const std::int64_t hidden_pk = store_.add_paste({.id = "old-hidden", .text = "secret", .modified_at_ms = 1000});
  // The tag is attached to the item and then excluded in the settings, which is what hides the
  // item from the AI.
  store_.tag("paste", hidden_pk, store_.add_tag("tag_hidden", "Hidden"));
  settings_.record_filter.excluded_tag_ids = {"tag_hidden"};
  retention_.enable_max_history_days = true;
  // One day, against an item last modified one second after the epoch.
  retention_.history_archive_days = 1;

  auto added = add_paste_text("req-retain", "fresh text");
  ASSERT_TRUE(added.ok()) << added.error();
  // A missing month is turned into an empty text, so a difference from that means the item was
  // archived.
  EXPECT_NE(text("SELECT COALESCE(archived_month,'') FROM paste_items WHERE id='old-hidden'"), "");
  // The archiving is booked under the add's "creation" bundle although it touches another record,
  // which ties it to the operation that set it off.
  EXPECT_EQ(text("SELECT field || ':' || bundle_id FROM ai_changes WHERE record_id='old-hidden'"),
            "archive:creation");
  // The new text was stored just now, within the limit, so the same retention pass leaves it
  // unarchived.
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items WHERE text_content='fresh text' AND archived_month IS NULL"), 1);
}

TEST_F(AddingFixture, PasteRecordIdFromTheSavedPath) {
  // The expected ids hash the path relative to the data folder. The folder is resolved first so
  // that links in the scratch path do not get in the way.
  const fs::path data = fs::canonical(store_.data_dir());
  fs::create_directories(data / "assets" / "paste");
  std::ofstream(data / "assets" / "paste" / "a.txt") << "a";
  // This file exists, so its refusal must come from where it lies. The missing gone.txt is the
  // opposite case: inside the data folder, but impossible to resolve.
  std::ofstream(sources() / "outside.txt") << "b";
  const struct {
    fs::path saved;
    std::string expected;
  } cases[] = {
      {data / "assets" / "paste" / "a.txt", "paste-file-" + sha256_hex_of("assets/paste/a.txt")},
      {data / "assets" / "paste" / "." / "a.txt", "paste-file-" + sha256_hex_of("assets/paste/a.txt")},
      {data / "assets" / "paste" / "gone.txt", "Cannot resolve saved path"},
      {sources() / "outside.txt", "Invalid saved path"},
  };
  for (const auto& c : cases) {
    auto id = paste_record_id(store_.storage(), c.saved);
    // Success and failure are folded into one string, so a case can expect either an id or an
    // error text. The "." case must give the same id as the plain path, because the path is
    // normalised before it is hashed.
    EXPECT_EQ(id.ok() ? *id : id.error(), c.expected) << c.saved;
  }
  SeedStore memory(tova::testing::SeedStorage::InMemory);
  // The path passed here is valid for the other store, so the error comes from this store having
  // no folder on disk.
  EXPECT_EQ(paste_record_id(memory.storage(), data / "assets" / "paste" / "a.txt").error(), "No data directory");
}

// The file's parent folder is compared as a whole with each entry. "/home/u/private/sub/a.txt" has
// another parent and passes, and "/home/u/privateer/a.txt" passes because a shared beginning is
// not enough. Slashes and backslashes count as the same separator, so "C:/Work/plan.docx" is
// refused by the entry written with backslashes.
TEST(AddingFolders, ExcludedReferenceFolderMatchesOnlyItsDirectFiles) {
  const std::vector<std::string> excluded = {"/home/u/private/", "C:\\Work\\", ""};
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/home/u/private/a.txt", false},
      {"/home/u/private/sub/a.txt", true},
      {"/home/u/privateer/a.txt", true},
      {"C:/Work/plan.docx", false},
      {"C:\\Work\\Deep\\plan.docx", true},
      {"bare-name.txt", false},
      {"/home/u/a.txt", true},
  };
  for (const auto& c : cases) {
    const auto r = check_reference_folder_allowed(excluded, c.path);
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    // A refusal carries the same text as the one for a record outside the AI's scope.
    if (!r.ok()) EXPECT_EQ(r.error(), kAddingUnavailable);
  }
  // With no entries there is nothing to match, so every path is allowed.
  EXPECT_TRUE(check_reference_folder_allowed({}, "/anything/at/all").ok());
}

}  // namespace
}  // namespace tova::automation
