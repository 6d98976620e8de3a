// The three archive list commands through a dispatcher: their arguments, the page as JSON, and the
// refusals as the UI receives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "records/archive/commands.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

// Seeds one archive month with all three record kinds, then drives each list command by name, so
// that every check goes through argument decoding and JSON encoding as well as the query.
class ArchiveCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    // Times are 10, 20 and 30, so record 3 of each kind is the newest and comes first in a page.
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      store_.add_image(
          {.id = "img" + n, .timestamp_ms = i * 10, .result = "text " + n, .archived_month = std::string("2024-05")});
      store_.add_paste(
          {.id = "paste" + n, .text = "text " + n, .modified_at_ms = i * 10, .archived_month = std::string("2024-05")});
      store_.add_path_ref({.id = "ref" + n, .created_at_ms = i * 10, .archived_month = std::string("2024-05")});
    }
    start_dispatcher(store_, register_archive_commands);
  }

  SeedStore store_;
};

TEST_F(ArchiveCommandsTest, PagesOfTheThreeKinds) {
  // One body serves all three commands; the prefix tells which seeded ids to expect.
  for (const auto& [command, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"query_ocr_archive", "img"}, {"query_paste_archive", "paste"}, {"query_path_ref_archive", "ref"}}) {
    SCOPED_TRACE(command);
    // A limit of 2 over three records gives records 3 and 2 and a cursor, while total counts the
    // whole filter, not the page.
    auto first = call(command, R"({"month":"2024-05","limit":2,"pinnedFirst":null})");
    ASSERT_TRUE(first) << first.error();
    const json::Value& page = *first;
    const json::Value* items = page.get("items");
    ASSERT_TRUE(items && items->is_array());
    ASSERT_EQ(items->as_array().size(), 2u);
    EXPECT_EQ(items->as_array()[0].get("id")->as_string(), prefix + "3");
    EXPECT_EQ(page.get("total")->as_uint(), 3u);
    // Keyset pages number nothing: their displayIndices is {}.
    ASSERT_NE(page.get("displayIndices"), nullptr);
    EXPECT_EQ(json::to_compact(*page.get("displayIndices")), "{}");
    const std::string cursor = page.get("nextCursor")->as_string();

    // Continuing after record 2 leaves only record 1, and the null nextCursor marks the end.
    auto last = call(command, R"({"month":"2024-05","limit":2,"cursor":")" + cursor + R"("})");
    ASSERT_TRUE(last) << last.error();
    EXPECT_TRUE(last->get("nextCursor")->is_null());
    EXPECT_EQ(last->get("items")->as_array()[0].get("id")->as_string(), prefix + "1");

    // A cursor is tied to the filter that made it: adding a search refuses it instead of paging
    // from the wrong place.
    auto changed = call(command, R"({"month":"2024-05","search":"x","cursor":")" + cursor + R"("})");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "数据格式错误：archive cursor 与当前查询不匹配");
    // The pinned listing reads cursors in a form of its own, so a keyset cursor fails there with a
    // different text.
    auto as_pinned = call(command, R"({"month":"2024-05","pinnedFirst":true,"cursor":")" + cursor + R"("})");
    ASSERT_FALSE(as_pinned);
    EXPECT_EQ(as_pinned.error(), "数据格式错误：无效的置顶分页游标");

    // Without a month or limit all three records fit in one page, and the pinned listing numbers
    // each of them.
    auto pinned = call(command, R"({"pinnedFirst":true})");
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(pinned->get("displayIndices")->as_object().size(), 3u);

    // Wrong kinds of value fail in argument decoding.
    for (const char* bad : {R"({"limit":1.5})", R"({"limit":-1})", R"({"month":5})", R"({"tagIds":"a"})"})
      EXPECT_FALSE(call(command, bad)) << bad;
    // A string decodes well, so this refusal comes from the month check and its exact text can be
    // compared.
    auto month = call(command, R"({"month":"2024-5"})");
    ASSERT_FALSE(month);
    EXPECT_EQ(month.error(), "数据格式错误：无效的归档月份：2024-5");
  }
}

TEST_F(ArchiveCommandsTest, ImageItemsAreHistoryRecordDtos) {
  // The seeded texts differ only in their number, so this search leaves img2 alone.
  auto page = call("query_ocr_archive", R"({"search":"text 2"})");
  ASSERT_TRUE(page) << page.error();
  const auto& items = page->get("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].get("id")->as_string(), "img2");
  EXPECT_EQ(items[0].get("archiveMonth")->as_string(), "2024-05");
}

}  // namespace
}  // namespace tova::testing
