// Returning archived image records to the active history: the keys handed out from the last id to
// the first (skipped ids too), the sort key's upper end, the columns and the restore mark written,
// the read-back that leaves out what is no longer active, the user's review of pending AI changes,
// and the command through the executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "records/archive/return_to_active.h"
#include "records/history/history_dto.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kStart = 1'700'000'000'000;

// A wall clock that moves on by one millisecond at every reading, so per-id readings differ.
class SteppingClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return next_.fetch_add(1); }
  MonoInstant monotonic() const override { return MonoInstant(0); }

 private:
  mutable std::atomic<std::int64_t> next_{kStart};
};

struct Columns {
  std::optional<std::string> archived_month;
  std::int64_t sort_key = 0;
  std::int64_t row_version = 0;
  std::int64_t updated_at_ms = 0;
};

class ReturnToActiveTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(std::make_shared<SteppingClock>()); }
  void TearDown() override { set_clock(nullptr); }

  Result<std::vector<HistoryRecordDto>, StorageError> move(const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& approved = {}) {
    return unarchive_history_records(store.storage(), ids, approved);
  }
  std::vector<std::string> moved_ids(const std::vector<std::string>& ids) {
    auto r = move(ids);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r)
      for (const auto& dto : *r) out.push_back(dto.id);
    return out;
  }
  Columns columns(const std::string& id) {
    Columns c;
    const auto text = [&](const char* column) {
      return store.query_i64(std::string("SELECT ") + column + " FROM ocr_records WHERE id = ?1", {db::SqlValue(id)});
    };
    c.sort_key = text("sort_key");
    c.row_version = text("row_version");
    c.updated_at_ms = text("updated_at_ms");
    if (store.query_i64("SELECT archived_month IS NOT NULL FROM ocr_records WHERE id = ?1", {db::SqlValue(id)}))
      c.archived_month = "set";
    return c;
  }
  // Every written column of every record, to show that a refusal changed nothing.
  std::int64_t fingerprint() {
    return store.query_i64(
        "SELECT COALESCE(SUM(record_pk * 7 + sort_key % 1000003 + row_version * 13 + updated_at_ms % 1000 + "
        "(archived_month IS NULL) * 101), 0) FROM ocr_records");
  }

  SeedStore store;
};

