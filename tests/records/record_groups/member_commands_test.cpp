// Opening a group and pinning it through an in-process dispatcher: members in group order with the
// paths, favourite times and clipboard marks of each kind, the local copy of received file
// references (an unsafe stored path counts as none), the refusals as texts with one diagnostic
// event per failed command, and the pin change of a whole group.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "records/command_fixture.h"
#include "records/record_groups/member_commands.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

using db::SqlValue;

// unknown_json of a paste item or path reference in the legacy group `group_id`.
std::string member_in_group(std::string_view group_id, int position, std::string_view extra = "") {
  // Doubled braces are literal braces for fmt. The extra text goes in front of recordGroup, so it
  // must end with its own comma: "favoriteAtMs":7, gives {"favoriteAtMs":7,"recordGroup":{...}}.
  return fmt::format(R"({{{}"recordGroup":{{"id":"{}","name":"G","position":{}}}}})", extra, group_id, position);
}

class GroupMemberCommandsTest : public RecordCommandTest<> {
 protected:
  // The tests expect exactly one more event after each failed command, which is what
  // count_every_failure is needed for.
  void SetUp() override {
    fix_clock(kNow);
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_group_member_commands);
  }

  std::string under_data(std::string_view relative) const { return (store_.data_dir() / relative).string(); }

  // Paste group g in the order pe, pc, pm (positions 0, 1, 2); pm is tagged "t1".
  void seed_groups() {
    // The items are added as pm, pe, pc, which differs from the group order, so an answer in
    // insertion order would fail. The returned key of pm is kept for the tag at the end.
    const auto pm = store_.add_paste({.id = "pm", .unknown_json = member_in_group("g", 2, R"("favoriteAtMs":7,)")});
    store_.add_paste({.id = "pe", .unknown_json = member_in_group("g", 0, R"("favoriteAtMs":0,)"), .kind = "image"});
    // With managed_path cleared and external_path set, the answer must give the external path as
    // it stands, without the data directory in front.
    store_.exec(
        "UPDATE asset_files SET managed_path = NULL, external_path = '/ext/pe.png' WHERE asset_file_pk = "
        "(SELECT asset_file_pk FROM paste_items WHERE id = 'pe')");
    // A favourite time of 1.5 is not an integer and is answered as null. The clipboard mark needs
    // only the key to hold an object, even an empty one.
    store_.add_paste({.id = "pc", .unknown_json = member_in_group("g", 1, R"("favoriteAtMs":1.5,"clipboard_collection":{},)")});
    store_.tag("paste", pm, store_.add_tag("t1", "Work"));
  }

  SeedStore store_;
};

TEST_F(GroupMemberCommandsTest, PasteMembersInGroupOrder) {
  seed_groups();
  // Of the favourite times 0, 1.5 and 7 only the last is answered; the others become null. The
  // seed-1 and seed-3 file names follow the order of adding, not the group order.
  EXPECT_EQ(ok("get_record_group_records", R"({"kind":"paste","groupId":"g"})"),
            R"([{"id":"pe","clipboardCollected":false,"tagIds":[],"kind":"image","path":"/ext/pe.png","favoritedAt":null},)"
            R"({"id":"pc","clipboardCollected":true,"tagIds":[],"kind":"text","path":")" +
                under_data("assets/paste/seed-3") +
                R"(","favoritedAt":null},)"
                R"({"id":"pm","clipboardCollected":false,"tagIds":["t1"],"kind":"text","path":")" +
                under_data("assets/paste/seed-1") + R"(","favoritedAt":7}])");
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 0u);
}

