// The tag commands through a dispatcher: set_record_tags, mutate_records_tags and delete_tag, their
// checks in order, the batch as one unit, LAN marks, pending AI changes and the cascades of a
// deleted tag.
#include "records/tags_pins/tag_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "records/command_fixture.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/ai_write_context.h"

namespace tova::testing {
namespace {

using db::SqlValue;

// Runs the tag commands through a dispatcher against a seeded store and checks the answer, the
// exact error text and the rows left behind. The fixture seeds two tags, three images, a paste and
// a file reference without links, so a test adds the links it needs. Refusals are framed by two
// calls of links(), whose equal texts show that a failed command left no partial write. Two tests
// go below the command layer, to read LAN marks from the writer connection and to create a pending
// AI change.
class TagCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    a_ = store_.add_tag("tag_a", "Alpha");
    b_ = store_.add_tag("tag_b", "beta");
    // The insertion order matters to the tests: img_[0] is the key of i1, img_[1] of i2 and
    // img_[2] of i3.
    for (const char* id : {"i1", "i2", "i3"}) img_.push_back(store_.add_image({.id = id}));
    paste_ = store_.add_paste({.id = "p1"});
    ref_ = store_.add_path_ref({.id = "f1"});
    start_dispatcher(store_, register_tag_commands);
  }
  // The hook is set through a free function, so it lives outside the fixture object. It is cleared
  // here so that one test cannot affect the next.
  void TearDown() override {
    RecordCommandTest::TearDown();
    set_record_tag_edit_hook(nullptr);
  }
  // Every tag link and tag row, as one comparable text.
  std::string links() {
    // The text holds the number of tags, the three link counts and a weighted sum over image
    // links; a freshly seeded fixture gives "2/0/0/0/0". The sum reveals a swap that leaves the
    // counts alone: moving a link to the tag with the next key adds 7. Paste and file reference
    // links are compared by count only.
    return std::to_string(store_.query_i64("SELECT count(*) FROM tags")) + "/" +
           std::to_string(store_.query_i64("SELECT count(*) FROM ocr_record_tags")) + "/" +
           std::to_string(store_.query_i64("SELECT count(*) FROM paste_item_tags")) + "/" +
           std::to_string(store_.query_i64("SELECT count(*) FROM path_reference_tags")) + "/" +
           std::to_string(store_.query_i64("SELECT coalesce(sum(tag_pk * 7 + record_pk), "
                                           "0) FROM ocr_record_tags"));
  }

  SeedStore store_;
  std::int64_t a_ = 0, b_ = 0, paste_ = 0, ref_ = 0;
  std::vector<std::int64_t> img_;
};

