// The change-capture triggers: what each write source records, guards and supersedes.

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::exec_batch;
using store_test::insert_asset_file;
using store_test::query_i64;
using store_test::query_rows;
using store_test::query_text;
using store_test::StoreTest;
using Rows = std::vector<std::string>;

// The filter ignores the record kind and returns the constant condition 1 with no bound values, so
// scope never hides a record here. A test that fails under an AI context therefore fails for
// another reason than visibility.
AiWriteScope all_visible() {
  AiWriteScope scope;
  scope.images = scope.paste = scope.references = true;
  scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
  return scope;
}

// The operation id passed in should already be a row in ai_operations. The fixture adds op1 and
// op2, and tests that need another tool add their own through add_operation.
AiWriteContext ai(const std::string& op) {
  AiWriteContext c;
  c.source = kWriteSourceAi;
  c.operation_id = op;
  c.scope = all_visible();
  return c;
}

// Operation id and scope stay at their defaults, because only the source and the approved change
// ids matter for these writes. An empty source string still goes through write_sql with a context,
// which is a different case from writing on the connection with no context at all.
AiWriteContext source(const std::string& s, std::vector<std::string> approved = {}) {
  AiWriteContext c;
  c.source = s;
  c.approved = std::move(approved);
  return c;
}

// Each test starts with one OCR record r1, one paste item p1, one path reference f1, two tags and
// two operations, with no captured changes or field heads. Several tests use literal integer keys:
// record key 1 for r1 or p1, and tag keys 1 and 2 in insertion order. Adding rows to these tables
// ahead of the existing ones would shift those numbers.
class CaptureTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so control comes back here.
    // Without this check the inserts below would run against a store that was not set up.
    if (HasFatalFailure()) return;
    auto& w = writer();
    image_file_ = insert_asset_file(w, "assets/images/2025/01/a.png");
    text_file_1_ = insert_asset_file(w, "assets/paste/2025/01/one.txt");
    text_file_2_ = insert_asset_file(w, "assets/paste/2025/01/two.txt");
    exec(w, "INSERT INTO ocr_records(id,timestamp_ms,result,image_asset_file_pk,sort_key,created_at_ms,updated_at_ms) "
            "VALUES('r1',10,'hello world',?1,1,10,10)",
         {db::SqlValue(image_file_)});
    exec(w, "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
            "VALUES('p1','text','first text',?1,'one.txt',20)",
         {db::SqlValue(text_file_1_)});
    exec(w, "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms) "
            "VALUES('f1','/home/u/doc.pdf','doc.pdf',100,30)");
    // Insertion order matters: this tag gets key 1, system:private gets key 2, and the next tag a
    // test inserts gets key 3.
    exec(w, "INSERT INTO tags(id,name,name_key) VALUES('t1','Work','work')");
    exec(w, "INSERT INTO tags(id,name,name_key) VALUES('system:private','Private','system:private')");
    add_operation("op1", "edit_text");
    add_operation("op2", "edit_text");
    // The fixture's own writes were made without context (source system); start clean.
    exec_batch(w, "DELETE FROM ai_field_heads; DELETE FROM ai_changes;");
  }

  // The tool name affects what is captured. An insert under add_paste_text or add_image is
  // expected in the bundle "creation", while under edit_text a new tag t2 lands in "record:t2".
  void add_operation(const std::string& id, const std::string& tool) {
    exec(writer(),
         "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
         "VALUES(?1,'task','Task',?2,'fp',1,'running')",
         {db::SqlValue(id), db::SqlValue(tool)});
  }

  // Each row is one string with columns joined by '|'. For example
  // "paste|p1|text|text|text:p1|pending|-|1|1" reads as kind, record, field, field key, bundle,
  // status, no reason, undo still retained, sequence 1.
  Rows changes() {
    return query_rows(writer(),
                      "SELECT kind,record_id,field,field_key,bundle_id,status,COALESCE(reason,'-'),undo_retained,"
                      "sequence FROM ai_changes ORDER BY sequence");
  }
  std::string head(const std::string& kind, const std::string& record, const std::string& key) {
    return query_text(writer(), "SELECT token FROM ai_field_heads WHERE kind=?1 AND record_id=?2 AND field_key=?3",
                      {db::SqlValue(kind), db::SqlValue(record), db::SqlValue(key)});
  }
  // The lowest sequence is the wanted change only when nothing older is left in the table, so
  // tests that call this after other captured writes delete those rows first.
  std::string first_change_id() { return query_text(writer(), "SELECT id FROM ai_changes ORDER BY sequence LIMIT 1"); }

  // Keys of the files created in SetUp. text_file_1_ belongs to p1 from the start, while
  // text_file_2_ is attached to nothing, so a test can switch a record to it and see both files
  // referenced.
  std::int64_t image_file_ = 0, text_file_1_ = 0, text_file_2_ = 0;
};

