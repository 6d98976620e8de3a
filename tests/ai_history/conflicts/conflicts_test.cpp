// get_ai_edit_conflicts on a store whose pending AI changes were made as the tool executor makes
// them (its write context, the library tools): the group bundles, the per-record shortcuts and
// field rules, one report per change over all targets, the limits checked before any read, the
// entry limit, and the command's argument decoding and answer.
#include "ai_history/ai_tools.h"
#include "ai_history/conflicts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ai_history/commands.h"
#include "automation/config/model.h"
#include "automation/library/dispatch.h"
#include "automation/tools/executor.h"
#include "core/json.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::ai_history {
namespace {

using tova::testing::SeedStore;

// A bad text is recorded as a test failure with EXPECT, since a function that returns a value
// cannot use ASSERT. The caller then goes on with a default Value.
json::Value conflicts_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Pending AI changes on paste items p1..p9, path reference f1 and one pasted record the AI added.
class EditConflictsStore {
 public:
  // The retention reader goes in before any record is added, so every later write runs under it.
  // Each paste item's text equals its own id, and later tool calls rely on that when they state
  // the text they expect to replace.
  EditConflictsStore() {
    ai_tools::keep_every_record();
    for (const char* id : {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}) store.add_paste({.id = id, .text = id});
    store.add_path_ref({.id = "f1"});
    store.add_tag("tag-a", "a");
    store.add_tag("tag-b", "b");
  }
  // The reader is set through a free function and would outlive this store, so it is put back
  // here. Otherwise the next test in the process would run with the retention chosen for this one.
  ~EditConflictsStore() { set_retention_settings_reader(nullptr); }

  // One tool call under its own operation, as the executor runs it.
  void tool(const std::string& name, const std::string& arguments) {
    // The counter gives "op-1", "op-2" and so on, so each call has its own row in ai_operations.
    // That row is inserted before the write context is entered, because the context names the
    // operation by this id.
    const std::string operation = "op-" + std::to_string(++operations_);
    store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
               "VALUES (?1,?1,?2,?2,'f',1,'done')",
               {db::SqlValue(operation), db::SqlValue(name)});
    // The context has to be a named local: it lives until the end of this method and so covers the
    // tool call below. An unnamed result would be destroyed before the call began.
    auto context = automation::enter_tool_write_context(operation, settings);
    auto r = automation::call_workspace_tool(store.storage(), settings, name, conflicts_json(arguments));
    // ASSERT returns from this method only, so the caller carries on with its next step. The
    // failure is still fatal for the test: when it happens during SetUp, googletest does not run
    // the test body.
    ASSERT_TRUE(r) << name << ": " << r.error();
  }
  // One statement in an AI write of its own operation: the capture triggers record it as the
  // tools' writers are recorded.
  void ai_write(const std::string& sql) {
    // The counter is shared with tool(), so the two kinds of write can be mixed in any order
    // without an operation id being used twice.
    const std::string operation = "op-" + std::to_string(++operations_);
    store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
               "VALUES (?1,?1,'write','write','f',1,'done')",
               {db::SqlValue(operation)});
    auto context = automation::enter_tool_write_context(operation, settings);
    auto w = run_write_transaction(store.storage(), [&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(conn.execute(sql));
      return Unit{};
    });
    ASSERT_TRUE(w) << w.error().display();
  }
  // The id of the one pending change of a record with that field key.
  std::string change(const std::string& record_id, const std::string& field_key) {
    // The lookup needs a record and field key that have just one pending change. An item that
    // joined and then left a group has two, so SetUp finds those by sequence instead. When nothing
    // matches, the failure names the record and key, and an empty string is returned.
    auto conn = lock_read_connection(store.storage());
    EXPECT_TRUE(conn);
    auto id = (*conn)->query_text(
        "SELECT id FROM ai_changes WHERE record_id=?1 AND field_key=?2 AND status='pending'",
        {db::SqlValue(record_id), db::SqlValue(field_key)});
    EXPECT_TRUE(id) << record_id << " " << field_key;
    return id ? *id : std::string();
  }

  SeedStore store;
  automation::Config settings = ai_tools::all_granted_ai_settings();

 private:
  int operations_ = 0;
};

