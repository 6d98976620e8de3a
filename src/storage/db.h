// A thin, owning wrapper over SQLite connections and prepared statements. Storage code of every
// subsystem talks to the database through these types, so sqlite3.h stays inside the store's .cpp
// files. Every failure is a StorageError of the Sqlite kind carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "storage/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tova::db {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

enum class ColumnType { Null, Integer, Real, Text, Blob };

template <typename T>
using StorageResult = Result<T, StorageError>;
using StorageStatus = Result<Unit, StorageError>;

// A connection's prepared statements kept for reuse (reset, bindings cleared), keyed by their
// SQL text; shared with the statements on loan so that one outliving its connection finalizes.
class StatementCache;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  // A statement that goes back to `home` under `sql` when dropped.
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> home, std::string sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  StorageStatus bind(int index, std::int64_t value);
  StorageStatus bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  StorageStatus bind(int index, double value);
  StorageStatus bind(int index, std::string_view text);
  StorageStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  StorageStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  StorageStatus bind(int index, std::nullptr_t);
  StorageStatus bind(int index, const SqlValue& value);
  template <typename T>
  StorageStatus bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the values to parameters 1, 2, ... in order.
  StorageStatus bind_all(const std::vector<SqlValue>& values);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  StorageResult<bool> step();
  // Steps until done, ignoring any rows; returns the connection's change count of the statement.
  StorageResult<std::int64_t> run();
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  // Raw readers (SQLite's own conversions); use the checked readers for row fields.
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  bool column_is_null(int column) const;

  // Checked readers: the column must hold the field's storage class (NULL only for the optional
  // forms), else the binding's column-type error.
  StorageResult<std::int64_t> get_i64(int column) const;
  StorageResult<std::optional<std::int64_t>> get_opt_i64(int column) const;
  StorageResult<std::string> get_text(int column) const;
  StorageResult<std::optional<std::string>> get_opt_text(int column) const;
  // The text in SQLite's own buffer, valid until the next step, reset or read of the column.
  StorageResult<std::string_view> get_text_view(int column) const;
  StorageResult<double> get_f64(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  StorageError column_type_error(int column) const;
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> home_;
  std::string sql_;
};

class Connection {
 public:
  enum class OpenMode {
    ReadWriteCreate,  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX
    ReadWrite,        // SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX
    ReadOnly,         // SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
  };

  Connection() = default;
  explicit Connection(sqlite3* db);
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a database file (no URI names). A path with a NUL byte fails with the binding's NUL error.
  static StorageResult<Connection> open(const std::string& path, OpenMode mode);
  // A private in-memory database.
  static StorageResult<Connection> open_in_memory();

  // Frees the pages its cache holds and no statement uses; later reads fetch them again.
  void release_memory() const;
  // The bytes its page cache holds.
  std::int64_t page_cache_bytes() const;
  // How many pages it fetched from the file rather than its cache since the last call (since the
  // open for the first one).
  std::int64_t take_page_fetches() const;
  // Finalizes the statements kept for later prepares (see prepare).
  void drop_kept_statements() const;

  // Runs every statement of a text in order (a batch); rows are ignored.
  StorageStatus execute_batch(std::string_view sql) const;
  // Prepares, binds and runs one statement; returns its change count.
  StorageResult<std::int64_t> execute(std::string_view sql,
                                      const std::vector<SqlValue>& params = {}) const;
  // A statement of one SQL text; page reads prepare the same few texts many times, so a dropped
  // statement is kept (reset) for the next prepare of that text.
  StorageResult<Statement> prepare(std::string_view sql) const;

  // Reads the first row of a query with `map` (a function of the statement returning
  // StorageResult<T>); nullopt when there is no row.
  template <typename T, typename Map>
  StorageResult<std::optional<T>> query_optional(std::string_view sql,
                                                 const std::vector<SqlValue>& params,
                                                 Map&& map) const {
    auto stmt = prepare(sql);
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return std::optional<T>{};
    StorageResult<T> value = map(*stmt);
    if (!value) return err(std::move(value).error());
    return std::optional<T>{std::move(value).value()};
  }
  // The first column of the first row as a signed integer; no row is the no-rows error.
  StorageResult<std::int64_t> query_i64(std::string_view sql,
                                        const std::vector<SqlValue>& params = {}) const;
  // The first column of the first row as text; no row is the no-rows error.
  StorageResult<std::string> query_text(std::string_view sql,
                                        const std::vector<SqlValue>& params = {}) const;

  // Sets a pragma: "PRAGMA name = value" (texts as quoted SQL literals), rows ignored.
  StorageStatus pragma_update(std::string_view name, std::int64_t value) const;
  StorageStatus pragma_update(std::string_view name, std::string_view text) const;
  StorageStatus set_busy_timeout_ms(int ms) const;

  // True outside any transaction.
  bool is_autocommit() const;
  // Whether the main schema holds a table of that name, from the connection's parsed schema (no
  // query runs).
  bool has_table(const std::string& name) const;
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;

  // Closes the connection now (the destructor does it otherwise).
  void close();
  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

// The error of the last failed call on a connection.
StorageError last_error(sqlite3* db, int code);

// The result of sqlite3_libversion_number() and sqlite3_libversion() of the linked library.
int sqlite_library_version_number();
std::string sqlite_library_version();

}  // namespace tova::db
