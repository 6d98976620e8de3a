// The library tools' dispatcher: the entry gate and kind grant it repeats, the choice of group
// form, routing by exact name, its own checks with their texts (each before any storage work),
// and the results it builds itself, on a seeded store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/dispatch.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/executor.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/retention.h"

namespace tova::automation {
namespace {

using tova::testing::SeedStore;

// Expected for a tool name outside the gate's list, for a tool whose action grant is off, and for
// a call made while AI access is off.
constexpr const char* kDispatchPermissionText =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change "
    "permissions.";
// Expected when the arguments name a valid kind whose workspace grant is off, whatever else they
// hold.
constexpr const char* kDispatchWorkspaceText = "AI permission denied for this record's workspace";

// AI access on, every grant on, the default record filter.
Config dispatch_all_granted() {
  // The braced lists fill the grants by position. A grant later added to one of those structs
  // keeps its own default unless a value is added here, so the tests would no longer run with
  // every grant on.
  Config c;
  c.ai_enabled = true;
  auto& p = c.permissions;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = p.read_notes = true;
  p.read_text = {true, true};
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  return c;
}

// Malformed JSON in a test's own arguments is reported with its text and becomes a default value,
// so the mistake shows up apart from the dispatcher's answer.
json::Value dispatch_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

// Each test has its own store, settings and operation counter. Tests switch grants in settings_
// directly, and the next call() passes them on as they then stand.
class DispatchFixture : public ::testing::Test {
 protected:
  // Retention that archives nothing, so the adding and group stores keep every row they are given.
  void SetUp() override {
    // The reader is installed through a free function, not through the store, so it reaches beyond
    // this fixture and TearDown has to clear it again.
    set_retention_settings_reader([]() -> Result<RetentionSettingsKeys, std::string> {
      RetentionSettingsKeys keep_all;
      keep_all.enable_max_history_count = false;
      keep_all.enable_path_ref_history_limit = false;
      return keep_all;
    });
  }
  void TearDown() override { set_retention_settings_reader(nullptr); }

  // The call as the executor makes it: under the write context of its own operation row.
  Result<json::Value> call(const std::string& tool, const std::string& arguments) {
    // The counter gives every call its own operation id (dispatch-op-1, dispatch-op-2 and so on),
    // even when a test repeats a request id. The requestId in the arguments plays no part in it.
    const std::string operation = "dispatch-op-" + std::to_string(++operations_);
    // The row is written first so that the context entered below names an operation that exists.
    // ?1 serves as both id and task id, ?2 as both task name and tool.
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES (?1,?1,?2,?2,'f',1,'running')",
                {db::SqlValue(operation), db::SqlValue(tool)});
    // Kept in a named local so that it lasts until the call in the return statement has finished;
    // a discarded temporary would end before the tool runs.
    auto context = enter_tool_write_context(operation, settings_);
    return call_workspace_tool(store_.storage(), settings_, tool, dispatch_json(arguments));
  }
  // Turns either outcome into one string. A success gets the prefix "ok: " before its compact
  // JSON, so it cannot pass for the refusal a test expects, and a test can also compare a short
  // successful answer this way.
  std::string error_of(const std::string& tool, const std::string& arguments) {
    auto r = call(tool, arguments);
    return r.ok() ? "ok: " + json::to_compact(*r) : r.error();
  }
  std::int64_t count(const std::string& sql) { return store_.query_i64(sql); }

