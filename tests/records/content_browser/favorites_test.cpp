// Favourites across kinds as the content browser sends them: receipts that undo and redo each
// other with the recorded times, the undo's refusals that change nothing, the group target that
// must match the group in order, the favourite pins of other records in an unfavourite's answer,
// the user's approval of a pending AI change, and the command through `tovaline invoke`.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/favorites.h"
#include "records/content_groups/mutations.h"
#include "records/command_fixture.h"
#include "records/record_groups/favorites.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

constexpr const char* kGroup = "content:0123456789abcdef0123456789abcdef";

class ContentFavoriteTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    set_clock(clock_);
    a_ = store.add_image({.id = "a"});
    b_ = store.add_image({.id = "b", .unknown_json = R"({"favoriteAtMs":400})"});
    p_ = store.add_paste({.id = "p", .text = "p", .unknown_json = R"({"favoriteAtMs":500})"});
    q_ = store.add_paste({.id = "q", .text = "q", .unknown_json = R"({"favoriteAtMs":600})"});
    store.add_path_ref({.id = "r"});
    // A favourite pin of a record that no call below names.
    store.pin("favorite_pins", b_, 7);
    start_dispatcher(store, register_content_favorite_commands);
  }
  void TearDown() override {
    RecordCommandTest<>::TearDown();
    set_clock(nullptr);
  }

  std::string favorite(const std::string& references, bool on, const std::string& extra = "") {
    return ok("set_content_favorite", args(references, on, extra));
  }
  std::string refused(const std::string& references, bool on, const std::string& extra = "") {
    return fails("set_content_favorite", args(references, on, extra));
  }
  static std::string args(const std::string& references, bool on, const std::string& extra) {
    return R"({"references":)" + references + R"(,"favorite":)" + (on ? "true" : "false") + extra + "}";
  }
  std::string text(const std::string& sql) {
    auto conn = lock_writer_connection(store.storage());
    auto t = (*conn)->query_text("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(t) << sql;
    return t ? *t : std::string();
  }
  // Every record's flags and every favourite pin: what a refusal must leave as it was.
  std::string snapshot() {
    return text(
        "SELECT (SELECT group_concat(id || unknown_json, '|') FROM ocr_records) || '#' || "
        "(SELECT group_concat(id || unknown_json, '|') FROM paste_items) || '#' || "
        "(SELECT group_concat(id || unknown_json, '|') FROM path_references) || '#' || "
        "(SELECT COALESCE(group_concat(record_pk || ':' || position), '') FROM favorite_pins) || '#' || "
        "(SELECT COALESCE(group_concat(item_pk || ':' || position), '') FROM paste_favorite_pins)");
  }
  std::string favorite_at(const std::string& table, const std::string& id) {
    return text("SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs'), 'none') FROM " + table +
                " WHERE id = '" + id + "'");
  }
  std::string revision() {
    auto conn = lock_writer_connection(store.storage());
    auto group = load_group_member_records(**conn, kGroup, std::nullopt);
    EXPECT_TRUE(group && *group);
    return group && *group ? (*group)->revision : std::string();
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(9000);
  SeedStore store;
  std::int64_t a_ = 0, b_ = 0, p_ = 0, q_ = 0;
};

TEST_F(ContentFavoriteTest, ReceiptsUndoAndRedoWithTheRecordedTimes) {
  // Both reference forms; the paste item is a favourite already and costs nothing.
  const std::string given = favorite(R"([["path_ref","r"],{"kind":"ocr","id":"a"},["paste","p"]])", true);
  EXPECT_EQ(given,
            R"([{"kind":"ocr","recordIds":["a"],"pins":[],"times":[["a",9000]]},)"
            R"({"kind":"path_ref","recordIds":["r"],"pins":[],"times":[["r",9000]]}])");
  EXPECT_EQ(favorite_at("paste_items", "p"), "500");

  // The receipt back with favorite false takes out exactly those favourites; b's pin is reported.
  clock_->set_now_ms(9500);
  const std::string undone = favorite(R"([["ocr","a"],["path_ref","r"]])", false, R"(,"undo":)" + given);
  EXPECT_EQ(undone,
            R"([{"kind":"ocr","recordIds":["a"],"pins":[{"id":"b","position":7}],"times":[["a",9000]]},)"
            R"({"kind":"path_ref","recordIds":["r"],"pins":[],"times":[["r",9000]]}])");
  EXPECT_EQ(favorite_at("ocr_records", "a"), "none");
  EXPECT_EQ(favorite_at("ocr_records", "b"), "400");

  // The undo of the undo, its elements in the array form, brings the first times back.
  clock_->set_now_ms(9900);
  const std::string redone = favorite(R"([["ocr","a"],["path_ref","r"]])", true,
                                      R"(,"undo":[["ocr",["a"],[["b",7]],[["a",9000]]],)"
                                      R"(["path_ref",["r"],[],[["r",9000]]]])");
  EXPECT_EQ(redone, given);
  EXPECT_EQ(favorite_at("ocr_records", "a"), "9000");
  EXPECT_EQ(favorite_at("path_references", "r"), "9000");

  // Earlier favourites with their pins: the unfavourite reports both pins, the restore brings back
  // the old times but no pin.
  store.pin("paste_favorite_pins", p_, 3);
  store.pin("paste_favorite_pins", q_, 5);
  const std::string cleared = favorite(R"([["paste","p"],["paste","q"]])", false);
  EXPECT_EQ(cleared, R"([{"kind":"paste","recordIds":["p","q"],"pins":[{"id":"q","position":5},)"
                     R"({"id":"p","position":3}],"times":[["p",500],["q",600]]}])");
  EXPECT_EQ(text("SELECT count(*) FROM paste_favorite_pins"), "0");
  const std::string restored = favorite(R"([["paste","p"],["paste","q"]])", true, R"(,"undo":)" + cleared);
  EXPECT_EQ(restored, R"([{"kind":"paste","recordIds":["p","q"],"pins":[],"times":[["p",500],["q",600]]}])");
  EXPECT_EQ(favorite_at("paste_items", "p") + "," + favorite_at("paste_items", "q"), "500,600");
  EXPECT_EQ(text("SELECT count(*) FROM paste_favorite_pins"), "0");
  // Restored already: a second use changes nothing.
  EXPECT_EQ(favorite(R"([["paste","p"],["paste","q"]])", true, R"(,"undo":)" + cleared), "[]");
}

TEST_F(ContentFavoriteTest, UndoRefusalsChangeNothing) {
  const std::string receipt = favorite(R"([["ocr","a"],["path_ref","r"]])", true);
  const std::string changed = "数据格式错误：content_organization_changed";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string references;
    bool on;
    std::string undo;
  };
  const std::vector<Case> cases = {
      {"record pinned among the favourites since", [&] { store.pin("favorite_pins", a_, 9); },
       R"([["ocr","a"]])", false, receipt},
      {"favourited anew at another time", [&] { store.set_unknown_member("ocr_records", "a", "favoriteAtMs", "9100"); },
       R"([["ocr","a"]])", false, receipt},
      {"no element of the paste kind", [] {}, R"([["paste","p"]])", false, receipt},
      {"an empty receipt is a receipt", [] {}, R"([["ocr","a"]])", false, "[]"},
      {"an undo time of 0", [] {}, R"([["ocr","b"]])", true, R"([["ocr",["b"],[],[["b",0]]]])"},
      // An unfavourite's receipt over a record that became a favourite again at another time,
      // earlier than the receipt's as much as later.
      {"restore over another positive time", [] {}, R"([["ocr","b"]])", true, R"([["ocr",["b"],[],[["b",500]]]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string before = snapshot();
    EXPECT_EQ(refused(c.references, c.on, R"(,"undo":)" + c.undo), changed);
    EXPECT_EQ(snapshot(), before);
    store.unpin("favorite_pins", a_);
    store.set_unknown_member("ocr_records", "a", "favoriteAtMs", "9000");
  }

  // Unfavourited by other means meanwhile: skipped and left out, the rest undone.
  store.set_unknown_member("path_references", "r", "favoriteAtMs", "null");
  EXPECT_EQ(favorite(R"([["ocr","a"],["path_ref","r"]])", false, R"(,"undo":)" + receipt),
            R"([{"kind":"ocr","recordIds":["a"],"pins":[{"id":"b","position":7}],"times":[["a",9000]]}])");
}

TEST_F(ContentFavoriteTest, SelectionRefusalsAndDecodingFailures) {
  start_app_log({.count_every_failure = true});
  store.add_image({.id = "trashed", .deleted_at_ms = 5});
  const std::string before = snapshot();
  std::string thousand_and_one = "[";
  for (int i = 0; i <= 1000; ++i) thousand_and_one += std::string(i ? "," : "") + R"(["ocr","a"])";
  thousand_and_one += "]";
  const std::string group = R"(,"group":{"id":")" + std::string(kGroup) + R"(","revision":"x"})";
  EXPECT_EQ(refused("[]", true), "数据格式错误：content_selection_invalid");
  EXPECT_EQ(refused(thousand_and_one, true, group), "数据格式错误：content_selection_invalid");
  // Without a group target the size passes; the repeated reference is what fails.
  EXPECT_EQ(refused(thousand_and_one, true), "数据格式错误：content_record_unavailable");
  EXPECT_EQ(refused(R"([["paste","q"],["ocr","trashed"]])", false), "数据格式错误：content_record_unavailable");
  // The image record is favourited before the paste kind fails, and goes back with it.
  EXPECT_EQ(refused(R"([["paste","nope"],["ocr","a"]])", true), "数据格式错误：content_record_unavailable");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 5u);

  // Shapes the decoder refuses, named by the record it expected; no task runs, no event.
  const struct {
    std::string args;
    std::string names;
  } shapes[] = {
      {R"({"references":[["ocr","a","x"]],"favorite":true})", "references"},
      {R"({"references":[["image","a"]],"favorite":true})", "unknown variant"},
      {R"({"references":[["ocr","a"]],"favorite":true,"group":["g"]})", "struct FavoriteGroupTarget with 2 elements"},
      {R"({"references":[["ocr","a"]],"favorite":true,"undo":[["ocr",[],[]]]})",
       "struct FavoriteChange with 4 elements"},
      {R"({"references":[["ocr","a"]],"favorite":true,"undo":[["ocr",[],[],[{"id":"a","time":1}]]]})", "pair"},
      {R"({"references":[["ocr","a"]],"favorite":true,"undo":[["ocr",[],[],[["a",1.5]]]]})", "undo"},
      {R"({"references":[["ocr","a"]],"favorite":true,"undo":[["ocr",[],[["b",1,2]],[]]]})", "undo"},
      {R"({"favorite":true})", "references"},
  };
  for (const auto& s : shapes) {
    const std::string error = fails("set_content_favorite", s.args);
    EXPECT_NE(error.find(s.names), std::string::npos) << s.args << ": " << error;
  }
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 5u);
  // Null is the same as absent.
  EXPECT_EQ(favorite(R"([["ocr","b"]])", true, R"(,"group":null,"undo":null)"), "[]");
}

