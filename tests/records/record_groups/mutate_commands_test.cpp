// The group mutation commands through an in-process dispatcher with the application error log
// running: the answer with deferredImageCount always written, the image command as the record
// command for ocr, the manual write context, the retention settings read first, and one
// "history_write" event per failed command (none for a decoding refusal or a success).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "records/command_fixture.h"
#include "records/record_groups/commands.h"
#include "records/record_pages/seed.h"
#include "storage/retention.h"
#include "support/diag_fixture.h"

namespace tova::testing {
namespace {

class GroupMutationCommandsTest : public RecordCommandTest<DiagTest> {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    set_retention_settings_reader([this]() -> Result<RetentionSettingsKeys, std::string> {
      if (settings_error_) return err(std::string("broken"));
      return keys_;
    });
    store_ = std::make_unique<SeedStore>();
    start_app_log({.count_every_failure = true, .managed = true});
    start_dispatcher(*store_, register_record_groups_commands);
  }
  void TearDown() override {
    RecordCommandTest::TearDown();
    set_retention_settings_reader(nullptr);
  }
  // The answer as compact JSON, or "error: " and the refusal's text.
  std::string call(const std::string& name, const std::string& args) {
    auto r = RecordCommandTest::call(name, args);
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }
  std::size_t write_events() { return count_events(AppDiagnosticOperation::HistoryWrite); }
  std::string text(const std::string& sql) { return std::to_string(store_->query_i64(sql)); }

  RetentionSettingsKeys keys_{.history_retention_mode = "keep"};
  bool settings_error_ = false;
  std::unique_ptr<SeedStore> store_;
};

TEST_F(GroupMutationCommandsTest, AnswersAndFailureEvents) {
  const std::int64_t file = store_->add_asset_file({.managed_path = std::string("assets/o.png")});
  for (const char* id : {"o1", "o2", "o3"}) store_->add_image({.id = id, .image_asset_file_pk = file});
  store_->add_image({.id = "g1", .image_asset_file_pk = file,
                     .unknown_json = R"({"imageGroup":{"id":"g","name":"G","position":0}})"});
  store_->add_image({.id = "g2", .image_asset_file_pk = file,
                     .unknown_json = R"({"imageGroup":{"id":"g","name":"G","position":1}})"});

  // A group without a creation time: no createdAtMs, and the count written as null.
  EXPECT_EQ(call("mutate_image_group", R"({"mutation":{"action":"rename","groupId":"g","name":" H "}})"),
            R"({"groups":[{"id":"g","name":"H","recordIds":["g1","g2"],"favoriteCount":0}],"deferredImageCount":null})");
  EXPECT_EQ(call("mutate_record_group",
                 R"({"kind":"ocr","mutation":{"action":"rename","groupId":"g","name":"H"},"aiReview":null})"),
            R"({"groups":[{"id":"g","name":"H","recordIds":["g1","g2"],"favoriteCount":0}],"deferredImageCount":null})");

  // A count limit exceeded after an Add: the whole unit count.
  keys_ = RetentionSettingsKeys{.history_retention_mode = "archive", .max_history_count = 1};
  const std::string added =
      call("mutate_record_group", R"({"kind":"ocr","mutation":["add","g",["o1"]],"aiReview":{"changeIds":[]}})");
  EXPECT_NE(added.find(R"("recordIds":["g1","g2","o1"])"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("deferredImageCount":3)"), std::string::npos) << added;
  EXPECT_EQ(write_events(), 0u);

  // Decoding refusals end in the dispatcher: no event.
  for (const char* args : {R"({"kind":"image","mutation":{"action":"dissolve","groupId":"g"}})",
                           R"({"kind":"ocr","mutation":{"action":"Dissolve","groupId":"g"}})",
                           R"({"kind":"ocr","mutation":{"action":"dissolve","groupId":"g"},"aiReview":{"x":1}})"})
    EXPECT_EQ(call("mutate_record_group", args).rfind("error: invalid args", 0), 0u) << args;
  EXPECT_EQ(write_events(), 0u);

  // Each failed command: its text, nothing written, one event.
  EXPECT_EQ(call("mutate_image_group", R"({"mutation":{"action":"remove","groupId":"nope","recordId":"o1"}})"),
            "error: 数据格式错误：image_group_not_found");
  settings_error_ = true;
  EXPECT_EQ(call("mutate_image_group", R"({"mutation":{"action":"dissolve","groupId":"g"}})"),
            "error: 数据格式错误：读取统一留存设置失败：broken");
  EXPECT_EQ(text("SELECT count(*) FROM ocr_records WHERE json_type(unknown_json, '$.imageGroup') = 'object'"), "3");
  settings_error_ = false;
  // A pending AI change of a member's group, unapproved: the trigger refuses the manual write.
  store_->exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
               "VALUES ('op','t','t','group','f',1,'done')");
  store_->exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
               "after_json,status,undo_retained,sequence) VALUES ('chg','op','ocr','g1','group','group',"
               "'b','l','null','null','pending',1,1)");
  const std::string refused = call("mutate_image_group", R"({"mutation":{"action":"rename","groupId":"g","name":"X"}})");
  EXPECT_NE(refused.find("AI_REVIEW_REQUIRED"), std::string::npos) << refused;
  EXPECT_EQ(write_events(), 3u);
  EXPECT_EQ(call("mutate_image_group",
                 R"({"mutation":{"action":"rename","groupId":"g","name":"X"},"aiReview":{"changeIds":["chg"]}})")
                .find(R"("name":"X")") != std::string::npos,
            true);
  EXPECT_EQ(write_events(), 3u);
}

}  // namespace
}  // namespace tova::testing
