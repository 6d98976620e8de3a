// The AI write scope judged on the read snapshot taken at begin, against the copy of every visible
// record into ai_write_scope (the way of a store without a read pool) as the reference: the same
// verdict and the same end state for every mix of record filter, closed workspace and change.

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::insert_asset_file;
using store_test::open_or_fail;
using store_test::query_i64;
using store_test::query_rows;
using Rows = std::vector<std::string>;

// Visibility filters over ocr records and paste items, each hiding the seeded record "hidden-S":
// by a tag (bound as a value, as the AI-access filter binds its tag ids) or by being a favourite.
enum class Filter { Tag, Favourite };

std::string tag_links_of(RecordKind kind) { return kind == RecordKind::Ocr ? "ocr_record_tags" : "paste_item_tags"; }
std::string key_of(RecordKind kind) { return kind == RecordKind::Ocr ? "record_pk" : "item_pk"; }

AiWriteScope scope_of(Filter filter, bool paste_open) {
  AiWriteScope s;
  s.images = true;
  s.paste = paste_open;
  s.references = true;  // no path reference is seeded: an open workspace without records
  s.record_filter = [filter](RecordKind kind) -> Result<RecordFilterSql, StorageError> {
    if (kind == RecordKind::PathRef) return RecordFilterSql{"1", {}};
    if (filter == Filter::Favourite) return RecordFilterSql{"json_extract(r.unknown_json,'$.favoriteAtMs') IS NULL", {}};
    RecordFilterSql f;
    f.predicate = "NOT EXISTS(SELECT 1 FROM " + tag_links_of(kind) + " l JOIN tags t ON t.tag_pk=l.tag_pk WHERE l." +
                  key_of(kind) + "=r." + key_of(kind) + " AND t.id=?)";
    f.params.emplace_back(std::string("hide"));
    return f;
  };
  return s;
}

// One AI write: earlier transactions (setup), then the judged one. "S" in a statement stands for
// the run's own suffix, so that every run has records and operations of its own in one store.
// "op-S" is an editing tool's operation, "add-S" an adding tool's (its changes form the "creation"
// bundle, as with the retention pass of an add).
struct Step {
  bool ai;              // under the operation's AI context with an all-seeing scope, else the default
  std::string op;       // "op" or "add"
  std::vector<std::string> statements;
};
struct Case {
  const char* name;
  std::string op;
  std::vector<std::string> statements;
  std::vector<Step> setup;
  // Expected verdict with the tag filter (the favourite filter and the copy must agree with it
  // wherever the records' visibility is the same under both; the copy is the reference for all).
  bool allowed_paste_open;
  bool allowed_paste_closed;
};

const std::string kTagShown = "INSERT INTO ocr_record_tags(record_pk,tag_pk) SELECT record_pk,(SELECT tag_pk FROM tags "
                              "WHERE id='hide') FROM ocr_records WHERE id='shown-S'";
const std::string kUntagHidden = "DELETE FROM ocr_record_tags WHERE record_pk=(SELECT record_pk FROM ocr_records WHERE "
                                 "id='hidden-S')";

