// Confirming and undoing AI changes on a seeded store. The changes are made the real way: the
// library tools run under the write context of their own operation, so the capture triggers
// record them; later writers are plain writes without a context (the triggers' "system" source).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ai_history/ai_tools.h"
#include "ai_history/resolve.h"
#include "automation/config/model.h"
#include "automation/library/content_version.h"
#include "automation/library/dispatch.h"
#include "automation/tools/executor.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::ai_history {
namespace {

using db::SqlValue;
using tova::testing::SeedStore;

// Each test gets a fresh fixture, so its own store and operation counter. A test usually makes AI
// writes through ai() or ai_sql(), resolves them by the operation ids returned or by the change
// ids from changes_of(), then reads the tables directly to see what was restored.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retention that archives nothing, so the tools change only what they are asked to.
    ai_tools::keep_every_record();
    // The seeding calls return integer row keys, which the link, pin and version tables use. The
    // string ids such as "p1" are what the tools and ai_changes use, so tests need both.
    p1_ = store_.add_paste({.id = "p1", .text = "one"});
    p2_ = store_.add_paste({.id = "p2", .text = "two"});
    o1_ = store_.add_image({.id = "o1", .result = "scanned"});
    red_ = store_.add_tag("tag-red", "red");
    blue_ = store_.add_tag("tag-blue", "blue");
  }
  // The settings reader is installed through a free function and not held by the fixture, so it is
  // cleared here to keep one test's retention out of the next.
  void TearDown() override { set_retention_settings_reader(nullptr); }

  // Runs one library tool as the executor does, under a fresh operation; the operation has ended
  // when this returns. The operation id.
  std::string ai(const std::string& tool, const std::string& arguments) {
    // The counter is shared with ai_sql(), so ids run op-1, op-2 and so on without colliding
    // inside one test, whichever helper made them.
    const std::string op = "op-" + std::to_string(++operations_);
    // The operation row is in place before the tool writes, so recorded changes have an operation
    // to point to. ?1 fills both the id and the task id, ?2 both the task name and the tool.
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES (?1,?1,?2,?2,'f',1,'running')",
                {SqlValue(op), SqlValue(tool)});
    {
      // The context lives only to the end of this block, so the state update below it is already a
      // plain write outside the operation.
      auto context = automation::enter_tool_write_context(op, settings_);
      auto parsed = json::parse(arguments);
      EXPECT_TRUE(parsed.ok()) << arguments;
      auto r = automation::call_workspace_tool(store_.storage(), settings_, tool, *parsed);
      EXPECT_TRUE(r.ok()) << tool << ": " << (r.ok() ? "" : r.error());
    }
    // Without this step the operation would stay running, and both confirm and undo refuse a
    // running operation with a conflict.
    store_.exec("UPDATE ai_operations SET state='completed',ended_at_ms=2 WHERE id=?1", {SqlValue(op)});
    return op;
  }
  // SQL under the write context of a fresh operation of `tool` (for writes no library tool makes).
  std::string ai_sql(const std::string& tool, const std::string& sql) {
    // The row is written as completed at once, because the SQL has finished by the time the caller
    // gets the id and can resolve it.
    const std::string op = "op-" + std::to_string(++operations_);
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES (?1,?1,?2,?2,'f',1,'completed')",
                {SqlValue(op), SqlValue(tool)});
    // This context stays alive until the helper returns, so it covers the whole transaction. A
    // batch of several statements is therefore recorded under one operation.
    auto context = automation::enter_tool_write_context(op, settings_);
    auto done = run_write_transaction(store_.storage(), [&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(conn.execute_batch(sql));
      return Unit{};
    });
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().debug());
    return op;
  }

  // "changed=N" or the error's display text.
  std::string resolve(const std::string& action, std::vector<std::string> operations,
                      std::vector<std::string> changes = {}) {
    // The operations and changes lists are both passed on as given, duplicates and empty lists
    // included, so tests can exercise the request checks themselves.
    ResolveRequest request{std::move(operations), std::move(changes), action};
    // Success and failure both become a string, so a test compares one value: "changed=2" for two
    // resolved rows, or the full display text of the error.
    auto r = resolve_ai_changes(store_.storage(), request);
    return r ? "changed=" + std::to_string(r->changed) : r.error().display();
  }
  std::string undo(std::vector<std::string> operations, std::vector<std::string> changes = {}) {
    return resolve("undo", std::move(operations), std::move(changes));
  }

  // Reads one text value and keeps two cases apart: "NULL" means the row exists but the column is
  // null, "<no row>" means no row was found or the query failed. JSON numbers are cast to TEXT in
  // the SQL by the callers.
  std::string text(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto conn = lock_writer_connection(store_.storage());
    EXPECT_TRUE(conn.ok());
    auto r = (*conn)->query_optional<std::string>(sql, params, [](const db::Statement& s) -> Result<std::string, StorageError> {
      TOVA_TRY(auto v, s.get_opt_text(0));
      return v.value_or("NULL");
    });
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() && *r ? **r : "<no row>";
  }
  // Returns whatever integer the query yields, so it also serves to read a row_version or a
  // primary key, not just counts.
  std::int64_t count(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    return store_.query_i64(sql, params);
  }
  // The operation's change ids, oldest first.
  std::vector<std::string> changes_of(const std::string& op) {
    // The ids are fetched one at a time by offset: two changes give offsets 0 and 1. Ordering by
    // sequence makes index 0 the operation's first recorded change, which tests rely on with
    // at(0).
    std::vector<std::string> out;
    const std::int64_t n = count("SELECT count(*) FROM ai_changes WHERE operation_id=?1", {SqlValue(op)});
    for (std::int64_t i = 0; i < n; ++i)
      out.push_back(text("SELECT id FROM ai_changes WHERE operation_id=?1 ORDER BY sequence LIMIT 1 OFFSET ?2",
                         {SqlValue(op), SqlValue(i)}));
    return out;
  }
  // Joins the statuses in sequence order, so an operation with two confirmed changes reads
  // "confirmed,confirmed". The inner query fixes the order before the values are joined. An
  // operation without changes reads "NULL".
  std::string statuses(const std::string& op) {
    return text("SELECT group_concat(status,',') FROM (SELECT status FROM ai_changes WHERE operation_id=?1 "
                "ORDER BY sequence)",
                {SqlValue(op)});
  }
  std::string paste_text(const std::string& id) {
    return text("SELECT text_content FROM paste_items WHERE id=?1", {SqlValue(id)});
  }
  // `from` must be the text the record holds now, so chained edits pass the previous result along:
  // one to A, then A to B. Both texts are pasted into the JSON unescaped and must not contain
  // quotes or backslashes.
  std::string edit_paste(const std::string& id, const std::string& from, const std::string& to) {
    return ai("update_record_text", R"({"requestId":"r","kind":"paste","recordId":")" + id + R"(","text":")" + to +
                                        R"(","expectedText":")" + from + R"("})");
  }
  // Without a change the question covers the whole operation. A failed lookup also returns an
  // empty set, but it fails the test through the expectation above it, so it can't pass for
  // "nothing blocks".
  std::set<std::string> blockers(const std::string& op, std::optional<std::string> change = std::nullopt) {
    auto conn = lock_writer_connection(store_.storage());
    EXPECT_TRUE(conn.ok());
    auto r = later_change_blockers(**conn, op, change);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::set<std::string>{};
  }

  SeedStore store_;
  // The same settings go to the write context and to the tool call, with every permission granted,
  // so a tool is not turned away for a missing grant.
  automation::Config settings_ = ai_tools::all_granted_ai_settings();
  int operations_ = 0;
  std::int64_t p1_ = 0, p2_ = 0, o1_ = 0, red_ = 0, blue_ = 0;
};