TEST_F(ContentFavoriteTest, GroupTargetMustBeTheMembersInOrder) {
  store.add_group(kGroup, 5, "G");
  store.add_group_member("paste", "q", kGroup, 0);
  store.add_group_member("ocr", "a", kGroup, 1);
  const std::string seen = revision();
  const auto target = [](const std::string& rev) {
    return R"(,"group":{"id":")" + std::string(kGroup) + R"(","revision":")" + rev + R"("})";
  };
  const std::string before = snapshot();
  const std::string changed = "数据格式错误：image_group_members_changed";
  EXPECT_EQ(refused(R"([["ocr","a"],["paste","q"]])", true, target(seen)), changed);
  EXPECT_EQ(refused(R"([["paste","q"],["ocr","a"]])", true, target(std::string(64, '0'))), changed);
  EXPECT_EQ(refused(R"([["paste","q"]])", true, target(seen)), changed);
  EXPECT_EQ(refused(R"([["paste","q"],["ocr","a"]])", true,
                    R"(,"group":["content:ffffffffffffffffffffffffffffffff",")" + seen + R"("])"),
            changed);
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(favorite(R"([["paste","q"],["ocr","a"]])", true, target(seen)),
            R"([{"kind":"ocr","recordIds":["a"],"pins":[],"times":[["a",9000]]}])");
  EXPECT_EQ(revision(), seen);  // a favourite is no edit of the group
}