std::vector<Case> cases() {
  return {
      {"edit of a visible record", "op", {"UPDATE ocr_records SET result='uno' WHERE id='shown-S'"}, {}, true, true},
      {"edit of a hidden record", "op", {"UPDATE ocr_records SET result='dos' WHERE id='hidden-S'"}, {}, false, false},
      {"edit of a record of a closed workspace", "op", {"UPDATE paste_items SET text_content='x' WHERE id='paste-S'"},
       {}, true, false},
      {"visible and hidden in one write", "op",
       {"UPDATE ocr_records SET result='uno' WHERE id='shown-S'",
        "UPDATE ocr_records SET result='dos' WHERE id='hidden-S'"},
       {}, false, false},
      {"deletion of a hidden record", "op", {"DELETE FROM ocr_records WHERE id='hidden-S'"}, {}, false, false},
      {"record created and edited by the operation", "add",
       {"INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES('new-S',3,'n',3,3,3)",
        "UPDATE ocr_records SET result='newer' WHERE id='new-S'"},
       {}, true, true},
      {"record the operation created in an earlier transaction, hidden since", "add",
       {"UPDATE ocr_records SET result='later' WHERE id='new-S'"},
       {{true, "add",
         {"INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
          "VALUES('new-S',3,'n',3,3,3)",
          "INSERT INTO ocr_record_tags(record_pk,tag_pk) SELECT record_pk,(SELECT tag_pk FROM tags WHERE id='hide') "
          "FROM ocr_records WHERE id='new-S'",
          "UPDATE ocr_records SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',9) WHERE id='new-S'"}}},
       true, true},
      {"a tag record", "op", {"INSERT INTO tags(id,name,name_key) VALUES('t-S','T-S','t-S')"}, {}, true, true},
      {"change that hides its record (tag)", "op",
       {"UPDATE ocr_records SET result='uno' WHERE id='shown-S'", kTagShown}, {}, true, true},
      {"change that hides its record (favourite)", "op",
       {"UPDATE ocr_records SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',7) WHERE id='shown-S'",
        "UPDATE ocr_records SET result='uno' WHERE id='shown-S'"},
       {}, true, true},
      {"change that reveals its record (tag)", "op",
       {kUntagHidden, "UPDATE ocr_records SET result='dos' WHERE id='hidden-S'"}, {}, false, false},
      {"change that reveals its record (favourite)", "op",
       {"UPDATE ocr_records SET unknown_json='{}' WHERE id='hidden-S'",
        "UPDATE ocr_records SET result='dos' WHERE id='hidden-S'"},
       {}, false, false},
      {"changes before the transaction began, of a record hidden since", "op",
       {"INSERT INTO tags(id,name,name_key) VALUES('t-S','T-S','t-S')"},
       {{true, "op", {"UPDATE ocr_records SET result='uno' WHERE id='shown-S'"}},
        {false, "", {kTagShown, "UPDATE ocr_records SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',8) WHERE "
                                "id='shown-S'"}}},
       true, true},
      {"retention archiving of a hidden record in an add", "add",
       {"INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES('new-S',3,'n',3,3,3)",
        "UPDATE ocr_records SET archived_month='2026-01' WHERE id='hidden-S'",
        "UPDATE paste_items SET archived_month='2026-01' WHERE id='paste-S'"},
       {}, true, true},
      {"archiving of a hidden record outside an add", "op",
       {"UPDATE ocr_records SET archived_month='2026-01' WHERE id='hidden-S'"}, {}, false, false},
      {"other change of a hidden record in an add", "add",
       {"UPDATE ocr_records SET result='dos' WHERE id='hidden-S'"}, {}, false, false},
  };
}

std::string with_suffix(std::string text, const std::string& suffix) {
  for (std::size_t at = 0; (at = text.find("-S", at)) != std::string::npos; at += suffix.size() + 1)
    text.replace(at, 2, "-" + suffix);
  return text;
}

AiWriteContext ai_context(std::string op_id, AiWriteScope scope) {
  AiWriteContext c;
  c.source = "ai";
  c.operation_id = std::move(op_id);
  c.scope = std::move(scope);
  return c;
}

AiWriteScope all_seeing() {
  AiWriteScope s;
  s.images = s.paste = s.references = true;
  s.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
  return s;
}

enum class Way { Snapshot, Copy };

// One store and the way its AI writes judge their scope.
struct Side {
  Way way;
  testing::ScratchDir scratch;
  std::unique_ptr<Storage> storage;

  db::Connection& writer() const { return storage->writer().conn; }

  Result<Unit, StorageError> write(const AiWriteContext& context, const std::vector<std::string>& statements,
                                   std::optional<std::int64_t>* scope_rows = nullptr) {
    std::optional<detail::AiScopeCopyForced> copy;
    if (way == Way::Copy) copy.emplace();
    AiWriteContextGuard guard(context);
    return run_write_transaction(*storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      if (scope_rows) *scope_rows = query_i64(conn, "SELECT COUNT(*) FROM ai_write_scope");
      for (const auto& sql : statements) TOVA_CHECK(conn.execute(sql));
      return Unit{};
    });
  }

  void seed(const std::string& s) {
    const auto file = insert_asset_file(writer(), "assets/paste/" + s + ".txt");
    exec(writer(), with_suffix("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms,"
                               "unknown_json) VALUES('shown-S',1,'one',1,1,1,'{}'),"
                               "('hidden-S',2,'two',2,2,2,'{\"favoriteAtMs\":5}')",
                               s));
    exec(writer(), with_suffix("INSERT INTO ocr_record_tags(record_pk,tag_pk) SELECT record_pk,(SELECT tag_pk FROM "
                               "tags WHERE id='hide') FROM ocr_records WHERE id='hidden-S'",
                               s));
    exec(writer(), with_suffix("INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
                               "VALUES('paste-S','text','paste',?1,'a.txt',1)",
                               s),
         {db::SqlValue(file)});
    exec(writer(), with_suffix("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                               "VALUES('op-S','t','T','edit_text','fp',1,'running'),"
                               "('add-S','t','T','add_image','fp',1,'running')",
                               s));
  }

  // What a run can have changed: its records, their tag links, and its operations' changes.
  Rows state(const std::string& s) const {
    Rows out = query_rows(writer(), with_suffix("SELECT r.id, r.result, COALESCE(r.archived_month,'-'), r.unknown_json, "
                                                "(SELECT COUNT(*) FROM ocr_record_tags l WHERE l.record_pk=r.record_pk) "
                                                "FROM ocr_records r WHERE r.id LIKE '%-S' ORDER BY r.id",
                                                s));
    for (auto& row : query_rows(writer(), with_suffix("SELECT id, text_content, COALESCE(archived_month,'-') FROM "
                                                      "paste_items WHERE id='paste-S'",
                                                      s)))
      out.push_back(std::move(row));
    for (auto& row : query_rows(writer(), with_suffix("SELECT operation_id, kind, record_id, field, field_key, "
                                                      "bundle_id, status FROM ai_changes WHERE operation_id IN "
                                                      "('op-S','add-S') ORDER BY sequence",
                                                      s)))
      out.push_back(std::move(row));
    for (auto& row : query_rows(writer(), with_suffix("SELECT id FROM tags WHERE id='t-S'", s))) out.push_back(row);
    return out;
  }
};

