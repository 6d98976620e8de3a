// The connection wrapper's kept statements: a statement prepared again after being dropped starts
// clean (no bound values, no half-read rows), two loans of one text at once are independent, and a
// statement that outlives its connection is still safe to drop.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"

namespace tova::db {
namespace {

Connection seeded() {
  auto conn = Connection::open_in_memory();
  EXPECT_TRUE(conn.ok());
  Connection c = std::move(conn).value();
  EXPECT_TRUE(c.execute_batch("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
                              "INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c');")
                  .ok());
  return c;
}

std::vector<std::string> values(Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto more = stmt.step();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    out.push_back(stmt.column_is_null(0) ? "NULL" : stmt.column_text(0));
  }
  return out;
}

TEST(StatementReuse, APreparedTextComesBackCleanAfterBeingDropped) {
  Connection conn = seeded();
  const std::string sql = "SELECT v FROM t WHERE k >= ?1 OR ?2 IS NOT NULL ORDER BY k";
  {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, std::int64_t{2}).ok());
    ASSERT_TRUE(stmt->bind(2, "x").ok());
    // Dropped in the middle of its rows, with values bound.
    ASSERT_TRUE(stmt->step().ok());
  }
  auto again = conn.prepare(sql);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->bind(1, std::int64_t{3}).ok());
  // The second parameter was not bound this time: it reads as NULL, not as the earlier "x".
  EXPECT_EQ(values(*again), (std::vector<std::string>{"c"}));

  // The kept statement does not hold the table: a write and a schema change go through.
  EXPECT_TRUE(conn.execute("UPDATE t SET v = 'z' WHERE k = 3").ok());
  EXPECT_TRUE(conn.execute_batch("ALTER TABLE t ADD COLUMN w TEXT").ok());
  auto after = conn.prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(after->bind(1, std::int64_t{3}).ok());
  EXPECT_EQ(values(*after), (std::vector<std::string>{"z"}));
}

TEST(StatementReuse, TwoLoansOfOneTextAtOnceReadApart) {
  Connection conn = seeded();
  const std::string sql = "SELECT v FROM t WHERE k = ?1";
  auto outer = conn.prepare(sql);
  auto inner = conn.prepare(sql);
  ASSERT_TRUE(outer.ok() && inner.ok());
  ASSERT_TRUE(outer->bind(1, std::int64_t{1}).ok());
  ASSERT_TRUE(inner->bind(1, std::int64_t{2}).ok());
  EXPECT_EQ(values(*inner), (std::vector<std::string>{"b"}));
  EXPECT_EQ(values(*outer), (std::vector<std::string>{"a"}));
}

TEST(StatementReuse, ManyTextsAndAStatementOutlivingItsConnection) {
  std::optional<Statement> survivor;
  {
    Connection conn = seeded();
    // More texts than are kept: every one still answers.
    for (int i = 0; i < 200; ++i) {
      auto stmt = conn.prepare("SELECT v FROM t WHERE k = " + std::to_string(i % 3 + 1));
      ASSERT_TRUE(stmt.ok());
      EXPECT_EQ(values(*stmt).size(), 1u);
    }
    auto kept = conn.prepare("SELECT v FROM t");
    ASSERT_TRUE(kept.ok());
    survivor.emplace(std::move(kept).value());
    // A moved connection keeps its statements.
    Connection moved = std::move(conn);
    auto again = moved.prepare("SELECT v FROM t WHERE k = 1");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(values(*again), (std::vector<std::string>{"a"}));
  }
  // The connection is gone; dropping its statement finalizes it instead of keeping it.
  survivor.reset();
}

}  // namespace
}  // namespace tova::db
