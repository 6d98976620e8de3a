// The AI write context: the thread slot, the context rows of a write transaction, the scope and
// the side-effect check.

#include <stdexcept>
#include <thread>

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::insert_asset_file;
using store_test::query_i64;
using store_test::query_rows;
using store_test::query_text;
using store_test::StoreTest;
using Rows = std::vector<std::string>;

TEST(AiWriteContextSlot, DefaultsEnterRestoreAndNesting) {
  std::thread([] {
    const auto initial = current_ai_write_context();
    EXPECT_EQ(initial.source, "");
    EXPECT_FALSE(initial.operation_id);
    EXPECT_TRUE(initial.approved.empty());
    EXPECT_FALSE(initial.scope);

    AiWriteContext manual;
    manual.source = "manual";
    manual.approved = {"c1"};
    {
      AiWriteContextGuard outer(manual);
      EXPECT_EQ(current_ai_write_context().source, "manual");
      try {
        AiWriteContext undo;
        undo.source = "undo";
        AiWriteContextGuard inner(undo);
        EXPECT_EQ(current_ai_write_context().source, "undo");
        throw std::runtime_error("work failed");
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(current_ai_write_context().source, "manual");
      EXPECT_EQ(current_ai_write_context().approved, std::vector<std::string>{"c1"});

      // enter/restore by hand, as a caller without the guard does.
      AiWriteContext ai;
      ai.source = "ai";
      ai.operation_id = "op";
      AiWriteContext saved = enter_ai_write_context(ai);
      EXPECT_EQ(saved.source, "manual");
      EXPECT_EQ(current_ai_write_context().operation_id, std::optional<std::string>("op"));
      restore_ai_write_context(std::move(saved));
    }
    EXPECT_EQ(current_ai_write_context().source, "");
  }).join();

  // Another thread's slot is its own.
  AiWriteContext c;
  c.source = "manual";
  AiWriteContextGuard g(c);
  std::thread([] { EXPECT_EQ(current_ai_write_context().source, ""); }).join();
}

class WriteContextTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    const auto file = insert_asset_file(writer(), "assets/paste/a.txt");
    exec(writer(), "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES"
                   "('r1',1,'one',1,1,1),('r2',2,'two',2,2,2)");
    exec(writer(), "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) VALUES"
                   "('p1','text','paste',?1,'a.txt',1)",
         {db::SqlValue(file)});
    exec(writer(), "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) VALUES"
                   "('op','t','T','edit','fp',1,'running'),('op-add','t','T','add_image','fp',1,'running')");
    asset_file_ = file;
  }

  // A scope over ocr records whose text is in `texts` (a bound predicate) and, when `paste` is
  // on, every paste item.
  static AiWriteScope scope_of(std::vector<std::string> texts, bool paste = false) {
    AiWriteScope s;
    s.images = true;
    s.paste = paste;
    s.references = false;
    s.record_filter = [texts](RecordKind kind) -> Result<RecordFilterSql, StorageError> {
      if (kind != RecordKind::Ocr) return RecordFilterSql{"1", {}};
      RecordFilterSql f{"r.result IN (", {}};
      for (std::size_t i = 0; i < texts.size(); ++i) {
        f.predicate += (i ? ",?" : "?") + std::to_string(i + 1);
        f.params.emplace_back(texts[i]);
      }
      f.predicate += ")";
      return f;
    };
    return s;
  }
  static AiWriteContext ai(AiWriteScope scope, const std::string& op = "op") {
    AiWriteContext c;
    c.source = "ai";
    c.operation_id = op;
    c.scope = std::move(scope);
    return c;
  }

  std::int64_t asset_file_ = 0;
};

TEST_F(WriteContextTest, BeginWritesTheThreadsContextAndFinishClearsIt) {
  Rows inside;
  auto read_rows = [&](db::Connection& conn) -> Result<Unit, StorageError> {
    inside = query_rows(conn, "SELECT singleton, COALESCE(operation_id,'NULL'), '[' || source || ']', approved_json, "
                              "sequence_start FROM ai_write_context");
    return Unit{};
  };
  ASSERT_TRUE(write(AiWriteContext{}, read_rows).ok());
  EXPECT_EQ(inside, Rows{"1|NULL|[]|[]|0"});
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);

  AiWriteContext manual;
  manual.source = "manual";
  manual.approved = {"a1", "b\"2"};
  ASSERT_TRUE(write(manual, read_rows).ok());
  EXPECT_EQ(inside, Rows{R"(1|NULL|[manual]|["a1","b\"2"]|0)"});

  // sequence_start is the highest captured sequence at begin.
  ASSERT_TRUE(write_sql(ai(scope_of({"one"})), {"UPDATE ocr_records SET result='uno' WHERE id='r1'"}).ok());
  ASSERT_TRUE(write(AiWriteContext{}, read_rows).ok());
  EXPECT_EQ(inside, Rows{"1|NULL|[]|[]|1"});
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_scope"), 0);
}

