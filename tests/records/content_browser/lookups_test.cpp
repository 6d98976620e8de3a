// Record lookups by reference: the list rules in their order, references without a live record
// left out, the summary and full modes, the single lookup that applies no rule, the decoding of
// references in both forms, one "history_load" event per failed lookup and none for a decoding
// refusal; on a store without a data folder, which refusal comes first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "records/command_fixture.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/lookups.h"
#include "records/record_pages/seed.h"
#include "support/diag_fixture.h"

namespace tova::testing {
namespace {

constexpr const char* kNoDataFolder = "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset";
constexpr const char* kSelectionInvalid = "数据格式错误：content_selection_invalid";

std::vector<RecordRef> distinct_refs(std::size_t n) {
  std::vector<RecordRef> refs;
  for (std::size_t i = 0; i < n; ++i) refs.push_back({RecordKind::Paste, "p" + std::to_string(i)});
  return refs;
}

TEST(ContentSelectionRules, TableOfLists) {
  const std::string three_byte = "\xE4\xB8\x80";  // one character, three bytes
  std::string of_4098;
  for (int i = 0; i < 1366; ++i) of_4098 += three_byte;
  struct Case {
    const char* what;
    std::vector<RecordRef> refs;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"empty", {}, true},
      {"1000 distinct", distinct_refs(1000), true},
      {"1001 distinct, all ids valid", distinct_refs(1001), false},
      {"blank id", {{RecordKind::Ocr, "a"}, {RecordKind::Ocr, "   "}}, false},
      {"empty id", {{RecordKind::Ocr, ""}}, false},
      {"ideographic space only", {{RecordKind::Ocr, "\xE3\x80\x80"}}, false},
      {"leading space is kept, not refused", {{RecordKind::Ocr, " a"}}, true},
      {"4096 bytes", {{RecordKind::Ocr, std::string(4096, 'x')}}, true},
      {"4097 bytes", {{RecordKind::Ocr, std::string(4097, 'x')}}, false},
      {"1366 three-byte characters are 4098 bytes", {{RecordKind::Ocr, of_4098}}, false},
      {"same id under two kinds", {{RecordKind::Ocr, "a"}, {RecordKind::Paste, "a"}}, true},
      {"same reference twice", {{RecordKind::Ocr, "a"}, {RecordKind::Paste, "b"}, {RecordKind::Ocr, "a"}}, false},
  };
  for (const auto& c : cases) {
    auto checked = validate_content_selection(c.refs);
    EXPECT_EQ(checked.ok(), c.accepted) << c.what;
    if (!checked.ok()) EXPECT_EQ(checked.error().display(), kSelectionInvalid) << c.what;
  }
}

class ContentLookupsTest : public RecordCommandTest<DiagTest> {
 protected:
  void open(SeedStorage where) {
    store_ = std::make_unique<SeedStore>(where);
    start_app_log({.count_every_failure = true});
    start_dispatcher(*store_, register_content_lookup_commands);
  }
  // The answer as JSON, or the refusal's text as a JSON string behind "error: ".
  std::string call(const std::string& name, const std::string& args) {
    auto r = RecordCommandTest::call(name, args);
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }
  json::Value answer(const std::string& name, const std::string& args) {
    auto r = RecordCommandTest::call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error().text());
    return r ? *r : json::Value();
  }
  static std::vector<std::string> ids(const json::Value& items) {
    std::vector<std::string> out;
    for (const auto& item : items.as_array()) out.push_back(item.get("reference")->get("id")->as_string());
    return out;
  }
  std::size_t load_events() { return count_events(AppDiagnosticOperation::HistoryLoad); }

  std::unique_ptr<SeedStore> store_;
};

TEST_F(ContentLookupsTest, MissingRecordsModesAndTheSingleLookup) {
  open(SeedStorage::OnDisk);
  const std::int64_t image = store_->add_managed_file("assets/o.png", "png");
  const std::string long_text(400, 'a');
  const std::int64_t o1 = store_->add_image({.id = "o1", .result = long_text, .image_asset_file_pk = image});
  store_->add_version(o1, "o1-v", 0, "old", 1);
  store_->add_image({.id = "gone", .result = "deleted", .image_asset_file_pk = image, .deleted_at_ms = 5});
  store_->add_paste({.id = "p1", .text = "alpha"});
  store_->add_path_ref({.id = "f1"});

  // The second (deleted) and third (unknown) leave nothing; the id with a leading space is looked
  // up as sent and finds nothing; the two forms mix in one list.
  const std::string refs =
      R"([{"kind":"ocr","id":"o1"},["ocr","gone"],{"id":"nope","kind":"ocr","extra":1},["paste","p1"],)"
      R"({"kind":"path_ref","id":" f1"},["path_ref","f1"]])";
  for (const std::string summary : {"", R"(,"summary":null)", R"(,"summary":false)"}) {
    auto items = answer("get_content_records", R"({"references":)" + refs + summary + "}");
    ASSERT_EQ(ids(items), (std::vector<std::string>{"o1", "p1", "f1"})) << summary;
    const json::Value& record = *items.as_array()[0].get("record");
    EXPECT_EQ(record.get("result")->as_string(), long_text) << summary;
    EXPECT_EQ(record.get("versions")->as_array().size(), 1u) << summary;
  }
  auto summary = answer("get_content_records", R"({"references":)" + refs + R"(,"summary":true})");
  ASSERT_EQ(ids(summary), (std::vector<std::string>{"o1", "p1", "f1"}));
  const json::Value& cut = *summary.as_array()[0].get("record");
  EXPECT_EQ(cut.get("result")->as_string(), std::string(300, 'a') + "\xE2\x80\xA6");
  EXPECT_TRUE(cut.get("versions")->as_array().empty());

  // One reference, always full; no record, an empty or overlong id: null, not a refusal.
  auto one = answer("get_content_record", R"({"reference":["ocr","o1"]})");
  EXPECT_EQ(one.get("record")->get("result")->as_string(), long_text);
  EXPECT_EQ(one.get("record")->get("versions")->as_array().size(), 1u);
  for (const std::string& id : std::vector<std::string>{"nope", "", "   ", "gone", std::string(5000, 'x')})
    EXPECT_EQ(call("get_content_record", R"({"reference":{"kind":"ocr","id":")" + id + R"("}})"), "null") << id;
  EXPECT_EQ(load_events(), 0u);
}