TEST_F(GroupMemberCommandsTest, PathReferencePaths) {
  // This row's unknown_json carries no received flag, so the form of the id alone marks the
  // reference as received and makes its backup path count.
  const std::string lan_id = "lan-file-" + std::string(64, 'a');
  struct Member {
    std::string id;
    std::string unknown_json;
    std::string backup_path;
    std::optional<std::string> backup_managed;  // a backup asset file under the data directory
    std::string path;                           // expected
    std::string favorited_at;                   // expected, as JSON
  };
  // For a received reference a relative backup path is joined to the data directory and an
  // absolute one is kept. A path that climbs out is passed over for the original file, and a
  // linked backup asset wins over backup_path. "plain" is not received, so its backup is ignored.
  // The favourite times "5" and -3 give null, 9 gives 9.
  const std::vector<Member> members = {
      {lan_id, "{}", "backups/f1", {}, under_data("backups/f1"), "null"},
      {"recv-abs", R"({"lanSyncReceived":true,"favoriteAtMs":"5"})", "/abs/copy", {}, "/abs/copy", "null"},
      {"recv-unsafe", R"({"lanSyncReceived":true})", "../escape", {}, "/files/recv-unsafe", "null"},
      {"recv-asset", R"({"lanTransferReceived":true,"favoriteAtMs":9})", "ignored", "assets/backup/x",
       under_data("assets/backup/x"), "9"},
      {"plain", R"({"favoriteAtMs":-3})", "backups/plain", {}, "/files/plain", "null"},
  };
  store_.add_group("content:r", 5);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    store_.add_path_ref({.id = m.id, .unknown_json = m.unknown_json});
    // The values bind by number, so the id is ?1 and the path ?2 although the statement uses them
    // the other way round.
    store_.exec("UPDATE path_references SET backup_path = ?2 WHERE id = ?1", {SqlValue(m.id), SqlValue(m.backup_path)});
    if (m.backup_managed) {
      const auto file = store_.add_asset_file({.managed_path = *m.backup_managed});
      store_.exec("UPDATE path_references SET backup_asset_file_pk = ?2 WHERE id = ?1",
                  {SqlValue(m.id), SqlValue(file)});
    }
    // Member order reverses the insertion order.
    store_.add_group_member("path_ref", m.id, "content:r", static_cast<std::int64_t>(members.size() - i));
  }
  auto r = call("get_record_group_records", R"({"kind":"path_ref","groupId":"content:r"})");
  ASSERT_TRUE(r) << r.error().text();
  const auto& items = r->as_array();
  // The size has to match before the loop below indexes into the answer, so this check ends the
  // test on a mismatch.
  ASSERT_EQ(items.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The positions were given as 5 down to 1, so the member added first comes last: with five
    // members, i = 0 is found at index 4.
    const auto& item = items[members.size() - 1 - i];
    const auto& m = members[i];
    EXPECT_EQ(item.get("id")->as_string(), m.id);
    EXPECT_EQ(item.get("kind")->as_string(), "file") << m.id;
    EXPECT_EQ(item.get("path")->as_string(), m.path) << m.id;
    EXPECT_EQ(json::to_compact(*item.get("favoritedAt")), m.favorited_at) << m.id;
  }
}

TEST_F(GroupMemberCommandsTest, ImageGroupAnswersHistoryRecordsInGroupOrder) {
  store_.add_image({.id = "o1", .timestamp_ms = 1, .unknown_json = R"({"imageGroup":{"id":"ig","name":"I","position":1}})"});
  store_.add_image({.id = "o2",
                    .timestamp_ms = 2,
                    .deleted_at_ms = 3,
                    .unknown_json = R"({"imageGroup":{"id":"ig","name":"I","position":0}})"});
  // This image shares position 0 with the trashed o2. Only o3 is answered for it, ahead of o1 at
  // position 1.
  store_.add_image({.id = "o3", .timestamp_ms = 3, .unknown_json = R"({"imageGroup":{"id":"ig","name":"I","position":0}})"});
  auto r = call("get_image_group_records", R"({"groupId":"ig"})");
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (const auto& item : r->as_array()) ids.push_back(item.get("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"o3", "o1"}));
  EXPECT_NE(r->as_array()[0].get("versions"), nullptr);  // the full history record
}

TEST_F(GroupMemberCommandsTest, RefusalsLogOneEventEach) {
  seed_groups();
  store_.add_image({.id = "o1", .unknown_json = R"({"imageGroup":{"id":"ig","name":"I","position":0}})"});
  store_.add_path_ref({.id = "f1", .unknown_json = member_in_group("rg", 0)});
  store_.add_paste({.id = "bad", .unknown_json = member_in_group("unsafe", 0)});
  // A stored path that climbs out of the data directory fails the whole command for a paste item,
  // while a received path reference with such a backup path falls back to its original file.
  store_.exec(
      "UPDATE asset_files SET managed_path = '../x' WHERE asset_file_pk = "
      "(SELECT asset_file_pk FROM paste_items WHERE id = 'bad')");

  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  const char* missing = "数据格式错误：image_group_not_found";
  // An image group that exists gets a hint to use the image command; an unknown id gets the
  // not-found text. "rg" exists only for path references, so it is not found as paste. Ids must
  // match exactly: "G", "g " and the unified form legacy:paste:g all miss.
  const Case cases[] = {
      {"get_record_group_records", R"({"kind":"ocr","groupId":"ig"})", "数据格式错误：图片组合应使用图片记录接口"},
      {"get_record_group_records", R"({"kind":"ocr","groupId":"nope"})", missing},
      {"get_record_group_records", R"({"kind":"paste","groupId":"rg"})", missing},
      {"get_record_group_records", R"({"kind":"paste","groupId":"legacy:paste:g"})", missing},
      {"get_record_group_records", R"({"kind":"paste","groupId":"G"})", missing},
      {"get_record_group_records", R"({"kind":"paste","groupId":"g "})", missing},
      {"get_image_group_records", R"({"groupId":"g"})", missing},
      {"get_record_group_records", R"({"kind":"paste","groupId":"unsafe"})",
       "数据完整性检查失败：managed_path 不是安全的相对路径：../x"},
  };
  std::size_t failed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(fails(c.command, c.args), c.text) << c.args;
    // The running count is compared after each row, so both a missing event and a doubled one show
    // up at the command that caused it.
    EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), ++failed) << c.args;
  }
  // Arguments the dispatcher refuses log nothing.
  for (const char* args : {R"({"groupId":"g"})", R"({"kind":"paste"})", R"({"kind":"image","groupId":"g"})"})
    EXPECT_NE(fails("get_record_group_records", args).find("invalid args"), std::string::npos) << args;
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), failed);
}

