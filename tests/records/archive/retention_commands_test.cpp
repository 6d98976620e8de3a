// The retention commands through an in-process dispatcher over a scratch store, with settings.json
// in a scratch config folder: the preview writes nothing, a changed setting needs a confirmed
// preview, enforcing with a candidate saves settings.json and archives together, a failed commit
// puts the previous settings back, and a failed write-back pins them and refuses later saves.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "records/archive/commands.h"
#include "records/archive/retention_save.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/app_home.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

class RetentionCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    clear_pinned_settings();
    AppSettings s;
    s.max_history_count = 2;  // image count limit on by default
    s.enable_text_paste_history_limit = true;
    s.text_paste_history_limit = 1;
    {
      std::lock_guard lock(settings_write_lock());
      ASSERT_TRUE(persist_settings(s).ok());
    }
    install_retention_settings_reader();
    for (const char* id : {"o1", "o2", "o3", "o4"}) store_.add_image({.id = id});
    for (const char* id : {"p1", "p2", "p3"}) store_.add_paste({.id = id, .text = "x"});
    store_.add_path_ref({.id = "r1"});
    start_dispatcher(store_, register_archive_retention_commands);
  }
  void TearDown() override {
    RecordCommandTest::TearDown();
    set_retention_save_seams({});
    clear_pinned_settings();
    set_retention_settings_reader(nullptr);
    set_config_dir_override(std::nullopt);
  }
  std::string settings_text() {
    std::ifstream in(config_.path() / "settings.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::int64_t archived() {
    return store_.query_i64(
        "SELECT (SELECT COUNT(*) FROM ocr_records WHERE archived_month IS NOT NULL) + "
        "(SELECT COUNT(*) FROM paste_items WHERE archived_month IS NOT NULL) + "
        "(SELECT COUNT(*) FROM path_references WHERE archived_month IS NOT NULL)");
  }

  ScratchDir config_;
  SeedStore store_;
};

constexpr const char* kMaxOne = R"({"key":"max_history_count","value":1})";

TEST_F(RetentionCommandsTest, PreviewWritesNothing) {
  // Every switched-on count limit: two images over the limit of 2, two paste items over 1.
  EXPECT_EQ(ok("preview_history_retention"),
            R"({"ocr_archived":2,"ocr_remaining":2,"paste_archived":2,"paste_remaining":1,)"
            R"("path_ref_archived":0,"path_ref_remaining":1})");
  // A changed image limit brings only the image count limit; the paste limit is not considered.
  EXPECT_EQ(ok("preview_history_retention", std::string(R"({"candidate":)") + kMaxOne + "}"),
            R"({"ocr_archived":3,"ocr_remaining":1,"paste_archived":0,"paste_remaining":3,)"
            R"("path_ref_archived":0,"path_ref_remaining":1})");
  EXPECT_EQ(ok("preview_history_retention", R"({"candidate":{"key":"history_retention_mode","value":"keep"}})"),
            R"({"ocr_archived":0,"ocr_remaining":4,"paste_archived":0,"paste_remaining":3,)"
            R"("path_ref_archived":0,"path_ref_remaining":1})");
  EXPECT_EQ(archived(), 0);
  EXPECT_EQ(load_settings_file()->max_history_count, 2u);
}

TEST_F(RetentionCommandsTest, RefusalsChangeNothing) {
  const std::string before = settings_text();
  EXPECT_EQ(fails("enforce_history_retention", std::string(R"({"candidate":)") + kMaxOne + "}"),
            "RETENTION_PREVIEW_REQUIRED");
  for (const char* bad : {R"({"expectedArchived":[1,2]})", R"({"expectedArchived":[1,2,3,4]})",
                          R"({"expectedArchived":[1,-2,3]})", R"({"expectedArchived":[1,2.5,3]})"})
    EXPECT_NE(fails("enforce_history_retention", bad).find("invalid args `expectedArchived`"), std::string::npos) << bad;
  EXPECT_NE(fails("enforce_history_retention", R"({"applyCountKinds":["ocr","path"]})").find("`applyCountKinds`"),
            std::string::npos);
  // The arguments are read in order: the first bad one is named.
  EXPECT_NE(fails("enforce_history_retention", R"({"applyImageCount":1,"expectedArchived":[1]})").find("`applyImageCount`"),
            std::string::npos);
  EXPECT_EQ(fails("enforce_history_retention",
                  std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[2,0,0]})"),
            "数据格式错误：RETENTION_PREVIEW_CHANGED");
  // The candidate is validated whole after archiving, and the archiving rolled back.
  EXPECT_EQ(fails("enforce_history_retention",
                  R"({"candidate":{"key":"max_history_count","value":0},"expectedArchived":[4,0,0]})"),
            "数据格式错误：RETENTION_SETTINGS_SAVE_FAILED: 图片处理历史条数必须在 1 到 5000 之间");
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(archived(), 0);
}

