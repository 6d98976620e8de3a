// Record groups, tags and pins seen from outside: records seeded by SQL into a scratch store, then
// one `tovaline --data-dir <dir> bridge` answers the commands of the user interface in sequence, so
// that every answer shows what the earlier commands left in the store. Receipts of an unpin live in
// the bridge process, so its undo is driven through the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "storage/store.h"
#include "support/bridge_session.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// Three paste items (paste-a with two tags, paste-d a favourite whose file lies in the data folder),
// two image records (ocr-1 a favourite), a live and an archived path reference (the archived one
// tagged), and paste-b and paste-c pinned in the paste history.
constexpr const char* kSeed = R"SQL(
INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);
INSERT INTO asset_files(asset_file_pk, asset_pk, external_path) VALUES
  (1, 1, '/ext/a.txt'), (2, 1, '/ext/b.txt'), (3, 1, '/ext/c.txt'), (4, 1, '/ext/o1.png'), (5, 1, '/ext/o2.png');
INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path) VALUES (6, 1, 'assets/paste/d.txt');
INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) VALUES
  ('paste-a', 'text', 'alpha', 1, 'a.txt', 1000, '{}'),
  ('paste-b', 'text', 'beta', 2, 'b.txt', 2000, '{}'),
  ('paste-c', 'text', 'gamma', 3, 'c.txt', 3000, '{}'),
  ('paste-d', 'text', 'delta', 6, 'd.txt', 4000, '{"favoriteAtMs":1700000000000}');
INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, created_at_ms,
                        updated_at_ms) VALUES
  ('ocr-1', 1000, 'one', 4, 1, '{"favoriteAtMs":1700000000000}', 1000, 1000),
  ('ocr-2', 2000, 'two', 5, 2, '{}', 2000, 2000);
INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, archived_month) VALUES
  ('ref-live', '/docs/live.pdf', 'live.pdf', 10, 1000, NULL),
  ('ref-old', '/docs/old.pdf', 'old.pdf', 10, 1000, '2024-01');
INSERT INTO tags(id, name, name_key) VALUES ('tag_home', 'Home', 'home'), ('tag_work', 'Work', 'work');
INSERT INTO paste_item_tags(item_pk, tag_pk)
  SELECT p.item_pk, t.tag_pk FROM paste_items p, tags t WHERE p.id = 'paste-a';
INSERT INTO path_reference_tags(path_ref_pk, tag_pk)
  SELECT r.path_ref_pk, t.tag_pk FROM path_references r, tags t WHERE r.id = 'ref-old' AND t.id = 'tag_work';
INSERT INTO paste_pins(item_pk, position, pinned_at_ms)
  SELECT item_pk, CASE id WHEN 'paste-b' THEN 5 ELSE 3 END, 1000 FROM paste_items WHERE id IN ('paste-b', 'paste-c');
)SQL";

// Object members in key order at every depth: for answers whose member order carries no meaning.
json::Value sorted(const json::Value& v) {
  // Arrays keep their element order and only their elements are rebuilt, so a wrong order of ids
  // or pins still shows up in an unordered comparison. For example {"b":[{"d":1,"c":2}],"a":0}
  // becomes {"a":0,"b":[{"c":2,"d":1}]}.
  if (v.is_array()) {
    json::Array out;
    for (const auto& e : v.as_array()) out.push_back(sorted(e));
    return json::Value(std::move(out));
  }
  // Numbers, strings, booleans and null end the recursion and come back as they are.
  if (!v.is_object()) return v;
  // The members are copied because `v` is const and the sort works in place.
  std::vector<json::Object::Member> members(v.as_object().members());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [key, value] : members) out.append(key, sorted(value));
  return json::Value(std::move(out));
}