// Group g holds no image, yet the image loader answers with the missing directory and not with a
// missing group. The data directory is therefore required before the group is looked up.
TEST(GroupMemberRecordsTest, StoreWithoutDataDirectory) {
  SeedStore store(SeedStorage::InMemory);
  store.add_paste({.id = "p", .unknown_json = member_in_group("g", 0)});
  const char* text = "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset";
  auto records = load_record_group_records(store.storage(), RecordKind::Paste, "g");
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().display(), text);
  auto images = load_image_group_records(store.storage(), "g");
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().display(), text);
}

TEST_F(GroupMemberCommandsTest, PinsAndUnpinsAGroup) {
  seed_groups();
  // A TEMP table is visible only on the connection that created it, so the three rows counted
  // below show that the pin is written through this same connection.
  store_.exec(
      "CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
      "PRIMARY KEY(kind, id, marker))");
  // The text has no braces and no "pinned" key; each call adds them, and the last one leaves
  // "pinned" out to get a refusal.
  const std::string group = R"("kind":"paste","scope":"history","groupId":"g","expectedRecordIds":["pe","pc","pm"])";
  // Pin positions fall along the group order reversed: pm gets 2, pc 1 and pe 0, listed from the
  // highest down. The recordIds stay in group order.
  EXPECT_EQ(ok("set_record_group_pin", "{" + group + R"(,"pinned":true})"),
            R"({"pins":[{"id":"pm","position":2},{"id":"pc","position":1},{"id":"pe","position":0}],)"
            R"("previousPins":[],"recordIds":["pe","pc","pm"]})");
  EXPECT_EQ(
      store_.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE kind = 'paste' AND marker = 'pin'"), 3);
  // Unpinning returns the removed pins with their old positions as previousPins.
  EXPECT_EQ(ok("set_record_group_pin", "{" + group + R"(,"pinned":false})"),
            R"({"pins":[],"previousPins":[{"id":"pm","position":2},{"id":"pc","position":1},{"id":"pe","position":0}],)"
            R"("recordIds":["pe","pc","pm"]})");

  struct Case {
    const char* args;
    const char* text;
  };
  // The expected ids must match the members in order as well as in content, so swapping pm and pc
  // is refused just like leaving one out. Kind and scope are compared with case, and here the
  // command itself refuses them, so each of these rows logs an event.
  const Case cases[] = {
      {R"({"kind":"paste","scope":"history","groupId":"g","expectedRecordIds":["pe","pm","pc"],"pinned":true})",
       "数据格式错误：image_group_members_changed"},
      {R"({"kind":"paste","scope":"history","groupId":"g","expectedRecordIds":["pe","pc"],"pinned":true})",
       "数据格式错误：image_group_members_changed"},
      {R"({"kind":"paste","scope":"History","groupId":"g","expectedRecordIds":["pe","pc","pm"],"pinned":true})",
       "数据格式错误：未知的置顶类型或范围"},
      {R"({"kind":"Paste","scope":"history","groupId":"g","expectedRecordIds":["pe","pc","pm"],"pinned":true})",
       "数据格式错误：未知的置顶类型或范围"},
      {R"({"kind":"paste","scope":"history","groupId":"g","expectedRecordIds":[],"pinned":true})",
       "数据格式错误：content_selection_invalid"},
      {R"({"kind":"paste","scope":"history","groupId":"nope","expectedRecordIds":["pe"],"pinned":true})",
       "数据格式错误：image_group_not_found"},
  };
  std::size_t failed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(fails("set_record_group_pin", c.args), c.text) << c.args;
    EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), ++failed) << c.args;
  }
  // The group was unpinned before these rows and each of them asks for a pin, so an empty table
  // shows that no refused command wrote anything.
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_pins"), 0);
  EXPECT_NE(fails("set_record_group_pin", "{" + group + "}").find("invalid args `pinned`"), std::string::npos);
  // The missing argument is refused by the dispatcher before the command runs, so the count stays
  // where the loop left it.
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), failed);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 0u);
}

}  // namespace
}  // namespace tova::testing