// Rows carry later faults as well, so the message shows which check ran first. The order is kind,
// action, number of ids, blank record ids, refused system tags, blank tag ids, unknown tags,
// unknown records.
TEST_F(TagCommandsTest, MutateChecksInOrder) {
  std::string many = "[";
  // Builds 201 entries, one over the limit, with a comma before every entry but the first.
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + "\"i1\"";
  many += "]";
  struct Case {
    std::string args;
    std::string error;
  };
  // System tags are refused in a fixed order, not in request order: system:note wins over the
  // blank id and system:ai-cleanup ahead of it, and system:archive over system:paste-versions.
  // This happens even with no records. The action is matched exactly, so "Add" and " add" both
  // fail.
  const Case cases[] = {
      {R"({"kind":"image","recordIds":[" "],"tagIds":["system:note"],"action":"x"})",
       "数据格式错误：不支持的标签记录类型：image"},
      {R"({"kind":"ocr","recordIds":[" "],"tagIds":["system:note"],"action":"Add"})",
       "标签批量操作 action 必须是 add 或 remove"},
      {R"({"kind":"ocr","recordIds":[],"tagIds":[],"action":" add"})", "标签批量操作 action 必须是 add 或 remove"},
      {R"({"kind":"ocr","recordIds":)" + many + R"(,"tagIds":["system:note"],"action":"add"})",
       "数据格式错误：单次最多处理 200 个记录"},
      {R"({"kind":"ocr","recordIds":["i1","\t"],"tagIds":["system:note"],"action":"add"})",
       "数据格式错误：记录 ID 不能为空"},
      {R"({"kind":"ocr","recordIds":["i1"],"tagIds":["", "system:ai-cleanup","system:note"],"action":"remove"})",
       "数据格式错误：Notes require the dedicated note editor"},
      {R"({"kind":"ocr","recordIds":[],"tagIds":["system:paste-versions","system:archive"],"action":"add"})",
       "数据格式错误：Archive is a read-only system tag"},
      {R"({"kind":"ocr","recordIds":["i1"],"tagIds":["tag_a"," "],"action":"add"})", "数据格式错误：标签 ID 不能为空"},
      {R"({"kind":"ocr","recordIds":["nope"],"tagIds":["tag_a","nope"],"action":"add"})", "未找到标签：nope"},
      {R"({"kind":"ocr","recordIds":["i1","nope","i2"],"tagIds":["tag_a"],"action":"add"})",
       "未找到图片处理记录：nope"},
      {R"({"kind":"path_ref","recordIds":["f1"," i1"],"tagIds":["tag_a"],"action":"remove"})", "未找到文件引用： i1"},
  };
  const std::string before = links();
  for (const Case& c : cases) EXPECT_EQ(fails("mutate_records_tags", c.args), c.error) << c.args;
  EXPECT_EQ(links(), before);
  // The dispatcher refuses a missing argument before any of these checks.
  EXPECT_NE(fails("mutate_records_tags", R"({"kind":"x","recordIds":[],"tagIds":[]})").find("action"),
            std::string::npos);
}

TEST_F(TagCommandsTest, MutateAddsAndRemovesAsOneBatch) {
  // No records: an empty answer, even for tags that do not exist.
  EXPECT_EQ(ok("mutate_records_tags", R"({"kind":"ocr","recordIds":[],"tagIds":["nope"],"action":"add"})"), "[]");
  // 200 copies of one id are one entry; repeats keep the first order; tag repeats act once.
  std::string copies = "[";
  for (int i = 0; i < 200; ++i) copies += std::string(i ? "," : "") + "\"i1\"";
  copies += "]";
  EXPECT_EQ(
      ok("mutate_records_tags", R"({"kind":"ocr","recordIds":)" + copies + R"(,"tagIds":["tag_b"],"action":"add"})"),
      R"([{"id":"i1","tagIds":["tag_b"]}])");
  // i1 already has tag_b, and adding it again is no error. Records are answered in the order first
  // named, i2 then i1, while the tags inside an entry follow the tag names.
  EXPECT_EQ(ok("mutate_records_tags",
               R"({"kind":"ocr","recordIds":["i2","i1","i2"],"tagIds":["tag_a","tag_b","tag_a"],"action":"add"})"),
            R"([{"id":"i2","tagIds":["tag_a","tag_b"]},{"id":"i1","tagIds":["tag_a","tag_b"]}])");
  // i3 never had tag_b; removing a tag that is not there succeeds and yields an empty list.
  EXPECT_EQ(ok("mutate_records_tags", R"({"kind":"ocr","recordIds":["i1","i3"],"tagIds":["tag_b"],"action":"remove"})"),
            R"([{"id":"i1","tagIds":["tag_a"]},{"id":"i3","tagIds":[]}])");
  // No tags: the current tag ids, derived ones included.
  store_.add_note("paste", "p1", "n");
  EXPECT_EQ(ok("mutate_records_tags", R"({"kind":"paste","recordIds":["p1"],"tagIds":[],"action":"remove"})"),
            R"([{"id":"p1","tagIds":["system:note"]}])");

  // One missing record fails all: the first record's new link is rolled back.
  const std::string before = links();
  // i3 comes first and exists, so its link could already be written when "gone" turns out to be
  // missing. The batch must be one transaction for the snapshot to match.
  EXPECT_EQ(
      fails("mutate_records_tags", R"({"kind":"ocr","recordIds":["i3","gone"],"tagIds":["tag_a"],"action":"add"})"),
      "未找到图片处理记录：gone");
  EXPECT_EQ(links(), before);
}