// Works on text rather than on parsed JSON because a placeholder may stand where a bare number
// belongs: `"createdAtMs":@C` is JSON only after the replacement. A name without a value in `vars`
// stays in the text as written.
std::string replace_all(std::string text, const std::map<std::string, std::string>& vars) {
  // Names are replaced one after another in the map's key order, so no name may be the beginning
  // of another: "@R" would eat the start of "@ROOT". A value that contains a later name would be
  // changed too. The search goes on behind the inserted value, so a value that contains its own
  // name cannot loop forever.
  for (const auto& [name, value] : vars)
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// One command of a sequence. `want` is the exact compact JSON of the answer, or "!" and the exact
// error text, with the names of earlier captures ("@G") put in. `unordered` compares objects whatever their member order.
// `capture` reads values of this answer for later steps before the comparison.
struct Step {
  std::string cmd;
  // JSON text for the command's arguments. Captured names are put in before it is parsed, so a
  // step can pass on an id that an earlier answer made up.
  std::string args;
  // An empty text means that the answer must be a success but is not compared; such steps do their
  // checking in `capture`.
  std::string want;
  // Runs for successful answers only: a step that expects an error moves on before it. Steps are
  // written as positional lists, so one that needs only `unordered` passes {} here to reach the
  // next field.
  std::function<void(const json::Value& ok, std::map<std::string, std::string>& vars)> capture = {};
  bool unordered = false;
};

// Google Test builds a new fixture for each test, so store, bridge process, captured names and
// request ids all start afresh and the tests don't depend on each other. Within a test everything
// goes through run(), which sends each step by call() and carries captured values forward in
// `vars_`.
class RecordsGroupsTagsBridgeTest : public ::testing::Test {
 protected:
  // The order matters: the settings file and the seeded rows must be in place before the bridge
  // starts on the same folder.
  void SetUp() override {
    fs::create_directories(data_dir());
    // No retention run may archive the old seeded records behind the test's back.
    std::ofstream(data_dir() / "settings.json") << R"({"history_retention_mode":"keep","language":"en_US"})";
    {
      // The block ends the life of the test's own store handle before the bridge process is
      // started. The folder holds no store yet and the seed has only INSERT statements, so opening
      // it here must also create the tables.
      auto storage = open_storage(data_dir());
      // A failed assertion leaves SetUp early, and Google Test then skips the test body but still
      // runs TearDown.
      ASSERT_TRUE(storage) << storage.error().display();
      ASSERT_TRUE((*storage)->writer().conn.execute_batch(kSeed));
    }
    bridge_ = std::make_unique<testing::BridgeSession>(
        testing::desktop_env(dir_.path(), ""), std::vector<std::string>{"--data-dir", data_dir().string(), "bridge"});
    // The scratch folder's path differs from run to run. The seed stores paste-d's file as the
    // relative path assets/paste/d.txt, and the answer gives it as "@ROOT/assets/paste/d.txt";
    // paths outside the folder, such as /ext/a.txt, come back unchanged.
    vars_["@ROOT"] = data_dir().string();
  }

  void TearDown() override {
    // The pointer is null when SetUp stopped before it started the bridge. Otherwise a bridge that
    // ends with a code other than 0 fails the test, even if its answers were all right.
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  fs::path data_dir() const { return dir_.path() / "tovaline-data"; }

  // Sends one command under a fresh id and picks its answer out of the lines that come back. Lines
  // that aren't JSON objects, or that carry another id or none, are passed over. If no line
  // matches, the result is a default json::Value, which run() reports as a failed step.
  json::Value call(const std::string& cmd, const json::Value& args) {
    // Counts up before use, so the first request has id 1 and no id is used twice within a test.
    const int id = ++last_id_;
    for (const auto& line : bridge_->call(id, cmd, args)) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      const json::Value* rid = parsed->get("id");
      // The type is checked before the value is read, since a line's id may be absent or not a
      // number. The cast keeps both sides of the comparison unsigned.
      if (rid && rid->is_uint() && rid->as_uint() == unsigned(id)) return *parsed;
    }
    return json::Value();
  }

  // Plays the steps strictly in order. For example, create_tag answers with a new id, its capture
  // stores that under "@T", the expectation's "@T" turns into the same id, and the following
  // rename_tag sends it as its tagId. A failed ASSERT leaves this function, so the remaining
  // steps, which build on the state of the failed one, aren't run.
  void run(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      const std::string args_text = replace_all(step.args, vars_);
      // Names the command and its final arguments in each failure message of this round, which the
      // shared source lines below could not tell apart by themselves.
      SCOPED_TRACE(step.cmd + " " + args_text);
      auto args = json::parse(args_text);
      ASSERT_TRUE(args) << "bad test arguments";
      const json::Value reply = call(step.cmd, *args);
      const json::Value* ok = reply.get("ok");
      const json::Value* error = reply.get("error");
      // No JSON text begins with "!", so the mark can't be confused with an expected answer.
      if (step.want.starts_with("!")) {
        ASSERT_TRUE(error && error->is_string()) << json::to_compact(reply);
        // Error texts may hold captured names too: the refusal of the duplicate tag name quotes
        // the id stored as "@T".
        EXPECT_EQ(error->as_string(), replace_all(step.want.substr(1), vars_));
        continue;
      }
      // An error where a success was expected ends up here, and the message shows the whole reply
      // with its error text.
      ASSERT_NE(ok, nullptr) << json::to_compact(reply);
      // Must come before the expectation is filled in, because a step's `want` may use names taken
      // from its own answer. A failed ASSERT inside a capture leaves only the capture, not this
      // loop. If keep_group fails that way the first time, "@C" stays in the text and the parse
      // below reports a bad expectation.
      if (step.capture) step.capture(*ok, vars_);
      if (step.want.empty()) continue;
      // Parsing the expectation and printing it again gives both sides the same compact form, so
      // spacing in the test's text has no effect on the comparison.
      auto want = json::parse(replace_all(step.want, vars_));
      ASSERT_TRUE(want) << "bad test expectation";
      // Without `unordered` the order of an object's members counts as well, as the printed texts
      // are compared.
      if (step.unordered)
        EXPECT_EQ(json::to_compact(sorted(*ok)), json::to_compact(sorted(*want)));
      else
        EXPECT_EQ(json::to_compact(*ok), json::to_compact(*want));
    }
  }

  // Declared before the bridge, so it is destroyed after it: the folder outlives the session that
  // works in it.
  testing::ScratchDir dir_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  // Placeholder names, with their "@", and the text that replaces them. Besides "@ROOT" they come
  // from the captures, and a later capture under the same name replaces the earlier value.
  std::map<std::string, std::string> vars_;
  int last_id_ = 0;
};

