// Soft delete with its undo token, undo of a batch, and the removal of single text versions, on a
// seeded store and through the dispatcher: history order of the removed ids, the token's form,
// archived records, refusals with their texts that change nothing, and the LAN wake flag of a
// committed change whose read-back failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "commands/local_change.h"
#include "records/command_fixture.h"
#include "records/commands.h"
#include "records/history/delete.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"

namespace tova::testing {
namespace {

std::vector<std::string> dto_ids(const HistoryMutationResult& r) {
  std::vector<std::string> out;
  for (const auto& dto : r.upserted) out.push_back(dto.id);
  return out;
}

// The last number of a batch id: its place in the run's sequence.
std::uint64_t batch_sequence(const std::string& token) {
  return std::stoull(token.substr(token.rfind('-') + 1));
}

class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // History order: b (30), c (20, archived), a (10).
    a_ = store.add_image({.id = "a", .result = "alpha", .sort_key = 10});
    store.add_version(a_, "a-v1", 0, "alpha", 1);
    b_ = store.add_image({.id = "b", .result = "bravo", .sort_key = 30});
    store.add_version(b_, "b-v1", 0, "bravo", 1);
    store.add_image({.id = "c", .result = "charlie", .sort_key = 20, .archived_month = "2024-03"});
    store.add_image({.id = "gone", .sort_key = 5, .deleted_at_ms = 7});
    store.add_note("ocr", "a", "kept note");
  }
  Result<HistoryMutationResult, StorageError> remove(std::vector<std::string> ids) {
    bool committed = false;
    return soft_delete_history_records(store.storage(), ids, committed);
  }
  Result<HistoryMutationResult, StorageError> undo(std::string_view token, bool* committed_out = nullptr) {
    bool committed = false;
    auto r = restore_history_delete_batch(store.storage(), token, committed);
    if (committed_out) *committed_out = committed;
    return r;
  }
  Result<HistoryMutationResult, StorageError> remove_version(std::string_view record, std::string_view version,
                                                             bool* committed_out = nullptr) {
    bool committed = false;
    auto r = remove_history_version(store.storage(), record, version, committed);
    if (committed_out) *committed_out = committed;
    return r;
  }
  // Everything the three bodies may write, as one comparable text.
  std::string snapshot() {
    std::string out;
    auto conn = lock_read_connection(store.storage());
    EXPECT_TRUE(conn);
    auto stmt = (*conn)->prepare(
        "SELECT group_concat(x, '|') FROM ("
        "SELECT id || ',' || result || ',' || ifnull(ocr_status,'-') || ',' || row_version || ',' || updated_at_ms || "
        "',' || ifnull(deleted_at_ms,'-') || ',' || ifnull(delete_batch_id,'-') AS x FROM ocr_records "
        "UNION ALL SELECT record_pk || ':' || id || ',' || ordinal || ',' || result FROM ocr_versions "
        "UNION ALL SELECT record_id || ':' || content FROM record_notes)");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(*stmt->step());
    return stmt->column_text(0);
  }
  std::int64_t row_version(const char* id) {
    return store.query_i64("SELECT row_version FROM ocr_records WHERE id = ?1", {db::SqlValue(std::string(id))});
  }

  SeedStore store;
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
};

TEST_F(DeleteTest, DeleteAndUndoRoundTrip) {
  const std::string before = snapshot();
  auto removed = remove({"a", "c", "missing", "gone", "a", "b"});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(removed->upserted.empty());
  // History order, each record once; archived records too; missing and deleted ones skipped.
  EXPECT_EQ(removed->removed_ids, (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_TRUE(removed->undo_token);
  const std::string token = *removed->undo_token;
  EXPECT_TRUE(std::regex_match(token, std::regex("delete-[0-9]+-" + std::to_string(::getpid()) + "-[0-9]+"))) << token;
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE delete_batch_id = ?1", {db::SqlValue(token)}), 3);
  EXPECT_EQ(row_version("a"), 2);
  EXPECT_EQ(row_version("gone"), 1);
  // The rows, versions and note stay for the undo.
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_versions"), 2);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM record_notes"), 1);

  bool committed = false;
  auto restored = undo(token, &committed);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_TRUE(committed);
  // The archived record comes back but is not reported.
  EXPECT_EQ(dto_ids(*restored), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(restored->removed_ids.empty());
  EXPECT_FALSE(restored->undo_token);
  EXPECT_EQ(restored->upserted[1].result, "alpha");
  EXPECT_EQ(restored->upserted[1].versions.size(), 1u);
  EXPECT_EQ(restored->upserted[1].row_version, 3);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NOT NULL OR delete_batch_id "
                            "IS NOT NULL"),
            1);  // only "gone"
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE id = 'c' AND archived_month = '2024-03'"), 1);

  // The same token again restores nothing and is no failure.
  auto again = undo(token, &committed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->upserted.empty());
  EXPECT_FALSE(committed);
  EXPECT_NE(snapshot(), before);  // row versions moved on
}

