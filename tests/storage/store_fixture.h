// Helpers shared by the record store tests: a scratch data directory with an open store, and
// small SQL shorthands that fail the test on a database error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/store.h"
#include "storage/schema.h"
#include "support/scratch.h"

namespace tova::store_test {

inline std::unique_ptr<Storage> open_or_fail(const std::filesystem::path& dir, StorageOpenOptions options = {}) {
  auto r = open_storage(dir, options);
  if (!r) {
    ADD_FAILURE() << "open_storage failed: " << r.error().display();
    return nullptr;
  }
  return std::move(r).value();
}

inline void exec(const db::Connection& conn, const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
  auto r = conn.execute(sql, params);
  ASSERT_TRUE(r.ok()) << sql << "\n -> " << r.error().display();
}

inline void exec_batch(const db::Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r.ok()) << sql << "\n -> " << r.error().display();
}

inline std::int64_t query_i64(const db::Connection& conn, const std::string& sql,
                              const std::vector<db::SqlValue>& params = {}) {
  auto r = conn.query_i64(sql, params);
  EXPECT_TRUE(r.ok()) << sql << "\n -> " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : -999;
}

inline std::optional<std::string> query_opt_text(const db::Connection& conn, const std::string& sql,
                                                 const std::vector<db::SqlValue>& params = {}) {
  auto r = conn.query_optional<std::optional<std::string>>(sql, params,
                                                           [](const db::Statement& s) { return s.get_opt_text(0); });
  EXPECT_TRUE(r.ok()) << sql << "\n -> " << (r.ok() ? "" : r.error().display());
  if (!r.ok() || !*r) return std::nullopt;
  return **r;
}

inline std::string query_text(const db::Connection& conn, const std::string& sql,
                              const std::vector<db::SqlValue>& params = {}) {
  return query_opt_text(conn, sql, params).value_or("<none>");
}

// Every row of a query, each row's columns as text ("NULL" for NULL), joined by '|'.
inline std::vector<std::string> query_rows(const db::Connection& conn, const std::string& sql) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << "\n -> " << (stmt.ok() ? "" : stmt.error().display());
  if (!stmt.ok()) return rows;
  for (;;) {
    auto step = stmt->step();
    EXPECT_TRUE(step.ok()) << (step.ok() ? "" : step.error().display());
    if (!step.ok() || !*step) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) line += "|";
      line += stmt->column_is_null(i) ? "NULL" : stmt->column_text(i);
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// A raw read-write connection to the store's file, outside the store's own connections.
inline db::Connection raw_connection(const std::filesystem::path& dir) {
  auto c = db::Connection::open((dir / kDatabaseFileName).native(), db::Connection::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  if (c.ok()) {
    (void)c->pragma_update("foreign_keys", 1);
    (void)c->pragma_update("recursive_triggers", 1);
  }
  return c.ok() ? std::move(c).value() : db::Connection();
}

// Writes a database holding canonical batches 1..N at user_version N (4, 5 or 6).
inline void write_old_version_db(const std::filesystem::path& dir, int version) {
  std::filesystem::create_directories(dir);
  db::Connection conn = raw_connection(dir);
  const auto& batches = canonical_schema_batches();
  for (int i = 0; i < version; ++i) exec_batch(conn, batches[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(conn.pragma_update("user_version", version).ok());
}

// Inserts one asset with a managed occurrence and returns the occurrence's key.
inline std::int64_t insert_asset_file(const db::Connection& conn, const std::string& managed_path) {
  exec(conn, "INSERT INTO assets(kind, content_sha256, created_at_ms) VALUES ('image', NULL, 1)");
  const std::int64_t asset_pk = conn.last_insert_rowid();
  exec(conn, "INSERT INTO asset_files(asset_pk, managed_path) VALUES (?1, ?2)",
       {db::SqlValue(asset_pk), db::SqlValue(managed_path)});
  return conn.last_insert_rowid();
}

// A fresh store in a scratch folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() / "data";
    storage_ = open_or_fail(dir_);
    ASSERT_TRUE(storage_);
  }
  // Runs `work` in a write transaction under `context` and returns the outcome.
  template <typename F>
  Result<Unit, StorageError> write(const AiWriteContext& context, F&& work) {
    AiWriteContextGuard guard(context);
    return run_write_transaction(*storage_, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      return work(conn);
    });
  }
  // A write transaction running plain SQL statements.
  Result<Unit, StorageError> write_sql(const AiWriteContext& context, const std::vector<std::string>& statements) {
    return write(context, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      for (const auto& sql : statements) {
        auto r = conn.execute(sql);
        if (!r) return err(std::move(r).error());
      }
      return Unit{};
    });
  }
  db::Connection& writer() { return storage_->writer().conn; }

  testing::ScratchDir scratch_;
  std::filesystem::path dir_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace tova::store_test
