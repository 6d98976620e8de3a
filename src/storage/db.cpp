/*
 * Wraps SQLite handles in movable owners and turns result codes into StorageError values. A
 * Connection compiles SQL into a Statement, which is bound, stepped and read, and on destruction
 * goes back to the connection's StatementCache for the next prepare of the same text. Connection
 * and loaned statements share ownership of that cache, so a statement dropped after the connection
 * closed still finds it and is finalized. Batches bypass the cache. Connections are opened without
 * SQLite's own mutex, so one connection and its statements must not be used by two threads at
 * once.
 */
#include "storage/db.h"

#include <sqlite3.h>

#include <cstring>
#include <list>
#include <utility>

namespace tova::db {

namespace {

// Supplies the type word for column-type errors, so a text found where an integer was wanted is
// reported as "Text".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

std::string quote_sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

}  // namespace

// Must run right after the failing call, since the next call on the connection replaces the
// message and code. The connection gives the extended code, for example 2067 for a UNIQUE
// violation where the primary code is 19. Without a connection only the generic text of the code
// is available.
StorageError last_error(sqlite3* db, int code) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  int extended = db ? sqlite3_extended_errcode(db) : code;
  return SqliteError::failure(extended, msg ? msg : sqlite3_errstr(code));
}

int sqlite_library_version_number() { return sqlite3_libversion_number(); }
std::string sqlite_library_version() { return sqlite3_libversion(); }

// ---------------------------------------------------------------------------------------------
// StatementCache

class StatementCache {
 public:
  // Small enough for the linear search in take. Returning a statement to a full cache makes 65
  // entries, and the one at the back is finalized.
  static constexpr std::size_t kCapacity = 64;

  ~StatementCache() { close(); }

  // A kept statement of `sql`, or null.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != sql) continue;
      sqlite3_stmt* stmt = it->second;
      // Taken out of the list while on loan, so two users never step the same handle. A second
      // prepare of the same text meanwhile compiles its own statement, and both may later be kept
      // under equal keys; the newer is found first.
      entries_.erase(it);
      return stmt;
    }
    return nullptr;
  }

  // Keeps a dropped statement, newest first; the oldest beyond the capacity is finalized. After
  // the connection closed, the statement is finalized at once.
  void give_back(sqlite3_stmt* stmt, std::string sql) {
    // Resetting ends the statement's read, which could otherwise hold a transaction open while it
    // sits in the cache. The return code is ignored because it only repeats the error of the last
    // step.
    sqlite3_reset(stmt);
    // Reset alone keeps bound values, so they are cleared to keep one caller's parameters from
    // reaching the next.
    sqlite3_clear_bindings(stmt);
    if (closed_) {
      sqlite3_finalize(stmt);
      return;
    }
    entries_.emplace_front(std::move(sql), stmt);
    if (entries_.size() > kCapacity) {
      sqlite3_finalize(entries_.back().second);
      entries_.pop_back();
    }
  }

  // Finalizes every kept statement; later ones are kept again.
  void clear() {
    for (auto& entry : entries_) sqlite3_finalize(entry.second);
    entries_.clear();
  }

  void close() {
    clear();
    // From here on give_back finalizes instead of keeping, which lets statements still on loan end
    // properly.
    closed_ = true;
  }

 private:
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> home, std::string sql)
    : stmt_(stmt), db_(db), home_(std::move(home)), sql_(std::move(sql)) {}

// Gives up the handle once: to the cache if the statement came from one, else by finalizing it.
// Clearing stmt_ makes a second call do nothing, which the destructor relies on after a move.
void Statement::release() {
  if (!stmt_) return;
  if (home_)
    home_->give_back(stmt_, std::move(sql_));
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  home_.reset();
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      home_(std::move(other.home_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back before its handle is overwritten, or it would leak.
    // The self-check above keeps a self-assignment from releasing the very handle it should keep.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    home_ = std::move(other.home_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

// SQLite refuses a bind with SQLITE_MISUSE on a statement that has been stepped and not reset, so
// reset comes before binding again. This holds for the other overloads too.
StorageStatus Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return err(last_error(db_, rc));
  return Unit{};
}

StorageStatus Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return err(last_error(db_, rc));
  return Unit{};
}

StorageStatus Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call. The explicit
  // length means the text needs no terminator.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(last_error(db_, rc));
  return Unit{};
}