TEST_F(CaptureTest, AiTextChangeOfAPasteItemIsRecorded) {
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE paste_items SET text_content='second text' WHERE id='p1'"}).ok());
  // The sequence is 1 because the fixture's own writes had no AI context and so captured no rows.
  EXPECT_EQ(changes(), Rows{"paste|p1|text|text|text:p1|pending|-|1|1"});
  const std::string id = first_change_id();
  EXPECT_EQ(id.size(), 32u);
  // previous_token is null because SetUp emptied the heads, so this change has no predecessor. The
  // label comes from the new text, not the old one, and the value of a paste text change carries
  // its file key next to the text.
  EXPECT_EQ(query_rows(writer(), "SELECT operation_id, previous_token IS NULL, label, record_label, tag_name IS NULL, "
                                 "json_extract(before_json,'$.text'), json_extract(after_json,'$.text'), "
                                 "json_extract(after_json,'$.assetFilePk') FROM ai_changes"),
            Rows{"op1|1|second text|second text|1|first text|second text|" + std::to_string(text_file_1_)});
  // The id of the change doubles as the head token of the field. That link lets a later write find
  // out which change it is building on.
  EXPECT_EQ(head("paste", "p1", "text"), id);
  // The text changed but the file did not, so the before and after values name the same file and
  // only one reference row is expected.
  EXPECT_EQ(query_rows(writer(), "SELECT asset_file_pk FROM ai_asset_refs"), Rows{std::to_string(text_file_1_)});

  // The same operation changes the text again: the new row points at the first; nothing is superseded.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE paste_items SET text_content='third', asset_file_pk=" +
                                        std::to_string(text_file_2_) + " WHERE id='p1'"})
                  .ok());
  EXPECT_EQ(changes(), (Rows{"paste|p1|text|text|text:p1|pending|-|1|1", "paste|p1|text|text|text:p1|pending|-|1|2"}));
  // The head still held the first change's id when the second write ran, so that id became
  // previous_token. Successive AI writes to a field form a chain this way.
  EXPECT_EQ(query_text(writer(), "SELECT previous_token FROM ai_changes WHERE sequence=2"), id);
  // Each change keeps the files of its own before and after values.
  EXPECT_EQ(query_rows(writer(), "SELECT c.sequence, r.asset_file_pk FROM ai_asset_refs r JOIN ai_changes c "
                                 "ON c.id=r.change_id ORDER BY 1, 2"),
            (Rows{"1|" + std::to_string(text_file_1_), "2|" + std::to_string(text_file_1_),
                  "2|" + std::to_string(text_file_2_)}));
}

// One row of the table test: who writes over a pending AI change, and what must then hold for the
// old change, the new row and the field head.
struct SourceCase {
  const char* name;
  std::optional<std::string> source;  // nullopt: a write outside any context ("system")
  // Read only for sources that go through source(); the "ai" and no-context branches ignore it.
  bool approve;                       // put the pending change's id into approved_json
  const char* error;                  // expected failure text, or nullptr
  const char* status_after;           // the pending change afterwards
  const char* reason_after;
  // Also decides how many file references the change must still hold: 1 means both files are kept,
  // 0 means none are.
  int retained_after;
  bool recorded;       // a new change row was captured
  const char* head;    // "ai": the field head names the first change; "new": the newest change;
                       // "random": another token
};

