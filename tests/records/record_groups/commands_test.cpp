// The group query commands through an in-process dispatcher: the image query is the record query
// for ocr, a kind outside the three is refused before any storage work, an empty store answers an
// empty array, and a stored row the reader refuses answers its display text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "records/command_fixture.h"
#include "records/record_groups/commands.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

class GroupQueryCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override { start_dispatcher(store_, register_record_groups_commands); }

  SeedStore store_;
};

TEST_F(GroupQueryCommandsTest, AnswersThePerKindListing) {
  EXPECT_EQ(ok("query_image_groups", "{}"), "[]");
  store_.add_image({.id = "o1", .unknown_json = R"({"imageGroup":{"id":"g","name":"G","position":0}})"});
  store_.add_image({.id = "o2", .unknown_json = R"({"favoriteAtMs":3})"});
  store_.add_paste({.id = "p1"});
  store_.add_group("content:m", 70, "Mixed");
  store_.add_group_member("ocr", "o2", "content:m", 0);
  store_.add_group_member("paste", "p1", "content:m", 1);

  const std::string images = ok("query_image_groups", "{}");
  EXPECT_EQ(images,
            R"([{"id":"g","name":"G","recordIds":["o1"],"favoriteCount":0},)"
            R"({"id":"content:m","name":"Mixed","recordIds":["o2"],"favoriteCount":1,"createdAtMs":70}])");
  EXPECT_EQ(ok("query_record_groups", R"({"kind":"ocr"})"), images);
  EXPECT_EQ(ok("query_record_groups", R"({"kind":"paste"})"),
            R"([{"id":"content:m","name":"Mixed","recordIds":["p1"],"favoriteCount":0,"createdAtMs":70}])");
  EXPECT_EQ(ok("query_record_groups", R"({"kind":"path_ref"})"), "[]");
}

TEST_F(GroupQueryCommandsTest, KindOutsideTheThreeRefusedByTheDispatcher) {
  for (const char* args : {R"({"kind":"image"})", R"({"kind":"OCR"})", R"({"kind":""})", "{}"}) {
    auto r = call("query_record_groups", args);
    ASSERT_FALSE(r) << args;
    EXPECT_NE(r.error().text().find("invalid args `kind` for command `query_record_groups`"), std::string::npos)
        << args << ": " << r.error();
  }
}

TEST_F(GroupQueryCommandsTest, RefusedStoredRowAnswersItsDisplayText) {
  store_.add_paste({.id = "p"});
  store_.exec("INSERT INTO content_groups(id, name, legacy_kind, legacy_id) VALUES ('x', 'X', 'image', 'x')");
  store_.add_group_member("paste", "p", "x");
  auto r = call("query_record_groups", R"({"kind":"path_ref"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "数据格式错误：不支持的标签记录类型：image");
}

}  // namespace
}  // namespace tova::testing
