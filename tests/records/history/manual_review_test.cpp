// The `aiReview` argument of the manual edits: its one key, an absent list, the bound on its
// length, and through the dispatcher that a refused review stops the command before it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "records/command_fixture.h"
#include "records/commands.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

// A JSON array of `n` distinct change ids, `last` in the final place when given.
std::string review_ids(std::size_t n, const std::string& last = "") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '"' + (i + 1 == n && !last.empty() ? last : "c" + std::to_string(i)) + '"';
  }
  return out + "]";
}

TEST(ManualReviewArgument, AcceptedAndRefusedShapes) {
  struct Accepted {
    std::string json;
    std::vector<std::string> ids;
  };
  const Accepted accepted[] = {
      {R"({"changeIds":["a","b"]})", {"a", "b"}},
      {R"({})", {}},
      {R"({"changeIds":[]})", {}},
      {R"([["a"]])", {"a"}},
      {R"([])", {}},
  };
  for (const auto& c : accepted) {
    auto r = json::decode_text<ManualReview>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->change_ids, c.ids) << c.json;
  }
  auto full = json::decode_text<ManualReview>(R"({"changeIds":)" + review_ids(kMaxReviewChangeIds) + "}");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->change_ids.size(), kMaxReviewChangeIds);

  struct Refused {
    std::string json;
    std::string error;
  };
  const Refused refused[] = {
      {R"({"changeIds":["a"],"extra":1})", "unknown field `extra`"},
      {R"({"ids":["a"]})", "unknown field `ids`"},
      {R"({"changeIds":"a"})", "invalid type"},
      {R"({"changeIds":[1]})", "invalid type"},
      {R"({"changeIds":null})", "invalid type"},
      {R"({"changeIds":["a"],"changeIds":["b"]})", "duplicate field `changeIds`"},
      {R"([["a"],["b"]])", "invalid length"},
      {R"("a")", "invalid type"},
      {R"({"changeIds":)" + review_ids(kMaxReviewChangeIds + 1) + "}",
       "invalid length 20001, expected at most 20000 change ids"},
      {"[" + review_ids(kMaxReviewChangeIds + 1) + "]", "invalid length 20001, expected at most 20000 change ids"},
  };
  for (const auto& c : refused) {
    auto r = json::decode_text<ManualReview>(c.json);
    ASSERT_FALSE(r) << c.json.substr(0, 80);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json.substr(0, 80) << ": " << r.error();
  }
}

// A favourite edit over a pending AI favourite change of its record.
class ManualReviewCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    store_.add_image({.id = "img"});
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES ('op','t','t','add_favorite','f',1,'done')");
    store_.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
                "after_json,status,undo_retained,sequence) VALUES ('chg','op','ocr','img','favorite','favorite',"
                "'favorite:img','img','null','1','pending',1,1)");
    start_dispatcher(store_, register_records_commands);
  }
  std::int64_t favourite() {
    return store_.query_i64("SELECT COALESCE(json_extract(unknown_json,'$.favoriteAtMs')>0,0) FROM ocr_records");
  }
  std::string favourite_args(const std::string& review) {
    return R"({"recordId":"img","favorite":true)" + (review.empty() ? "" : ",\"aiReview\":" + review) + "}";
  }

  SeedStore store_;
};

TEST_F(ManualReviewCommandTest, TheBoundIsTheDispatchersRefusalAndAnEmptyReviewIsNoReview) {
  // One id past the bound: the argument error, before the review guard is ever reached.
  EXPECT_EQ(fails("set_history_favorite",
                  favourite_args(R"({"changeIds":)" + review_ids(kMaxReviewChangeIds + 1, "chg") + "}")),
            "invalid args `aiReview` for command `set_history_favorite`: invalid length 20001, expected at most "
            "20000 change ids");
  EXPECT_EQ(fails("set_history_favorite", favourite_args(R"({"changeIds":["chg"],"note":1})"))
                .rfind("invalid args `aiReview`", 0),
            0u);
  // {} approves nothing, exactly as no review.
  for (const char* review : {"", "{}", "null"})
    EXPECT_EQ(fails("set_history_favorite", favourite_args(review)), "SQLite 错误：AI_REVIEW_REQUIRED") << review;
  EXPECT_EQ(favourite(), 0);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM ai_changes WHERE status='pending'"), 1);

  // At the bound, with the change among the ids, the edit passes and supersedes it.
  ok("set_history_favorite", favourite_args(R"({"changeIds":)" + review_ids(kMaxReviewChangeIds, "chg") + "}"));
  EXPECT_EQ(favourite(), 1);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM ai_changes WHERE id='chg' AND status='superseded' AND "
                             "reason='manual' AND undo_retained=0"),
            1);
}

}  // namespace
}  // namespace tova::testing
