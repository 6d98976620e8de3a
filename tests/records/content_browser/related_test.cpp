// Related records as the content browser asks for them: the application window's two ends, tags
// that count only when they are the user's, the preview's best four per reason, files and PDF
// projects in common, candidates limited to what the query admits, the request checks, and the
// command through `tovaline invoke`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "records/command_fixture.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/related.h"
#include "records/record_pages/seed.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

constexpr const char* kRelatedGroup = "content:0123456789abcdef0123456789abcdef";
constexpr const char* kHistory = R"({"scope":"history"})";

class RelatedRecordsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override { start_dispatcher(store, register_content_related_commands); }

  // "reason:kind/id" of each answered element, in order.
  std::vector<std::string> related(const std::string& source, const std::string& query = kHistory,
                                   const std::string& extra = "") {
    const std::string answer =
        ok("query_related_records", R"({"reference":)" + source + R"(,"query":)" + query + extra + "}");
    std::vector<std::string> out;
    auto parsed = json::parse(answer);
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << answer;
      return out;
    }
    for (const auto& e : parsed->as_array()) {
      const json::Value* ref = e.get("item")->get("reference");
      out.push_back(e.get("reason")->as_string() + ":" + ref->get("kind")->as_string() + "/" +
                    ref->get("id")->as_string());
    }
    return out;
  }
  std::string refused(const std::string& args) { return fails("query_related_records", args); }
  void app(std::string_view kind, const std::string& id, const std::string& app_id) {
    store.exec("INSERT OR IGNORE INTO source_apps(id,name,path,platform) VALUES (?1,?1,'/bin/x','linux')", {app_id});
    store.exec("INSERT INTO source_app_records(kind,record_id,app_id,evidence) VALUES (?1,?2,?3,'x')",
               {std::string(kind), id, app_id});
  }

  SeedStore store;
};

using Ids = std::vector<std::string>;