// The member `key` of an answer object.
std::function<const json::Value*(const json::Value&)> member(std::string key) {
  // The closure owns its key because it runs long after this call, when run() reaches the step.
  // The pointer it returns refers into the given answer and must not be kept beyond it.
  return [key = std::move(key)](const json::Value& ok) { return ok.get(key); };
}

// Keeps a text member of the answer, checked against its form, under `name`.
auto keep(std::string name, std::function<const json::Value*(const json::Value&)> at, std::string pattern) {
  // The strings and the selector are moved into the closure, which the step holds until its turn
  // comes.
  return [name = std::move(name), at = std::move(at), pattern = std::move(pattern)](
             const json::Value& ok, std::map<std::string, std::string>& vars) {
    const json::Value* v = at(ok);
    // Has to be an ASSERT, as the lines below dereference the pointer.
    ASSERT_TRUE(v && v->is_string()) << json::to_compact(ok);
    // The form is checked here because the later comparison can't do it: `want` is filled with
    // this very value and would match whatever it is. regex_match needs the whole text to fit, so
    // "tag_[0-9a-f]{32}" accepts exactly 36 characters.
    EXPECT_TRUE(std::regex_match(v->as_string(), std::regex(pattern))) << v->as_string();
    vars[name] = v->as_string();
  };
}

// Keeps the first group of a group mutation's answer: its id and its creation time.
auto keep_group(std::string id_name, std::string time_name) {
  return [id_name = std::move(id_name), time_name = std::move(time_name)](const json::Value& ok,
                                                                          std::map<std::string, std::string>& vars) {
    const json::Value* groups = ok.get("groups");
    // An empty list is refused before element 0 is read; the answer to a dissolve, for example,
    // has no groups.
    ASSERT_TRUE(groups && groups->is_array() && !groups->as_array().empty()) << json::to_compact(ok);
    const json::Value& group = groups->as_array()[0];
    ASSERT_TRUE(group.get("id") && group.get("id")->is_string()) << json::to_compact(ok);
    EXPECT_TRUE(std::regex_match(group.get("id")->as_string(), std::regex("[0-9a-f]{32}"))) << json::to_compact(ok);
    ASSERT_TRUE(group.get("createdAtMs") && group.get("createdAtMs")->is_uint()) << json::to_compact(ok);
    // The bound is the value the seed uses for favoriteAtMs. A creation time given in seconds
    // instead of milliseconds would be about a thousand times too small and fail here.
    EXPECT_GT(group.get("createdAtMs")->as_uint(), 1700000000000u);
    vars[id_name] = group.get("id")->as_string();
    // Stored as plain digits, since expectations write @C and @E without quotes, as JSON numbers.
    vars[time_name] = std::to_string(group.get("createdAtMs")->as_uint());
  };
}