  SeedStore store_;
  Config settings_ = dispatch_all_granted();
  int operations_ = 0;
};

// Holds bare pointers and owns nothing: arguments built at run time must stay in named strings for
// as long as the table is used.
struct DispatchRefusal {
  const char* tool;
  const char* arguments;
  const char* text;
};

// Refusals that come before any executor, so they hold on an empty store with every grant on.
TEST_F(DispatchFixture, OwnChecksAndTheirTexts) {
  // One byte over 4 MiB, which is 4194304 bytes.
  const std::string big(4194305, 'a');
  const std::string big_text = R"({"requestId":"r1","text":")" + big + R"("})";
  // Here the new text is short and the expected text is the oversized one: the limit covers both,
  // with the same refusal.
  const std::string big_expected =
      R"({"requestId":"r1","kind":"paste","recordId":"p","text":"new","expectedText":")" + big + R"("})";
  std::string ids33 = "[";
  // Builds "t0" to "t32", 33 ids where 32 is the most allowed.
  for (int i = 0; i < 33; ++i) ids33 += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  ids33 += "]";
  std::string euros = R"({"requestId":"r1","text":")";
  // The limit is on bytes: counted in characters, this text would be far below it and would pass.
  for (int i = 0; i < 1398102; ++i) euros += "\u20ac";  // 1,398,102 characters, 4,194,306 bytes
  euros += R"("})";
  const std::string tags33 = R"({"requestId":"r1","kind":"ocr","recordIds":["a"],"tagIds":)" + ids33 + "}";

  const DispatchRefusal cases[] = {
      {"delete_record", "{}", kDispatchPermissionText},
      {"get_ai_access", "{}", "Unknown workspace tool"},
      {"List_records", R"({"kind":"ocr"})", kDispatchPermissionText},
      {"list_records", R"({"kind":"image"})",
       "Invalid arguments: unknown variant `image`, expected one of `ocr`, `paste`, `path_ref`"},
      {"list_tags", R"({"kind":"image"})",
       "Invalid arguments: unknown variant `image`, expected one of `ocr`, `paste`, `path_ref`"},
      {"list_tags", R"({"requestId":"a"})", "list_tags takes no arguments"},
      {"list_tags", "[]", "list_tags takes no arguments"},
      {"list_records", R"({"kind":"ocr","page":1})",
       "Invalid arguments: unknown field `page`, expected one of `kind`, `search`, `limit`, `offset`"},
      {"create_group", R"({"requestId":"r1","kind":"ocr","name":"g","recordIds":[]})", "Choose at least two records"},
      {"create_group", R"({"requestId":"r1","kind":"ocr","name":"g","recordIds":["a"]})",
       "Choose at least two records"},
      {"create_group", R"({"requestId":"r1","kind":"ocr","name":"g"})", "Invalid arguments: missing field `recordIds`"},
      {"add_paste_text", R"({"requestId":"r1","text":" \t\r\n\u3000"})", "Provide non-empty text, at most 4 MiB"},
      {"add_paste_text", R"({"requestId":"r1","text":""})", "Provide non-empty text, at most 4 MiB"},
      {"add_paste_text", big_text.c_str(), "Provide non-empty text, at most 4 MiB"},
      {"add_paste_text", euros.c_str(), "Provide non-empty text, at most 4 MiB"},
      {"add_paste_text", R"({"text":"hello"})", "Invalid arguments: missing field `requestId`"},
      {"update_record_text", R"({"requestId":"r1","kind":"path_ref","recordId":"x","text":"t","expectedText":""})",
       "Saved text permission is required for this workspace"},
      {"update_record_text", R"({"requestId":"r1","kind":"ocr","recordId":"x","text":"  ","expectedText":""})",
       "Provide non-empty text, at most 4 MiB"},
      {"update_record_text", big_expected.c_str(), "Provide non-empty text, at most 4 MiB"},
      {"suggest_cleanup",
       R"({"requestId":"r1","kind":"ocr","recordId":"x","expectedVersion":"v","basis":"Text"})",
       "AI cleanup requires authorized text or image evidence"},
      {"suggest_cleanup",
       R"({"requestId":"r1","kind":"path_ref","recordId":"x","expectedVersion":"v","basis":"text"})",
       "AI cleanup requires authorized text or image evidence"},
      {"suggest_cleanup",
       R"({"requestId":"r1","kind":"path_ref","recordId":"x","expectedVersion":"v","basis":"image"})",
       "AI cleanup requires authorized text or image evidence"},
      {"add_record_tags", R"({"requestId":"r1","kind":"ocr","recordIds":["a"],"tagIds":[]})",
       "AI cannot change privacy; choose 1 to 32 ordinary tags"},
      {"remove_record_tags", R"({"requestId":"r1","kind":"ocr","recordIds":["a"],"tagIds":["t","system:private"]})",
       "AI cannot change privacy; choose 1 to 32 ordinary tags"},
      {"add_record_tags", tags33.c_str(), "AI cannot change privacy; choose 1 to 32 ordinary tags"},
      {"set_record_pins", R"({"requestId":"r1","kind":"ocr","recordIds":["a"],"scope":"history","pinned":"yes"})",
       "Invalid arguments: invalid type: string \"yes\", expected a boolean"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.arguments), c.text) << c.tool << " " << c.arguments;
}