TEST_F(DeleteTest, EmptyAndUnmatchedDeletesAndTheBatchSequence) {
  auto empty = remove({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->removed_ids.empty());
  EXPECT_FALSE(empty->undo_token);

  auto first = remove({"a"});
  ASSERT_TRUE(first && first->undo_token);
  auto nothing = remove({"missing", "gone", "a"});  // "a" is already deleted
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->removed_ids.empty());
  EXPECT_FALSE(nothing->undo_token);
  auto second = remove({"b"});
  ASSERT_TRUE(second && second->undo_token);
  // The delete that removed nothing still used up a number; the empty list made none.
  EXPECT_EQ(batch_sequence(*second->undo_token), batch_sequence(*first->undo_token) + 2);
  EXPECT_EQ(batch_sequence(new_delete_batch_id()), batch_sequence(*second->undo_token) + 1);

  // Undo of one batch leaves a later batch deleted.
  auto back = undo(*first->undo_token);
  ASSERT_TRUE(back);
  EXPECT_EQ(dto_ids(*back), std::vector<std::string>{"a"});
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE id = 'b' AND deleted_at_ms IS NOT NULL"), 1);
  ASSERT_TRUE(undo(*second->undo_token));
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NULL"), 3);
}

TEST_F(DeleteTest, UndoAfterAnotherChange) {
  auto removed = remove({"a", "b"});
  ASSERT_TRUE(removed && removed->undo_token);
  // While deleted, a record is changed by another writer (its text and version) and a new one
  // is added; undo brings back the batch as it is now and leaves the rest alone.
  store.exec("UPDATE ocr_records SET result = 'edited', row_version = row_version + 5 WHERE id = 'b'");
  store.add_image({.id = "d", .sort_key = 40});
  auto restored = undo(*removed->undo_token);
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_EQ(dto_ids(*restored), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(restored->upserted[0].result, "edited");
  EXPECT_EQ(restored->upserted[0].row_version, 8);
  EXPECT_EQ(store.query_i64("SELECT row_version FROM ocr_records WHERE id = 'd'"), 1);

  // Deleted again with a new token: the old token no longer matches anything.
  auto twice = remove({"a"});
  ASSERT_TRUE(twice && twice->undo_token);
  EXPECT_NE(*twice->undo_token, *removed->undo_token);
  auto stale = undo(*removed->undo_token);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->upserted.empty());
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE id = 'a' AND deleted_at_ms IS NOT NULL"), 1);
}