// The ids of an answer that is an array of records, in order.
std::vector<std::string> ids_of(const json::Value& ok) {
  std::vector<std::string> out;
  // Returning a text that is no id, instead of an empty list, keeps a wrong kind of answer from
  // passing as an answer without records, and shows it in the failure message.
  if (!ok.is_array()) return {"<not an array: " + json::to_compact(ok) + ">"};
  // A record without a text id still takes its place in the list, so the count and the positions
  // of the others stay right.
  for (const auto& record : ok.as_array())
    out.push_back(record.get("id") && record.get("id")->is_string() ? record.get("id")->as_string() : "<no id>");
  return out;
}

// A capture that stores nothing and only checks which records came back and in which order. It
// goes with an empty `want`, for answers whose full records the test doesn't spell out.
auto expect_ids(std::vector<std::string> want) {
  return [want = std::move(want)](const json::Value& ok, std::map<std::string, std::string>&) {
    EXPECT_EQ(ids_of(ok), want) << json::to_compact(ok);
  };
}

// The counts follow from the seed: tag_work is used twice, by paste-a and ref-old, tag_home once,
// and system:archive once for the archived ref-old. The new tag's name is trimmed and its inner
// spaces become one, and "WORK NOTES" then collides with it despite its case. The rename raises
// the row version from 1 to 2, so a second rename that still expects 1 is refused. Asking for
// paste-a twice gives one entry.
TEST_F(RecordsGroupsTagsBridgeTest, TagCatalogueAndRecordGroupsAnswerAsTheUserInterfaceExpects) {
  // The refused steps must leave the store as it was, because later steps count on it. After two
  // failed creations the query still lists the one group. Its members keep the order they were
  // given, paste-d before paste-a, and naming the same two in the other order counts as changed
  // members. favoriteCount is 1 because only paste-d is a favourite, which is also why it alone is
  // pinned in the favourites scope. The system:group filter shows up only while the group exists
  // here, so that step must precede the dissolve.
  run({
      // The tag catalogue.
      {"list_tags", "{}",
       R"([{"id":"tag_home","name":"Home","rowVersion":1,"usageCount":1},)"
       R"({"id":"tag_work","name":"Work","rowVersion":1,"usageCount":2},)"
       R"({"id":"system:private","name":"Private","rowVersion":1,"usageCount":0},)"
       R"({"id":"system:ai-cleanup","name":"AI suggests cleanup","rowVersion":1,"usageCount":0},)"
       R"({"id":"system:note","name":"Notes","rowVersion":1,"usageCount":0},)"
       R"({"id":"system:paste-versions","name":"Version history","rowVersion":1,"usageCount":0},)"
       R"({"id":"system:archive","name":"Archived","rowVersion":1,"usageCount":1}])"},
      {"create_tag", R"({"name":"  Work   notes "})", R"({"id":"@T","name":"Work notes","rowVersion":1,"usageCount":0})",
       keep("@T", member("id"), "tag_[0-9a-f]{32}")},
      {"create_tag", R"({"name":"WORK NOTES"})", "!数据格式错误：标签名称已存在（冲突标签 ID：@T）"},
      {"rename_tag", R"({"tagId":"@T","expectedRowVersion":1,"name":"Trip notes"})",
       R"({"id":"@T","name":"Trip notes","rowVersion":2,"usageCount":0})"},
      {"rename_tag", R"({"tagId":"@T","expectedRowVersion":1,"name":"Other"})",
       "!标签已被其他操作修改：id=@T, expected=1, actual=2"},
      {"rename_tag", R"({"tagId":"system:private","expectedRowVersion":1,"name":"Mine"})",
       "!数据格式错误：隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标记"},
      {"get_records_tag_ids", R"({"kind":"paste","recordIds":["paste-a","paste-c","paste-a"]})",
       R"({"paste-a":["tag_home","tag_work"],"paste-c":[]})", {}, true},
      {"get_records_tag_ids", R"({"kind":"path_ref","recordIds":["ref-old","gone"]})", "!未找到文件引用：gone"},
      {"get_tag_usage_summary", "{}",
       R"({"tag_home":{"ocr":0,"paste":1,"path_ref":0},"tag_work":{"ocr":0,"paste":1,"path_ref":1},)"
       R"("@T":{"ocr":0,"paste":0,"path_ref":0},"system:private":{"ocr":0,"paste":0,"path_ref":0},)"
       R"("system:archive":{"ocr":0,"paste":0,"path_ref":1},"system:ai-cleanup":{"ocr":0,"paste":0,"path_ref":0},)"
       R"("system:note":{"ocr":0,"paste":0,"path_ref":0},"system:paste-versions":{"ocr":0,"paste":0,"path_ref":0},)"
       R"("system:sync":{"ocr":0,"paste":0,"path_ref":0},"system:transfer":{"ocr":0,"paste":0,"path_ref":0},)"
       R"("system:group":{"ocr":0,"paste":0,"path_ref":0},"system:clipboard":{"ocr":0,"paste":0,"path_ref":0}})",
       {}, true},
      {"get_available_filter_tags", R"({"kind":"path_ref","scope":"archive"})", R"(["tag_work","system:archive"])"},
      {"get_available_filter_tags", R"({"kind":"path_ref","scope":"active"})", "[]"},
      {"get_available_filter_tags", R"({"kind":"paste","scope":"history"})",
       "!invalid args `scope` for command `get_available_filter_tags`: unknown variant `history`, expected one of "
       "`active`, `all`, `favorites`, `active_favorites`, `archive`"},

      // A record group of two paste items, its members, its pins, then rename and dissolve.
      {"mutate_record_group",
       R"({"kind":"paste","mutation":{"recordIds":["paste-d","paste-a"],"name":"  Trip  ","action":"create"}})",
       R"({"groups":[{"id":"@G","name":"Trip","recordIds":["paste-d","paste-a"],"favoriteCount":1,"createdAtMs":@C}],)"
       R"("deferredImageCount":null})",
       keep_group("@G", "@C")},
      {"mutate_record_group", R"({"kind":"paste","mutation":{"action":"create","name":"One","recordIds":["paste-c"]}})",
       "!数据格式错误：image_group_invalid_members"},
      {"mutate_record_group",
       R"({"kind":"paste","mutation":{"action":"create","name":"Two","recordIds":["paste-c","paste-a"]}})",
       "!数据格式错误：image_group_already_grouped"},
      {"query_record_groups", R"({"kind":"paste"})",
       R"([{"id":"@G","name":"Trip","recordIds":["paste-d","paste-a"],"favoriteCount":1,"createdAtMs":@C}])"},
      {"get_record_group_records", R"({"kind":"paste","groupId":"@G"})",
       R"([{"id":"paste-d","clipboardCollected":false,"tagIds":[],"kind":"text","path":"@ROOT/assets/paste/d.txt",)"
       R"("favoritedAt":1700000000000},)"
       R"({"id":"paste-a","clipboardCollected":false,"tagIds":["tag_home","tag_work"],"kind":"text",)"
       R"("path":"/ext/a.txt","favoritedAt":null}])"},
      {"get_record_group_records", R"({"kind":"paste","groupId":"nope"})", "!数据格式错误：image_group_not_found"},
      {"set_record_group_pin",
       R"({"kind":"paste","scope":"favorites","groupId":"@G","expectedRecordIds":["paste-a","paste-d"],"pinned":true})",
       "!数据格式错误：image_group_members_changed"},
      // In the favourites scope only the favourite member takes part.
      {"set_record_group_pin",
       R"({"kind":"paste","scope":"favorites","groupId":"@G","expectedRecordIds":["paste-d","paste-a"],"pinned":true})",
       R"({"pins":[{"id":"paste-d","position":0}],"previousPins":[],"recordIds":["paste-d"]})"},
      {"get_available_filter_tags", R"({"kind":"paste","scope":"all"})", R"(["tag_home","tag_work","system:group"])"},
      {"mutate_record_group", R"({"kind":"paste","mutation":{"action":"rename","groupId":"@G","name":"Trip 2"}})",
       R"({"groups":[{"id":"@G","name":"Trip 2","recordIds":["paste-d","paste-a"],"favoriteCount":1,)"
       R"("createdAtMs":@C}],"deferredImageCount":null})"},
      {"mutate_record_group", R"({"kind":"paste","mutation":{"action":"dissolve","groupId":"@G"}})",
       R"({"groups":[],"deferredImageCount":null})"},
      {"query_record_groups", R"({"kind":"paste"})", "[]"},
      {"mutate_record_group", R"({"kind":"paste","mutation":{"action":"rename","groupId":"@G","name":"Again"}})",
       "!数据格式错误：image_group_not_found"},

      // An image group: the same listing for both query commands, full records for its members.
      {"mutate_image_group", R"({"mutation":{"action":"create","name":"Shots","recordIds":["ocr-2","ocr-1"]}})",
       R"({"groups":[{"id":"@I","name":"Shots","recordIds":["ocr-2","ocr-1"],"favoriteCount":1,"createdAtMs":@E}],)"
       R"("deferredImageCount":null})",
       keep_group("@I", "@E")},
      {"query_image_groups", "{}",
       R"([{"id":"@I","name":"Shots","recordIds":["ocr-2","ocr-1"],"favoriteCount":1,"createdAtMs":@E}])"},
      {"query_record_groups", R"({"kind":"ocr"})",
       R"([{"id":"@I","name":"Shots","recordIds":["ocr-2","ocr-1"],"favoriteCount":1,"createdAtMs":@E}])"},
      {"get_image_group_records", R"({"groupId":"@I"})", "", expect_ids({"ocr-2", "ocr-1"})},
      {"get_record_group_records", R"({"kind":"ocr","groupId":"@I"})", "!数据格式错误：图片组合应使用图片记录接口"},
      {"mutate_image_group", R"({"mutation":{"action":"Create","name":"Shots","recordIds":["ocr-2","ocr-1"]}})",
       "!invalid args `mutation` for command `mutate_image_group`: unknown variant `Create`, expected one of "
       "`create`, `add`, `rename`, `remove`, `reorder`, `dissolve`, `favorite`, `tags`"},
  });
}