TEST_F(ContentLookupsTest, ListRulesDecodingAndEvents) {
  open(SeedStorage::OnDisk);
  store_->add_paste({.id = "a", .text = "paste a"});
  store_->add_path_ref({.id = "a"});

  EXPECT_EQ(call("get_content_records", R"({"references":[]})"), "[]");
  // The same id under two kinds is two records.
  auto both = answer("get_content_records", R"({"references":[["paste","a"],["path_ref","a"]]})");
  EXPECT_EQ(both.as_array().size(), 2u);

  // 1000 references are taken (none of them is a record); 1001 are refused whole.
  std::string list = "[";
  for (int i = 0; i < 1000; ++i) list += (i ? "," : "") + std::string(R"(["ocr","r)") + std::to_string(i) + "\"]";
  EXPECT_EQ(call("get_content_records", R"({"references":)" + list + "]}"), "[]");
  EXPECT_EQ(call("get_content_records", R"({"references":)" + list + R"(,["paste","a"]]})"),
            std::string("error: ") + kSelectionInvalid);
  EXPECT_EQ(call("get_content_records", R"({"references":[["paste","a"],{"kind":"paste","id":"a"}]})"),
            std::string("error: ") + kSelectionInvalid);
  EXPECT_EQ(load_events(), 2u);

  // Decoding refusals end in the dispatcher, naming the argument; no event.
  struct Refusal {
    const char* args;
    const char* key;
  };
  for (const auto& [args, key] :
       std::vector<Refusal>{{R"({"references":[{"kind":"image","id":"a"}]})", "references"},
                            {R"({"references":[["ocr","a","b"]]})", "references"},
                            {R"({"references":[{"kind":"ocr"}]})", "references"},
                            {R"({"references":[{"kind":"ocr","kind":"paste","id":"a"}]})", "references"},
                            {R"({"references":{"kind":"ocr","id":"a"}})", "references"},
                            {"{}", "references"},
                            {R"({"references":[],"summary":"yes"})", "summary"}})
    EXPECT_EQ(call("get_content_records", args).rfind(std::string("error: invalid args `") + key + "`", 0), 0u) << args;
  EXPECT_NE(call("get_content_records", R"({"references":["ocr:a"]})").find("struct RecordRef"), std::string::npos);
  EXPECT_EQ(call("get_content_record", R"({"reference":["ocr","a","b"]})").rfind("error: invalid args `reference`", 0),
            0u);
  EXPECT_EQ(load_events(), 2u);
}

// Without a data folder: the list rules still come first, an empty list needs no folder, and a
// lookup that reaches the records is refused with the folder's text.
TEST_F(ContentLookupsTest, StoreWithoutDataFolder) {
  open(SeedStorage::InMemory);
  store_->add_paste({.id = "a", .text = "paste a"});
  EXPECT_EQ(call("get_content_records", R"({"references":[]})"), "[]");
  EXPECT_EQ(call("get_content_records", R"({"references":[["paste","   "]]})"),
            std::string("error: ") + kSelectionInvalid);
  EXPECT_EQ(call("get_content_records", R"({"references":[["paste","a"]]})"), std::string("error: ") + kNoDataFolder);
  EXPECT_EQ(call("get_content_record", R"({"reference":["paste",""]})"), std::string("error: ") + kNoDataFolder);
  // A group is looked up before the folder is asked for.
  EXPECT_EQ(call("get_content_group_records", R"({"groupId":"nope"})"), "error: 数据格式错误：image_group_not_found");
  store_->add_paste(
      {.id = "b", .text = "paste b", .unknown_json = R"({"recordGroup":{"id":"g","name":"G","position":0}})"});
  EXPECT_EQ(call("get_content_group_records", R"({"groupId":"legacy:paste:g"})"),
            std::string("error: ") + kNoDataFolder);
  EXPECT_EQ(load_events(), 5u);
}

}  // namespace
}  // namespace tova::testing