TEST_F(TagCommandsTest, PrivateTagInBatches) {
  std::vector<std::string> calls;
  // The hook logs the state before and after as two digits: "i2:10" means i2 had the private tag
  // and lost it. It refuses i3, to make a batch fail partway.
  set_private_tag_change_hook(
      [&](const db::Connection&, RecordKind, std::string_view id, bool had, bool has) -> Result<Unit, StorageError> {
        calls.push_back(std::string(id) + ":" + (had ? "1" : "0") + (has ? "1" : "0"));
        if (id == "i3") return err(StorageError::invalid_data("privacy refused"));
        return Unit{};
      });
  // Removing the private tag before it has a row is no error; the follow-up still runs.
  EXPECT_EQ(
      ok("mutate_records_tags", R"({"kind":"ocr","recordIds":["i1"],"tagIds":["system:private"],"action":"remove"})"),
      R"([{"id":"i1","tagIds":[]}])");
  // Removing the tag must not create its row; the row appears with the first add below, under the
  // name Private.
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE id='system:private'"), 0);
  EXPECT_EQ(ok("mutate_records_tags",
               R"({"kind":"ocr","recordIds":["i1","i2"],"tagIds":["system:private","tag_a"],"action":"add"})"),
            R"([{"id":"i1","tagIds":["system:private","tag_a"]},{"id":"i2","tagIds":["system:private","tag_a"]}])");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE "
                             "id='system:private' AND name='Private'"),
            1);
  // Requests that do not name the private tag make no follow-up call.
  ok("mutate_records_tags", R"({"kind":"ocr","recordIds":["i1"],"tagIds":["tag_a"],"action":"remove"})");
  // A failing follow-up fails the batch.
  const std::string before = links();
  // i2 loses its tag and its hook call succeeds before i3 is refused, so the equal snapshot shows
  // that the change to i2 was rolled back too.
  EXPECT_EQ(fails("mutate_records_tags",
                  R"({"kind":"ocr","recordIds":["i2","i3"],"tagIds":["system:private"],"action":"remove"})"),
            "数据格式错误：privacy refused");
  EXPECT_EQ(links(), before);
  // In order: the removal from i1 that changes nothing, the two adds, then the failed batch. The
  // log keeps both calls of that batch, since a rollback does not reach this vector. The request
  // naming just tag_a left no entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"i1:00", "i1:01", "i2:01", "i2:10", "i3:00"}));
  // TearDown clears a different hook. This one refers to the local vector calls, so it must be
  // gone before the test returns.
  set_private_tag_change_hook(nullptr);
}

TEST_F(TagCommandsTest, LanMarksOfTheCommands) {
  // Linked ahead of the command, so that adding tag_a to i1 later is not a new link.
  store_.tag("ocr", img_[0], a_);
  store_.exec(
      "CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, "
      "marker TEXT, PRIMARY KEY(kind,id,marker))");
  ok("mutate_records_tags",
     R"({"kind":"ocr","recordIds":["i1","i2"],"tagIds":["tag_a","system:private"],"action":"add"})");
  ok("mutate_records_tags", R"({"kind":"ocr","recordIds":["i1"],"tagIds":["tag_a"],"action":"remove"})");
  ok("set_record_tags", R"({"kind":"paste","recordId":"p1","tagIds":["tag_b"]})");
  ok("set_record_tags", R"({"kind":"paste","recordId":"p1","tagIds":[]})");
  // A SQLite temp table is visible only to the connection that created it, so the marks are read
  // back through the writer connection.
  auto conn = lock_writer_connection(store_.storage());
  ASSERT_TRUE(conn);
  auto listed = (*conn)->query_text(
      "SELECT group_concat(kind || '/' || id || '/' || marker, ' ') FROM "
      "(SELECT * FROM temp.tovaline_lan_mark_intents "
      "ORDER BY 1, 2, 3)");
  ASSERT_TRUE(listed);
  // i1 already had tag_a: no mark; the private tag and removals are never marked.
  EXPECT_EQ(*listed, "ocr/i2/tag:alpha paste/p1/tag:beta");
}