// The pins can be followed by hand. The seed has paste-b at 5 and paste-c at 3; pinning paste-a
// first makes them 1 and 0, then puts paste-a at 2. Reordering [paste-c, paste-a] hands out just
// the places those two hold, 2 and 0, and paste-b stays at 1. Unpinning paste-b leaves 2 and 0
// with a gap, which the undo fills again. paste-d was not pinned, so it is missing from recordIds.
TEST_F(RecordsGroupsTagsBridgeTest, TagEditsPinsAndTheUndoOfAnUnpinAnswerAsTheUserInterfaceExpects) {
  // Tag edits come first and build on each other: paste-c gets both tags, with the repeated one
  // stored once, so deleting tag_home later leaves it only tag_work. paste-b has no tags, yet the
  // removal still answers for it, once and in the order asked. An undo token works a single time.
  // The second token is refused since paste-b was pinned anew in between, and the last query
  // proves that the refusal changed no pin.
  run({
      // Tags of records, and a tag deleted under its row version.
      {"set_record_tags", R"({"kind":"paste","recordId":"paste-c","tagIds":["tag_work","tag_home","tag_work"]})",
       R"(["tag_home","tag_work"])"},
      {"set_record_tags", R"({"kind":"paste","recordId":"paste-c","tagIds":["system:archive"]})",
       "!数据格式错误：Archive is a read-only system tag"},
      {"set_record_tags", R"({"kind":"Paste","recordId":"paste-c","tagIds":[]})",
       "!数据格式错误：不支持的标签记录类型：Paste"},
      {"mutate_records_tags",
       R"({"kind":"paste","recordIds":["paste-b","paste-a","paste-b"],"tagIds":["tag_home"],"action":"remove"})",
       R"([{"id":"paste-b","tagIds":[]},{"id":"paste-a","tagIds":["tag_work"]}])"},
      {"mutate_records_tags", R"({"kind":"paste","recordIds":["paste-b"],"tagIds":["tag_home"],"action":"Add"})",
       "!标签批量操作 action 必须是 add 或 remove"},
      {"mutate_records_tags", R"({"kind":"paste","recordIds":["paste-b"],"tagIds":["tag_none"],"action":"add"})",
       "!未找到标签：tag_none"},
      {"delete_tag", R"({"tagId":"system:private","expectedRowVersion":1})",
       "!数据格式错误：隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标记"},
      {"delete_tag", R"({"tagId":"tag_home","expectedRowVersion":2})",
       "!标签已被其他操作修改：id=tag_home, expected=2, actual=1"},
      {"delete_tag", R"({"tagId":"tag_home","expectedRowVersion":1})", "null"},
      {"get_records_tag_ids", R"({"kind":"paste","recordIds":["paste-c"]})", R"({"paste-c":["tag_work"]})"},

      // Single pins: a new pin on top after the positions were made dense; then a reorder.
      {"query_record_pins", R"({"kind":"paste"})",
       R"([{"id":"paste-b","position":5},{"id":"paste-c","position":3}])"},
      {"set_record_pin", R"({"kind":"paste","recordId":"paste-a","pinned":true})",
       R"([{"id":"paste-a","position":2},{"id":"paste-b","position":1},{"id":"paste-c","position":0}])"},
      {"set_record_pin", R"({"kind":"paste","scope":"favorites","recordId":"paste-a","pinned":true})",
       "!数据格式错误：只有收藏记录可以在收藏页置顶"},
      {"set_record_pin", R"({"kind":"paste","scope":"History","recordId":"paste-a","pinned":true})",
       "!数据格式错误：未知的置顶类型或范围"},
      {"set_record_pin", R"({"kind":"paste","recordId":"nope","pinned":true})", "!未找到置顶记录：nope"},
      {"reorder_record_pins", R"({"kind":"paste","scope":"history","recordIds":["paste-c","paste-a"]})",
       R"([{"id":"paste-c","position":2},{"id":"paste-b","position":1},{"id":"paste-a","position":0}])"},
      {"reorder_record_pins", R"({"kind":"paste","scope":"history","recordIds":["paste-d"]})",
       "!数据格式错误：置顶内容已变化，请刷新后重试"},
      {"set_history_favorite_pin", R"({"recordId":"ocr-1","pinned":true})", "", expect_ids({"ocr-1"})},
      {"set_history_favorite_pin", R"({"recordId":"ocr-2","pinned":true})",
       "!数据格式错误：只有收藏记录可以在收藏页置顶"},

      // Selection pins: in the archive scope only the archived record takes part.
      {"set_record_selection_pins",
       R"({"kind":"path_ref","scope":"archive","recordIds":["ref-live","ref-old"],"pinned":true})",
       R"({"pins":[{"id":"ref-old","position":0}],"previousPins":[],"recordIds":["ref-old"]})"},
      {"set_record_selection_pins", R"({"kind":"paste","scope":"history","recordIds":["paste-a"],"pinned":false})",
       "!历史取消置顶须同时应用保留规则"},
      {"set_record_selection_pins", R"({"kind":"paste","scope":"archive","recordIds":[],"pinned":true})",
       "!数据格式错误：content_selection_invalid"},

      // An unpin of the history and its undo, which puts the pin back between its old neighbours.
      {"unpin_history_records", R"({"kind":"paste","recordIds":["paste-b","paste-d"]})",
       R"({"pins":[{"id":"paste-c","position":2},{"id":"paste-a","position":0}],)"
       R"("previousPins":[{"id":"paste-c","position":2},{"id":"paste-b","position":1},{"id":"paste-a","position":0}],)"
       R"("recordIds":["paste-b"],"undoToken":"@U","archivedCount":0})",
       keep("@U", member("undoToken"), "[0-9a-f]{32}")},
      {"undo_history_unpin", R"({"undoToken":"@U"})", "null"},
      {"query_record_pins", R"({"kind":"paste","scope":"history"})",
       R"([{"id":"paste-c","position":2},{"id":"paste-b","position":1},{"id":"paste-a","position":0}])"},
      {"undo_history_unpin", R"({"undoToken":"@U"})", "!数据格式错误：本次置顶撤销已失效"},
      // Pinning the record again after a second unpin breaks the receipt's guard.
      {"unpin_history_records", R"({"kind":"paste","recordIds":["paste-b"]})",
       R"({"pins":[{"id":"paste-c","position":2},{"id":"paste-a","position":0}],)"
       R"("previousPins":[{"id":"paste-c","position":2},{"id":"paste-b","position":1},{"id":"paste-a","position":0}],)"
       R"("recordIds":["paste-b"],"undoToken":"@V","archivedCount":0})",
       keep("@V", member("undoToken"), "[0-9a-f]{32}")},
      {"set_record_pin", R"({"kind":"paste","recordId":"paste-b","pinned":true})",
       R"([{"id":"paste-b","position":2},{"id":"paste-c","position":1},{"id":"paste-a","position":0}])"},
      {"undo_history_unpin", R"({"undoToken":"@V"})", "!数据格式错误：记录的置顶、归档或组合已变化，无法撤销旧操作"},
      {"query_record_pins", R"({"kind":"paste"})",
       R"([{"id":"paste-b","position":2},{"id":"paste-c","position":1},{"id":"paste-a","position":0}])"},
  });
}

}  // namespace
}  // namespace tova
