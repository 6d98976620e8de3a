// Content groups through the commands: the group list in its written form and order, a group
// opened by each id form with its members' items in member order, each mutation kind with its
// refusals in both argument forms, the revision guard, the manual write context with approved AI
// changes, one "history_write" event per failed mutation; and the lookups and group commands
// through the tovaline executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "records/command_fixture.h"
#include "records/content_browser/commands.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/tag_edit.h"
#include "support/app_home.h"
#include "support/diag_fixture.h"

namespace tova::testing {
namespace {

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.is_object() ? v.get(key) : nullptr;
  return m ? *m : missing;
}

std::string members_of(const json::Value& group) {
  std::string out;
  for (const auto& m : at(group, "members").as_array())
    out += (out.empty() ? "" : " ") + at(m, "kind").as_string() + ":" + at(m, "id").as_string();
  return out;
}

// A record's legacy paste group object.
std::string legacy_paste_group(const char* id, int position, std::int64_t created_at_ms) {
  return std::string(R"({"recordGroup":{"id":")") + id + R"(","name":"Legacy","position":)" + std::to_string(position) +
         R"(,"createdAtMs":)" + std::to_string(created_at_ms) + "}}";
}

const json::Value* find_group(const json::Value& groups, const std::string& id) {
  for (const auto& g : groups.as_array())
    if (at(g, "id").as_string() == id) return &g;
  return nullptr;
}

class ContentGroupCommandsTest : public RecordCommandTest<DiagTest> {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    install_record_tag_edit_hook();
    store_ = std::make_unique<SeedStore>();
    start_app_log({.count_every_failure = true});
    start_dispatcher(*store_, register_content_lookup_commands);
    image_ = store_->add_managed_file("assets/o.png", "png");
  }
  void TearDown() override {
    RecordCommandTest::TearDown();
    set_record_tag_edit_hook(nullptr);
  }
  std::string call(const std::string& name, const std::string& args) {
    auto r = RecordCommandTest::call(name, args);
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }
  json::Value answer(const std::string& name, const std::string& args) {
    auto r = RecordCommandTest::call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error().text());
    return r ? *r : json::Value();
  }
  std::int64_t sql(const std::string& q) { return store_->query_i64(q); }

  std::unique_ptr<SeedStore> store_;
  std::int64_t image_ = 0;
};