// Googletest builds a new fixture for each test, so the whole seed is made again every time and a
// test may change the store freely. SetUp makes the AI changes and gives their ids short names;
// conflicts() asks for a report, and expected() builds the same JSON from those names, so that
// both sides can be compared as text.
class EditConflictsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = seeded_;
    // One call with two tags gives two changes, keyed "tags:tag-a" and "tags:tag-b", so a test can
    // ask about either alone. The order of the calls matters from here on: the tags are written
    // before the favourite, and the expected lists for p1 name them in that order.
    s.tool("add_record_tags", R"({"requestId":"r","kind":"paste","recordIds":["p1"],"tagIds":["tag-a","tag-b"]})");
    s.tool("add_favorite", R"({"requestId":"r","kind":"paste","recordId":"p1"})");
    // The expected text "p2" matches because the store seeds each item with its id as its text.
    s.tool("update_record_text", R"({"requestId":"r","kind":"paste","recordId":"p2","text":"two","expectedText":"p2"})");
    // The two forms of create_group lead to different changes. Members given with their own kinds,
    // as here, are recorded under the field key "content_group"; one kind with a list of record
    // ids, as in the next call, is recorded under "group".
    s.tool("create_group",
           R"({"requestId":"r","name":"C","members":[{"kind":"paste","id":"p3"},{"kind":"path_ref","id":"f1"}]})");
    s.tool("create_group", R"({"requestId":"r","kind":"paste","name":"L","recordIds":["p4","p5"]})");
    s.tool("add_paste_text", R"({"requestId":"r","text":"added by the assistant"})");
    // Archiving is done by a direct UPDATE inside an AI write, which leaves an "archive" change on
    // p6.
    s.ai_write("UPDATE paste_items SET archived_month='2024-01' WHERE id='p6'");
    // A legacy group member archived: the change joins its group's bundle.
    s.ai_write("UPDATE paste_items SET archived_month='2024-02' WHERE id='p5'");
    // A content group that p9 joined and then left again.
    s.tool("create_group", R"({"requestId":"r","name":"D","members":[{"kind":"paste","id":"p7"},)"
                           R"({"kind":"paste","id":"p8"},{"kind":"paste","id":"p9"}]})");
    // tool() does not hand back the answer, so the new group's id is read through p7, which stays
    // a member. Removing p9 gives it a second change beside the one for joining.
    s.tool("remove_group_members", R"({"requestId":"r","groupId":")" +
                                       id_of("SELECT group_id FROM content_group_members WHERE record_id='p7'") +
                                       R"(","members":[{"kind":"paste","id":"p9"}]})");
    // The id of the added record is not known beforehand. In LIKE, the underscore stands for
    // exactly one character, so 'p_' matches p1 to p9 and leaves the tenth row. If the count is
    // not 10, the id stays empty and the assertion below ends the setup.
    added_ = s.store.query_i64("SELECT count(*) FROM paste_items") == 10
                 ? id_of("SELECT id FROM paste_items WHERE id NOT LIKE 'p_'")
                 : std::string();
    ASSERT_FALSE(added_.empty());
    // Change ids are known only after the writes, so the tests refer to them by these names. Both
    // changes of p9 belong to the same field, so the lowest sequence is taken as the joining and
    // the next one as the leaving.
    names_ = {
        {"tagA", s.change("p1", "tags:tag-a")},  {"tagB", s.change("p1", "tags:tag-b")},
        {"fav", s.change("p1", "favorite")},     {"text", s.change("p2", "text")},
        {"cgP3", s.change("p3", "content_group")}, {"cgF1", s.change("f1", "content_group")},
        {"grpP4", s.change("p4", "group")},      {"grpP5", s.change("p5", "group")},
        {"arch", s.change("p6", "archive")},     {"created", s.change(added_, "record")},
        {"archP5", s.change("p5", "archive")},
        {"cgP9in", id_of("SELECT id FROM ai_changes WHERE record_id='p9' ORDER BY sequence LIMIT 1")},
        {"cgP9out", id_of("SELECT id FROM ai_changes WHERE record_id='p9' ORDER BY sequence LIMIT 1 OFFSET 1")},
    };
    // Every change of group D, whichever member it is on now (the removal rewrites the members).
    auto conn = lock_read_connection(s.store.storage());
    auto stmt = (*conn)->prepare("SELECT id, record_id FROM ai_changes WHERE record_id IN ('p7','p8','p9') "
                                 "ORDER BY sequence");
    ASSERT_TRUE(stmt);
    // The name is made from the list's size before the entry is appended, so the first row becomes
    // "d0", the next "d1". With record p7, the entry reads "d0@p7:group". A failed step ends the
    // loop just as the last row does, and the size check below reports a list that stopped before
    // four entries.
    while (stmt->step().value_or(false)) {
      const std::string name = "d" + std::to_string(group_d_.size());
      names_[name] = stmt->column_text(0);
      group_d_.push_back(name + "@" + stmt->column_text(1) + ":group");
    }
    // Exactly two rows means that the joining and leaving ids looked up above are all the changes
    // p9 has.
    EXPECT_EQ(s.store.query_i64("SELECT count(*) FROM ai_changes WHERE record_id='p9'"), 2);
    EXPECT_GT(group_d_.size(), 3u);
  }
  std::string id_of(const std::string& sql) {
    auto conn = lock_read_connection(seeded_.store.storage());
    auto id = (*conn)->query_text(sql);
    EXPECT_TRUE(id) << sql;
    return id ? *id : std::string();
  }
  // The answer for `targets` (a JSON array) as compact JSON, or the error's display text.
  std::string conflicts(const std::string& targets) {
    // The targets go through the JSON decoder and then straight to the loader, without the
    // dispatcher. An error comes back as plain text, so a case that fails unexpectedly shows the
    // message in the comparison.
    auto decoded = json::decode_text<std::vector<EditTarget>>(targets);
    EXPECT_TRUE(decoded) << targets << ": " << (decoded ? "" : decoded.error());
    if (!decoded) return {};
    auto r = load_ai_edit_conflicts(seeded_.store.state(), *decoded);
    return r ? json::to_compact(json::encode(*r)) : r.error();
  }
  // The answer expected: entries as "name@label:field", names standing for the change ids.
  std::string expected(const std::vector<std::string>& entries) {
    EditConflicts out;
    for (const auto& entry : entries) {
      // For "cgF1@f1:group" the at sign is at 4 and the colon at 7, which gives the name "cgF1",
      // the label "f1" (two characters from 5) and the field "group". An unknown name makes
      // names_.at throw, so a misspelt entry cannot pass unnoticed.
      const auto at = entry.find('@');
      const auto colon = entry.find(':', at);
      out.changes.push_back(EditConflict{names_.at(entry.substr(0, at)), entry.substr(at + 1, colon - at - 1),
                                         entry.substr(colon + 1)});
    }
    // The count comes from the list and the whole answer is compared as text, so a case checks the
    // number, the order and each entry's label and field together.
    out.count = static_cast<std::int64_t>(out.changes.size());
    return json::to_compact(json::encode(out));
  }

  EditConflictsStore seeded_;
  std::string added_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> group_d_;  // every change of group D as an expected entry
};