TEST_F(TagCommandsTest, SetRecordTags) {
  // The repeated tag_b is linked once, and the answer is ordered by tag name, not as requested.
  EXPECT_EQ(ok("set_record_tags", R"({"kind":"path_ref","recordId":"f1","tagIds":["tag_b","tag_a","tag_b"]})"),
            R"(["tag_a","tag_b"])");
  // The kind is matched with its case and checked before the blank id, and the blank id before the
  // refused system tag.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":"PATH_REF","recordId":"","tagIds":[]})", "数据格式错误：不支持的标签记录类型：PATH_REF"},
      {R"({"kind":"path_ref","recordId":" ","tagIds":["system:note"]})", "数据格式错误：文件引用 ID 不能为空"},
      {R"({"kind":"path_ref","recordId":"f1","tagIds":["system:ai-cleanup"]})",
       "数据格式错误：Only the dedicated AI tool can add cleanup suggestions"},
      {R"({"kind":"path_ref","recordId":"f2","tagIds":["tag_a"]})", "未找到文件引用：f2"},
      {R"({"kind":"path_ref","recordId":"f1","tagIds":["tag_c"]})", "未找到标签：tag_c"},
  };
  for (const auto& [args, error] : refused) EXPECT_EQ(fails("set_record_tags", args), error) << args;
  // The command replaces the whole tag set, so a refusal must not first clear the old one: both
  // links of the first call are still there.
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM path_reference_tags"), 2);
}