TEST_F(ContentGroupCommandsTest, ListAndOpenGroups) {
  EXPECT_EQ(call("query_content_groups", "{}"), "[]");

  const std::string long_text(301, 'b');
  const std::int64_t o1 = store_->add_image({.id = "o1", .result = long_text, .image_asset_file_pk = image_});
  store_->add_version(o1, "o1-v", 0, "old", 1);
  store_->add_image(
      {.id = "o2", .result = "two", .image_asset_file_pk = image_, .unknown_json = R"({"favoriteAtMs":7})"});
  store_->add_image({.id = "dead", .image_asset_file_pk = image_, .deleted_at_ms = 3});
  store_->add_path_ref({.id = "f1"});
  store_->add_paste({.id = "p1", .text = "one", .unknown_json = legacy_paste_group("lg", 0, 50)});
  store_->add_paste({.id = "p2", .text = "two", .unknown_json = legacy_paste_group("lg", 1, 60)});
  const std::string content = "content:" + std::string(32, 'a');
  store_->add_group(content, 100, "Mixed");
  store_->add_group_member("path_ref", "f1", content, 0);
  store_->add_group_member("ocr", "o1", content, 1);
  store_->add_group_member("ocr", "o2", content, 2);
  store_->add_group("content:gone", 500, "Gone");  // its only member is deleted
  store_->add_group_member("ocr", "dead", "content:gone", 0);
  store_->add_group("content:untimed", std::nullopt, "Untimed");
  store_->add_group_member("ocr", "o3", "content:untimed", 0);  // o3 does not exist yet
  store_->add_image({.id = "o3", .image_asset_file_pk = image_});

  // Timed groups newest first, then the untimed; the written form key by key.
  const json::Value groups = answer("query_content_groups", "{}");
  ASSERT_EQ(groups.as_array().size(), 3u) << json::to_compact(groups);
  const json::Value& first = groups.as_array()[0];
  const std::string revision = at(first, "revision").as_string();
  EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{64}"))) << revision;
  EXPECT_EQ(json::to_compact(first),
            R"({"id":")" + content +
                R"(","name":"Mixed","members":[{"kind":"path_ref","id":"f1"},{"kind":"ocr","id":"o1"},)"
                R"({"kind":"ocr","id":"o2"}],"createdAtMs":100,"favoriteCount":1,"revision":")" +
                revision + R"(","legacyKind":null,"legacyId":null})");
  const json::Value& legacy = groups.as_array()[1];
  EXPECT_EQ(at(legacy, "id").as_string(), "legacy:paste:lg");
  EXPECT_EQ(at(legacy, "createdAtMs").as_uint(), 50u);
  EXPECT_EQ(at(legacy, "legacyKind").as_string(), "paste");
  EXPECT_EQ(at(legacy, "legacyId").as_string(), "lg");
  EXPECT_EQ(at(groups.as_array()[2], "id").as_string(), "content:untimed");
  EXPECT_TRUE(at(groups.as_array()[2], "createdAtMs").is_null());

  // Each id form; the answer's group is the one in the list, its records in member order.
  struct Open {
    std::string args;
    std::string group;  // empty: not found
  };
  const std::vector<Open> opens{
      {R"({"groupId":"legacy:paste:lg","kind":"ocr"})", "legacy:paste:lg"},
      {R"({"groupId":"lg","kind":"paste"})", "legacy:paste:lg"},
      {R"({"groupId":"lg"})", ""},
      {R"({"groupId":"lg","kind":null})", ""},
      {R"({"groupId":"lg","kind":"ocr"})", ""},
      {R"({"groupId":")" + content + R"("})", content},
      {R"({"groupId":")" + content + R"(","kind":"path_ref"})", content},
      {R"({"groupId":"content:gone"})", ""},
      {R"({"groupId":"nope"})", ""},
  };
  for (const auto& o : opens) {
    if (o.group.empty()) {
      EXPECT_EQ(call("get_content_group_records", o.args), "error: 数据格式错误：image_group_not_found") << o.args;
      continue;
    }
    const json::Value opened = answer("get_content_group_records", o.args);
    const json::Value& group = at(opened, "group");
    EXPECT_EQ(json::to_compact(group), json::to_compact(*find_group(groups, o.group))) << o.args;
    std::string records;
    for (const auto& item : at(opened, "records").as_array())
      records += (records.empty() ? "" : " ") + at(at(item, "reference"), "kind").as_string() + ":" +
                 at(at(item, "reference"), "id").as_string();
    EXPECT_EQ(records, members_of(group)) << o.args;
  }
  // Members come in summary form: texts cut, no versions.
  const json::Value opened = answer("get_content_group_records", R"({"groupId":")" + content + R"("})");
  const json::Value& record = at(at(opened, "records").as_array()[1], "record");
  EXPECT_EQ(at(record, "result").as_string(), std::string(300, 'b') + "\xE2\x80\xA6");
  EXPECT_TRUE(at(record, "versions").as_array().empty());
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 5u);
}