TEST_F(WriteContextTest, ScopeRowsComeFromTheInjectedFilterAndTheSwitches) {
  // The copy into ai_write_scope (a store with a read pool judges on its snapshot instead).
  const detail::AiScopeCopyForced copy;
  Rows scope;
  auto read_scope = [&](db::Connection& conn) -> Result<Unit, StorageError> {
    scope = query_rows(conn, "SELECT kind, record_id FROM ai_write_scope ORDER BY kind, record_id");
    return Unit{};
  };
  ASSERT_TRUE(write(ai(scope_of({"two"}, true)), read_scope).ok());
  EXPECT_EQ(scope, (Rows{"ocr|r2", "paste|p1"}));
  ASSERT_TRUE(write(ai(scope_of({"one", "two"}, false)), read_scope).ok());
  EXPECT_EQ(scope, (Rows{"ocr|r1", "ocr|r2"}));

  // Without a filter a switched-on kind grants nothing.
  AiWriteScope bare;
  bare.images = bare.paste = bare.references = true;
  ASSERT_TRUE(write(ai(bare), read_scope).ok());
  EXPECT_EQ(scope, Rows{});

  // A failing filter fails the begin; nothing of the transaction remains.
  AiWriteScope failing = scope_of({});
  failing.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> {
    return err(StorageError::invalid_data("filter failed"));
  };
  auto r = write_sql(ai(failing), {"UPDATE ocr_records SET result='x' WHERE id='r1'"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据格式错误：filter failed");
  EXPECT_EQ(query_text(writer(), "SELECT result FROM ocr_records WHERE id='r1'"), "one");
  EXPECT_TRUE(writer().is_autocommit());
}

TEST_F(WriteContextTest, AiWriteOutsideItsScopeIsRolledBackCompletely) {
  auto r = write_sql(ai(scope_of({"one"})), {"UPDATE ocr_records SET result='uno' WHERE id='r1'",
                                             "UPDATE ocr_records SET result='dos' WHERE id='r2'"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED");
  EXPECT_EQ(query_rows(writer(), "SELECT result FROM ocr_records ORDER BY id"), (Rows{"one", "two"}));
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 0);
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);
  // A kind whose switch is off is outside the scope too.
  auto paste = write_sql(ai(scope_of({"one"}, false)), {"UPDATE paste_items SET text_content='changed'"});
  ASSERT_FALSE(paste.ok());
  EXPECT_EQ(paste.error().display(), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED");
}

TEST_F(WriteContextTest, CreatedRecordsTagsAndEarlierChangesPassTheCheck) {
  // A record the operation created in this transaction may be edited although it is not in scope.
  ASSERT_TRUE(write_sql(ai(scope_of({}), "op-add"),
                        {"INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
                         "VALUES('new',3,'fresh',3,3,3)",
                         "UPDATE ocr_records SET result='fresher' WHERE id='new'"})
                  .ok());
  EXPECT_EQ(query_rows(writer(), "SELECT field, bundle_id FROM ai_changes ORDER BY sequence"),
            (Rows{"record|creation", "text|creation"}));
  // Tag records never fail the check.
  ASSERT_TRUE(write_sql(ai(scope_of({})), {"INSERT INTO tags(id,name,name_key) VALUES('t','T','t')"}).ok());
  // Changes of earlier transactions (r1 was changed while it was in scope) do not count later.
  ASSERT_TRUE(write_sql(ai(scope_of({"one"})), {"UPDATE ocr_records SET result='uno' WHERE id='r1'"}).ok());
  ASSERT_TRUE(write_sql(ai(scope_of({"two"})), {"UPDATE ocr_records SET result='dos' WHERE id='r2'"}).ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes WHERE operation_id='op'"), 3);
}

TEST_F(WriteContextTest, NonAiSourcesAreNotChecked) {
  AiWriteContext manual;
  manual.source = "manual";
  ASSERT_TRUE(write_sql(manual, {"UPDATE ocr_records SET result='x'"}).ok());
  ASSERT_TRUE(write_sql(AiWriteContext{}, {"UPDATE ocr_records SET result='y'"}).ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 0);
}

TEST_F(WriteContextTest, RetentionArchivingHiddenRecordsInAnAddIsNoSideEffect) {
  // r2 is hidden (only "one" is in scope). An adding tool's transaction archives it by retention:
  // the add stands and the archive change stays captured in the creation bundle.
  const std::string insert_new =
      "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
      "VALUES('new',3,'fresh',3,3,3)";
  const std::string archive_r2 = "UPDATE ocr_records SET archived_month='2026-01' WHERE id='r2'";
  ASSERT_TRUE(write_sql(ai(scope_of({"one"}), "op-add"), {insert_new, archive_r2}).ok());
  EXPECT_EQ(query_rows(writer(), "SELECT record_id, field, bundle_id FROM ai_changes ORDER BY sequence"),
            (Rows{"new|record|creation", "r2|archive|creation"}));

  // Any other change of a hidden record in the same add is still refused, and so is archiving a
  // hidden record in an operation that is not an add.
  exec(writer(), "UPDATE ocr_records SET archived_month=NULL WHERE id='r2'");
  const std::pair<std::string, std::vector<std::string>> refused[] = {
      {"op-add", {"UPDATE ocr_records SET result='changed' WHERE id='r2'"}},
      {"op", {archive_r2}},
  };
  for (const auto& [op, statements] : refused) {
    auto r = write_sql(ai(scope_of({"one"}), op), statements);
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error().display(), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED") << op;
  }
  EXPECT_EQ(query_rows(writer(), "SELECT result || '|' || COALESCE(archived_month,'-') FROM ocr_records WHERE id='r2'"),
            Rows{"two|-"});
}

}  // namespace
}  // namespace tova
