// Delete, undo and version delete through the tovaline executable with a scratch home: the undo
// token carried from one process to the next, and the one diagnostic event of a refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "storage/store.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

class DeleteExecutableTest : public AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    seed(
        "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
        "VALUES ('one',5,'second',1,5,5);"
        "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms) VALUES ('v0',last_insert_rowid(),0,'first',6);"
        "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms) "
        "VALUES ('v1',(SELECT record_pk FROM ocr_records WHERE id='one'),1,'second',7);"
        "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
        "VALUES ('two',5,'',2,5,5);");
  }
};

TEST_F(DeleteExecutableTest, DeleteUndoAndVersionDelete) {
  auto removed = invoke("delete_history_records", R"({"ids":["one","two","one","none"]})");
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  auto answer = json::parse(removed.out);
  ASSERT_TRUE(answer) << removed.out;
  ASSERT_TRUE(answer->get("undoToken")) << removed.out;
  const std::string token = answer->get("undoToken")->as_string();
  EXPECT_EQ(removed.out, R"({"upserted":[],"removedIds":["two","one"],"undoToken":")" + token + "\"}\n");
  // A new process starts its own sequence at 1.
  EXPECT_EQ(token.substr(token.rfind('-')), "-1");

  auto version_of_deleted = invoke("delete_history_version", R"({"recordId":"one","versionId":"v1"})");
  EXPECT_EQ(version_of_deleted.exit_code, 1);
  EXPECT_EQ(version_of_deleted.err, "未找到图片处理记录：one\n");

  auto restored = invoke("undo_history_delete", R"({"undoToken":")" + token + "\"}");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_NE(restored.out.find(R"({"upserted":[{"id":"two",)"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find(R"({"id":"one",)"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find(R"("removedIds":[]})"), std::string::npos) << restored.out;

  auto version = invoke("delete_history_version", R"({"recordId":"one","versionId":"v1"})");
  ASSERT_EQ(version.exit_code, 0) << version.err;
  EXPECT_NE(version.out.find(R"("result":"first")"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find(R"("rowVersion":4)"), std::string::npos) << version.out;
  auto last = invoke("delete_history_version", R"({"recordId":"one","versionId":"v0"})");
  EXPECT_EQ(last.exit_code, 1);
  EXPECT_EQ(last.err, "数据格式错误：不能删除 图片处理记录的最后一个有效版本\n");

  // One history_write event per refused call, without the error text.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(R"("operation":"history_write")"), std::string::npos) << line;
    EXPECT_EQ(line.find("未找到"), std::string::npos) << line;
  }
  // A wrong argument kind fails in the dispatcher and records nothing.
  EXPECT_EQ(invoke("undo_history_delete", R"({"undoToken":5})").exit_code, 1);
  EXPECT_EQ(log_lines().size(), 2u);
}

}  // namespace
}  // namespace tova::testing