// Every place of the read pool is free again and outside any transaction: the snapshot was released.
// The store's idle sweep takes a free place for a moment to let its cached pages go, so a place
// counts as held only when it stays taken.
void expect_pool_released(Storage& storage) {
  for (auto& place : storage.read_pool()) {
    if (!place->opened.load()) continue;
    bool taken = place->mutex.try_lock();
    for (int i = 0; i < 2000 && !taken; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      taken = place->mutex.try_lock();
    }
    ASSERT_TRUE(taken) << "a pooled reader is still held";
    EXPECT_TRUE(place->conn.is_autocommit()) << "a pooled reader is still inside its read transaction";
    place->mutex.unlock();
  }
}

class AiWriteScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* side : {&snapshot_, &copy_}) {
      side->storage = open_or_fail(side->scratch.path() / "data");
      ASSERT_TRUE(side->storage);
      ASSERT_GT(side->storage->read_pool_size(), 0u);
      exec(side->writer(), "INSERT INTO tags(id,name,name_key) VALUES('hide','Hide','hide')");
    }
  }
  Side snapshot_{Way::Snapshot, {}, {}};
  Side copy_{Way::Copy, {}, {}};
};

TEST_F(AiWriteScopeTest, SnapshotVerdictEqualsTheCopyOverFiltersWorkspacesAndChanges) {
  int run = 0;
  for (const Filter filter : {Filter::Tag, Filter::Favourite}) {
    for (const bool paste_open : {true, false}) {
      for (const Case& c : cases()) {
        const std::string s = std::to_string(run++);
        SCOPED_TRACE(std::string(c.name) + (filter == Filter::Tag ? " / tag filter" : " / favourite filter") +
                     (paste_open ? " / paste open" : " / paste closed"));
        std::array<bool, 2> allowed{};
        std::array<Rows, 2> after;
        for (Side* side : {&snapshot_, &copy_}) {
          const std::size_t i = side == &snapshot_ ? 0 : 1;
          side->seed(s);
          for (const Step& step : c.setup) {
            std::vector<std::string> sql;
            for (const auto& st : step.statements) sql.push_back(with_suffix(st, s));
            const AiWriteContext ctx = step.ai ? ai_context(step.op + "-" + s, all_seeing()) : AiWriteContext{};
            ASSERT_TRUE(side->write(ctx, sql).ok());
          }
          const Rows before = side->state(s);
          std::vector<std::string> sql;
          for (const auto& st : c.statements) sql.push_back(with_suffix(st, s));
          std::optional<std::int64_t> scope_rows;
          auto r = side->write(ai_context(c.op + "-" + s, scope_of(filter, paste_open)), sql, &scope_rows);
          allowed[i] = r.ok();
          if (!r.ok()) {
            EXPECT_EQ(r.error().display(), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED");
            // Denied: nothing of the write remains.
            EXPECT_EQ(side->state(s), before);
          }
          // The snapshot way copies nothing; the copy holds at least the visible "shown" records.
          ASSERT_TRUE(scope_rows);
          if (side->way == Way::Snapshot)
            EXPECT_EQ(*scope_rows, 0);
          else
            EXPECT_GT(*scope_rows, 0);
          EXPECT_EQ(query_i64(side->writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);
          EXPECT_EQ(query_i64(side->writer(), "SELECT COUNT(*) FROM ai_write_scope"), 0);
          EXPECT_TRUE(side->writer().is_autocommit());
          expect_pool_released(*side->storage);
          after[i] = side->state(s);
        }
        EXPECT_EQ(allowed[0], allowed[1]) << "snapshot and copy disagree";
        EXPECT_EQ(after[0], after[1]);
        if (filter == Filter::Tag) EXPECT_EQ(allowed[0], paste_open ? c.allowed_paste_open : c.allowed_paste_closed);
      }
    }
  }
}

TEST_F(AiWriteScopeTest, WorkFailingAfterBeginReleasesTheSnapshot) {
  snapshot_.seed("w");
  AiWriteContextGuard guard(ai_context("op-w", scope_of(Filter::Tag, true)));
  auto r = run_write_transaction(*snapshot_.storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(conn.execute("UPDATE ocr_records SET result='uno' WHERE id='shown-w'"));
    return err(StorageError::invalid_data("work failed"));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据格式错误：work failed");
  expect_pool_released(*snapshot_.storage);
  EXPECT_EQ(query_rows(snapshot_.writer(), "SELECT result FROM ocr_records WHERE id='shown-w'"), Rows{"one"});
  // The next AI write judges on a fresh snapshot: it sees the state that the failed one left alone.
  EXPECT_FALSE(snapshot_.write(ai_context("op-w", scope_of(Filter::Tag, true)),
                               {"UPDATE ocr_records SET result='dos' WHERE id='hidden-w'"})
                   .ok());
  EXPECT_TRUE(snapshot_.write(ai_context("op-w", scope_of(Filter::Tag, true)),
                              {"UPDATE ocr_records SET result='uno' WHERE id='shown-w'"})
                  .ok());

  // Work that throws poisons the writer, never the reader of the snapshot: it only read.
  try {
    (void)run_write_transaction(*snapshot_.storage, [&](db::Connection&) -> Result<Unit, StorageError> {
      throw std::runtime_error("work threw");
    });
    ADD_FAILURE() << "the exception did not come through";
  } catch (const std::runtime_error&) {
  }
  expect_pool_released(*snapshot_.storage);
  for (auto& place : snapshot_.storage->read_pool()) EXPECT_FALSE(place->mutex.poisoned());
  auto read = run_read_transaction(*snapshot_.storage, [](db::Connection& conn) -> Result<std::string, StorageError> {
    return conn.query_text("SELECT result FROM ocr_records WHERE id='shown-w'");
  });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "uno");
}

TEST_F(AiWriteScopeTest, WithoutAFreePooledReaderOrWithoutAPoolTheScopeIsCopied) {
  snapshot_.seed("b");
  // The open reader busy: the snapshot is taken on a place opened for it.
  ASSERT_EQ(snapshot_.storage->open_read_connections(), 1u);
  {
    auto busy = lock_read_connection(*snapshot_.storage);
    ASSERT_TRUE(busy.ok());
    std::optional<std::int64_t> scope_rows;
    auto r = snapshot_.write(ai_context("op-b", scope_of(Filter::Tag, true)),
                             {"UPDATE ocr_records SET result='dos' WHERE id='hidden-b'"}, &scope_rows);
    EXPECT_FALSE(r.ok());
    ASSERT_TRUE(scope_rows);
    EXPECT_EQ(*scope_rows, 0);
    EXPECT_EQ(snapshot_.storage->open_read_connections(), 2u);
  }
  // Every place of the pool taken by readers: the write does not wait for one, it copies.
  {
    std::vector<ConnectionGuard> held;
    for (std::size_t i = 0; i < snapshot_.storage->read_pool_size(); ++i) {
      auto g = lock_read_connection(*snapshot_.storage);
      ASSERT_TRUE(g.ok());
      held.push_back(std::move(g).value());
    }
    for (const auto& [sql, allowed] : {std::pair{"UPDATE ocr_records SET result='dos' WHERE id='hidden-b'", false},
                                       std::pair{"UPDATE ocr_records SET result='uno' WHERE id='shown-b'", true}}) {
      std::optional<std::int64_t> scope_rows;
      auto r = snapshot_.write(ai_context("op-b", scope_of(Filter::Tag, true)), {sql}, &scope_rows);
      EXPECT_EQ(r.ok(), allowed) << sql;
      ASSERT_TRUE(scope_rows);
      EXPECT_GT(*scope_rows, 0);
    }
  }
  // A store in rollback-journal mode has no read pool.
  testing::ScratchDir dir;
  StorageOpenOptions options;
  options.journal_preference = JournalPreference::Delete;
  Side plain{Way::Snapshot, {}, open_or_fail(dir.path() / "data", options)};
  ASSERT_TRUE(plain.storage);
  ASSERT_EQ(plain.storage->read_pool_size(), 0u);
  exec(plain.writer(), "INSERT INTO tags(id,name,name_key) VALUES('hide','Hide','hide')");
  plain.seed("d");
  std::optional<std::int64_t> scope_rows;
  auto denied = plain.write(ai_context("op-d", scope_of(Filter::Tag, true)),
                            {with_suffix(kUntagHidden, "d"),
                             "UPDATE ocr_records SET result='dos' WHERE id='hidden-d'"},
                            &scope_rows);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED");
  ASSERT_TRUE(scope_rows);
  EXPECT_GT(*scope_rows, 0);
  EXPECT_EQ(query_i64(plain.writer(), "SELECT COUNT(*) FROM ocr_record_tags"), 1);
}

}  // namespace
}  // namespace tova