TEST_F(TagCommandsTest, PendingAiChangeNeedsApproval) {
  // An AI operation links tag_a to i1: a pending change of the field "tags:tag_a".
  store_.exec(
      "INSERT INTO "
      "ai_operations(id,task_id,task_name,tool,fingerprint,created_at_"
      "ms,state) "
      "VALUES('op','task','Task','edit','fp',1,'running')");
  {
    AiWriteContext ai;
    ai.source = kWriteSourceAi;
    ai.operation_id = "op";
    AiWriteScope scope;
    scope.images = true;
    // The filter is the SQL condition "1" without parameters, which holds for every record, so the
    // scope does not exclude i1.
    scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
    ai.scope = scope;
    // The guard lasts until the end of this block. The commands further down therefore run outside
    // the AI context, as ordinary edits.
    AiWriteContextGuard guard{std::move(ai)};
    // The link is written with plain SQL rather than a tag command, and the pending change read
    // below comes from this write.
    auto w = run_write_transaction(store_.storage(), [&](db::Connection& conn) {
      return conn.execute("INSERT INTO ocr_record_tags(record_pk, tag_pk) VALUES (?1, ?2)",
                          {SqlValue(img_[0]), SqlValue(a_)});
    });
    ASSERT_TRUE(w) << w.error().display();
  }
  // The lambda is called at once so that the read connection is released when it returns, before
  // the commands below need the store.
  auto change = [&] {
    auto conn = lock_read_connection(store_.storage());
    return (*conn)->query_text("SELECT id FROM ai_changes WHERE record_id='i1' AND status='pending'");
  }();
  ASSERT_TRUE(change) << change.error().display();

  // Without approval both commands are refused and nothing changes; another change's id does not
  // help.
  const std::string before = links();
  // The new set leaves out tag_a, so this call would undo the pending link.
  EXPECT_EQ(fails("set_record_tags", R"({"kind":"ocr","recordId":"i1","tagIds":["tag_b"]})"),
            "SQLite 错误：AI_REVIEW_REQUIRED");
  // i2 has no pending change, but i1 in the same batch does, and that refuses the whole request.
  EXPECT_EQ(
      fails(
          "mutate_records_tags",
          R"({"kind":"ocr","recordIds":["i2","i1"],"tagIds":["tag_a"],"action":"remove","aiReview":{"changeIds":["x"]}})"),
      "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(links(), before);
  // Touching other tags of the record is not held up.
  EXPECT_EQ(ok("mutate_records_tags", R"({"kind":"ocr","recordIds":["i1"],"tagIds":["tag_b"],"action":"add"})"),
            R"([{"id":"i1","tagIds":["tag_a","tag_b"]}])");
  // Quoting the id of the pending change lets the same replacement through, and tag_a is dropped.
  EXPECT_EQ(ok("set_record_tags",
               R"({"kind":"ocr","recordId":"i1","tagIds":["tag_b"],"aiReview":{"changeIds":[")" + *change + R"("]}})"),
            R"(["tag_b"])");
  // A malformed review is the dispatcher's refusal.
  EXPECT_FALSE(call("set_record_tags", R"({"kind":"ocr","recordId":"i1","tagIds":[],"aiReview":{"changeIds":"x"}})"));
}

// tag_a is linked to all three record kinds and to a source app, while tag_b shares the image and
// the app. The links of tag_b are the control: they must outlive the deletion.
TEST_F(TagCommandsTest, DeleteTagChecksAndCascades) {
  store_.tag("ocr", img_[0], a_);
  store_.tag("ocr", img_[0], b_);
  store_.tag("paste", paste_, a_);
  store_.tag("path_ref", ref_, a_);
  store_.exec(
      "INSERT INTO source_apps(id,name,path,platform) VALUES "
      "('app','App','/app','linux')");
  store_.exec(
      "INSERT INTO source_app_tags(app_id,tag_pk) VALUES ('app',?1), "
      "('app',?2)",
      {SqlValue(a_), SqlValue(b_)});
  // With version 2 stored, quoting 1 is a stale request and quoting 2 a current one.
  store_.exec("UPDATE tags SET row_version = 2 WHERE id = 'tag_a'");
  // The order of checks shows in the rows with two faults: a blank id and the private tag are
  // refused ahead of version 0, and version 0 ahead of the unknown id "nope". Ids are matched
  // exactly, so "System:note" and " tag_a" are simply not found.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"tagId":" ","expectedRowVersion":0})", "数据格式错误：标签 ID 不能为空"},
      {R"({"tagId":"system:private","expectedRowVersion":0})",
       "数据格式错误：隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标"
       "记"},
      {R"({"tagId":"system:note","expectedRowVersion":1})", "数据格式错误：Notes are a read-only system tag"},
      {R"({"tagId":"system:archive","expectedRowVersion":1})", "数据格式错误：Archive is a read-only system tag"},
      {R"({"tagId":"system:ai-cleanup","expectedRowVersion":1})", "数据格式错误：AI cleanup is a read-only system tag"},
      {R"({"tagId":"system:paste-versions","expectedRowVersion":1})",
       "数据格式错误：Version history is a read-only system tag"},
      {R"({"tagId":"nope","expectedRowVersion":0})", "数据格式错误：标签 expectedRowVersion 必须为正整数"},
      {R"({"tagId":"tag_a","expectedRowVersion":-3})", "数据格式错误：标签 expectedRowVersion 必须为正整数"},
      {R"({"tagId":"system:sync","expectedRowVersion":1})", "未找到标签：system:sync"},
      {R"({"tagId":"System:note","expectedRowVersion":1})", "未找到标签：System:note"},
      {R"({"tagId":" tag_a","expectedRowVersion":2})", "未找到标签： tag_a"},
      {R"({"tagId":"tag_a","expectedRowVersion":1})", "标签已被其他操作修改：id=tag_a, expected=1, actual=2"},
  };
  const std::string before = links();
  for (const auto& [args, error] : refused) EXPECT_EQ(fails("delete_tag", args), error) << args;
  EXPECT_EQ(links(), before);
  EXPECT_FALSE(call("delete_tag", R"({"tagId":"tag_a","expectedRowVersion":1.5})"));

  EXPECT_EQ(ok("delete_tag", R"({"tagId":"tag_a","expectedRowVersion":2})"), "null");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM ocr_record_tags WHERE tag_pk = ?1", {SqlValue(b_)}), 1);
  // Over the three link tables one row remains, the link between i1 and tag_b checked just above,
  // so all three links of tag_a are gone.
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM ocr_record_tags") +
                store_.query_i64("SELECT count(*) FROM paste_item_tags") +
                store_.query_i64("SELECT count(*) FROM path_reference_tags"),
            1);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM source_app_tags"), 1);
  // A second deletion reports the tag as not found, not as changed by another operation.
  EXPECT_EQ(fails("delete_tag", R"({"tagId":"tag_a","expectedRowVersion":2})"), "未找到标签：tag_a");
}

}  // namespace
}  // namespace tova::testing
