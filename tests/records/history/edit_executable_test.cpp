// The record update and the text revisions through the tovaline executable, with a scratch home:
// archiving by month and back, a revision from its snapshot, and one event per refused call.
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

// Each invoke runs a process of its own, so the database in the scratch home is all that carries
// over between steps. The test therefore threads the row version by hand: 1 for the archive, 2 for
// the unarchive, 3 for the text save.
class EditExecutableTest : public AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    // The row version is left to the schema, which must start it at 1 for the first accepted
    // update. No text version is seeded, so the save at the end has to write both a base and an
    // edit.
    seed(
        "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
        "VALUES ('rec',5,'recognised',2,'{}',5,5);");
  }
};

TEST_F(EditExecutableTest, UpdateArchiveAndReviseThroughTheExecutable) {
  auto zero = invoke("update_history_record",
                     R"({"record":{"id":"rec","timestamp":5,"result":"x","rowVersion":0},"moveToFront":false})");
  EXPECT_EQ(zero.exit_code, 1);
  EXPECT_EQ(zero.err, "update_history_record 需要有效的 rowVersion\n");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"history_write")"), std::string::npos) << lines[0];

  // An update without an archive month would mean an active record, so the month has to be sent to
  // archive it. The answer lists the id as removed from the active history although the row is
  // kept.
  auto archived = invoke("update_history_record", R"({"record":{"id":"rec","timestamp":5,"result":"recognised",)"
                                                  R"("rowVersion":1,"archiveMonth":"2024-05"},"moveToFront":false})");
  ASSERT_EQ(archived.exit_code, 0) << archived.err;
  EXPECT_EQ(archived.out, R"({"upserted":[],"removedIds":["rec"]})" "\n");
  auto read = invoke("get_history_record", R"({"recordId":"rec"})");
  EXPECT_NE(read.out.find(R"("archiveMonth":"2024-05")"), std::string::npos) << read.out;

  auto active = invoke("update_history_record", R"({"record":{"id":"rec","timestamp":5,"result":"recognised",)"
                                                R"("rowVersion":2},"moveToFront":false})");
  ASSERT_EQ(active.exit_code, 0) << active.err;
  // Unarchiving counts as a restore: the record carries its restore time.
  EXPECT_EQ(active.out.find(R"({"upserted":[{"restoredAt":)"), 0u) << active.out;
  EXPECT_NE(active.out.find(R"(,"id":"rec",)"), std::string::npos) << active.out;
  EXPECT_NE(active.out.find(R"(],"removedIds":[]})"), std::string::npos) << active.out;
  EXPECT_EQ(active.out.find("archiveMonth"), std::string::npos) << active.out;

  auto snapshot = invoke("get_ocr_text_edit_snapshot", R"({"recordId":"rec"})");
  ASSERT_EQ(snapshot.exit_code, 0) << snapshot.err;
  EXPECT_NE(snapshot.out.find(R"("rowVersion":3)"), std::string::npos) << snapshot.out;
  // The brace before the comma pins storageRevision beside the record, not inside it.
  EXPECT_NE(snapshot.out.find(R"(},"storageRevision":0})"), std::string::npos) << snapshot.out;
  // Row version 3 is current, so revision 1 against the 0 just read is the sole reason to refuse.
  // Request id r1 stays free for the next call.
  auto moved = invoke("save_ocr_text_revision", R"({"recordId":"rec","expectedRowVersion":3,"storageRevision":1,)"
                                                R"("requestId":"r1","text":"edited"})");
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_EQ(moved.err, "ocr_text_storage_changed\n");
  auto saved = invoke("save_ocr_text_revision", R"({"recordId":"rec","expectedRowVersion":3,"storageRevision":0,)"
                                                R"("requestId":"r1","text":"edited"})");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_NE(saved.out.find(R"("result":"edited")"), std::string::npos) << saved.out;
  // The base keeps the text from before the edit together with the record's own timestamp, 5.
  EXPECT_NE(saved.out.find(R"({"id":"manual-base:r1","result":"recognised","timestamp":5})"), std::string::npos)
      << saved.out;
  EXPECT_NE(saved.out.find(R"({"id":"manual-edit:r1","result":"edited","promptName":"Manual edit")"),
            std::string::npos)
      << saved.out;
  // The two events are the update with row version 0 and the save with the wrong revision; the
  // accepted calls add none.
  EXPECT_EQ(log_lines().size(), 2u);
}

}  // namespace
}  // namespace tova::testing