TEST_F(DispatchFixture, GrantsDecideBeforeTheTool) {
  // AI access off: every tool is refused, unless the call runs inside the in-app assistant.
  settings_.ai_enabled = false;
  EXPECT_EQ(error_of("list_tags", "{}"), kDispatchPermissionText);
  {
    // Lets calls through only while it is in scope. The check after the block shows that the
    // refusal returns once the guard is gone.
    AssistantCallGuard inside_assistant;
    EXPECT_EQ(error_of("list_tags", "{}"), R"(ok: {"tags":[]})");
  }
  EXPECT_EQ(error_of("list_tags", "{}"), kDispatchPermissionText);
  settings_.ai_enabled = true;

  // A kind whose workspace is closed refuses before the tool looks at its arguments, also for a
  // tool that takes no kind.
  settings_.permissions.references = false;
  EXPECT_EQ(error_of("list_tags", R"({"kind":"path_ref"})"), kDispatchWorkspaceText);
  // The field "bad" would earn an unknown-field refusal of its own; getting the workspace text
  // instead proves which check comes first.
  EXPECT_EQ(error_of("list_records", R"({"kind":"path_ref","bad":1})"), kDispatchWorkspaceText);
  // Each grant is switched back on before the next part, so that a single closed grant explains
  // each refusal.
  settings_.permissions.references = true;

  // The tool's gate: the action grant off refuses even arguments the reader would refuse.
  settings_.permissions.actions.edit_text = false;
  // These arguments lack every required field but kind, yet the answer is the permission text: the
  // gate acts before the arguments are read.
  EXPECT_EQ(error_of("update_record_text", R"({"kind":"paste"})"), kDispatchPermissionText);
  settings_.permissions.actions.edit_text = true;

  // The kind's own text grant for an edit, and the evidence grants of a cleanup suggestion.
  settings_.permissions.read_text.paste = false;
  // The edit action is allowed again here; what refuses now is the read grant for paste texts,
  // since editing a text also requires the right to read it.
  EXPECT_EQ(error_of("update_record_text",
                     R"({"requestId":"r1","kind":"paste","recordId":"x","text":"t","expectedText":""})"),
            "Saved text permission is required for this workspace");
  EXPECT_EQ(error_of("suggest_cleanup",
                     R"({"requestId":"r1","kind":"paste","recordId":"x","expectedVersion":"v","basis":"text"})"),
            "AI cleanup requires authorized text or image evidence");
  // The text grant for paste is still off, but it does not matter to the next call, which asks
  // about an image record on image evidence.
  settings_.permissions.image_paths.images = false;
  EXPECT_EQ(error_of("suggest_cleanup",
                     R"({"requestId":"r1","kind":"ocr","recordId":"x","expectedVersion":"v","basis":"image"})"),
            "AI cleanup requires authorized text or image evidence");
}