TEST_F(RetentionCommandsTest, EnforcingRunsAndTheSavedChange) {
  // The count limits named, image listed twice as once; the paste limit stays out.
  EXPECT_EQ(ok("enforce_history_retention", R"({"applyImageCount":true,"applyCountKinds":["ocr"]})"),
            R"({"ocr_archived":2,"ocr_remaining":2,"paste_archived":0,"paste_remaining":3,)"
            R"("path_ref_archived":0,"path_ref_remaining":1})");
  EXPECT_EQ(ok("enforce_history_count_limit"),
            R"({"ocr_archived":0,"ocr_remaining":2,"paste_archived":0,"paste_remaining":3,)"
            R"("path_ref_archived":0,"path_ref_remaining":1})");
  EXPECT_EQ(ok("archive_old_history"), R"({"archived":0,"remaining":2})");

  EXPECT_EQ(ok("enforce_history_retention", std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[1,0,0]})"),
            R"({"ocr_archived":1,"ocr_remaining":1,"paste_archived":0,"paste_remaining":3,)"
            R"("path_ref_archived":0,"path_ref_remaining":1})");
  EXPECT_EQ(load_settings_file()->max_history_count, 1u);
  EXPECT_EQ(current_settings()->max_history_count, 1u);
  EXPECT_EQ(archived(), 3);
}

TEST_F(RetentionCommandsTest, FailedCommitRestoresAndFailedRestorePins) {
  const std::string before = settings_text();
  const std::string args = std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[3,0,0]})";
  set_retention_save_seams({.commit = [](const db::Connection&) -> Result<Unit, StorageError> {
    return err(StorageError::invalid_data("commit refused"));
  }});
  EXPECT_EQ(fails("enforce_history_retention", args), "数据格式错误：commit refused");
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(archived(), 0);
  EXPECT_FALSE(has_pinned_settings());

  set_retention_save_seams({.commit = [](const db::Connection&) -> Result<Unit, StorageError> {
                              return err(StorageError::invalid_data("commit refused"));
                            },
                            .restore_write = [](const AppSettings&) -> Status<> { return err(std::string("disk full")); }});
  EXPECT_EQ(fails("enforce_history_retention", args),
            "数据格式错误：RETENTION_SETTINGS_RESTORE_FAILED: disk full (数据格式错误：commit refused)");
  EXPECT_EQ(archived(), 0);
  // The file holds the candidate; the program runs on the previous settings.
  EXPECT_EQ(load_settings_file()->max_history_count, 1u);
  EXPECT_EQ(current_settings()->max_history_count, 2u);

  set_retention_save_seams({});
  const std::string candidate_file = settings_text();
  EXPECT_EQ(fails("enforce_history_retention", args), "数据格式错误：RETENTION_SETTINGS_RESTORE_FAILED");
  EXPECT_EQ(settings_text(), candidate_file);
  EXPECT_EQ(archived(), 0);
}