// Expected when the current state rules the action out, for instance a running operation, a field
// since written by somebody else, or a full pin table.
constexpr const char* kConflict = "数据格式错误：AI_HISTORY_CONFLICT";
// Expected when a newer AI change still stands on top of the chosen one. Undoing the newer one
// first, or both in one call, clears it.
constexpr const char* kLater = "数据格式错误：AI_HISTORY_LATER_CHANGE";

// Follows the same two changes from pending through confirmed to undone, checking the returned
// count at each step.
TEST_F(ResolveTest, ConfirmCountsOnlyPendingChangesAndKeepsThemUndoable) {
  // Two records times one tag gives two changes, one per link.
  const std::string op = ai("add_record_tags", R"({"requestId":"r","kind":"paste","recordIds":["p1","p2"],"tagIds":["tag-red"]})");
  const auto ids = changes_of(op);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(resolve("confirm", {}, {ids[0]}), "changed=1");
  // The first change is selected twice here, by its operation and by its own id. Only the second
  // one is still pending, so the count is 1.
  EXPECT_EQ(resolve("confirm", {op}, {ids[0]}), "changed=1");  // the first is confirmed already
  // Repeating a confirm is not an error; it simply finds nothing pending.
  EXPECT_EQ(resolve("confirm", {op}), "changed=0");
  EXPECT_EQ(statuses(op), "confirmed,confirmed");
  // Confirming stamps the resolve time but keeps the undo data, which the undo below needs.
  EXPECT_EQ(count("SELECT count(*) FROM ai_changes WHERE undo_retained=1 AND resolved_at_ms>0"), 2);
  // A confirmed change stays undoable until its field is written again.
  EXPECT_EQ(undo({op}), "changed=2");
  EXPECT_EQ(count("SELECT count(*) FROM paste_item_tags"), 0);
  EXPECT_EQ(statuses(op), "undone,undone");
  // Undone rows are skipped by both actions.
  EXPECT_EQ(undo({}, ids), "changed=0");
  EXPECT_EQ(resolve("confirm", {}, ids), "changed=0");
}