TEST_F(DispatchFixture, PinResultAndRows) {
  const std::int64_t pk = store_.add_paste({.id = "p1", .text = "one"});
  store_.add_paste({.id = "p2", .text = "two"});

  auto pinned = call("set_record_pins",
                     R"({"requestId":"r1","kind":"paste","recordIds":["p1"],"scope":"history","pinned":true})");
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  // Comparing the compact JSON as a whole pins the order of the keys as well as their values.
  EXPECT_EQ(json::to_compact(*pinned),
            R"({"requestId":"r1","status":"updated","kind":"paste","scope":"history","pinned":true})");
  // Looks for the row under p1's own key, so a pin stored for another record would not satisfy it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_pins WHERE item_pk=" + std::to_string(pk)), 1);

  auto unpinned = call("set_record_pins",
                       R"({"requestId":"r2","kind":"paste","recordIds":["p1"],"scope":"history","pinned":false})");
  ASSERT_TRUE(unpinned.ok()) << unpinned.error();
  EXPECT_EQ(json::to_compact(*unpinned),
            R"({"requestId":"r2","status":"updated","kind":"paste","scope":"history","pinned":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_pins"), 0);

  // A record the filter hides: the store's refusal as its display text, and no pin at all.
  const std::int64_t tag = store_.add_tag("hidden-tag", "hidden");
  // Tagging works with the numeric key that add_tag returned, while the filter below names the
  // same tag by its string id.
  store_.tag("paste", store_.query_i64("SELECT item_pk FROM paste_items WHERE id='p2'"), tag);
  settings_.record_filter.excluded_tag_ids = {"hidden-tag"};
  // p1 is visible and comes first, p2 is hidden by its tag. One hidden record is enough to refuse
  // the whole request.
  EXPECT_EQ(error_of("set_record_pins",
                     R"({"requestId":"r3","kind":"paste","recordIds":["p1","p2"],"scope":"history","pinned":true})"),
            "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope");
  // p1 was unpinned above, so a count of zero also shows that the visible record was not pinned on
  // its own: the request takes effect for all its records or for none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_pins"), 0);
}