// A previous record that cannot serve as the base of a save. Out-of-range stored numbers and an
// unknown mode are put right when settings.json is read, so the save runs on the repaired record
// and never writes the stored value back; an unreadable file and a pinned record refuse every
// save and leave the file as it was.
TEST_F(RetentionCommandsTest, PreviousRecordOutOfRangeOrUnreadable) {
  const std::string args = R"({"candidate":{"key":"enable_max_history_days","value":false},"expectedArchived":[0,0,0]})";
  struct Repaired {
    const char* name;
    void (*spoil)(AppSettings&);
  };
  const Repaired repaired[] = {
      {"mode", [](AppSettings& s) { s.history_retention_mode = "purge"; }},
      {"days 0", [](AppSettings& s) { s.history_archive_days = 0; }},
      {"days 366", [](AppSettings& s) { s.history_archive_days = 366; }},
      {"images 5001", [](AppSettings& s) { s.max_history_count = 5001; }},
      {"pastes 0", [](AppSettings& s) { s.text_paste_history_limit = 0; }},
      {"paths 10001", [](AppSettings& s) { s.path_ref_history_limit = 10001; }},
  };
  for (const auto& row : repaired) {
    SCOPED_TRACE(row.name);
    AppSettings stored;
    stored.max_history_count = 2;
    row.spoil(stored);
    {
      std::lock_guard lock(settings_write_lock());
      ASSERT_TRUE(write_settings_file(stored).ok());
    }
    ok("enforce_history_retention", args);
    auto saved = load_settings_file();
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(validate_retention_settings(*saved).ok());
    EXPECT_FALSE(saved->enable_max_history_days);
  }
  EXPECT_EQ(archived(), 0);

  for (const char* text : {"{", R"({"history_archive_days":-1})", R"({"history_archive_days":4294967296})",
                           R"({"max_history_count":"50"})"}) {
    SCOPED_TRACE(text);
    {
      std::ofstream out(config_.path() / "settings.json", std::ios::binary | std::ios::trunc);
      out << text;
    }
    auto read = load_settings_file();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(fails("enforce_history_retention", args), "数据格式错误：" + read.error());
    EXPECT_EQ(fails("enforce_history_retention", std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[3,0,0]})"),
              "数据格式错误：" + read.error());
    EXPECT_EQ(settings_text(), text);
  }
  EXPECT_EQ(archived(), 0);

  {
    std::lock_guard lock(settings_write_lock());
    ASSERT_TRUE(persist_settings(AppSettings{}).ok());
  }
  const std::string before = settings_text();
  AppSettings held;
  held.history_archive_days = 400;
  pin_settings(held);
  EXPECT_EQ(fails("enforce_history_retention", args), "数据格式错误：RETENTION_SETTINGS_RESTORE_FAILED");
  EXPECT_EQ(settings_text(), before);
}

// Only a failure inside the command frame is logged, once, as storage maintenance; a refusal while
// decoding the arguments and a success are not.
TEST_F(RetentionCommandsTest, OneStorageMaintenanceEventPerFailedCommand) {
  start_app_log({.count_every_failure = true});
  for (const char* bad : {R"({"expectedArchived":[1,2]})", R"({"applyImageCount":"yes"})",
                          R"({"candidate":{"key":"max_history_count"},"expectedArchived":[0,0,0]})",
                          R"({"candidate":{"key":"history_retention_mode","value":"purge"},"expectedArchived":[0,0,0]})",
                          R"({"candidate":{"key":"max_history_count","value":"1"},"expectedArchived":[0,0,0]})",
                          R"({"candidate":{"key":"unknown","value":1},"expectedArchived":[0,0,0]})"})
    EXPECT_EQ(fails("enforce_history_retention", bad).rfind("invalid args", 0), 0u) << bad;
  EXPECT_EQ(fails("preview_history_retention", R"({"candidate":{"key":"max_history_count","value":-1}})").rfind("invalid args", 0), 0u);
  ok("preview_history_retention");
  EXPECT_TRUE(app_events().empty());

  std::size_t expected = 0;
  for (const std::string& args : {std::string(R"({"candidate":)") + kMaxOne + "}",
                                  std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[2,0,0]})",
                                  std::string(R"({"candidate":{"key":"max_history_count","value":0},"expectedArchived":[4,0,0]})")}) {
    fails("enforce_history_retention", args);
    const auto events = app_events();
    ASSERT_EQ(events.size(), ++expected) << args;
    EXPECT_EQ(events.back().operation, AppDiagnosticOperation::StorageMaintenance) << args;
  }
  pin_settings(AppSettings{});
  fails("enforce_history_retention", std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[3,0,0]})");
  EXPECT_EQ(count_events(AppDiagnosticOperation::StorageMaintenance), ++expected);
  EXPECT_EQ(app_events().size(), expected);
}

// The executable in a scratch home with the default settings: preview, the refusal of an
// unconfirmed change, and the confirmed change seen by the next preview.
class RetentionExecutableTest : public AppHomeTest {};

TEST_F(RetentionExecutableTest, PreviewRefusalAndSave) {
  seed("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
       "VALUES ('a',5,'',5,'{}',5,5),('b',6,'',6,'{}',6,6);");
  auto preview = invoke("preview_history_retention", "{}");
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(preview.out,
            R"({"ocr_archived":0,"ocr_remaining":2,"paste_archived":0,"paste_remaining":0,)"
            R"("path_ref_archived":0,"path_ref_remaining":0})"
            "\n");
  auto refused = invoke("enforce_history_retention", std::string(R"({"candidate":)") + kMaxOne + "}");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "RETENTION_PREVIEW_REQUIRED\n");
  auto saved = invoke("enforce_history_retention",
                      std::string(R"({"candidate":)") + kMaxOne + R"(,"expectedArchived":[1,0,0]})");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  auto after = invoke("archive_old_history", "{}");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "{\"archived\":0,\"remaining\":1}\n");
}

}  // namespace
}  // namespace tova::testing