// Every case starts from the same pending change, made by op1, that turned "first text" into "ai
// text", and then applies one more write to the same field. The cases share one store, so each
// must reset it before it begins.
TEST_F(CaptureTest, EachWriteSourceOverAPendingAiChange) {
  // Only an approved manual write gives the reason "manual"; the other superseding sources all
  // give "later_change". Undo is the one source that writes successfully yet leaves both the
  // pending change and its head alone, and "ai" is the only one that adds a row.
  const SourceCase cases[] = {
      {"default", std::string(""), false, nullptr, "superseded", "later_change", 0, false, "random"},
      {"manual, not approved", std::string("manual"), false, "SQLite 错误：AI_REVIEW_REQUIRED", "pending", "-", 1,
       false, "ai"},
      {"manual, approved", std::string("manual"), true, nullptr, "superseded", "manual", 0, false, "random"},
      {"ai", std::string("ai"), false, nullptr, "pending", "-", 1, true, "new"},
      {"undo", std::string("undo"), false, nullptr, "pending", "-", 1, false, "ai"},
      {"privacy", std::string("privacy"), false, nullptr, "superseded", "later_change", 0, false, "random"},
      {"no context (system)", std::nullopt, false, nullptr, "superseded", "later_change", 0, false, "random"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters. Pending changes go first, so that the resetting UPDATE has nothing to
    // supersede, and heads go last, because that UPDATE runs without a context and can itself
    // leave a new head behind.
    exec_batch(writer(), "DELETE FROM ai_changes; UPDATE paste_items SET text_content='first text', asset_file_pk=" +
                             std::to_string(text_file_1_) + " WHERE id='p1'; DELETE FROM ai_field_heads;");
    // Text and file are changed together so that the change refers to two files, the old one in
    // its before value and the new one in its after value. The count of 2 below relies on this.
    ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE paste_items SET text_content='ai text', asset_file_pk=" +
                                          std::to_string(text_file_2_) + " WHERE id='p1'"})
                    .ok());
    const std::string ai_change = first_change_id();
    ASSERT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_asset_refs"), 2);

    const std::string update = "UPDATE paste_items SET text_content='later text' WHERE id='p1'";
    Result<Unit, StorageError> r = Unit{};
    // A write without context has to bypass write_sql and use the connection directly. Its result
    // is then converted, so that all branches can be checked in the same way.
    if (!c.source) {
      auto e = writer().execute(update);
      r = e ? Result<Unit, StorageError>(Unit{}) : Result<Unit, StorageError>(err(e.error()));
    } else if (*c.source == "ai") {
      // A different operation from the one that made the pending change. Even so, the first change
      // stays pending and retained, so AI writes stack up across operations and do not supersede
      // each other.
      r = write_sql(ai("op2"), {update});
    } else {
      r = write_sql(source(*c.source, c.approve ? std::vector<std::string>{ai_change} : std::vector<std::string>{}),
                    {update});
    }
    // A refused write must leave the row as it was. The text is still "ai text", so the guard
    // stops the statement itself and does not merely report a problem.
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The whole displayed string is compared, prefix included, so rewording either the prefix or
      // the AI_REVIEW_REQUIRED message breaks this check.
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(query_text(writer(), "SELECT text_content FROM paste_items WHERE id='p1'"), "ai text");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(query_text(writer(), "SELECT text_content FROM paste_items WHERE id='p1'"), "later text");
    }
    // The last column ties the resolve time to the status: it is set exactly when the change ends
    // as superseded, and stays null while the change is pending.
    EXPECT_EQ(query_rows(writer(), "SELECT status, COALESCE(reason,'-'), undo_retained, resolved_at_ms IS NOT NULL "
                                   "FROM ai_changes WHERE id='" + ai_change + "'"),
              Rows{std::string(c.status_after) + "|" + c.reason_after + "|" + std::to_string(c.retained_after) + "|" +
                   (std::string(c.status_after) == "superseded" ? "1" : "0")});
    EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), c.recorded ? 2 : 1);
    // A change that is no longer retained has released its files.
    EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_asset_refs WHERE change_id='" + ai_change + "'"),
              c.retained_after ? 2 : 0);
    // The head shows who last owned the field. It stays on the AI change after a refused or an
    // undo write, moves to the new change after an AI write, and becomes an unrelated token after
    // any superseding write.
    const std::string token = head("paste", "p1", "text");
    if (std::string(c.head) == "ai") EXPECT_EQ(token, ai_change);
    if (std::string(c.head) == "new")
      EXPECT_EQ(token, query_text(writer(), "SELECT id FROM ai_changes ORDER BY sequence DESC LIMIT 1"));
    // The token cannot be predicted, so only its length and the fact that it differs from the
    // change's id are checked.
    if (std::string(c.head) == "random") {
      EXPECT_NE(token, ai_change);
      EXPECT_EQ(token.size(), 32u);
    }
    // Looking up sequence 2 works even though earlier cases captured rows too, because numbering
    // starts at 1 again once the table has been emptied.
    if (c.recorded)
      EXPECT_EQ(query_text(writer(), "SELECT previous_token FROM ai_changes WHERE sequence=2"), ai_change);
    // No context row may outlive its write, including the refused one. A leftover row would give
    // the next plain write on this connection the wrong source.
    EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);
  }
}