StorageStatus Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return err(last_error(db_, rc));
  return Unit{};
}

StorageStatus Statement::bind(int index, const SqlValue& value) {
  // The variant's current type picks the overload; a nullptr_t binds SQL NULL.
  return std::visit([&](const auto& v) { return bind(index, v); }, value);
}

StorageStatus Statement::bind_all(const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Vector index 0 goes to parameter 1. Stops at the first failure, such as SQLITE_RANGE when
    // there are more values than parameters; parameters beyond the last value keep what they had,
    // NULL on a freshly prepared statement.
    auto s = bind(static_cast<int>(i + 1), values[i]);
    if (!s) return s;
  }
  return Unit{};
}

StorageResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Every code other than a row or completion is an error, SQLITE_BUSY included; nothing is
  // retried here.
  return err(last_error(db_, rc));
}

StorageResult<std::int64_t> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return err(std::move(r).error());
    if (!*r) break;
  }
  // Read at once, because the count belongs to the connection and a later write replaces it.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* n = sqlite3_column_name(stmt_, column);
  // SQLite returns null when it runs out of memory or the column is out of range.
  return n ? n : "";
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its byte count, since fetching may convert the value and the count
  // must describe the converted form. NULL gives an empty string, so callers who must tell the two
  // apart use the optional reader.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

StorageError Statement::column_type_error(int column) const {
  return SqliteError::invalid_column_type(column, column_name(column),
                                          storage_class_name(sqlite3_column_type(stmt_, column)));
}

StorageResult<std::int64_t> Statement::get_i64(int column) const {
  // The type is checked before reading because SQLite would otherwise convert silently, turning
  // the text "abc" into 0.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return err(column_type_error(column));
  return column_int64(column);
}

StorageResult<std::optional<std::int64_t>> Statement::get_opt_i64(int column) const {
  int t = sqlite3_column_type(stmt_, column);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return err(column_type_error(column));
  return std::optional<std::int64_t>{column_int64(column)};
}

StorageResult<std::string> Statement::get_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return err(column_type_error(column));
  return column_text(column);
}

StorageResult<std::string_view> Statement::get_text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return err(column_type_error(column));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

StorageResult<std::optional<std::string>> Statement::get_opt_text(int column) const {
  int t = sqlite3_column_type(stmt_, column);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return err(column_type_error(column));
  return std::optional<std::string>{column_text(column)};
}