TEST_F(ResolveTest, InvalidRequestsAreRefusedBeforeAnyWrite) {
  const std::string op = ai("add_favorite", R"({"requestId":"r","kind":"paste","recordId":"p1"})");
  // Both lists repeat a single value, so the limits apply to the number of entries sent and not to
  // the number of distinct ids.
  const std::vector<std::string> ops_2001(2001, op), changes_20001(20001, "x");
  // The limits are tested on both sides: 2001 operations or 20001 changes are invalid, 2000 and
  // 20000 get past the size check. After that the lists differ: unknown operations match nothing
  // and give "changed=0", while an unknown change id is an error.
  struct Case {
    const char* name;
    std::string action;
    std::vector<std::string> ops, changes;
    std::string expected;
  } cases[] = {
      {"no lists", "undo", {}, {}, "数据格式错误：AI_HISTORY_INVALID"},
      {"action case", "Undo", {op}, {}, "数据格式错误：AI_HISTORY_INVALID"},
      {"other action", "delete", {op}, {}, "数据格式错误：AI_HISTORY_INVALID"},
      {"2001 operations", "undo", ops_2001, {}, "数据格式错误：AI_HISTORY_INVALID"},
      {"20001 changes", "undo", {}, changes_20001, "数据格式错误：AI_HISTORY_INVALID"},
      {"2000 operations without changes", "undo", std::vector<std::string>(2000, "none"), {}, "changed=0"},
      {"20000 unknown changes", "confirm", {}, std::vector<std::string>(20000, "none"),
       "数据格式错误：AI_HISTORY_NOT_FOUND"},
      {"unknown change", "undo", {}, {"missing"}, "数据格式错误：AI_HISTORY_NOT_FOUND"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.action, c.ops, c.changes), c.expected) << c.name;
  // The one real change was named in several of the refused requests and must still be untouched.
  EXPECT_EQ(statuses(op), "pending");

  // A running operation blocks both actions.
  store_.exec("UPDATE ai_operations SET state='running' WHERE id=?1", {SqlValue(op)});
  // The state was set back to running by hand, since ai() always leaves its operation completed.
  EXPECT_EQ(resolve("confirm", {op}), kConflict);
  EXPECT_EQ(undo({op}), kConflict);
  EXPECT_EQ(statuses(op), "pending");
}

// The cap applies to the changes a request ends up selecting, not to the ids it names: one
// operation id or one change id is enough to exceed it.
TEST_F(ResolveTest, SelectionsBeyondTheCapAreRefused) {
  // 20,001 recorded changes of one bundle, written as rows (no tool makes that many at once).
  store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
              "VALUES ('op-big','t','t','set_record_pins','f',1,'completed')");
  // The recursive query counts from 1 to 20001 and writes one row per number. All rows share one
  // bundle_id, which is what lets a single id pull in the whole set, and sequence runs from 1001
  // to 21001.
  store_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20001) "
              "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
              "after_json,sequence,undo_retained) SELECT 'big-' || i,'op-big','paste','p1','pin','pin:paste_pins',"
              "'pin:paste_pins:p1','p1','null','{}',1000+i,1 FROM n");
  EXPECT_EQ(resolve("confirm", {"op-big"}), "数据格式错误：AI_HISTORY_SELECTION_TOO_LARGE");
  // One chosen change takes its whole bundle along.
  EXPECT_EQ(undo({}, {"big-1"}), "数据格式错误：AI_HISTORY_SELECTION_TOO_LARGE");
  // One row fewer leaves exactly 20000, the largest selection that is accepted.
  store_.exec("DELETE FROM ai_changes WHERE id='big-20001'");
  EXPECT_EQ(resolve("confirm", {"op-big"}), "changed=20000");
}