TEST_F(ReturnToActiveTest, KeysRunFromTheLastIdAndSkippedIdsStillTakeOne) {
  store.add_image({.id = "a", .sort_key = 10, .archived_month = "2024-01"});
  store.add_image({.id = "b", .sort_key = 20, .archived_month = "2024-02"});
  store.add_image({.id = "active", .sort_key = 100});
  store.add_image({.id = "deleted", .sort_key = 5, .archived_month = "2024-01", .deleted_at_ms = 7});
  // base = 101. Reversed walk: a 101, none 102, deleted 103, b 104, active 105, a 106.
  EXPECT_EQ(moved_ids({"a", "active", "b", "deleted", "none", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(columns("a").sort_key, 101);
  EXPECT_EQ(columns("b").sort_key, 104);
  EXPECT_FALSE(columns("a").archived_month);
  EXPECT_FALSE(columns("b").archived_month);
  EXPECT_EQ(columns("a").row_version, 2);  // moved once although listed twice
  EXPECT_EQ(columns("b").row_version, 2);
  // Left as they were.
  EXPECT_EQ(columns("active").sort_key, 100);
  EXPECT_EQ(columns("active").row_version, 1);
  EXPECT_TRUE(columns("deleted").archived_month);
  EXPECT_EQ(columns("deleted").sort_key, 5);

  // The next base comes from the largest stored key (104), not from the keys the skipped ids took.
  // The first id ends on top; the last one is written first, with the earlier time.
  store.add_image({.id = "c", .sort_key = 1, .archived_month = "2024-03"});
  store.add_image({.id = "d", .sort_key = 2, .archived_month = "2024-03"});
  EXPECT_EQ(moved_ids({"c", "d"}), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(columns("c").sort_key, 106);
  EXPECT_EQ(columns("d").sort_key, 105);
  EXPECT_GT(columns("c").updated_at_ms, columns("d").updated_at_ms);
  EXPECT_GE(columns("d").updated_at_ms, kStart);

  // Nothing to move: no key is written and nothing is reported.
  EXPECT_TRUE(moved_ids({}).empty());
  EXPECT_TRUE(moved_ids({"active", "none"}).empty());
  EXPECT_EQ(store.query_i64("SELECT MAX(sort_key) FROM ocr_records"), 106);
}

TEST_F(ReturnToActiveTest, TheLargestSortKey) {
  struct Case {
    const char* name;
    std::int64_t largest_existing;
    std::vector<std::string> ids;
    std::optional<std::int64_t> key_of_a;  // nothing: the call fails and changes nothing
  };
  const std::vector<Case> cases = {
      {"existing key at the top, even with no ids", kI64Max, {}, std::nullopt},
      {"existing key at the top", kI64Max, {"a"}, std::nullopt},
      {"the only key left cannot be passed", kI64Max - 1, {"a"}, std::nullopt},
      {"a skipped id uses up the last key", kI64Max - 2, {"a", "none"}, std::nullopt},
      {"one key below the top", kI64Max - 2, {"a"}, kI64Max - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore fresh;
    fresh.add_image({.id = "top", .sort_key = c.largest_existing});
    fresh.add_image({.id = "a", .sort_key = 1, .archived_month = "2024-01"});
    auto r = unarchive_history_records(fresh.storage(), c.ids, {});
    if (!c.key_of_a) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "数据完整性检查失败：OCR sort_key 已达到 INTEGER 上限");
      EXPECT_EQ(fresh.query_i64("SELECT sort_key FROM ocr_records WHERE id = 'a'"), 1);
      EXPECT_EQ(fresh.query_i64("SELECT archived_month IS NOT NULL AND row_version = 1 FROM ocr_records "
                                "WHERE id = 'a'"),
                1);
      EXPECT_EQ(fresh.query_i64("SELECT COUNT(*) FROM record_activity WHERE restored_at_ms IS NOT NULL"), 0);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(fresh.query_i64("SELECT sort_key FROM ocr_records WHERE id = 'a'"), *c.key_of_a);
    }
  }
}

TEST_F(ReturnToActiveTest, TheRestoreMarkPutsTheFirstIdLast) {
  store.add_image({.id = "a", .archived_month = "2024-01"});
  store.add_image({.id = "b", .archived_month = "2024-01"});
  store.set_activity("ocr", "earlier", 1, 2, 7);
  // A record without an activity row gets one.
  store.exec("DELETE FROM record_activity WHERE record_id = 'a'");
  ASSERT_EQ(moved_ids({"a", "b"}), (std::vector<std::string>{"b", "a"}));
  const auto order = [&](const char* id) {
    return store.query_i64("SELECT restore_order FROM record_activity WHERE kind = 'ocr' AND record_id = ?1",
                           {db::SqlValue(std::string(id))});
  };
  EXPECT_EQ(order("b"), 8);
  EXPECT_EQ(order("a"), 9);
  EXPECT_EQ(store.query_i64("SELECT COUNT(*) FROM record_activity WHERE kind = 'ocr' AND record_id IN ('a','b') "
                            "AND restored_at_ms > 0"),
            2);
}

TEST_F(ReturnToActiveTest, TheReadBackLeavesOutWhatIsNoLongerActive) {
  store.add_image({.id = "kept", .archived_month = "2024-01"});
  store.add_version(store.add_image({.id = "again", .archived_month = "2024-01"}), "v-again", 0, "text", 1);
  store.add_image({.id = "gone", .archived_month = "2024-01"});
  // Stands in for another writer that, between the commit and the read-back, archives one record
  // again and deletes another: the rows change with the return itself, so the read-back meets them.
  store.exec(
      "CREATE TRIGGER test_rearchive AFTER UPDATE OF sort_key ON ocr_records WHEN NEW.id = 'again' BEGIN "
      "UPDATE ocr_records SET archived_month = '2024-05' WHERE id = 'again'; END");
  store.exec(
      "CREATE TRIGGER test_soft_delete AFTER UPDATE OF sort_key ON ocr_records WHEN NEW.id = 'gone' BEGIN "
      "UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'gone'; END");
  auto r = move({"kept", "again", "gone"});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const HistoryRecordDto& dto = r->front();
  EXPECT_EQ(dto.id, "kept");
  EXPECT_FALSE(dto.archive_month);
  EXPECT_EQ(dto.row_version, 2);
  EXPECT_EQ(dto.sort_key, columns("kept").sort_key);
}

TEST_F(ReturnToActiveTest, APendingAiArchiveNeedsTheUsersApproval) {
  store.add_image({.id = "a", .sort_key = 3});
  store.add_image({.id = "b", .sort_key = 4, .archived_month = "2024-01"});
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES('op','task','Task','edit','fp',1,'running')");
  {
    AiWriteContext ai;
    ai.source = kWriteSourceAi;
    ai.operation_id = "op";
    AiWriteScope scope;
    scope.images = true;
    scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
    ai.scope = scope;
    AiWriteContextGuard guard{std::move(ai)};
    auto archived = run_write_transaction(store.storage(), [](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_TRY(const auto changed, conn.execute("UPDATE ocr_records SET archived_month = '2024-06' WHERE id = 'a'"));
      (void)changed;
      return Unit{};
    });
    ASSERT_TRUE(archived) << archived.error().display();
  }
  const std::string change = [&] {
    auto guard = lock_read_connection(store.storage());
    auto id = (*guard)->query_text("SELECT id FROM ai_changes WHERE record_id = 'a' AND status = 'pending'");
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }();

  // A pool thread left with the AI operation's context must not lend it to the user's return.
  AiWriteContext leftover;
  leftover.source = kWriteSourceAi;
  leftover.operation_id = "op";
  AiWriteContextGuard stale{std::move(leftover)};
  const std::int64_t before = fingerprint();
  for (const auto& approved : {std::vector<std::string>{}, std::vector<std::string>{"another-change"}}) {
    auto refused = move({"b", "a"}, approved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
    EXPECT_EQ(fingerprint(), before);  // b, walked after a, is not moved either
  }
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);

  auto moved = move({"b", "a"}, {change});
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].id, "a");
  EXPECT_EQ((*moved)[1].id, "b");
  EXPECT_EQ(store.query_i64("SELECT COUNT(*) FROM ai_changes WHERE id = ?1 AND status = 'pending'",
                            {db::SqlValue(change)}),
            0);
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);
}