// One user's session over the group commands, each step in the order it runs, stateful.
TEST_F(ContentGroupCommandsTest, MutationsRefusalsAndRevisions) {
  for (const char* id : {"o1", "o2", "o3"}) store_->add_image({.id = id, .image_asset_file_pk = image_});
  store_->add_path_ref({.id = "f1"});
  store_->add_paste({.id = "p1", .text = "one", .unknown_json = legacy_paste_group("lg", 0, 50)});
  store_->add_paste({.id = "p2", .text = "two", .unknown_json = legacy_paste_group("lg", 1, 60)});
  store_->add_tag("t1", "One");

  std::map<std::string, std::string> vars;
  auto put = [&vars](std::string text) {
    for (const auto& [name, value] : vars)
      for (std::size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + value.size()))
        text.replace(p, name.size(), value);
    return text;
  };
  auto mutate = [&](const std::string& mutation) {
    return call("mutate_content_group", put(R"({"mutation":)" + mutation + "}"));
  };
  auto group = [&](const std::string& answer_text) -> json::Value {
    auto parsed = json::parse(answer_text);
    if (!parsed) return json::Value();
    const json::Value* g = find_group(at(*parsed, "groups"), at(*parsed, "groupId").as_string());
    return g ? *g : json::Value();
  };
  const std::string refused = "error: 数据格式错误：";
  std::size_t failures = 0;
  auto refuses = [&](const std::string& mutation, const std::string& code) {
    ++failures;
    EXPECT_EQ(mutate(mutation), refused + code) << mutation;
  };

  // Create: the member and name rules.
  refuses(R"({"action":"create","name":"G","members":[["ocr","o1"]]})", "image_group_invalid_members");
  refuses(R"({"action":"create","name":"G","members":[["ocr","o1"],{"kind":"ocr","id":"o1"}]})",
          "image_group_invalid_members");
  refuses(R"({"action":"create","name":"G","members":[["ocr","o1"],["ocr","  "]]})", "image_group_invalid_members");
  refuses(R"({"action":"create","name":"G","members":[["ocr","o1"],["ocr","nope"]]})",
          "image_group_record_unavailable");
  refuses(R"({"action":"create","name":"G","members":[["ocr","o1"],["paste","p1"]]})", "image_group_already_grouped");
  refuses(R"({"action":"create","name":"   ","members":[["ocr","o1"],["ocr","o2"]]})", "image_group_invalid_name");
  refuses(R"({"action":"create","name":"a\tb","members":[["ocr","o1"],["ocr","o2"]]})", "image_group_invalid_name");
  refuses(R"({"action":"create","name":")" + std::string(121, 'n') + R"(","members":[["ocr","o1"],["ocr","o2"]]})",
          "image_group_invalid_name");
  EXPECT_EQ(sql("SELECT count(*) FROM content_groups"), 0);

  // The array form, an extra key in a reference ignored; the name trimmed.
  const std::string created = mutate(R"(["create"," Mine ",[["ocr","o1"],{"kind":"path_ref","id":"f1","x":1}]])");
  auto parsed = json::parse(created);
  ASSERT_TRUE(parsed) << created;
  vars["@G"] = at(*parsed, "groupId").as_string();
  EXPECT_TRUE(std::regex_match(vars["@G"], std::regex("content:[0-9a-f]{32}"))) << created;
  json::Value g = group(created);
  EXPECT_EQ(at(g, "name").as_string(), "Mine");
  EXPECT_EQ(members_of(g), "ocr:o1 path_ref:f1");
  EXPECT_TRUE(at(g, "legacyKind").is_null());
  EXPECT_TRUE(at(g, "legacyId").is_null());
  vars["@R1"] = at(g, "revision").as_string();

  // Rename under the current revision; the old one is stale afterwards; none switches the guard off.
  const std::string renamed = mutate(R"({"action":"rename","groupId":"@G","name":"Two","revision":"@R1"})");
  vars["@R2"] = at(group(renamed), "revision").as_string();
  EXPECT_NE(vars["@R2"], vars["@R1"]);
  refuses(R"({"action":"rename","groupId":"@G","name":"Three","revision":"@R1"})", "image_group_members_changed");
  EXPECT_EQ(at(group(mutate(R"(["rename","@G","Three",null])")), "name").as_string(), "Three");
  vars["@R3"] =
      at(group(mutate(R"({"action":"rename","groupId":"@G","name":"Three","revision":null})")), "revision").as_string();

  // Favourite and tags: the members change, the revision does not.
  g = group(mutate(R"({"action":"favorite","groupId":"@G","favorite":true,"revision":"@R3"})"));
  EXPECT_EQ(at(g, "favoriteCount").as_uint(), 2u);
  EXPECT_EQ(at(g, "revision").as_string(), vars["@R3"]);
  std::string ids34;
  for (int i = 0; i < 34; ++i) ids34 += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  refuses(R"({"action":"tags","groupId":"@G","addTagIds":[)" + ids34 + R"(],"removeTagIds":[]})",
          "image_group_save_failed");
  refuses(R"({"action":"tags","groupId":"@G","addTagIds":["t1"],"removeTagIds":["t1"]})", "image_group_save_failed");
  EXPECT_EQ(sql("SELECT count(*) FROM ocr_record_tags") + sql("SELECT count(*) FROM path_reference_tags"), 0);
  g = group(mutate(R"(["tags","@G",["t1"],[],"@R3"])"));
  EXPECT_EQ(at(g, "revision").as_string(), vars["@R3"]);
  EXPECT_EQ(sql("SELECT count(*) FROM ocr_record_tags") + sql("SELECT count(*) FROM path_reference_tags"), 2);
  g = group(mutate(R"({"action":"favorite","groupId":"@G","favorite":false})"));
  EXPECT_EQ(at(g, "favoriteCount").as_uint(), 0u);

  // Add, remove, reorder.
  refuses(R"({"action":"add","groupId":"@G","members":[["paste","p2"]]})", "image_group_already_grouped");
  refuses(R"({"action":"add","groupId":"@G","members":[]})", "image_group_invalid_members");
  g = group(mutate(R"({"action":"add","groupId":"@G","members":[["ocr","o2"]],"revision":"@R3"})"));
  EXPECT_EQ(members_of(g), "ocr:o1 path_ref:f1 ocr:o2");
  EXPECT_NE(at(g, "revision").as_string(), vars["@R3"]);
  refuses(R"({"action":"remove","groupId":"@G","member":["ocr","o3"]})", "image_group_members_changed");
  refuses(R"({"action":"reorder","groupId":"@G","members":[["ocr","o2"],["ocr","o1"]]})",
          "image_group_members_changed");
  g = group(mutate(R"({"action":"reorder","groupId":"@G","members":[["ocr","o2"],["ocr","o1"],["path_ref","f1"]]})"));
  EXPECT_EQ(members_of(g), "ocr:o2 ocr:o1 path_ref:f1");
  g = group(mutate(R"(["remove","@G",{"kind":"ocr","id":"o1"},null])"));
  EXPECT_EQ(members_of(g), "ocr:o2 path_ref:f1");
  mutate(R"({"action":"remove","groupId":"@G","member":["ocr","o2"]})");
  refuses(R"({"action":"remove","groupId":"@G","member":["path_ref","f1"]})", "image_group_last_member");

  // Dissolve answers with the id, which the list no longer holds.
  const std::string dissolved = mutate(R"({"action":"dissolve","groupId":"@G"})");
  parsed = json::parse(dissolved);
  ASSERT_TRUE(parsed) << dissolved;
  EXPECT_EQ(at(*parsed, "groupId").as_string(), vars["@G"]);
  EXPECT_EQ(find_group(at(*parsed, "groups"), vars["@G"]), nullptr);
  refuses(R"({"action":"dissolve","groupId":"@G"})", "image_group_not_found");

  // A record of another kind turns the legacy paste group into a content group under its id.
  g = group(mutate(R"({"action":"add","groupId":"legacy:paste:lg","members":[["ocr","o3"]]})"));
  EXPECT_EQ(at(g, "id").as_string(), "legacy:paste:lg");
  EXPECT_EQ(members_of(g), "paste:p1 paste:p2 ocr:o3");
  EXPECT_EQ(at(g, "legacyKind").as_string(), "paste");
  EXPECT_EQ(at(g, "createdAtMs").as_uint(), 50u);
  EXPECT_EQ(sql("SELECT count(*) FROM content_groups WHERE id='legacy:paste:lg'"), 1);

  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), failures);

  // Decoding refusals end in the dispatcher: no event.
  for (const char* args :
       {R"({"mutation":{"action":"move","groupId":"g"}})",
        R"({"mutation":{"action":"add","groupId":"g","members":[["image","o1"]]}})", R"({"mutation":["dissolve","g"]})",
        R"({"mutation":["dissolve","g",null,1]})", R"({"mutation":{"action":"rename","groupId":"g"}})",
        R"({"mutation":{"action":"favorite","groupId":"g","favorite":"yes"}})",
        R"({"mutation":{"action":"dissolve","action":"dissolve","groupId":"g"}})",
        R"({"mutation":{"action":"dissolve","groupId":"g"},"aiReview":{"changeIds":"c"}})", "{}"})
    EXPECT_EQ(call("mutate_content_group", args).rfind("error: invalid args `", 0), 0u) << args;
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), failures);
}