TEST_F(ResolveTest, ImageRecordGroupAndFavouriteUndoStampTheRecord) {
  store_.add_image({.id = "o2", .result = "second"});
  // The image group tools need image files; the same membership write under the AI's context.
  const std::string grouped = ai_sql("create_group",
                                     "UPDATE ocr_records SET unknown_json=json_set(unknown_json,'$.imageGroup',"
                                     "json('{\"id\":\"g1\",\"createdAtMs\":5}')) WHERE id IN ('o1','o2');");
  // One change per image; were the capture to miss one, the undo would leave that image in the
  // group.
  ASSERT_EQ(changes_of(grouped).size(), 2u);
  const std::string fav = ai("add_favorite", R"({"requestId":"r","kind":"ocr","recordId":"o1"})");
  // Read after both AI writes, so a higher version later can only come from the undo itself.
  const std::int64_t version = count("SELECT row_version FROM ocr_records WHERE id='o1'");
  // The expected number is the sum of what both operations recorded. Undone rows stay in
  // ai_changes, so it makes no difference whether they are counted before or after the undo.
  EXPECT_EQ(undo({grouped, fav}), "changed=" + std::to_string(changes_of(grouped).size() + changes_of(fav).size()));
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE json_type(unknown_json,'$.imageGroup') IS NOT NULL"), 0);
  // A favourite lives in two places, a favorite_pins row and the favoriteAtMs member of the
  // record. The undo has to clear both, hence this check and the next.
  EXPECT_EQ(count("SELECT count(*) FROM favorite_pins"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE json_type(unknown_json,'$.favoriteAtMs') IS NOT NULL"), 0);
  EXPECT_GT(count("SELECT row_version FROM ocr_records WHERE id='o1'"), version);
  EXPECT_GT(count("SELECT updated_at_ms FROM ocr_records WHERE id='o2'"), 1000);
}

// Every kind of change goes back to its before value, and the heads go back with it.
TEST_F(ResolveTest, UndoRestoresEveryKindOfChange) {
  // p2 starts with a pin, a favourite and a tag while p1 starts bare, so each of these tools can
  // run in both directions: on for p1, off for p2. The odd values 7, 1234 and 99 show later that
  // the exact old state came back and not a fresh one.
  store_.pin("paste_pins", p2_, 7, 1234);
  store_.set_unknown_member("paste_items", "p2", "favoriteAtMs", "99");
  store_.tag("paste", p2_, blue_);
  const std::string text_edit = edit_paste("p1", "one", "uno");
  const std::string ocr_edit = ai("update_record_text", R"({"requestId":"r","kind":"ocr","recordId":"o1","text":"fixed","expectedText":"scanned"})");
  const std::string fav_on = ai("add_favorite", R"({"requestId":"r","kind":"paste","recordId":"p1"})");
  const std::string fav_off = ai("remove_favorite", R"({"requestId":"r","kind":"paste","recordId":"p2"})");
  const std::string tag_on = ai("add_record_tags", R"({"requestId":"r","kind":"paste","recordIds":["p1"],"tagIds":["tag-red"]})");
  const std::string tag_off = ai("remove_record_tags", R"({"requestId":"r","kind":"paste","recordIds":["p2"],"tagIds":["tag-blue"]})");
  const std::string pin_on = ai("set_record_pins", R"({"requestId":"r","kind":"paste","recordIds":["p1"],"scope":"history","pinned":true})");
  const std::string pin_off = ai("set_record_pins", R"({"requestId":"r","kind":"paste","recordIds":["p2"],"scope":"history","pinned":false})");
  // One operation spans two kinds of record here, so its changes must be restored into two
  // different tables.
  const std::string archive = ai_sql("archive_records", "UPDATE paste_items SET archived_month='2024-01' WHERE id='p1';"
                                                        "UPDATE ocr_records SET archived_month='2024-02' WHERE id='o1';");
  const std::string created = ai("add_paste_text", R"({"requestId":"r","text":"brand new"})");
  const std::string tag_made = ai("create_tag", R"({"requestId":"r","name":"fresh"})");
  // No write in this setup may overwrite another's field. If one did, a row would no longer be
  // pending and the total below would not match what can be undone.
  ASSERT_EQ(count("SELECT count(*) FROM ai_changes WHERE status='pending'"),
            count("SELECT count(*) FROM ai_changes"));
  EXPECT_EQ(paste_text("p1"), "uno");
  // The two seeded pastes plus the one the AI added.
  EXPECT_EQ(count("SELECT count(*) FROM paste_items"), 3);

  const std::string all_ops[] = {text_edit, ocr_edit, fav_on, fav_off, tag_on, tag_off, pin_on, pin_off, archive, created, tag_made};
  const std::int64_t total = count("SELECT count(*) FROM ai_changes");
  // Every recorded change has to be counted, including those of operations that record more than
  // one.
  EXPECT_EQ(undo(std::vector<std::string>(std::begin(all_ops), std::end(all_ops))), "changed=" + std::to_string(total));

  EXPECT_EQ(paste_text("p1"), "one");
  EXPECT_EQ(text("SELECT result FROM ocr_records WHERE id='o1'"), "scanned");
  // The OCR edit's versions are kept, the undo adding its own.
  EXPECT_GE(count("SELECT count(*) FROM ocr_versions WHERE record_pk=?1", {SqlValue(o1_)}), 2);
  // The same field is restored in two ways: p1 had no favourite time, so the member is null or
  // gone, while p2 gets its old 99 back.
  EXPECT_EQ(text("SELECT CAST(json_extract(unknown_json,'$.favoriteAtMs') AS TEXT) FROM paste_items WHERE id='p1'"), "NULL");
  EXPECT_EQ(text("SELECT CAST(json_extract(unknown_json,'$.favoriteAtMs') AS TEXT) FROM paste_items WHERE id='p2'"), "99");
  EXPECT_EQ(count("SELECT count(*) FROM paste_item_tags WHERE item_pk=?1", {SqlValue(p1_)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM paste_item_tags WHERE item_pk=?1 AND tag_pk=?2", {SqlValue(p2_), SqlValue(blue_)}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM paste_pins WHERE item_pk=?1", {SqlValue(p1_)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM paste_pins WHERE item_pk=?1 AND position=7 AND pinned_at_ms=1234", {SqlValue(p2_)}), 1);
  EXPECT_EQ(text("SELECT archived_month FROM paste_items WHERE id='p1'"), "NULL");
  EXPECT_EQ(text("SELECT archived_month FROM ocr_records WHERE id='o1'"), "NULL");
  // A paste the AI created is deleted outright, so the count falls from 3 back to 2. Image records
  // are treated differently, as the next test shows.
  EXPECT_EQ(count("SELECT count(*) FROM paste_items"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name='fresh'"), 0);
  // Once undone, a change also gives up its retained undo data, so it can't be undone a second
  // time.
  EXPECT_EQ(count("SELECT count(*) FROM ai_changes WHERE status='undone' AND undo_retained=0"), total);
  // The heads are back where they were: none of these fields had one before the AI wrote them,
  // except those the seeding wrote without a context.
  EXPECT_EQ(count("SELECT count(*) FROM ai_field_heads h WHERE EXISTS(SELECT 1 FROM ai_changes c WHERE c.id=h.token)"), 0);
}

// Unlike a paste, an image record stays in the table after its creation is undone and is only
// marked as deleted.
TEST_F(ResolveTest, UndoOfAnAiCreatedImageRecordSoftDeletesIt) {
  const std::string op = ai_sql("add_image",
                                "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
                                "VALUES('o-new',5,'text',5,'{}',5,5);");
  EXPECT_EQ(undo({op}), "changed=1");
  // The delete batch id is "ai-undo-" followed by the record id. Had the row been removed or left
  // undeleted, the query would give "<no row>".
  EXPECT_EQ(text("SELECT delete_batch_id FROM ocr_records WHERE id='o-new' AND deleted_at_ms IS NOT NULL"), "ai-undo-o-new");
}

TEST_F(ResolveTest, CleanupSuggestionIsRemovedOrWrittenBack) {
  // Written without a context, so this row is the prior state the AI later overwrites, not an AI
  // change of its own.
  store_.exec("INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) "
              "VALUES('paste','p2','old reason','v1','kept',11)");
  // The batch covers both cases in one operation: an insert for p1, which has no before value, and
  // an update of p2, which has one.
  const std::string made = ai_sql("suggest_cleanup",
                                  "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) "
                                  "VALUES('paste','p1','dup','v2','suggested',12);"
                                  "UPDATE ai_cleanup_suggestions SET reason='changed',state='suggested' WHERE record_id='p2';");
  EXPECT_EQ(undo({made}), "changed=2");
  EXPECT_EQ(count("SELECT count(*) FROM ai_cleanup_suggestions WHERE record_id='p1'"), 0);
  // All four columns are compared, including the two the update left alone, so a restore that
  // rebuilt the row with a new time or version would show.
  EXPECT_EQ(text("SELECT reason || '/' || content_version || '/' || state || '/' || created_at_ms FROM "
                 "ai_cleanup_suggestions WHERE record_id='p2'"),
            "old reason/v1/kept/11");
}

TEST_F(ResolveTest, LaterAiChangeBlocksUntilItIsUndoneAndAChainGoesInOneCall) {
  // Two edits of one field form a chain, one to A to B, with the newer edit holding the field.
  const std::string a = edit_paste("p1", "one", "A");
  const std::string b = edit_paste("p1", "A", "B");
  const std::string a_change = changes_of(a).at(0);
  // The set names the blocked change of the asked operation, not the later change that stands in
  // its way.
  EXPECT_EQ(blockers(a), std::set<std::string>{a_change});
  EXPECT_EQ(blockers(a, a_change), std::set<std::string>{a_change});
  EXPECT_TRUE(blockers(b).empty());

  EXPECT_EQ(undo({a}), kLater);
  // A refused undo must not write the older text over the newer one, so B stays and both changes
  // remain pending.
  EXPECT_EQ(paste_text("p1"), "B");
  EXPECT_EQ(statuses(a) + "|" + statuses(b), "pending|pending");

  // Both in one call: B first, then A, whose head B's undo handed back.
  EXPECT_EQ(undo({a, b}), "changed=2");
  EXPECT_EQ(paste_text("p1"), "one");
  // The field had no head before the first edit, so undoing the whole chain must leave none
  // behind.
  EXPECT_EQ(count("SELECT count(*) FROM ai_field_heads WHERE kind='paste' AND record_id='p1' AND field_key='text'"), 0);
}

TEST_F(ResolveTest, UndoingTheLaterOperationFirstFreesTheEarlierOne) {
  const std::string a = edit_paste("p1", "one", "A");
  const std::string b = edit_paste("p1", "A", "B");
  // Undoing the newest edit hands the field back to the one before it. That is why the earlier
  // operation has no blockers afterwards and can be undone by itself.
  EXPECT_EQ(undo({b}), "changed=1");
  EXPECT_EQ(paste_text("p1"), "A");
  EXPECT_TRUE(blockers(a).empty());
  EXPECT_EQ(undo({a}), "changed=1");
  EXPECT_EQ(paste_text("p1"), "one");
}

TEST_F(ResolveTest, AFailureLeavesEveryRowOfTheCallAsItWas) {
  const std::string a = edit_paste("p1", "one", "A");
  // The operation id is not kept, because this edit only has to stand in the way of undoing A.
  edit_paste("p1", "A", "B");
  const std::string fav = ai("add_favorite", R"({"requestId":"r","kind":"paste","recordId":"p2"})");
  // The favourite is newest, so it is restored first; A's failure then rolls it back.
  EXPECT_EQ(undo({a, fav}), kLater);
  // The status, the record and the head are checked separately, since a partial rollback could
  // leave any one of them out of step with the others.
  EXPECT_EQ(statuses(fav), "pending");
  EXPECT_NE(text("SELECT CAST(json_extract(unknown_json,'$.favoriteAtMs') AS TEXT) FROM paste_items WHERE id='p2'"), "NULL");
  EXPECT_EQ(text("SELECT token FROM ai_field_heads WHERE record_id='p2' AND field_key='favorite'"), changes_of(fav).at(0));
}

TEST_F(ResolveTest, ChangesWrittenOverByOthersCannotBeUndone) {
  const std::string superseded = edit_paste("p1", "one", "A");
  // A plain write to the same field takes it over, and the trigger marks the AI's pending change
  // as superseded.
  store_.exec("UPDATE paste_items SET text_content='user' WHERE id='p1'");
  EXPECT_EQ(statuses(superseded), "superseded");
  // A change named by its own id has to be undoable, so this is a conflict and not a silent skip.
  EXPECT_EQ(undo({}, changes_of(superseded)), kConflict);
  // Blockers report later AI changes only; a user's write can't be undone here, so it does not
  // appear as one.
  EXPECT_TRUE(blockers(superseded).empty());
  // The superseded row is skipped by a confirm.
  EXPECT_EQ(resolve("confirm", {}, changes_of(superseded)), "changed=0");

  const std::string confirmed = edit_paste("p2", "two", "B");
  EXPECT_EQ(resolve("confirm", {confirmed}), "changed=1");
  // Confirming gives no protection: a later user write ends the undo of a confirmed change just as
  // it does for a pending one.
  store_.exec("UPDATE paste_items SET text_content='user' WHERE id='p2'");
  EXPECT_EQ(undo({}, changes_of(confirmed)), kConflict);
  EXPECT_EQ(paste_text("p2"), "user");
  // Operations whose changes are no longer retained have nothing eligible.
  EXPECT_EQ(undo({confirmed}), "changed=0");
}

TEST_F(ResolveTest, RecordCreatedByAiIsRemovedOnlyWhileNobodyElseOwnsItsFields) {
  const std::string created = ai("add_paste_text", R"({"requestId":"r","text":"mine"})");
  // The tool chooses the new record's id, so it is read from the change whose field is 'record'.
  const std::string id = text("SELECT record_id FROM ai_changes WHERE operation_id=?1 AND field='record'", {SqlValue(created)});
  const std::string tagged = ai("add_record_tags", R"({"requestId":"r","kind":"paste","recordIds":[")" + id + R"("],"tagIds":["tag-red"]})");
  // The creation can't be undone under a newer AI change to another field of the same record, here
  // its tags. Removing the record would take that change's target away.
  EXPECT_EQ(undo({created}), kLater);
  EXPECT_EQ(undo({tagged}), "changed=1");
  EXPECT_EQ(undo({created}), "changed=" + std::to_string(changes_of(created).size()));
  EXPECT_EQ(count("SELECT count(*) FROM paste_items WHERE id=?1", {SqlValue(id)}), 0);

  // A user's edit of a created record's tags keeps the record.
  const std::string second = ai("add_paste_text", R"({"requestId":"r","text":"kept"})");
  const std::string kept = text("SELECT record_id FROM ai_changes WHERE operation_id=?1 AND field='record'", {SqlValue(second)});
  store_.tag("paste", count("SELECT item_pk FROM paste_items WHERE id=?1", {SqlValue(kept)}), blue_);
  // One state gives two answers depending on how it is selected: by operation only eligible
  // changes are gathered, so there are none to undo, while naming the changes directly below is a
  // conflict.
  EXPECT_EQ(undo({second}), "changed=0");  // the user's write left nothing eligible
  EXPECT_EQ(undo({}, changes_of(second)), kConflict);
  EXPECT_EQ(count("SELECT count(*) FROM paste_items WHERE id=?1", {SqlValue(kept)}), 1);
}

TEST_F(ResolveTest, OneChangeOfABundleTakesTheWholeBundle) {
  // Two records times two tags gives four changes in two bundles, one bundle per record.
  const std::string op = ai("add_record_tags", R"({"requestId":"r","kind":"paste","recordIds":["p1","p2"],"tagIds":["tag-red","tag-blue"]})");
  const auto ids = changes_of(op);
  ASSERT_EQ(ids.size(), 4u);
  // p1's two links share a bundle; p2's stay.
  const std::string p1_change = text("SELECT id FROM ai_changes WHERE operation_id=?1 AND record_id='p1' LIMIT 1", {SqlValue(op)});
  // One link is named and two are undone. Either of p1's changes may be the one picked, so the
  // query needs no ordering.
  EXPECT_EQ(undo({}, {p1_change}), "changed=2");
  EXPECT_EQ(count("SELECT count(*) FROM paste_item_tags WHERE item_pk=?1", {SqlValue(p1_)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM paste_item_tags WHERE item_pk=?1", {SqlValue(p2_)}), 2);
  // A confirm takes only what was chosen.
  const std::string p2_change = text("SELECT id FROM ai_changes WHERE operation_id=?1 AND record_id='p2' LIMIT 1", {SqlValue(op)});
  // p2's bundle also holds two links, yet the count is 1: only an undo extends the selection to
  // the bundle.
  EXPECT_EQ(resolve("confirm", {}, {p2_change}), "changed=1");
}

TEST_F(ResolveTest, TagCreationIsUndoneOnlyOnceNothingLinksIt) {
  const std::string made = ai("create_tag", R"({"requestId":"r","name":"fresh"})");
  const std::string tag_id = text("SELECT id FROM tags WHERE name='fresh'");
  const std::string linked = ai("add_record_tags", R"({"requestId":"r","kind":"paste","recordIds":["p1"],"tagIds":[")" + tag_id + R"("]})");
  // A link made by a later AI change blocks the tag's creation although the two write different
  // tables.
  EXPECT_EQ(blockers(made), std::set<std::string>{changes_of(made).at(0)});
  EXPECT_EQ(undo({made}), kLater);
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE id=?1", {SqlValue(tag_id)}), 1);
  // The links are newer, so one call frees the tag before its creation is undone.
  EXPECT_EQ(undo({made, linked}), "changed=2");
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE id=?1", {SqlValue(tag_id)}), 0);

  // Linked by somebody else: nothing can bring the creation back.
  const std::string again = ai("create_tag", R"({"requestId":"r","name":"other"})");
  // This link has no AI operation behind it, so no undo could remove it first. The answer is
  // therefore a conflict and not the later-change code.
  store_.tag("paste", p2_, count("SELECT tag_pk FROM tags WHERE name='other'"));
  EXPECT_EQ(undo({}, changes_of(again)), kConflict);
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name='other'"), 1);
}

TEST_F(ResolveTest, PinRestoreIsRefusedIntoAFullPinTable) {
  // Position 3 and time 50 are what the undo must bring back at the end.
  store_.pin("paste_pins", p1_, 3, 50);
  const std::string unpinned = ai("set_record_pins", R"({"requestId":"r","kind":"paste","recordIds":["p1"],"scope":"history","pinned":false})");
  // 10,000 other pinned items fill the table.
  store_.exec("BEGIN");
  // The inserts share one explicit transaction, so the store does not commit 10,000 times.
  for (int i = 0; i < 10000; ++i) store_.add_paste({.id = "fill-" + std::to_string(i)});
  store_.exec("INSERT INTO paste_pins(item_pk,position,pinned_at_ms) SELECT item_pk,0,1 FROM paste_items WHERE id LIKE 'fill-%'");
  store_.exec("COMMIT");
  // p1's own pin is already gone, so the table is full without it and restoring it would make
  // 10,001.
  ASSERT_EQ(count("SELECT count(*) FROM paste_pins"), 10000);
  EXPECT_EQ(undo({unpinned}), kConflict);
  EXPECT_EQ(count("SELECT count(*) FROM paste_pins WHERE item_pk=?1", {SqlValue(p1_)}), 0);
  // One row fewer and the pin comes back at its old place.
  store_.exec("DELETE FROM paste_pins WHERE item_pk=(SELECT item_pk FROM paste_items WHERE id='fill-0')");
  // The same operation is simply tried again: the refusal left its change pending and still
  // undoable.
  EXPECT_EQ(undo({unpinned}), "changed=1");
  EXPECT_EQ(count("SELECT count(*) FROM paste_pins WHERE item_pk=?1 AND position=3 AND pinned_at_ms=50", {SqlValue(p1_)}), 1);
}

TEST_F(ResolveTest, GroupChangesAreUndoneWithTheirGroups) {
  store_.add_group("g-old", 5, "old");
  store_.add_group_member("paste", "p1", "g-old", 0);
  store_.add_group_member("paste", "p2", "g-old", 1);
  // Dissolving drops both memberships, so the undo has to bring back the group's own name and time
  // as well as each member's position.
  const std::string dissolved = ai("dissolve_group", R"({"requestId":"r","kind":"paste","groupId":"g-old"})");
  ASSERT_EQ(count("SELECT count(*) FROM content_group_members WHERE group_id='g-old'"), 0);
  EXPECT_EQ(undo({dissolved}), "changed=" + std::to_string(changes_of(dissolved).size()));
  EXPECT_EQ(text("SELECT name || '/' || created_at_ms FROM content_groups WHERE id='g-old'"), "old/5");
  EXPECT_EQ(text("SELECT group_concat(record_id || ':' || position, ',') FROM (SELECT * FROM content_group_members "
                 "WHERE group_id='g-old' ORDER BY position)"),
            "p1:0,p2:1");

  // A legacy group the AI made is gone again after its undo, and its group head with it.
  store_.add_paste({.id = "p3"});
  store_.add_paste({.id = "p4"});
  // For pastes this tool stores the group as a recordGroup member inside each record and not as
  // content_groups rows, so its undo takes a different path from the one above.
  const std::string made = ai("create_group", R"({"requestId":"r","kind":"paste","name":"new","recordIds":["p3","p4"]})");
  ASSERT_EQ(count("SELECT count(*) FROM paste_items WHERE json_extract(unknown_json,'$.recordGroup.name')='new'"), 2);
  EXPECT_EQ(undo({}, {changes_of(made).at(0)}), "changed=2");  // one bundle: the group
  EXPECT_EQ(count("SELECT count(*) FROM paste_items WHERE json_type(unknown_json,'$.recordGroup') IS NOT NULL"), 0);
  // The group restored earlier must not be disturbed by undoing a different group of the same
  // kind.
  EXPECT_EQ(text("SELECT group_id FROM content_group_members WHERE record_id='p2'"), "g-old");
  EXPECT_EQ(count("SELECT count(*) FROM ai_group_heads WHERE kind='paste'"), 0);
}

// Calls the restore step directly, without the selection and eligibility checks of a full request,
// so its own refusals can be reached with field and value combinations the other tests don't
// produce.
TEST_F(ResolveTest, RestoreRefusesWhatItCannotWriteBack) {
  struct Case {
    const char* name;
    const char* kind;
    const char* field;
    const char* field_key;
    const char* before;
    const char* code;
  } cases[] = {
      {"tag other than creation", "tag", "identity", "identity", "null", "AI_HISTORY_CONFLICT"},
      {"record with a before value", "paste", "record", "record", R"({"id":"p1"})", "AI_HISTORY_CONFLICT"},
      {"text of a path reference", "path_ref", "text", "text", "\"x\"", "AI_HISTORY_CONFLICT"},
      {"tags key", "paste", "tags", "tag-red", "true", "AI_HISTORY_INVALID"},
      {"pin without a pin key", "paste", "pin", "paste_pins", "null", "AI_HISTORY_CONFLICT"},
      {"pin table of another kind", "paste", "pin", "pin:history_pins", "null", "AI_HISTORY_CONFLICT"},
      {"cleanup of a path reference", "path_ref", "cleanup", "cleanup", "null", "AI_CLEANUP_UNSUPPORTED_KIND"},
      {"content group without a name", "paste", "content_group", "content_group", R"({"id":"g","position":0})",
       "AI_HISTORY_CONFLICT"},
      {"unknown field", "paste", "colour", "colour", "null", "AI_HISTORY_CONFLICT"},
      {"absent record", "ocr", "favorite", "favorite", "null", "AI_HISTORY_CONFLICT"},
  };
  // The path reference exists, so its cases are refused for the field they name and not for a
  // missing record.
  store_.add_path_ref({.id = "r1"});
  // A soft-deleted image counts as absent for a restore, which is what the last case relies on.
  store_.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o1'");
  for (const auto& c : cases) {
    // The connection is taken anew for each case and released at the end of the iteration, so the
    // count after the loop can take it again.
    auto conn = lock_writer_connection(store_.storage());
    ASSERT_TRUE(conn.ok());
    auto before = json::parse(c.before);
    ASSERT_TRUE(before.ok()) << c.name;
    // Maps the case's kind to a seeded record: r1 for path references, o1 for images and p1 for
    // everything else, the tag case included.
    const std::string record = std::string(c.kind) == "path_ref" ? "r1" : std::string(c.kind) == "ocr" ? "o1" : "p1";
    auto r = apply_undo_change(**conn, store_.storage(), c.kind, record, c.field, c.field_key, *before, "change");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), std::string("数据格式错误：") + c.code) << c.name;
  }
  // The content group case carries a group id and a position but no name; its refusal must not
  // leave a membership row behind.
  EXPECT_EQ(count("SELECT count(*) FROM content_group_members"), 0);
}

}  // namespace
}  // namespace tova::ai_history
