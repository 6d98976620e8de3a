// The pin commands through a dispatcher: default scopes, the answers as the UI receives them, the
// LAN mark intents of the bodies that note them (and of the reorder, which notes none), and the
// refusals as texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/pin_commands.h"

namespace tova::testing {
namespace {

class PinCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    fix_clock(kNow);
    // r1 and r2 favourite images, plain an image that is not one, a paste item and an archived
    // path reference; the LAN exchange's intent table on the writer connection.
    r1_ = store_.add_image({.id = "r1", .timestamp_ms = 10, .unknown_json = R"({"favoriteAtMs":1})"});
    r2_ = store_.add_image({.id = "r2", .timestamp_ms = 20, .unknown_json = R"({"favoriteAtMs":2})"});
    store_.add_image({.id = "plain", .timestamp_ms = 30});
    store_.add_paste({.id = "p1", .text = "one"});
    ref_ = store_.add_path_ref({.id = "f1", .archived_month = std::string("2024-05")});
    store_.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
                "PRIMARY KEY(kind, id, marker))");
    start_dispatcher(store_, register_pin_commands);
  }
  std::int64_t intents() {
    return store_.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE marker = 'pin'");
  }

  SeedStore store_;
  std::int64_t r1_ = 0, r2_ = 0, ref_ = 0;
};

TEST_F(PinCommandsTest, RecordPinsDefaultToTheHistoryScope) {
  EXPECT_EQ(ok("set_record_pin", R"({"kind":"ocr","recordId":"r1","pinned":true})"), R"([{"id":"r1","position":0}])");
  EXPECT_EQ(ok("set_record_pin", R"({"kind":"ocr","scope":null,"recordId":"r2","pinned":true})"),
            R"([{"id":"r2","position":1},{"id":"r1","position":0}])");
  EXPECT_EQ(intents(), 2);
  // Pinning again and unpinning a record without a pin answer the unchanged list.
  EXPECT_EQ(ok("set_record_pin", R"({"kind":"ocr","recordId":"r1","pinned":true})"),
            R"([{"id":"r2","position":1},{"id":"r1","position":0}])");
  EXPECT_EQ(ok("set_record_pin", R"({"kind":"ocr","recordId":"plain","pinned":false})"),
            R"([{"id":"r2","position":1},{"id":"r1","position":0}])");
  EXPECT_EQ(ok("query_record_pins", R"({"kind":"ocr"})"), R"([{"id":"r2","position":1},{"id":"r1","position":0}])");

  // Archive pins of path references are listed whether archived or not; deleted images are not.
  store_.pin("path_reference_archive_pins", ref_, 6);
  EXPECT_EQ(ok("query_record_pins", R"({"kind":"path_ref","scope":"archive"})"), R"([{"id":"f1","position":6}])");
  store_.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'r2'");
  EXPECT_EQ(ok("query_record_pins", R"({"kind":"ocr","scope":"history"})"), R"([{"id":"r1","position":0}])");

  struct Refusal {
    std::string command;
    std::string args;
    std::string text;
  };
  const Refusal refusals[] = {
      {"set_record_pin", R"({"kind":"ocr","scope":"History","recordId":"r1","pinned":true})",
       "数据格式错误：未知的置顶类型或范围"},
      {"query_record_pins", R"({"kind":"Paste"})", "数据格式错误：未知的置顶类型或范围"},
      {"set_record_pin", R"({"kind":"ocr","recordId":"r2","pinned":false})", "未找到置顶记录：r2"},
      {"set_record_pin", R"({"kind":"ocr","scope":"favorites","recordId":"plain","pinned":true})",
       "数据格式错误：只有收藏记录可以在收藏页置顶"},
  };
  for (const auto& r : refusals) EXPECT_EQ(fails(r.command, r.args), r.text) << r.args;
  EXPECT_EQ(intents(), 2);
}