TEST_F(DeleteTest, UndoTokenRefusalsChangeNothing) {
  auto removed = remove({"a"});
  ASSERT_TRUE(removed && removed->undo_token);
  const std::string before = snapshot();
  for (std::string blank : {std::string(""), std::string("   "), std::string("\t\n"), std::string("\xE3\x80\x80")}) {
    auto r = undo(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "数据格式错误：删除撤销 token 不能为空");
  }
  // Blanks around a valid token: matched exactly, so nothing is found and nothing fails.
  for (std::string padded : {" " + *removed->undo_token, *removed->undo_token + " ", std::string("delete-1-1-1")}) {
    auto r = undo(padded);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->upserted.empty());
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DeleteTest, VersionDeleteRewritesTheCurrentText) {
  const std::int64_t pk = store.add_image({.id = "v", .result = "shown text", .sort_key = 50});
  store.add_version(pk, "v-0", 0, "first", 1);
  store.add_version(pk, "partial-ocr:v-1", 1, "second", 2);
  store.add_version(pk, "v-2", 2, "third", 3);
  store.exec("UPDATE ocr_versions SET prompt_name = 'p', engine = 'e', model = 'm' WHERE id = 'v-2'");

  // Deleting an older version still rewrites the record from the newest one.
  auto older = remove_version("v", "v-0");
  ASSERT_TRUE(older) << older.error().display();
  ASSERT_EQ(older->upserted.size(), 1u);
  const auto& dto = older->upserted[0];
  EXPECT_EQ(dto.result, "third");
  EXPECT_EQ(dto.prompt_name, "p");
  EXPECT_EQ(dto.engine, "e");
  EXPECT_EQ(dto.model, "m");
  EXPECT_FALSE(dto.ocr_status);
  EXPECT_EQ(dto.row_version, 2);
  EXPECT_EQ(dto.versions.size(), 2u);
  EXPECT_TRUE(older->removed_ids.empty());
  EXPECT_FALSE(older->undo_token);

  // Deleting the shown version falls back to the next newest, its status from the id marker.
  auto current = remove_version("v", "v-2");
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_EQ(current->upserted[0].result, "second");
  EXPECT_FALSE(current->upserted[0].prompt_name);
  EXPECT_EQ(current->upserted[0].ocr_status, "incomplete");
  EXPECT_EQ(current->upserted[0].row_version, 3);
  // The full-text index follows the new text.
  const std::string fts = "SELECT count(*) FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1 AND rowid = ?2";
  EXPECT_EQ(store.query_i64(fts, {db::SqlValue(std::string("second")), db::SqlValue(pk)}), 1);
  EXPECT_EQ(store.query_i64(fts, {db::SqlValue(std::string("third")), db::SqlValue(pk)}), 0);
}

TEST_F(DeleteTest, VersionDeleteRefusalsChangeNothing) {
  const std::int64_t two = store.add_image({.id = "two", .sort_key = 60});
  store.add_version(two, "two-0", 0, "x0", 1);
  store.add_version(two, "two-1", 1, "x1", 2);
  const std::int64_t dead = store.add_image({.id = "dead", .sort_key = 61, .deleted_at_ms = 9});
  store.add_version(dead, "dead-0", 0, "d0", 1);
  store.add_version(dead, "dead-1", 1, "d1", 2);
  struct Case {
    const char* record;
    const char* version;
    const char* error;
  };
  const Case cases[] = {
      // One version: refused before the version id is looked at.
      {"a", "a-v1", "数据格式错误：不能删除 图片处理记录的最后一个有效版本"},
      {"a", "nope", "数据格式错误：不能删除 图片处理记录的最后一个有效版本"},
      {"c", "none", "数据格式错误：不能删除 图片处理记录的最后一个有效版本"},
      {"two", "nope", "未找到OCR 版本：nope"},
      {"two", "a-v1", "未找到OCR 版本：a-v1"},  // a version of another record
      {"two", " two-0", "未找到OCR 版本： two-0"},
      {"dead", "dead-0", "未找到图片处理记录：dead"},
      {"missing", "two-0", "未找到图片处理记录：missing"},
      {" two", "two-0", "未找到图片处理记录： two"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    bool committed = true;
    auto r = remove_version(c.record, c.version, &committed);
    ASSERT_FALSE(r) << c.record << "/" << c.version;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(committed);
  }
  EXPECT_EQ(snapshot(), before);

  // An archived record's versions can be deleted.
  const std::int64_t archived = store.query_i64("SELECT record_pk FROM ocr_records WHERE id = 'c'");
  store.add_version(archived, "c-0", 0, "c0", 1);
  store.add_version(archived, "c-1", 1, "c1", 2);
  auto r = remove_version("c", "c-1");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->upserted[0].result, "c0");
  EXPECT_EQ(r->upserted[0].archive_month, "2024-03");
}