TEST_F(EditConflictsTest, PhasesShortcutsAndFieldRules) {
  // The targets are a std::string, not a literal, because some cases insert the id of the added
  // record, which is known only at run time.
  struct Case {
    const char* what;
    std::string targets;
    std::vector<std::string> found;
  };
  const std::string created = added_;
  // Several cases come in pairs that separate two rules. With "favorite" as the only field and a
  // state the record already has, the record is skipped altogether, even one the AI created. With
  // a second field there is no skip: only the favourite's own change is left out, and p1 still
  // reports both tags. Archiving behaves alike, where archiveActive false asks for the state p6 is
  // already in. In the case with repeated ids, f1 is asked for before p3, yet cgP3 comes first,
  // because a group's changes are reported in their own order.
  const Case cases[] = {
      {"one tag of a tag edit", R"([{"kind":"paste","recordIds":["p1"],"fields":["tags"],"tagIds":["tag-a"]}])",
       {"tagA@p1:tags"}},
      {"every tag without tagIds", R"([{"kind":"paste","recordIds":["p1"],"fields":["tags"]}])",
       {"tagA@p1:tags", "tagB@p1:tags"}},
      {"tagIds null counts as absent", R"([{"kind":"paste","recordIds":["p1"],"fields":["tags"],"tagIds":null}])",
       {"tagA@p1:tags", "tagB@p1:tags"}},
      {"an empty tag list changes nothing", R"([{"kind":"paste","recordIds":["p1"],"fields":["tags"],"tagIds":[]}])",
       {}},
      {"an empty tag list beside another field matches no tag",
       R"([{"kind":"paste","recordIds":["p1"],"fields":["tags","favorite"],"tagIds":[]}])", {"fav@p1:favorite"}},
      {"a favourite the record already has",
       R"([{"kind":"paste","recordIds":["p1"],"fields":["favorite"],"favorite":true}])", {}},
      {"a favourite to clear", R"([{"kind":"paste","recordIds":["p1"],"fields":["favorite"],"favorite":false}])",
       {"fav@p1:favorite"}},
      {"a favourite edit of unknown state", R"([{"kind":"paste","recordIds":["p1"],"fields":["favorite"]}])",
       {"fav@p1:favorite"}},
      {"the favourite row rule without the shortcut",
       R"([{"kind":"paste","recordIds":["p1"],"fields":["favorite","tags"],"favorite":true}])",
       {"tagA@p1:tags", "tagB@p1:tags"}},
      {"a whole-record edit meets every change, in sequence order",
       R"([{"kind":"paste","recordIds":["p1"],"fields":["record"]}])",
       {"tagA@p1:tags", "tagB@p1:tags", "fav@p1:favorite"}},
      {"no fields, no whole-record change", R"([{"kind":"paste","recordIds":["p1"],"fields":[]}])", {}},
      {"another field of the record", R"([{"kind":"paste","recordIds":["p2"],"fields":["text"]}])",
       {"text@p2:text"}},
      {"a field with no change", R"([{"kind":"paste","recordIds":["p2"],"fields":["favorite"]}])", {}},
      {"the same id of another kind", R"([{"kind":"ocr","recordIds":["p1"],"fields":["record"]}])", {}},
      {"a created record stops even an edit of no fields",
       R"([{"kind":"paste","recordIds":[")" + created + R"("],"fields":[]}])", {"created@" + created + ":record"}},
      {"unless the shortcut skips the record",
       R"([{"kind":"paste","recordIds":[")" + created + R"("],"fields":["favorite"],"favorite":false}])", {}},
      {"a content group edit reports the group's other members",
       R"([{"kind":"paste","recordIds":["p3"],"fields":["group"]}])", {"cgP3@p3:group", "cgF1@f1:group"}},
      {"a content group change by its own name", R"([{"kind":"paste","recordIds":["p3"],"fields":["content_group"]}])",
       {"cgP3@p3:group"}},
      {"a content group change and a whole-record edit", R"([{"kind":"path_ref","recordIds":["f1"],"fields":["record"]}])",
       {"cgF1@f1:group"}},
      {"a content group change and another field", R"([{"kind":"paste","recordIds":["p3"],"fields":["text"]}])", {}},
      {"a legacy group edit reports the group's other members",
       R"([{"kind":"paste","recordIds":["p4"],"fields":["group"]}])",
       {"grpP4@p4:group", "grpP5@p5:group", "archP5@p5:archive"}},
      {"a record that left a content group still meets the group's changes",
       R"([{"kind":"paste","recordIds":["p9"],"fields":["group"]}])",
       group_d_},
      {"and its own by their field", R"([{"kind":"paste","recordIds":["p9"],"fields":["content_group"]}])",
       {"cgP9in@p9:group", "cgP9out@p9:group"}},
      {"a legacy group of another kind", R"([{"kind":"ocr","recordIds":["p4"],"fields":["group"]}])", {}},
      {"archiving an archived record", R"([{"kind":"paste","recordIds":["p6"],"fields":["archive"],"archiveActive":false}])",
       {}},
      {"making an archived record active",
       R"([{"kind":"paste","recordIds":["p6"],"fields":["archive"],"archiveActive":true}])", {"arch@p6:archive"}},
      {"the archive row rule without the shortcut",
       R"([{"kind":"paste","recordIds":["p6"],"fields":["archive","text"],"archiveActive":false}])", {}},
      {"a record that is not there is read, not skipped",
       R"([{"kind":"paste","recordIds":["gone"],"fields":["favorite"],"favorite":false}])", {}},
      {"each change once over targets, phases and repeated ids",
       R"([{"kind":"paste","recordIds":["p1","p1"],"fields":["tags"]},{"kind":"paste","recordIds":["p1"],"fields":["record"]},)"
       R"({"kind":"path_ref","recordIds":["f1"],"fields":["group"]},{"kind":"paste","recordIds":["p3"],"fields":["group"]}])",
       {"tagA@p1:tags", "tagB@p1:tags", "fav@p1:favorite", "cgP3@p3:group", "cgF1@f1:group"}},
      {"no targets", "[]", {}},
  };
  // The cases share one seeded store, so the table depends on a report leaving the changes
  // pending. EXPECT lets the remaining cases run after a mismatch, and the description says which
  // one failed.
  for (const auto& c : cases) EXPECT_EQ(conflicts(c.targets), expected(c.found)) << c.what;
}