TEST_F(RelatedRecordsTest, ApplicationWindowIncludesItsEndOnly) {
  store.add_image({.id = "s", .timestamp_ms = 1'000'000});
  store.add_image({.id = "edge", .timestamp_ms = 1'600'000});
  store.add_image({.id = "past", .timestamp_ms = 1'600'001});
  store.add_image({.id = "before", .timestamp_ms = 400'000});
  store.add_image({.id = "earlier", .timestamp_ms = 399'999});
  store.add_image({.id = "near", .timestamp_ms = 1'000'010});
  store.add_image({.id = "other", .timestamp_ms = 1'000'000});
  store.add_image({.id = "none", .timestamp_ms = 1'000'000});
  store.add_path_ref({.id = "late", .created_at_ms = 5'000'000});
  for (const char* id : {"s", "edge", "past", "before", "earlier", "near"}) app("ocr", id, "editor");
  app("ocr", "other", "browser");
  app("path_ref", "late", "editor");
  // The first-seen time of the activity row stands before the record's own time.
  store.set_activity("path_ref", "late", 1'300'000, std::nullopt, 0);

  // Score 600000 minus the distance; both ends score 0, the newer first.
  EXPECT_EQ(related(R"(["ocr","s"])", kHistory, R"(,"reason":"application")"),
            (Ids{"application:ocr/near", "application:path_ref/late", "application:ocr/edge",
                 "application:ocr/before"}));
}

TEST_F(RelatedRecordsTest, OnlyUserTagsRelateAndCountTowardsTheScore) {
  const auto s = store.add_image({.id = "s"});
  const auto two = store.add_image({.id = "two", .timestamp_ms = 10});
  const auto one = store.add_image({.id = "one", .timestamp_ms = 20});
  store.add_image({.id = "noted"});
  const auto a = store.add_tag("tag_a", "A");
  const auto b = store.add_tag("tag_b", "B");
  for (auto pk : {s, two}) {
    store.tag("ocr", pk, a);
    store.tag("ocr", pk, b);
  }
  store.tag("ocr", one, b);
  // Both carry the implied "system:note" tag, and nothing else in common.
  store.add_note("ocr", "s", "note");
  store.add_note("ocr", "noted", "note");

  EXPECT_EQ(related(R"({"kind":"ocr","id":"s"})"), (Ids{"tags:ocr/two", "tags:ocr/one"}));
}

TEST_F(RelatedRecordsTest, PreviewGivesTheBestFourOfEachReasonInReasonOrder) {
  store.add_image({.id = "s", .timestamp_ms = 100});
  store.add_group(kRelatedGroup, 1, "Trip");
  store.add_group_member("ocr", "s", kRelatedGroup);
  // Five members with score 1: the newest four, ties by kind name, then id.
  store.add_image({.id = "m1", .timestamp_ms = 10});
  store.add_image({.id = "m2", .timestamp_ms = 50});
  store.add_image({.id = "m3", .timestamp_ms = 50});
  store.add_path_ref({.id = "m4", .created_at_ms = 50});
  store.add_image({.id = "m5", .timestamp_ms = 60});
  for (const char* id : {"m1", "m2", "m3", "m5"}) store.add_group_member("ocr", id, kRelatedGroup);
  store.add_group_member("path_ref", "m4", kRelatedGroup);
  // m5 shares a tag too: listed once under each reason.
  const auto tag = store.add_tag("tag_a", "A");
  store.tag("ocr", store.query_i64("SELECT record_pk FROM ocr_records WHERE id='s'"), tag);
  store.tag("ocr", store.query_i64("SELECT record_pk FROM ocr_records WHERE id='m5'"), tag);
  // A legacy group of the same id text is another group.
  store.add_image({.id = "legacy", .unknown_json = legacy_group_json("imageGroup", kRelatedGroup)});
  // Two records without a group are not related to each other.
  store.add_image({.id = "free1"});

  EXPECT_EQ(related(R"(["ocr","s"])"),
            (Ids{"group:ocr/m5", "group:ocr/m2", "group:ocr/m3", "group:path_ref/m4", "tags:ocr/m5"}));
  // The page of one reason goes on from an offset.
  EXPECT_EQ(related(R"(["ocr","s"])", kHistory, R"(,"reason":"group","offset":3)"),
            (Ids{"group:path_ref/m4", "group:ocr/m1"}));
  EXPECT_EQ(related(R"(["ocr","free1"])"), Ids{});
}

TEST_F(RelatedRecordsTest, FilesAndPdfProjectsInCommon) {
  const auto image_file = store.add_asset_file({.external_path = "/pics/a.png"});
  store.add_image({.id = "img", .timestamp_ms = 30, .image_asset_file_pk = image_file});
  store.add_path_ref({.id = "same", .original_path = "/pics/a.png", .created_at_ms = 20});
  store.add_path_ref({.id = "pdf", .original_path = "/docs/x.pdf", .created_at_ms = 10});
  store.add_path_ref({.id = "empty1"});
  store.add_path_ref({.id = "empty2"});
  store.exec("UPDATE path_references SET original_path='' WHERE id IN ('empty1','empty2')");
  store.exec("INSERT INTO pdf_projects(id,source_path,source_asset_file_pk,page_count,created_at_ms) "
             "VALUES ('p1','/docs/x.pdf',?1,1,1)",
             {image_file});

  EXPECT_EQ(related(R"(["ocr","img"])"), (Ids{"file:path_ref/same", "file:path_ref/pdf"}));
  EXPECT_EQ(related(R"(["path_ref","empty1"])"), Ids{});
}

TEST_F(RelatedRecordsTest, CandidatesAreTheRecordsTheQueryAdmits) {
  store.add_image({.id = "s", .result = "plain"});
  store.add_image({.id = "hit", .result = "has needle"});
  store.add_image({.id = "miss", .result = "nothing"});
  store.add_image({.id = "archived", .result = "needle too", .archived_month = "2026-01"});
  store.add_image({.id = "deleted", .result = "needle", .deleted_at_ms = 5});
  store.add_group(kRelatedGroup, 1);
  for (const char* id : {"s", "hit", "miss", "archived", "deleted"}) store.add_group_member("ocr", id, kRelatedGroup);

  // The source itself does not contain the search text.
  EXPECT_EQ(related(R"(["ocr","s"])", R"({"scope":"history","search":"needle"})"), Ids{"group:ocr/hit"});
  EXPECT_EQ(related(R"(["ocr","s"])", R"({"scope":"archive"})"), Ids{"group:ocr/archived"});
  // A deleted record is no source either.
  EXPECT_EQ(related(R"(["ocr","deleted"])"), Ids{});
  EXPECT_EQ(related(R"(["paste","s"])"), Ids{});
}

TEST_F(RelatedRecordsTest, RequestChecks) {
  start_app_log({.count_every_failure = true});
  store.add_image({.id = "s"});
  const std::string invalid = "数据格式错误：related_query_invalid";
  const std::string long_id(4097, 'x');
  for (const std::string& extra : {std::string(R"(,"reason":"Tags")"), std::string(R"(,"reason":"groups")"),
                                   std::string(R"(,"offset":100001)"), std::string(R"(,"offset":18446744073709551615)")})
    EXPECT_EQ(refused(R"({"reference":["ocr","s"],"query":{})" + extra + "}"), invalid) << extra;
  EXPECT_EQ(refused(R"({"reference":["ocr",""],"query":{}})"), invalid);
  EXPECT_EQ(refused(R"({"reference":["ocr",")" + long_id + R"("],"query":{}})"), invalid);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 6u);

  EXPECT_EQ(related(R"(["ocr",")" + std::string(4096, 'x') + R"("])"), Ids{});
  EXPECT_EQ(related(R"(["ocr","s"])", "{}", R"(,"reason":"tags","offset":100000)"), Ids{});
  EXPECT_EQ(related(R"(["ocr","s"])", "{}", R"(,"reason":null,"offset":null)"), Ids{});

  // Decoding refusals end in the dispatcher: no event.
  EXPECT_FALSE(call("query_related_records", R"({"reference":["ocr","s","x"],"query":{}})"));
  EXPECT_FALSE(call("query_related_records", R"({"reference":["ocr","s"],"query":{"scope":null}})"));
  EXPECT_FALSE(call("query_related_records", R"({"reference":["ocr","s"],"query":{},"offset":-1})"));
  EXPECT_FALSE(call("query_related_records", R"({"reference":["ocr","s"]})"));
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 6u);
}

TEST(RelatedRecordsStore, NeedsADataFolder) {
  SeedStore store(SeedStorage::InMemory);
  ContentQuery query;
  auto answer = query_related_records(store.storage(), RecordRef{RecordKind::Ocr, "s"}, query, std::nullopt, 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
}

// The shipped executable: the related records of a path reference.
class RelatedRecordsInvokeTest : public AppHomeTest {};

TEST_F(RelatedRecordsInvokeTest, PreviewThroughInvoke) {
  seed("INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms) VALUES "
       "('a','/f/a','a',1,1),('b','/f/b','b',1,2),('c','/f/c','c',1,3);"
       "INSERT INTO content_groups(id,name,created_at_ms) VALUES ('content:0123456789abcdef0123456789abcdef','g',1);"
       "INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES "
       "('path_ref','a','content:0123456789abcdef0123456789abcdef',0),"
       "('path_ref','b','content:0123456789abcdef0123456789abcdef',1);");
  auto r = invoke("query_related_records", R"({"reference":{"kind":"path_ref","id":"a"},"query":{}})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer && answer->is_array() && answer->as_array().size() == 1) << r.out;
  const json::Value& e = answer->as_array()[0];
  EXPECT_EQ(e.get("reason")->as_string(), "group");
  EXPECT_EQ(json::to_compact(*e.get("item")->get("reference")), R"({"kind":"path_ref","id":"b"})");
  EXPECT_EQ(json::to_compact(*e.get("item")->get("groupId")), R"("content:0123456789abcdef0123456789abcdef")");
  EXPECT_EQ(r.out.find("score"), std::string::npos);

  auto bad = invoke("query_related_records", R"({"reference":["path_ref","a"],"query":{},"reason":"Group"})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "数据格式错误：related_query_invalid\n");
  EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace tova::testing