// A UI write runs with the default write source, whatever context its thread was left with: an
// AI context whose scope allows no record would otherwise refuse these writes.
TEST_F(DeleteTest, WritesIgnoreTheThreadsAiContext) {
  const std::int64_t pk = store.add_image({.id = "v", .sort_key = 50});
  store.add_version(pk, "v-0", 0, "first", 1);
  store.add_version(pk, "v-1", 1, "second", 2);
  AiWriteContext ai;
  ai.source = kWriteSourceAi;
  ai.operation_id = "op-1";
  ai.scope = AiWriteScope{.images = true, .paste = false, .references = false, .record_filter = {}};
  AiWriteContextGuard thread_context{ai};

  auto removed = remove({"a"});
  ASSERT_TRUE(removed) << removed.error().display();
  ASSERT_TRUE(removed->undo_token);
  auto restored = undo(*removed->undo_token);
  ASSERT_TRUE(restored) << restored.error().display();
  auto version = remove_version("v", "v-1");
  ASSERT_TRUE(version) << version.error().display();
  // The thread's own context is back afterwards.
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);
  EXPECT_EQ(current_ai_write_context().operation_id, "op-1");
}

// Dispatcher-level: the commands' answers and the LAN wake flag.
class DeleteCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    const std::int64_t pk = store_.add_image({.id = "img", .result = "one", .sort_key = 2});
    store_.add_version(pk, "img-0", 0, "zero", 1);
    store_.add_version(pk, "img-1", 1, "one", 2);
    lan_ = std::make_shared<LocalChangeFlag>();
    states_.manage<LocalChangeFlag>(lan_);
    start_dispatcher(store_, register_records_commands);
  }
  void TearDown() override {
    set_record_privacy_refresh_hook(nullptr);
    RecordCommandTest::TearDown();
  }

  SeedStore store_;
  std::shared_ptr<LocalChangeFlag> lan_;
};

TEST_F(DeleteCommandsTest, AnswersAndTheLanFlag) {
  auto nothing = call("delete_history_records", R"({"ids":["missing"]})");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(json::to_compact(*nothing), R"({"upserted":[],"removedIds":[]})");
  EXPECT_FALSE(lan_->raised.load());

  auto removed = call("delete_history_records", R"({"ids":["img"]})");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(lan_->raised.exchange(false));
  const std::string token = removed->get("undoToken")->as_string();
  EXPECT_EQ(json::to_compact(*removed), R"({"upserted":[],"removedIds":["img"],"undoToken":")" + token + R"("})");

  auto blank = call("undo_history_delete", R"({"undoToken":"  "})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "数据格式错误：删除撤销 token 不能为空");
  EXPECT_FALSE(lan_->raised.load());

  auto restored = call("undo_history_delete", R"({"undoToken":")" + token + R"("})");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(lan_->raised.exchange(false));
  const auto* upserted = restored->get("upserted");
  ASSERT_TRUE(upserted && upserted->is_array());
  ASSERT_EQ(upserted->as_array().size(), 1u);
  EXPECT_EQ(upserted->as_array()[0].get("id")->as_string(), "img");

  EXPECT_FALSE(call("delete_history_records", R"({"ids":"img"})"));
  EXPECT_FALSE(call("delete_history_version", R"({"recordId":"img"})"));
}

// A version delete whose read-back fails after the commit answers that error, but its change is
// stored and the LAN session still wakes for it.
TEST_F(DeleteCommandsTest, FailedReadBackAfterCommitStillWakesTheLanSession) {
  // The privacy refresh runs inside the transaction; here it removes the record, so the
  // read-back after the commit finds nothing.
  set_record_privacy_refresh_hook([](const db::Connection& conn, RecordKind, std::string_view id,
                                     const std::optional<std::string>&) -> Result<Unit, StorageError> {
    TOVA_TRY(auto n, conn.execute("DELETE FROM ocr_records WHERE id = ?1", {db::SqlValue(std::string(id))}));
    (void)n;
    return Unit{};
  });
  auto r = call("delete_history_version", R"({"recordId":"img","versionId":"img-0"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到图片处理记录：img");
  EXPECT_TRUE(lan_->raised.load());
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM ocr_records"), 0);
}

}  // namespace
}  // namespace tova::testing