TEST_F(PinCommandsTest, FavouritePinsAnswerHistoryRecords) {
  auto first = call("set_history_favorite_pin", R"({"recordId":"r1","pinned":true})");
  ASSERT_TRUE(first) << first.error();
  auto second = call("set_history_favorite_pin", R"({"recordId":"r2","pinned":true})");
  ASSERT_TRUE(second) << second.error();
  const auto& items = second->as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].get("id")->as_string(), "r2");  // the new pin on top, as a full record
  EXPECT_EQ(items[1].get("id")->as_string(), "r1");
  EXPECT_TRUE(items[0].get("versions") != nullptr);
  EXPECT_EQ(intents(), 2);

  // A lost favourite keeps its pin row but leaves the list, and cannot be pinned again.
  store_.set_unknown_member("ocr_records", "r1", "favoriteAtMs", "0");
  auto after = call("set_history_favorite_pin", R"({"recordId":"r2","pinned":true})");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->as_array().size(), 1u);
  EXPECT_EQ(fails("set_history_favorite_pin", R"({"recordId":"r1","pinned":true})"),
            "数据格式错误：只有收藏记录可以在收藏页置顶");
  EXPECT_EQ(ok("set_history_favorite_pin", R"({"recordId":"plain","pinned":false})").substr(0, 1), "[");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM favorite_pins"), 2);
  EXPECT_EQ(fails("set_history_favorite_pin", R"({"recordId":"none","pinned":true})"), "未找到置顶记录：none");
}

TEST_F(PinCommandsTest, SelectionPinsAndTheirRefusals) {
  EXPECT_EQ(ok("set_record_selection_pins", R"({"kind":"ocr","scope":"favorites","recordIds":["plain","r1","r2"],"pinned":true})"),
            R"({"pins":[{"id":"r2","position":1},{"id":"r1","position":0}],"previousPins":[],"recordIds":["r1","r2"]})");
  EXPECT_EQ(intents(), 2);
  EXPECT_EQ(ok("set_record_selection_pins", R"({"kind":"ocr","scope":"favorites","recordIds":["r2"],"pinned":false})"),
            R"({"pins":[{"id":"r1","position":0}],"previousPins":[{"id":"r2","position":1},{"id":"r1","position":0}],)"
            R"("recordIds":["r2"]})");
  // History unpins go through their own command; nothing is read or written here.
  store_.pin("history_pins", r1_, 3);
  EXPECT_EQ(fails("set_record_selection_pins", R"({"kind":"ocr","scope":"history","recordIds":["r1"],"pinned":false})"),
            "历史取消置顶须同时应用保留规则");
  EXPECT_EQ(fails("set_record_selection_pins", R"({"kind":"nope","scope":"history","recordIds":["r1"],"pinned":false})"),
            "历史取消置顶须同时应用保留规则");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM history_pins"), 1);
  EXPECT_EQ(fails("set_record_selection_pins", R"({"kind":"paste","scope":"archive","recordIds":[],"pinned":true})"),
            "数据格式错误：content_selection_invalid");
  EXPECT_EQ(fails("set_record_selection_pins", R"({"kind":"paste","scope":"history","recordIds":["p1","x"],"pinned":true})"),
            "SQLite 错误：Query returned no rows");
}

TEST_F(PinCommandsTest, ReorderNotesNoIntentsAndNeedsItsScope) {
  store_.pin("history_pins", r1_, 5);
  store_.pin("history_pins", r2_, 3);
  EXPECT_EQ(ok("reorder_record_pins", R"({"kind":"ocr","scope":"history","recordIds":["r2","r1"]})"),
            R"([{"id":"r2","position":5},{"id":"r1","position":3}])");
  EXPECT_EQ(intents(), 0);
  EXPECT_EQ(fails("reorder_record_pins", R"({"kind":"ocr","scope":"history","recordIds":["r2","plain"]})"),
            "数据格式错误：置顶内容已变化，请刷新后重试");
  // No default scope: the dispatcher refuses the call before any body runs.
  const std::string missing = fails("reorder_record_pins", R"({"kind":"ocr","recordIds":[]})");
  EXPECT_NE(missing.find("invalid args `scope`"), std::string::npos) << missing;
}

}  // namespace
}  // namespace tova::testing