// The user's own write: a member with a pending AI group change refuses the edit until the
// request approves that change; the approval does not outlive the call.
TEST_F(ContentGroupCommandsTest, ApprovedAiChanges) {
  for (const char* id : {"o1", "o2"}) store_->add_image({.id = id, .image_asset_file_pk = image_});
  store_->exec(
      "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
      "VALUES ('op','t','t','group','f',1,'done')");
  store_->exec(
      "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
      "after_json,status,undo_retained,sequence) VALUES ('chg','op','ocr','o1','group','group',"
      "'b','l','null','null','pending',1,1)");
  const std::string create = R"({"action":"create","name":"G","members":[["ocr","o1"],["ocr","o2"]]})";
  EXPECT_EQ(call("mutate_content_group", R"({"mutation":)" + create + "}"), "error: 数据格式错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(call("mutate_content_group", R"({"mutation":)" + create + R"(,"aiReview":{"changeIds":["other"]}})"),
            "error: 数据格式错误：AI_REVIEW_REQUIRED");
  const std::string made =
      call("mutate_content_group", R"({"mutation":)" + create + R"(,"aiReview":{"changeIds":["chg"]}})");
  EXPECT_EQ(made.rfind(R"({"groupId":"content:)", 0), 0u) << made;
  EXPECT_EQ(sql("SELECT count(*) FROM ai_changes WHERE id='chg' AND status='superseded' AND undo_retained=0"), 1);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 2u);
}