// The review guard and the report agree: the edit is refused until every reported change is
// approved, and an approved change is superseded by the edit.
TEST_F(EditConflictsTest, ReportedIdsAreWhatTheReviewGuardNeeds) {
  // The context has no operation and a manual source, which makes the delete a user's edit, and
  // `approved` carries the change ids the user accepts. The guard lives until the lambda returns,
  // so it covers this one transaction and nothing after it.
  auto remove_tag_a = [&](const std::vector<std::string>& approved) {
    AiWriteContextGuard manual(AiWriteContext{.scope = std::nullopt, .approved = approved,
                                              .operation_id = std::nullopt, .source = kWriteSourceManual});
    return run_write_transaction(seeded_.store.storage(), [](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(conn.execute("DELETE FROM paste_item_tags WHERE tag_pk=(SELECT tag_pk FROM tags WHERE id='tag-a') "
                              "AND item_pk=(SELECT item_pk FROM paste_items WHERE id='p1')"));
      return Unit{};
    });
  };
  EXPECT_EQ(conflicts(R"([{"kind":"paste","recordIds":["p1"],"fields":["tags"],"tagIds":["tag-a"]}])"),
            expected({"tagA@p1:tags"}));
  // Approving the other tag's change is not enough, although it belongs to the same record:
  // approval counts by change id.
  auto refused = remove_tag_a({names_.at("tagB")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  ASSERT_TRUE(remove_tag_a({names_.at("tagA")}));
  // Without tagIds both tags are asked about, so the single entry left shows that the edit retired
  // only the change it touched.
  EXPECT_EQ(conflicts(R"([{"kind":"paste","recordIds":["p1"],"fields":["tags"]}])"), expected({"tagB@p1:tags"}));
}

TEST(EditConflictLimits, CheckedBeforeAnyRead) {
  // Every target repeats the same id "r", so the cases show that listed ids are counted, not
  // distinct ones: one target with "r" 2001 times is refused.
  auto targets_of = [](std::size_t count, std::size_t ids_each) {
    std::vector<EditTarget> out(count);
    for (auto& t : out) {
      t.record_ids.assign(ids_each, "r");
      t.fields = {"group"};  // so that even a target without ids reads
    }
    return out;
  };
  struct Case {
    std::size_t targets, ids_each;
    bool within;
  };
  // There are two limits, 1000 targets and 2000 ids over all targets together. 1000 targets with 2
  // ids each make exactly 2000 and pass; 2 targets with 1001 each make 2002 and fail, though
  // neither passes 2000 alone. 1001 targets without ids fail on the number of targets.
  const Case cases[] = {
      {1000, 0, true}, {1001, 0, false}, {1000, 2, true}, {1000, 3, false}, {1, 2000, true}, {1, 2001, false},
      {2, 1001, false},
  };
  // A store whose change table is gone: a refusal that read anything would be a SQLite error.
  SeedStore store;
  store.exec("DROP TABLE ai_changes");
  for (const auto& c : cases) {
    const auto targets = targets_of(c.targets, c.ids_each);
    EXPECT_EQ(check_edit_target_limits(targets).ok(), c.within) << c.targets << "x" << c.ids_each;
    auto r = load_ai_edit_conflicts(store.state(), targets);
    // Every case ends in an error, so only the text tells them apart. A request within the limits
    // gets as far as the dropped table and reports a SQLite error; one over a limit is turned away
    // before that.
    ASSERT_FALSE(r);
    if (c.within)
      EXPECT_NE(r.error().find("SQLite 错误："), std::string::npos) << r.error();
    else
      EXPECT_EQ(r.error(), "数据格式错误：AI_HISTORY_INVALID") << c.targets << "x" << c.ids_each;
  }
}

TEST(EditConflictLimits, TheEntryPastTwentyThousandFailsTheWholeCall) {
  SeedStore store;
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES ('bulk','t','t','update_record_text','f',1,'done')");
  // The changes in one transaction: `n` pending text changes of image "big", and one of image "more".
  auto add_changes = [&](const std::string& record, int n) {
    // The recursive query counts i from 1 to n, giving one row for each number. Sequences continue
    // after the highest present, and COALESCE supplies 0 for an empty table, where MAX is null:
    // the first 20000 rows get 1 to 20000, and the later single row gets 20001.
    store.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?2) "
        "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
        "after_json,status,undo_retained,sequence) "
        "SELECT lower(hex(randomblob(16))),'bulk','ocr',?1,'text','text','text:' || ?1,?1,'\"a\"','\"b\"',"
        "'pending',1,(SELECT COALESCE(MAX(sequence),0) FROM ai_changes)+i FROM n",
        {db::SqlValue(record), db::SqlValue(std::int64_t{n})});
  };
  add_changes("big", 20000);
  auto run = [&](const std::vector<std::string>& ids) {
    return load_ai_edit_conflicts(store.state(), std::vector<EditTarget>{
                                                     EditTarget{.kind = RecordKind::Ocr, .record_ids = ids,
                                                                .fields = {"text"}, .tag_ids = std::nullopt,
                                                                .favorite = std::nullopt,
                                                                .archive_active = std::nullopt}});
  };
  // Exactly the limit, found twice: each change once.
  auto full = run({"big", "big"});
  ASSERT_TRUE(full) << full.error();
  // Asking for "big" twice meets 40000 rows but 20000 different changes, so the limit applies
  // after repeats are dropped.
  EXPECT_EQ(full->count, 20000);
  EXPECT_EQ(full->changes.size(), 20000u);
  EXPECT_EQ(full->changes.front().label, "big");

  add_changes("more", 1);
  // The 20001st change makes the call fail as a whole; no shortened list is returned. The last
  // check loads "more" alone, which shows that the total was the cause and not the added record.
  auto over = run({"big", "more"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "数据格式错误：AI_HISTORY_SELECTION_TOO_LARGE");
  EXPECT_TRUE(run({"more"}));
}

TEST(ConflictCollectorTest, ReportsEachIdOnceAndNamesContentGroupsGroup) {
  ConflictCollector c;
  // The first report of an id wins. The second add of "a" succeeds but changes nothing, so its
  // label stays "r1" and its "text" is dropped. The field "content_group" is written out as
  // "group", just like a change whose field already has that name.
  ASSERT_TRUE(c.add("a", "r1", "content_group"));
  ASSERT_TRUE(c.add("a", "r2", "text"));
  ASSERT_TRUE(c.add("b", "r2", "group"));
  const EditConflicts out = std::move(c).take();
  EXPECT_EQ(json::to_compact(json::encode(out)),
            R"({"count":2,"changes":[{"id":"a","label":"r1","field":"group"},{"id":"b","label":"r2","field":"group"}]})");
}

// The command through the dispatcher: the argument's decoding and the error texts.
class EditConflictsCommandTest : public tova::testing::RecordCommandTest<> {
 protected:
  // The store holds no AI changes, so a well-formed request answers with a count of 0 and these
  // tests look only at decoding and error texts.
  void SetUp() override { start_dispatcher(store_, register_conflict_commands); }
  SeedStore store_;
};

TEST_F(EditConflictsCommandTest, ArgumentsAndAnswers) {
  EXPECT_EQ(ok("get_ai_edit_conflicts", R"({"targets":[]})"), R"({"count":0,"changes":[]})");
  // Explicit nulls are accepted for the optional keys, and a record that does not exist gives an
  // empty report, not an error.
  EXPECT_EQ(ok("get_ai_edit_conflicts",
               R"({"targets":[{"kind":"path_ref","recordIds":["x"],"fields":["archive"],"tagIds":null,)"
               R"("favorite":null,"archiveActive":true}]})"),
            R"({"count":0,"changes":[]})");
  // Each text breaks one rule: no targets, an object in place of the list, an unknown kind,
  // missing fields, an extra key, an id that is a number, tagIds as a string, favorite as a
  // number, and a target written as an array. Searching backwards from position 0 can match only
  // at the start, so the result 0 means the message begins with this text, whatever follows it.
  for (const char* args : {
           R"({})",
           R"({"targets":{}})",
           R"({"targets":[{"kind":"image","recordIds":[],"fields":[]}]})",
           R"({"targets":[{"kind":"ocr","recordIds":[]}]})",
           R"({"targets":[{"kind":"ocr","recordIds":[],"fields":[],"extra":1}]})",
           R"({"targets":[{"kind":"ocr","recordIds":[1],"fields":[]}]})",
           R"({"targets":[{"kind":"ocr","recordIds":[],"fields":[],"tagIds":"a"}]})",
           R"({"targets":[{"kind":"ocr","recordIds":[],"fields":[],"favorite":1}]})",
           R"({"targets":[["ocr",[],[]]]})",
       })
    EXPECT_EQ(fails("get_ai_edit_conflicts", args).rfind("invalid args `targets` for command `get_ai_edit_conflicts`", 0),
              0u)
        << args;
  // Each of the 1001 targets is well formed, so decoding succeeds and the refusal comes from the
  // limit on targets, with its own text in place of the "invalid args" one.
  std::string many = R"({"targets":[)";
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + R"({"kind":"ocr","recordIds":[],"fields":[]})";
  EXPECT_EQ(fails("get_ai_edit_conflicts", many + "]}"), "数据格式错误：AI_HISTORY_INVALID");
}

}  // namespace
}  // namespace tova::ai_history