class ReturnToActiveExecutableTest : public AppHomeTest {};

TEST_F(ReturnToActiveExecutableTest, AnswersAndRefusals) {
  seed(
      "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,archived_month,created_at_ms,updated_at_ms) "
      "VALUES ('a',5,'one',1,'2024-01',5,5), ('b',6,'two',2,'2024-01',6,6);");
  auto moved = invoke("move_archived_history_to_active", R"({"ids":["a","b","none"]})");
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  // b (listed last, written first) comes first with the base key 4; a follows with 5.
  const auto b_at = moved.out.find(R"("id":"b")");
  const auto a_at = moved.out.find(R"("id":"a")");
  ASSERT_NE(b_at, std::string::npos) << moved.out;
  ASSERT_NE(a_at, std::string::npos) << moved.out;
  EXPECT_LT(b_at, a_at) << moved.out;
  EXPECT_LT(moved.out.find(R"("sortKey":4,"rowVersion":2)"), a_at) << moved.out;
  EXPECT_GT(moved.out.find(R"("sortKey":5,"rowVersion":2)"), a_at) << moved.out;
  EXPECT_EQ(moved.out.find(R"({"upserted":[{)"), 0u) << moved.out;
  EXPECT_NE(moved.out.find(R"("removedIds":[]})"), std::string::npos) << moved.out;
  EXPECT_EQ(moved.out.find("undoToken"), std::string::npos) << moved.out;

  auto again = invoke("move_archived_history_to_active", R"({"ids":[],"aiReview":{"changeIds":[]}})");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "{\"upserted\":[],\"removedIds\":[]}\n");

  // Refused arguments end in the dispatcher and record nothing.
  for (const char* args : {R"({})", R"({"ids":"a"})", R"({"ids":[1]})", R"({"ids":[],"aiReview":{"changeIds":"x"}})"}) {
    auto bad = invoke("move_archived_history_to_active", args);
    EXPECT_EQ(bad.exit_code, 1) << args;
  }
  EXPECT_TRUE(log_lines().empty());

  seed("UPDATE ocr_records SET sort_key = 9223372036854775807 WHERE id = 'a';");
  auto full = invoke("move_archived_history_to_active", R"({"ids":["b"]})");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "数据完整性检查失败：OCR sort_key 已达到 INTEGER 上限\n");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"history_write")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tova::testing