TEST_F(ContentFavoriteTest, PendingAiChangeNeedsTheUsersApproval) {
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES('op','task','Task','edit','fp',1,'running')");
  {
    AiWriteContext ai{.operation_id = std::string("op"), .source = kWriteSourceAi};
    AiWriteScope scope;
    scope.references = true;
    scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
    ai.scope = scope;
    AiWriteContextGuard guard{std::move(ai)};
    ASSERT_TRUE(run_write_transaction(store.storage(), [](db::Connection& conn) {
      return set_record_favorite(conn, RecordKind::PathRef, "r", true);
    }));
  }
  const std::string change = text("SELECT id FROM ai_changes WHERE record_id = 'r' AND status = 'pending'");
  ASSERT_FALSE(change.empty());
  const std::string before = snapshot();
  EXPECT_NE(refused(R"([["path_ref","r"],["paste","p"]])", false).find("AI_REVIEW_REQUIRED"), std::string::npos);
  EXPECT_EQ(snapshot(), before);  // the paste item cleared before the refusal is back too
  EXPECT_EQ(favorite(R"([["path_ref","r"]])", false, R"(,"aiReview":{"changeIds":[")" + change + R"("]})"),
            R"([{"kind":"path_ref","recordIds":["r"],"pins":[],"times":[["r",9000]]}])");
}

// The command in the shipped executable: answer on stdout, a refusal on stderr with one log line.
class ContentFavoriteInvokeTest : public AppHomeTest {};

TEST_F(ContentFavoriteInvokeTest, FavouriteAndRefusalThroughInvoke) {
  seed("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
       "VALUES ('o',1,'text',1,'{\"favoriteAtMs\":\"123\"}',1,1);"
       "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,unknown_json) "
       "VALUES ('r','/files/r','r',1,1,'{\"favoriteAtMs\":77}');");
  // A text time is no favourite: o is made one; r keeps its time.
  auto r = invoke("set_content_favorite", R"({"references":[["path_ref","r"],["ocr","o"]],"favorite":true})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer && answer->is_array() && answer->as_array().size() == 1) << r.out;
  const json::Value& change = answer->as_array()[0];
  EXPECT_EQ(change.get("kind")->as_string(), "ocr");
  EXPECT_EQ(json::to_compact(*change.get("recordIds")), R"(["o"])");
  EXPECT_TRUE(change.get("times")->as_array()[0].as_array()[1].as_uint() > 1000u) << r.out;

  auto empty = invoke("set_content_favorite", R"({"references":[],"favorite":false})");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "数据格式错误：content_selection_invalid\n");
  EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace tova::testing