TEST_F(DispatchFixture, ExecutorsBehindTheChecks) {
  // The limit is inclusive: exactly 4 MiB reaches the store and answers the paste item's own id.
  auto added = call("add_paste_text", R"({"requestId":"r1","text":")" + std::string(4194304, 'a') + R"("})");
  ASSERT_TRUE(added.ok()) << added.error();
  const json::Object& record = added->as_object();
  EXPECT_EQ(json::to_compact(*record.find("status")), R"("added")");
  EXPECT_EQ(json::to_compact(*record.find("kind")), R"("paste")");
  // The id is generated, so only its prefix can be compared; rfind from position 0 tests just the
  // start of the string.
  EXPECT_EQ(record.find("recordId")->as_string().rfind("paste-file-", 0), 0u);
  // SQLite's length() counts characters of a text. They equal bytes here because the text is plain
  // ASCII.
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items WHERE length(text_content)=4194304"), 1);

  store_.add_paste({.id = "p1", .text = "one"});
  store_.add_paste({.id = "p2", .text = "two"});

  auto tag = call("create_tag", R"({"requestId":"r2","name":"work"})");
  ASSERT_TRUE(tag.ok()) << tag.error();
  // The tag's id is also generated. It is taken from the answer and then used both to rebuild the
  // expected JSON and as the argument of the tag calls.
  const std::string tag_id = tag->as_object().find("tag")->as_object().find("id")->as_string();
  EXPECT_EQ(json::to_compact(*tag), R"({"requestId":"r2","status":"added","tag":{"id":")" + tag_id +
                                        R"(","name":"work"}})");

  // Adding and removing share these arguments, request id included. They still run as separate
  // operations because call() makes a new row for each.
  const std::string tag_args = R"({"requestId":"r3","kind":"paste","recordIds":["p1"],"tagIds":[")" + tag_id + R"("]})";
  auto tagged = call("add_record_tags", tag_args);
  ASSERT_TRUE(tagged.ok()) << tagged.error();
  EXPECT_EQ(json::to_compact(*tagged),
            R"({"requestId":"r3","status":"added","records":[{"id":"p1","tagIds":[")" + tag_id + R"("]}]})");
  auto untagged = call("remove_record_tags", tag_args);
  ASSERT_TRUE(untagged.ok()) << untagged.error();
  // The answer gives the tags left after the change: p1 stays in the list with an empty tagIds, it
  // is not dropped.
  EXPECT_EQ(json::to_compact(*untagged),
            R"({"requestId":"r3","status":"removed","records":[{"id":"p1","tagIds":[]}]})");

  // Removing a favourite and editing a text answer "added" like the adding tools.
  for (const char* tool : {"add_favorite", "remove_favorite"}) {
    // The order of the loop matters: adding first means that the removal has a favourite to
    // remove.
    auto favourite = call(tool, R"({"requestId":"r4","kind":"paste","recordId":"p2"})");
    ASSERT_TRUE(favourite.ok()) << tool << ": " << favourite.error();
    EXPECT_EQ(json::to_compact(*favourite), R"({"requestId":"r4","status":"added","kind":"paste","recordId":"p2"})")
        << tool;
  }
  // The expected text equals what p1 holds, "one", so the store accepts the edit. The count below
  // then checks the row itself, as the answer does not repeat the new text.
  auto edited =
      call("update_record_text", R"({"requestId":"r5","kind":"paste","recordId":"p1","text":"uno","expectedText":"one"})");
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(json::to_compact(*edited), R"({"requestId":"r5","status":"added","kind":"paste","recordId":"p1"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items WHERE id='p1' AND text_content='uno'"), 1);

  // An empty expected text passes the dispatcher; the store then finds the text changed.
  EXPECT_EQ(error_of("update_record_text",
                     R"({"requestId":"r6","kind":"paste","recordId":"p2","text":"dos","expectedText":""})"),
            "数据格式错误：AI_TEXT_CHANGED");
}

TEST_F(DispatchFixture, GroupFormsAndResults) {
  store_.add_paste({.id = "p1", .text = "one"});
  store_.add_paste({.id = "p2", .text = "two"});

  // "kind" without "members" is the per-kind form; {} and anything with "members" the typed one.
  EXPECT_EQ(error_of("list_groups", R"({"kind":"paste"})"), R"(ok: {"groups":[]})");
  EXPECT_EQ(error_of("list_groups", "{}"), R"(ok: {"groups":[]})");
  // An empty members array is enough to choose the typed form. That form lists without any
  // arguments, so the kind next to it is what gets refused.
  EXPECT_EQ(error_of("list_groups", R"({"kind":"paste","members":[]})"),
            "Omit kind to list complete typed groups; no other arguments are accepted");
  // The kind inside the member is accepted as part of the typed form; the refusal is about the
  // second one at the top level, which the typed reader does not know.
  EXPECT_EQ(error_of("create_group", R"({"requestId":"r1","name":"g","members":[{"kind":"paste","id":"p1"}],)"
                                     R"("kind":"paste"})"),
            "Invalid arguments: unknown field `kind`, expected one of `requestId`, `name`, `groupId`, `members`, "
            "`revision`");

  // Two records, the smallest group allowed. Their order in the request is the order expected in
  // the answer and in the later listing.
  auto created = call("create_group", R"({"requestId":"r2","kind":"paste","name":"pair","recordIds":["p1","p2"]})");
  ASSERT_TRUE(created.ok()) << created.error();
  const json::Object& result = created->as_object();
  EXPECT_EQ(json::to_compact(*result.find("status")), R"("added")");
  const json::Object& group = result.find("group")->as_object();
  EXPECT_EQ(json::to_compact(*group.find("name")), R"("pair")");
  EXPECT_EQ(json::to_compact(*group.find("recordIds")), R"(["p1","p2"])");

  const std::string group_id = group.find("id")->as_string();
  auto renamed =
      call("rename_group", R"({"requestId":"r3","kind":"paste","groupId":")" + group_id + R"(","name":"twins"})");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  // The answer to a rename carries neither the group nor its new name, so the listing that follows
  // is what proves the change was stored.
  EXPECT_EQ(json::to_compact(*renamed), R"({"requestId":"r3","status":"updated","kind":"paste"})");
  auto listed = call("list_groups", R"({"kind":"paste"})");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(json::to_compact(*listed),
            R"({"groups":[{"id":")" + group_id + R"(","name":"twins","recordIds":["p1","p2"]}]})");
}