// The commands as the UI reaches them: a fresh `tovaline invoke` per call over one data folder.
class ContentLookupExecutableTest : public AppHomeTest {
 protected:
  json::Value answer(const std::string& name, const std::string& args) {
    auto r = invoke(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args << ": " << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? std::move(v).value() : json::Value();
  }
};

TEST_F(ContentLookupExecutableTest, GroupAndLookupCommands) {
  std::filesystem::create_directories(data() / "assets");
  std::ofstream(data() / "assets" / "o.png") << "png";
  seed(
      "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
      "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path) VALUES (1, 1, 'assets/o.png');"
      "INSERT INTO ocr_records(id,timestamp_ms,result,image_asset_file_pk,sort_key,unknown_json,created_at_ms,"
      "updated_at_ms) VALUES ('o1',1,'one',1,1,'{}',1,1),('o2',2,'two',1,2,'{}',2,2);"
      "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms) "
      "VALUES ('f1','/docs/a.pdf','a.pdf',3,5);");

  EXPECT_EQ(json::to_compact(answer("query_content_groups", "{}")), "[]");
  const json::Value made = answer("mutate_content_group",
                                  R"({"mutation":["create","Docs",[["path_ref","f1"],["ocr","o2"]]],"aiReview":null})");
  const std::string id = at(made, "groupId").as_string();
  ASSERT_EQ(id.rfind("content:", 0), 0u) << json::to_compact(made);

  const json::Value listed = answer("query_content_groups", "{}");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(json::to_compact(listed), json::to_compact(at(made, "groups")));
  const json::Value opened = answer("get_content_group_records", R"({"groupId":")" + id + R"("})");
  EXPECT_EQ(json::to_compact(at(opened, "group")), json::to_compact(listed.as_array()[0]));
  ASSERT_EQ(at(opened, "records").as_array().size(), 2u);
  EXPECT_EQ(at(at(at(opened, "records").as_array()[0], "reference"), "id").as_string(), "f1");
  EXPECT_EQ(at(at(opened, "records").as_array()[1], "groupId").as_string(), id);

  const json::Value items =
      answer("get_content_records", R"({"references":[["ocr","o2"],{"kind":"ocr","id":"none"},["ocr","o1"]]})");
  ASSERT_EQ(items.as_array().size(), 2u);
  EXPECT_EQ(at(at(items.as_array()[1], "reference"), "id").as_string(), "o1");
  EXPECT_TRUE(answer("get_content_record", R"({"reference":["ocr","none"]})").is_null());
  EXPECT_EQ(at(at(answer("get_content_record", R"({"reference":["ocr","o1"]})"), "record"), "result").as_string(),
            "one");

  // A refusal: its text on standard error, exit status 1.
  auto refused = invoke("get_content_records", R"({"references":[["ocr","o1"],["ocr","o1"]]})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "数据格式错误：content_selection_invalid\n");
}

}  // namespace
}  // namespace tova::testing