StorageResult<double> Statement::get_f64(int column) const {
  int t = sqlite3_column_type(stmt_, column);
  // Integers are accepted too, since a whole number may be stored as one: 3 reads as 3.0, while
  // the text "3" is an error.
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return column_double(column);
  return err(column_type_error(column));
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::release_memory() const {
  if (db_) sqlite3_db_release_memory(db_);
}

std::int64_t Connection::page_cache_bytes() const {
  int used = 0, highest = 0;
  if (db_) sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

std::int64_t Connection::take_page_fetches() const {
  int misses = 0, highest = 0;
  // The final 1 resets the counter. With 120 misses, then 30 more, successive calls return 120 and
  // 30.
  if (db_) sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
  return misses;
}

void Connection::drop_kept_statements() const {
  // Statements on loan are untouched and return to the cache when dropped.
  if (cache_) cache_->clear();
}

void Connection::close() {
  if (cache_) {
    // Kept statements are finalized while the connection is still open. Loaned ones hold their own
    // reference to the cache, see it closed, and finalize themselves later. Both members end up
    // null, so closing twice is harmless.
    cache_->close();
    cache_.reset();
  }
  if (db_) {
    // Statements are owned by their Statement objects and finalized before the connection goes;
    // close_v2 would keep a zombie handle alive should one still be open.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

StorageResult<Connection> Connection::open(const std::string& path, OpenMode mode) {
  // c_str would end at the first NUL and open another file: "a", NUL, "b" would open "a". The
  // error reports position 1 for it.
  if (auto pos = path.find('\0'); pos != std::string::npos) return err(StorageError(SqliteError::nul_in_text(pos)));
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message lives in it, so it is
    // copied before the handle is closed, which the failure still requires.
    StorageError e = last_error(db, rc);
    if (db) sqlite3_close_v2(db);
    return err(std::move(e));
  }
  return Connection(db);
}

StorageResult<Connection> Connection::open_in_memory() {
  return open(":memory:", OpenMode::ReadWriteCreate);
}

// Compiles and runs one statement at a time, so a later one may use a table an earlier one
// created. There is no transaction around the batch: if the third statement fails, the first two
// stand unless the text opened a transaction itself.
StorageStatus Connection::execute_batch(std::string_view sql) const {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return err(last_error(db_, rc));
    if (!raw) break;  // only whitespace or comments remain
    Statement stmt(raw, db_);
    auto r = stmt.run();
    if (!r) return err(std::move(r).error());
    p = tail;
  }
  return Unit{};
}

StorageResult<Statement> Connection::prepare(std::string_view sql) const {
  if (cache_) {
    // The key is the exact text, so a difference in spacing or case compiles a separate statement.
    // A kept one survives schema changes because SQLite recompiles statements made by prepare_v2
    // when needed.
    if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(kept, db_, cache_, std::string(sql));
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(last_error(db_, rc));
  // Blank or comment-only text compiles to no statement without an SQLite error, so one is made
  // here to keep callers from getting a null handle.
  if (!raw) return err(StorageError(SqliteError::failure(SQLITE_MISUSE, "empty SQL statement")));
  if (cache_) return Statement(raw, db_, cache_, std::string(sql));
  return Statement(raw, db_);
}

StorageResult<std::int64_t> Connection::execute(std::string_view sql,
                                                const std::vector<SqlValue>& params) const {
  auto stmt = prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
  return stmt->run();
}

StorageResult<std::int64_t> Connection::query_i64(std::string_view sql,
                                                  const std::vector<SqlValue>& params) const {
  auto r = query_optional<std::int64_t>(sql, params, [](const Statement& s) { return s.get_i64(0); });
  if (!r) return err(std::move(r).error());
  // Three layers: r holds an error or an optional, and the optional is empty when no row came. A
  // row holding NULL is different: max(x) over an empty table yields one, and get_i64 reports a
  // column-type error.
  if (!*r) return err(StorageError(SqliteError::no_rows()));
  return **r;
}

StorageResult<std::string> Connection::query_text(std::string_view sql,
                                                  const std::vector<SqlValue>& params) const {
  auto r = query_optional<std::string>(sql, params, [](const Statement& s) { return s.get_text(0); });
  if (!r) return err(std::move(r).error());
  if (!*r) return err(StorageError(SqliteError::no_rows()));
  return std::move(**r);
}

StorageStatus Connection::pragma_update(std::string_view name, std::int64_t value) const {
  return execute_batch("PRAGMA " + std::string(name) + " = " + std::to_string(value));
}

StorageStatus Connection::pragma_update(std::string_view name, std::string_view text) const {
  return execute_batch("PRAGMA " + std::string(name) + " = " + quote_sql_literal(text));
}

StorageStatus Connection::set_busy_timeout_ms(int ms) const {
  // Zero or a negative number turns waiting off, so a locked database fails at once.
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return err(last_error(db_, rc));
  return Unit{};
}

bool Connection::is_autocommit() const { return db_ && sqlite3_get_autocommit(db_) != 0; }
bool Connection::has_table(const std::string& name) const {
  // With no column named, SQLite only checks that the table exists. "main" leaves out temporary
  // and attached databases; a view, or any failure, reads as false.
  return db_ && sqlite3_table_column_metadata(db_, "main", name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr) == SQLITE_OK;
}
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace tova::db