TEST_F(CaptureTest, ApprovedIdsThatMatchNothingChangeNothing) {
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE paste_items SET text_content='ai text' WHERE id='p1'"}).ok());
  // Approval works by change id, so an id that matches no row leaves the real pending change
  // unapproved and the guard still fires.
  auto r = write_sql(source("manual", {"not-a-change"}), {"UPDATE paste_items SET text_content='x' WHERE id='p1'"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  // A manual write to an unrelated record is not stopped.
  EXPECT_TRUE(write_sql(source("manual"), {"UPDATE ocr_records SET result='other' WHERE id='r1'"}).ok());
}

// The text and the identity of a record have separate field keys, yet a write to the identity is
// checked against the pending text change. That is why these writes touch engine and ocr_versions
// and never result.
TEST_F(CaptureTest, IdentityWritesGuardAndSupersedeTextChanges) {
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE ocr_records SET result='ai result' WHERE id='r1'"}).ok());
  EXPECT_EQ(changes(), Rows{"ocr|r1|text|text|text:r1|pending|-|1|1"});
  // For an OCR record the value is a bare JSON string, so the quotes are part of the expected
  // text. A paste item stores an object with the text and the file key instead.
  EXPECT_EQ(query_rows(writer(), "SELECT before_json, after_json FROM ai_changes"),
            Rows{"\"hello world\"|\"ai result\""});
  // Changing the engine is an identity write: manual is refused, the AI records nothing for it.
  auto manual = write_sql(source("manual"), {"UPDATE ocr_records SET engine='local' WHERE id='r1'"});
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  // This write succeeds while op1's change is pending, but leaves neither a row nor an identity
  // head, so the text change stays the only one.
  ASSERT_TRUE(write_sql(ai("op2"), {"UPDATE ocr_records SET engine='local' WHERE id='r1'"}).ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 1);
  EXPECT_EQ(head("ocr", "r1", "identity"), "<none>");
  // A default write of an OCR version supersedes the text change through the identity trigger.
  ASSERT_TRUE(write_sql(source(""), {"INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms) "
                                     "VALUES('v1',1,0,'x',1)"})
                  .ok());
  // The write went to ocr_versions, not ocr_records. It reaches r1 through record_pk 1 and ends
  // the text change recorded on the parent record.
  EXPECT_EQ(changes(), Rows{"ocr|r1|text|text|text:r1|superseded|later_change|0|1"});
  EXPECT_EQ(head("ocr", "r1", "identity").size(), 32u);
}

TEST_F(CaptureTest, CreationsByAddToolsAreBundledAsCreation) {
  // The tool of the operation, not the inserted row, is what turns the bundle into "creation"
  // here.
  add_operation("op-add", "add_paste_text");
  ASSERT_TRUE(write_sql(ai("op-add"),
                        {"INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) VALUES"
                         "('p2','text','made by ai'," + std::to_string(text_file_2_) + ",'two.txt',40)"})
                  .ok());
  EXPECT_EQ(changes(), Rows{"paste|p2|record|record|creation|pending|-|1|1"});
  // The JSON is compared as text, so key order and spacing count as well as the values.
  EXPECT_EQ(query_text(writer(), "SELECT after_json FROM ai_changes"),
            R"({"id":"p2","filename":"two.txt","text":"made by ai","textComplete":true})");
  EXPECT_EQ(query_text(writer(), "SELECT before_json FROM ai_changes"), "null");
  // Another tool gets the per-field bundle.
  ASSERT_TRUE(write_sql(ai("op1"), {"DELETE FROM path_references WHERE id='f1'"}).ok());
  // A delete records only the id as its before value, not the whole row, and JSON null as the
  // after value. The bundle is named after the record because edit_text is not an add tool.
  EXPECT_EQ(query_rows(writer(), "SELECT bundle_id, before_json, after_json FROM ai_changes WHERE sequence=2"),
            Rows{R"(record:f1|{"id":"f1"}|null)"});
}

TEST_F(CaptureTest, TagLinksCarryLabelsAndTheTagFix) {
  // Record key 1 is r1 and tag key 1 is Work. The value of a link is simply whether it exists, so
  // adding one goes from false to true.
  ASSERT_TRUE(write_sql(ai("op1"), {"INSERT INTO ocr_record_tags VALUES(1,1)"}).ok());
  // The field key contains the tag id, so each tag of a record has a head of its own, while the
  // bundle "tags:r1" is shared by all tag changes of the record.
  EXPECT_EQ(query_rows(writer(), "SELECT field,field_key,bundle_id,label,record_label,tag_name,before_json,after_json "
                                 "FROM ai_changes"),
            Rows{"tags|tags:t1|tags:r1|hello world \u00b7 Work|hello world|Work|false|true"});

  // The AI creates a tag; a default write that links it ends the undo of that creation.
  ASSERT_TRUE(write_sql(ai("op1"), {"INSERT INTO tags(id,name,name_key) VALUES('t2','Fresh','fresh')"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT kind,record_id,field,bundle_id,after_json FROM ai_changes WHERE sequence=2"),
            Rows{R"(tag|t2|record|record:t2|{"id":"t2","name":"Fresh"})"});
  // Tag key 3 is the new tag t2 and record key 1 is p1. Sequence 2 belongs to the tag itself, so
  // linking the tag to any record counts as a later change of the tag.
  ASSERT_TRUE(write_sql(source(""), {"INSERT INTO paste_item_tags VALUES(1,3)"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT status,reason,undo_retained FROM ai_changes WHERE sequence=2"),
            Rows{"superseded|later_change|0"});

  // Deleting a tag supersedes the retained changes of its links, unless the source is undo.
  ASSERT_TRUE(write_sql(source("undo"), {"DELETE FROM tags WHERE id='t2'"}).ok());
  // Sequence 1 is the link between r1 and Work. It is a change of the OCR record, but its field
  // key names t1, so deleting that tag ends it.
  ASSERT_TRUE(write_sql(source(""), {"DELETE FROM tags WHERE id='t1'"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT status,reason,undo_retained FROM ai_changes WHERE sequence=1"),
            Rows{"superseded|later_change|0"});
}

// Compares the same link to system:private written under two sources: "privacy" must leave no
// trace, while the default source writes a head.
TEST_F(CaptureTest, PrivacyMarkingDoesNotFireTheTagTriggers) {
  ASSERT_TRUE(write_sql(ai("op1"), {"INSERT INTO paste_item_tags VALUES(1,1)"}).ok());
  // Privacy management sets the source on the context row of its own transaction.
  auto r = write(source(""), [](db::Connection& conn) -> Result<Unit, StorageError> {
    // The context row already exists here because write() was given a context. Only the insert
    // between the two updates runs as "privacy", and the source is put back before the transaction
    // ends.
    TOVA_CHECK(conn.execute_batch("UPDATE ai_write_context SET source='privacy' WHERE singleton=1"));
    TOVA_CHECK(conn.execute_batch("INSERT INTO paste_item_tags VALUES(1,2)"));
    TOVA_CHECK(conn.execute_batch("UPDATE ai_write_context SET source='' WHERE singleton=1"));
    return Unit{};
  });
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The change for tag t1 is still pending, since the private tag has another field key on the
  // same record.
  EXPECT_EQ(changes(), Rows{"paste|p1|tags|tags:t1|tags:p1|pending|-|1|1"});
  EXPECT_EQ(head("paste", "p1", "tags:system:private"), "<none>");
  // The same link under the default source does fire (and supersedes nothing of t1).
  ASSERT_TRUE(write_sql(source(""), {"DELETE FROM paste_item_tags WHERE tag_pk=2"}).ok());
  EXPECT_EQ(head("paste", "p1", "tags:system:private").size(), 32u);
  // Once the record is private, any captured change notes it.
  ASSERT_TRUE(write_sql(source(""), {"INSERT INTO paste_item_tags VALUES(1,2)"}).ok());
  // The private link must be in place before this write, because the record is noted as private at
  // the moment a change is captured for it.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE paste_items SET filename='renamed.txt' WHERE id='p1'"}).ok());
  // SELECT * makes this depend on the table's exact columns: a further column would change the
  // expected string.
  EXPECT_EQ(query_rows(writer(), "SELECT * FROM ai_private_records"), Rows{"paste|p1"});
}

TEST_F(CaptureTest, FavouriteGroupAndArchiveFields) {
  // Favourite: the same value fires nothing; adding it fires from null.
  exec(writer(), "UPDATE paste_items SET unknown_json='{\"favoriteAtMs\":5}' WHERE id='p1'");
  exec_batch(writer(), "DELETE FROM ai_field_heads");
  // The raw JSON of p1 changes but its favoriteAtMs stays 5, so the comparison is made on the
  // extracted value and not on the whole column. For r1 the value goes from absent to 7, which is
  // the only row expected.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE paste_items SET unknown_json='{\"favoriteAtMs\":5,\"x\":1}' WHERE id='p1'",
                                    "UPDATE ocr_records SET unknown_json='{\"favoriteAtMs\":7}' WHERE id='r1'"})
                  .ok());
  EXPECT_EQ(query_rows(writer(), "SELECT record_id,field,bundle_id,before_json,after_json FROM ai_changes"),
            Rows{"r1|favorite|favorite:r1|null|7"});

  // Group: reordering the keys fires nothing; a new id fires with the group bundle.
  exec(writer(), "UPDATE path_references SET unknown_json='{\"recordGroup\":{\"id\":\"g1\",\"name\":\"A\"}}'");
  exec_batch(writer(), "DELETE FROM ai_changes");
  // That write (no context) gave g1 a random head, which the AI's group change remembers.
  const std::string g1_head = query_text(writer(), "SELECT token FROM ai_group_heads WHERE kind='path_ref' AND group_id='g1'");
  ASSERT_EQ(g1_head.size(), 32u);
  ASSERT_TRUE(
      write_sql(ai("op1"), {"UPDATE path_references SET unknown_json='{\"recordGroup\":{\"name\":\"A\",\"id\":\"g1\"}}'"})
          .ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 0);
  ASSERT_TRUE(
      write_sql(ai("op1"), {"UPDATE path_references SET unknown_json='{\"recordGroup\":{\"name\":\"A\",\"id\":\"g2\"}}'"})
          .ok());
  // The bundle is named after the group the record leaves, g1, not the one it joins.
  EXPECT_EQ(query_rows(writer(), "SELECT field,bundle_id,json_extract(before_json,'$.id'),json_extract(after_json,'$.id') "
                                 "FROM ai_changes"),
            Rows{"group|group:g1|g1|g2"});
  const std::string group_change = first_change_id();
  // One move touches two groups, so it writes two revisions. The one for g1 remembers that group's
  // former head, while g2 had no head yet and so has no previous token.
  EXPECT_EQ(query_rows(writer(), "SELECT change_id,kind,group_id,COALESCE(previous_token,'-') FROM ai_group_revisions "
                                 "ORDER BY group_id"),
            (Rows{group_change + "|path_ref|g1|" + g1_head, group_change + "|path_ref|g2|-"}));
  EXPECT_EQ(query_rows(writer(), "SELECT group_id, token FROM ai_group_heads ORDER BY group_id"),
            (Rows{"g1|" + group_change, "g2|" + group_change}));

  // Archive: OCR records store an object with the month, the others a JSON string; a grouped
  // record's archive change joins its group's bundle and snapshots the group head.
  exec_batch(writer(), "DELETE FROM ai_changes");
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE ocr_records SET archived_month='2025-02' WHERE id='r1'",
                                    "UPDATE path_references SET archived_month='2025-03' WHERE id='f1'"})
                  .ok());
  // r1 belongs to no group, so its bundle falls back to "archive:r1". f1 was moved to g2 above and
  // therefore uses "group:g2".
  EXPECT_EQ(query_rows(writer(), "SELECT record_id,bundle_id,before_json,after_json FROM ai_changes ORDER BY sequence"),
            (Rows{R"(r1|archive:r1|{"month":null}|{"month":"2025-02"})", R"(f1|group:g2|null|"2025-03")"}));
  // Only the grouped record leaves a snapshot. Its token is the id of the earlier group change,
  // although that row was deleted just before: heads are kept separately from the changes they
  // name.
  EXPECT_EQ(query_rows(writer(), "SELECT kind,group_id,token FROM ai_group_snapshots"),
            Rows{"path_ref|g2|" + group_change});
}

TEST_F(CaptureTest, GroupChangeOfAContentGroupMemberUsesTheContentBundle) {
  exec_batch(writer(), "INSERT INTO content_groups(id,name) VALUES('cg','Mixed');"
                       "INSERT INTO content_group_members VALUES('ocr','r1','cg',0);"
                       "DELETE FROM ai_changes;");
  // The new JSON names the image group "ig", but r1 is already a member of content group cg, and
  // membership takes precedence when the bundle is chosen.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE ocr_records SET unknown_json='{\"imageGroup\":{\"id\":\"ig\"}}'"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT field,bundle_id FROM ai_changes"), Rows{"group|content-group:cg"});
}

TEST_F(CaptureTest, ContentGroupMoveRecordsOneChangeAndBothRevisions) {
  exec_batch(writer(), "INSERT INTO content_groups(id,name,created_at_ms) VALUES('a','First',1);"
                       "INSERT INTO content_groups(id,name,created_at_ms) VALUES('b','Second',2);"
                       "INSERT INTO content_group_members VALUES('paste','p1','a',0);"
                       "DELETE FROM ai_changes; DELETE FROM ai_group_heads;");
  // Group and position change in a single UPDATE and give a single row, not a removal plus an
  // addition. Its bundle comes from the old group a.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE content_group_members SET group_id='b', position=3 WHERE record_id='p1'"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT kind,record_id,field,field_key,bundle_id FROM ai_changes"),
            Rows{"paste|p1|content_group|content_group|content-group:a"});
  EXPECT_EQ(query_rows(writer(), "SELECT before_json, after_json FROM ai_changes"),
            Rows{R"({"id":"a","position":0,"name":"First","createdAtMs":1,"legacyKind":null,"legacyId":null}|)"
                 R"({"id":"b","position":3,"name":"Second","createdAtMs":2,"legacyKind":null,"legacyId":null})"});
  EXPECT_EQ(query_rows(writer(), "SELECT kind,group_id FROM ai_group_revisions ORDER BY group_id"),
            (Rows{"content|a", "content|b"}));
  // SetUp of this test cleared the heads after inserting the groups, so these two can only come
  // from the move.
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_group_heads WHERE kind='content'"), 2);

  // Renaming the group by hand over the pending change needs review; by default it supersedes.
  auto manual = write_sql(source("manual"), {"UPDATE content_groups SET name='Renamed' WHERE id='a'"});
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  const std::string token = query_text(writer(), "SELECT token FROM ai_group_heads WHERE group_id='a'");
  ASSERT_TRUE(write_sql(source(""), {"UPDATE content_groups SET name='Renamed' WHERE id='a'"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT status,reason FROM ai_changes"), Rows{"superseded|later_change"});
  EXPECT_NE(query_text(writer(), "SELECT token FROM ai_group_heads WHERE group_id='a'"), token);

  // Deleting a group removes its members first, so each removal is seen.
  ASSERT_TRUE(write_sql(ai("op1"), {"DELETE FROM content_groups WHERE id='b'"}).ok());
  // The move put p1 into b, so deleting b captures the end of that membership: a real before value
  // and null afterwards. This is sequence 2 because the superseded move keeps its row.
  EXPECT_EQ(query_rows(writer(), "SELECT field,before_json IS NOT 'null',after_json FROM ai_changes WHERE sequence=2"),
            Rows{"content_group|1|null"});
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM content_group_members"), 0);
}

TEST_F(CaptureTest, SoftDeleteCapturesOneRecordChange) {
  // Only a column is set and the row stays in the table, yet the change has the same shape as a
  // real delete: the id before, null after.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE ocr_records SET deleted_at_ms=99 WHERE id='r1'"}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT field,bundle_id,before_json,after_json FROM ai_changes"),
            Rows{R"(record|record:r1|{"id":"r1"}|null)"});
}

TEST_F(CaptureTest, PinsAreFavouriteOrPinChangesWithTheirScope) {
  // Five statements give four rows, because the second update to position 6 changes nothing.
  // Values are record key, position and pin time, so (1,4,40) becomes position 4 and pinnedAtMs
  // 40.
  ASSERT_TRUE(write_sql(ai("op1"), {"INSERT INTO favorite_pins VALUES(1,4,40)", "INSERT INTO ocr_archive_pins VALUES(1,5,50)",
                                    "UPDATE ocr_archive_pins SET position=6", "UPDATE ocr_archive_pins SET position=6",
                                    "DELETE FROM favorite_pins"})
                  .ok());
  // A pin in favorite_pins counts as a change of the favorite field and shares the bundle
  // "favorite:r1". An archive pin has its own field, and its bundle names the pin table as well as
  // the record.
  EXPECT_EQ(query_rows(writer(), "SELECT field,field_key,bundle_id,before_json,after_json FROM ai_changes ORDER BY sequence"),
            (Rows{R"(favorite|pin:favorite_pins|favorite:r1|null|{"position":4,"pinnedAtMs":40,"scope":"favorites"})",
                  R"(pin|pin:ocr_archive_pins|pin:ocr_archive_pins:r1|null|{"position":5,"pinnedAtMs":50,"scope":"archive"})",
                  R"(pin|pin:ocr_archive_pins|pin:ocr_archive_pins:r1|{"position":5,"pinnedAtMs":50,"scope":"archive"}|{"position":6,"pinnedAtMs":50,"scope":"archive"})",
                  R"(favorite|pin:favorite_pins|favorite:r1|{"position":4,"pinnedAtMs":40,"scope":"favorites"}|null)"}));
}

TEST_F(CaptureTest, CleanupSuggestionsAreCaptured) {
  ASSERT_TRUE(write_sql(ai("op1"), {"INSERT INTO ai_cleanup_suggestions VALUES('paste','p1','dup','v1','suggested',5)",
                                    "UPDATE ai_cleanup_suggestions SET state='kept'"})
                  .ok());
  EXPECT_EQ(query_rows(writer(), "SELECT kind,record_id,field,bundle_id,json_extract(after_json,'$.state') FROM ai_changes"),
            (Rows{"paste|p1|cleanup|cleanup:p1|suggested", "paste|p1|cleanup|cleanup:p1|kept"}));
  // Deleting the record deletes its suggestion (captured too) through the cleanup trigger.
  ASSERT_TRUE(write_sql(ai("op1"), {"DELETE FROM paste_items WHERE id='p1'"}).ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_cleanup_suggestions"), 0);
  // Sequences 1 and 2 are the two suggestion writes above. The order shows that the delete of the
  // record is captured before the delete of its suggestion.
  EXPECT_EQ(query_rows(writer(), "SELECT field FROM ai_changes WHERE sequence>2 ORDER BY sequence"),
            (Rows{"record", "cleanup"}));
}

TEST_F(CaptureTest, AnnotatingAnImageEndsTheUndoOfRecordChanges) {
  add_operation("op-add", "add_image");
  const auto rendered = insert_asset_file(writer(), "assets/images/2025/01/b.png");
  // r2 uses the same image file as r1. The annotation below names only that file and no record, so
  // the file is the link through which the creation of r2 is found.
  ASSERT_TRUE(write_sql(ai("op-add"), {"INSERT INTO ocr_records(id,timestamp_ms,image_asset_file_pk,sort_key,created_at_ms,"
                                       "updated_at_ms) VALUES('r2',1," + std::to_string(image_file_) + ",2,1,1)"})
                  .ok());
  EXPECT_EQ(changes(), Rows{"ocr|r2|record|record|creation|pending|-|1|1"});
  ASSERT_TRUE(write_sql(source(""), {"INSERT INTO annotation_documents(source_asset_file_pk,rendered_asset_file_pk,"
                                     "document_json,source_width,source_height,output_width,output_height,updated_at_ms) "
                                     "VALUES(" + std::to_string(image_file_) + "," + std::to_string(rendered) +
                                     ",'{}',1,1,1,1,1)"})
                  .ok());
  EXPECT_EQ(changes(), Rows{"ocr|r2|record|record|creation|superseded|later_change|0|1"});
}

TEST_F(CaptureTest, PathReferencesHaveNoTextTrigger) {
  // An AI write to this column succeeds but is not captured, so nothing could be reviewed or
  // undone for it.
  ASSERT_TRUE(write_sql(ai("op1"), {"UPDATE path_references SET backup_path='/b' WHERE id='f1'"}).ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 0);
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes WHERE field='text'"), 0);
}

// Every trigger body is only compiled when it fires: run a write of every kind under each source.
TEST_F(CaptureTest, EveryTriggerRunsUnderEverySource) {
  // The statements depend on each other and run in order. Neighbouring string literals without a
  // comma join into one statement, so a dropped comma would silently merge two. The fixed ids x1,
  // x2, x3 and tx can be reused on each run only because the tail deletes them.
  const std::vector<std::string> script = {
      "INSERT INTO ocr_records(id,timestamp_ms,sort_key,created_at_ms,updated_at_ms) VALUES('x1',1,9,1,1)",
      "UPDATE ocr_records SET result='t', unknown_json='{\"favoriteAtMs\":1,\"imageGroup\":{\"id\":\"g\"}}', "
      "archived_month='2025-01', model='m', deleted_at_ms=5 WHERE id='x1'",
      "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms) VALUES('v',(SELECT record_pk FROM ocr_records WHERE id='x1'),0,'a',1)",
      "UPDATE ocr_versions SET result='b'", "DELETE FROM ocr_versions",
      "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) VALUES('x2','text','a',1,'f',1)",
      "UPDATE paste_items SET text_content='b', filename='g', unknown_json='{\"favoriteAtMs\":2,\"recordGroup\":{\"id\":\"h\"}}', "
      "archived_month='2025-01' WHERE id='x2'",
      "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms) VALUES('x3','/p','p',1,1)",
      "UPDATE path_references SET original_path='/q', unknown_json='{\"favoriteAtMs\":3,\"recordGroup\":{\"id\":\"k\"}}', "
      "archived_month='2025-01' WHERE id='x3'",
      "INSERT INTO tags(id,name,name_key) VALUES('tx','X','x')", "UPDATE tags SET name='Y' WHERE id='tx'",
  };
  std::vector<std::string> links;
  // The names that differ between the three record kinds: main table, key column, test record id,
  // tag link table and three pin tables.
  struct K {
    const char* table;
    const char* key;
    const char* id;
    const char* links;
    const char* pins[3];
  };
  for (const K& k : {K{"ocr_records", "record_pk", "x1", "ocr_record_tags", {"history_pins", "ocr_archive_pins", "favorite_pins"}},
                     K{"paste_items", "item_pk", "x2", "paste_item_tags", {"paste_pins", "paste_archive_pins", "paste_favorite_pins"}},
                     K{"path_references", "path_ref_pk", "x3", "path_reference_tags",
                       {"path_reference_pins", "path_reference_archive_pins", "path_reference_favorite_pins"}}}) {
    // The key is looked up by a subquery when the statement runs, because this list is built
    // before any of the records exist.
    const std::string pk = std::string("(SELECT ") + k.key + " FROM " + k.table + " WHERE id='" + k.id + "')";
    links.push_back(std::string("INSERT INTO ") + k.links + " VALUES(" + pk + ",(SELECT tag_pk FROM tags WHERE id='tx'))");
    links.push_back(std::string("DELETE FROM ") + k.links);
    // Insert, update and delete for each pin table, plus the link's insert and delete, make 11
    // statements for a record kind and 33 in all.
    for (const char* p : k.pins) {
      links.push_back(std::string("INSERT INTO ") + p + " VALUES(" + pk + ",1,1)");
      links.push_back(std::string("UPDATE ") + p + " SET position=2");
      links.push_back(std::string("DELETE FROM ") + p);
    }
  }
  const std::vector<std::string> tail = {
      "INSERT INTO ai_cleanup_suggestions VALUES('ocr','x1','r','v','suggested',1)",
      "UPDATE ai_cleanup_suggestions SET state='kept'", "DELETE FROM ai_cleanup_suggestions",
      "INSERT INTO content_groups(id,name) VALUES('cg','G')",
      "INSERT INTO content_group_members VALUES('path_ref','x3','cg',0)",
      "UPDATE content_group_members SET position=1", "UPDATE content_groups SET name='H'",
      "DELETE FROM content_groups",
      "DELETE FROM tags WHERE id='tx'", "DELETE FROM ocr_records WHERE id='x1'", "DELETE FROM paste_items WHERE id='x2'",
      "DELETE FROM path_references WHERE id='x3'",
  };
  // The links need the records and the tag from the script, and the tail then removes them all. In
  // any other order lookups would find nothing, or the next run would collide with rows left
  // behind.
  std::vector<std::string> all = script;
  all.insert(all.end(), links.begin(), links.end());
  all.insert(all.end(), tail.begin(), tail.end());

  for (const AiWriteContext& context : {ai("op1"), source(""), source("manual"), source("undo"), source("privacy")}) {
    SCOPED_TRACE(context.source);
    // With nothing pending, a manual write has no change to be refused over and needs no approved
    // ids. It also makes the counts at the end cover this source alone.
    exec_batch(writer(), "DELETE FROM ai_changes");
    for (const auto& sql : all) {
      // Each statement gets its own call, so a failure names the exact SQL that broke.
      auto r = write_sql(context, {sql});
      ASSERT_TRUE(r.ok()) << sql << "\n -> " << r.error().display();
    }
    // A lower bound, not an exact count: 56 statements run, and some change several fields at once
    // while others repeat no captured value. The remaining sources must record nothing, even
    // though their triggers ran.
    if (context.source == "ai") EXPECT_GT(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 40);
    else EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 0);
  }
  // Once more with no context at all.
  for (const auto& sql : all) exec(writer(), sql);
}

}  // namespace
}  // namespace tova