TEST_F(DispatchFixture, RoutedToolsAndCleanupEvidence) {
  store_.add_paste({.id = "p1", .text = "one"});

  // Routed tools answer as they do themselves: the list builder's bounds, the readers' prefixes.
  EXPECT_EQ(error_of("list_records", R"({"kind":"paste","limit":0})"), "Invalid record search or page");
  EXPECT_EQ(error_of("read_record_text", R"({"recordId":"p1"})"),
            "AI_TEXT_INVALID_ARGUMENTS: missing field `kind`");
  EXPECT_EQ(error_of("read_record_note", R"({"recordId":"p1"})"), "AI_NOTE_INVALID_ARGUMENTS");
  // Only the prefix is compared; what follows it is the reader's own description of the missing
  // field.
  EXPECT_EQ(error_of("get_record_image_path", R"({"kind":"paste"})").rfind("AI_IMAGE_INVALID_ARGUMENTS: ", 0), 0u);
  auto page = call("read_record_text", R"({"kind":"paste","recordId":"p1"})");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(json::to_compact(*page->as_object().find("text")), R"("one")");

  auto listed = call("list_records", R"({"kind":"paste"})");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // This refers into the JSON held by listed, which therefore has to stay alive while it is used.
  const json::Value& listed_record = listed->as_object().find("records")->as_array().at(0);
  // The version comes from the listing, as a client would obtain it, and is passed back as
  // expectedVersion. The item does not change in between, so it still holds for both suggestions
  // below.
  const std::string version = listed_record.as_object().find("contentVersion")->as_string();

  // Basis "image" first asks the image-path tool; its refusal (a text item has no image) ends the
  // call with that tool's own text and records nothing.
  const std::string image_refusal = [&] {
    // Asks the image-path tool directly and keeps its refusal, so the test does not repeat that
    // text. Should the tool unexpectedly succeed, "no refusal" cannot equal anything error_of
    // returns for a success, because that starts with "ok: ".
    auto direct = call("get_record_image_path", R"({"kind":"paste","recordId":"p1"})");
    return direct.ok() ? std::string("no refusal") : direct.error();
  }();
  EXPECT_EQ(error_of("suggest_cleanup", R"({"requestId":"r1","kind":"paste","recordId":"p1","expectedVersion":")" +
                                            version + R"(","basis":"image"})"),
            image_refusal);
  // The refused suggestion must leave no row behind; the accepted one below then accounts for the
  // single row found for p1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_cleanup_suggestions"), 0);

  // Basis "text" with the text grant reaches the executor, whose answer is the cleanup result.
  auto suggested = call("suggest_cleanup", R"({"requestId":"r2","kind":"paste","recordId":"p1","expectedVersion":")" +
                                               version + R"(","reason":"duplicate","basis":"text"})");
  ASSERT_TRUE(suggested.ok()) << suggested.error();
  EXPECT_EQ(json::to_compact(*suggested), R"({"requestId":"r2","kind":"paste","recordId":"p1","status":"suggested"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_cleanup_suggestions WHERE record_id='p1'"), 1);
}

}  // namespace
}  // namespace tova::automation
