// The history commands through the tovaline executable, each test with its own scratch home: the
// answers the UI receives and the one diagnostic event of a failed command.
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

class HistoryExecutableTest : public AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    seed(
        "INSERT INTO ocr_records(id,timestamp_ms,result,archived_month,sort_key,unknown_json,created_at_ms,"
        "updated_at_ms) VALUES ('arch',5,'archived text','2024-03',2,'{\"favoriteAtMs\":9}',5,5);"
        "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms,unknown_json) "
        "VALUES ('partial-ocr:v',last_insert_rowid(),0,'archived text',6,'{}');"
        "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,deleted_at_ms,unknown_json,created_at_ms,"
        "updated_at_ms) VALUES ('gone',5,'',3,7,'{}',5,5);");
  }
};

TEST_F(HistoryExecutableTest, GetHistoryRecord) {
  auto archived = invoke("get_history_record", R"({"recordId":"arch"})");
  ASSERT_EQ(archived.exit_code, 0) << archived.err;
  EXPECT_EQ(archived.out,
            R"({"id":"arch","clipboardManuallySaved":false,"clipboardCollected":false,"lanSyncReceived":false,)"
            R"("lanTransferReceived":false,"privacyReviewPending":false,"timestamp":5,"result":"archived text",)"
            R"("hasAnnotation":false,"versions":[{"id":"partial-ocr:v","result":"archived text","timestamp":6,)"
            R"("ocrStatus":"incomplete"}],"sortKey":2,"rowVersion":1,"archiveMonth":"2024-03","favoritedAt":9,)"
            R"("tagIds":["system:archive"]})"
            "\n");
  for (const char* id : {R"({"recordId":"gone"})", R"({"recordId":" arch"})", R"({"recordId":""})"}) {
    auto r = invoke("get_history_record", id);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n") << id;
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(HistoryExecutableTest, NotesAndOneEventPerFailure) {
  auto saved = invoke("save_record_note",
                      R"({"kind":"ocr","recordId":"arch","expectedRowVersion":0,"storageRevision":0,"content":"a\r\nb"})");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_NE(saved.out.find(R"({"content":"a\nb","rowVersion":1,"updatedAtMs":)"), std::string::npos) << saved.out;
  auto read = invoke("get_record_note", R"({"kind":"ocr","recordId":"arch"})");
  EXPECT_EQ(read.out, saved.out);
  EXPECT_TRUE(log_lines().empty());

  auto missing = invoke("get_record_note", R"({"kind":"ocr","recordId":"gone"})");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "note_missing\n");
  auto conflict = invoke("save_record_note",
                         R"({"kind":"paste","recordId":"x","expectedRowVersion":0,"storageRevision":3,"content":"a"})");
  EXPECT_EQ(conflict.err, "note_storage_changed\n");
  // One event per failed call (each process writes its own file), without the error text.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  int loads = 0, writes = 0;
  for (const auto& line : lines) {
    loads += line.find(R"("operation":"history_load")") != std::string::npos;
    writes += line.find(R"("operation":"history_write")") != std::string::npos;
    EXPECT_EQ(line.find("note_"), std::string::npos) << line;
  }
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(writes, 1);

  // Arguments the dispatcher refuses record nothing.
  auto bad_kind = invoke("get_record_note", R"({"kind":"image","recordId":"arch"})");
  EXPECT_EQ(bad_kind.exit_code, 1);
  auto fractional = invoke(
      "save_record_note", R"({"kind":"ocr","recordId":"arch","expectedRowVersion":0.5,"storageRevision":0,"content":""})");
  EXPECT_EQ(fractional.exit_code, 1);
  EXPECT_EQ(log_lines().size(), 2u);
}

}  // namespace
}  // namespace tova::testing
