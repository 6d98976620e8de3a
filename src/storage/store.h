// The record database: "pelkaro.sqlite3" in the data directory, its connections and the one way
// every part of the program reaches it.
//
//   open_storage(data_dir, options)        -> the open Storage (schema created/verified/migrated)
//   StorageState                           -> the Storage behind a reader/writer lock (app state)
//   read_storage_state / write_storage_state
//   lock_read_connection / lock_writer_connection
//   run_write_transaction / run_read_transaction
//
// Lock order: the StorageState lock first, then one connection mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "core/poison.h"

namespace tova {

inline constexpr const char* kDatabaseFileName = "pelkaro.sqlite3";

enum class JournalPreference { Automatic = 0, Wal = 1, Delete = 2 };
enum class JournalMode { Wal, Rollback, Memory };

struct StorageOpenOptions {
  // Busy timeout of every connection; in milliseconds it must fit a signed 32-bit integer.
  std::chrono::nanoseconds busy_timeout = std::chrono::seconds(5);
  bool synchronous_full = true;  // synchronous FULL, else NORMAL
  JournalPreference journal_preference = JournalPreference::Automatic;
  // When false, the open leaves AI operations in state "running" and assistant messages in state
  // "streaming" as they are instead of closing them as interrupted. A process that reopens the
  // store it is itself running (the data directory move) must not end its own live work; every
  // other open is a fresh start and repairs what a previous process left behind.
  bool repair_interrupted_ai_work = true;
};

// The cache of record pages every open Storage carries (filled by the record page readers):
// entries keyed by text, valid while both change stamps still match the database.
struct RecordPageCacheEntry {
  std::string key;
  std::shared_ptr<const void> page;  // the page reader's own result type
  std::size_t weight = 0;            // the value's weight, the key's length included
};
struct RecordPageCache {
  std::deque<RecordPageCacheEntry> entries;
  std::int64_t data_version = 0;   // "PRAGMA data_version" when filled
  std::int64_t total_changes = 0;  // the connection's total change count when filled
};

// A database connection behind its own poisonable mutex.
struct GuardedConnection {
  PoisonMutex mutex;
  db::Connection conn;
};

// One place of the read pool. Its connection is opened the first time a reader needs it (each one
// parses the whole schema and keeps its own page cache, so a program reading one request at a time
// should hold one); `opened` is set, under the mutex, once `conn` is open, and cleared, under the
// mutex, when the idle sweep closes it. `last_taken` is when it was last handed out (steady clock),
// or, for the first place, taken by the idle sweep for a look at its page cache.
struct PooledConnection : GuardedConnection {
  std::atomic<bool> opened{false};
  std::atomic<std::chrono::steady_clock::rep> last_taken{0};
  // The thread it was last handed to: while the mutex is held, the thread holding it.
  std::atomic<std::thread::id> taken_by{};
  // When the idle sweep last emptied its page cache (steady clock; the sweep's alone).
  std::optional<std::chrono::steady_clock::rep> cache_given_up_at;
};

using ConnectionGuard = PoisonGuard<db::Connection>;
using RecordPageCacheGuard = PoisonGuard<RecordPageCache>;

// One open record database. Dropping it closes every connection.
class Storage {
 public:
  Storage(std::filesystem::path database_path, db::Connection writer);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The database file; absent only for a storage without a disk file.
  const std::optional<std::filesystem::path>& database_path() const { return database_path_; }
  // The folder holding the database file.
  std::optional<std::filesystem::path> data_directory() const;
  // The places of the read pool, opened or not; 0 without a pool.
  std::size_t read_pool_size() const { return read_pool_.size(); }
  // How many of them hold an open connection.
  std::size_t open_read_connections() const;

  // Internal to the store: the pieces the lock functions work on.
  GuardedConnection& writer() { return *writer_; }
  std::vector<std::unique_ptr<PooledConnection>>& read_pool() { return read_pool_; }
  std::atomic<std::size_t>& next_read() { return next_read_; }
  PoisonMutex& record_page_cache_mutex() { return cache_mutex_; }
  RecordPageCache& record_page_cache_unlocked() { return cache_; }
  // The busy timeout the pooled connections are opened with.
  int read_busy_timeout_ms() const { return read_busy_timeout_ms_; }
  void set_read_busy_timeout_ms(int ms) { read_busy_timeout_ms_ = ms; }

  // How long a pooled connection after the first may go untaken before it is closed (a burst of
  // requests opens them; each holds its own parsed schema, 6.5 MB, for as long as it is open: the
  // window's first page of a large library opens all of them). It opens again when a reader needs
  // it, which only a reader finding the open ones busy past the grace below does, on its own
  // thread: a burst's connections go a moment after it rather than half a minute. The first
  // connection stays open.
  static constexpr std::chrono::milliseconds kReadIdleClose{2000};
  void set_read_idle_close(std::chrono::milliseconds idle);
  // How long a reader that finds every open connection busy waits for one of them before it opens
  // another: until the one taken last has been held this long. Opening one parses the whole schema
  // (10–40 ms and 6 MB), longer than most reads take, so a burst of short reads at start-up is
  // served by the connections already open, while a reader behind reads already held this long
  // opens another at once, as does a thread that holds every busy one itself.
  static constexpr std::chrono::milliseconds kReadOpenGrace{20};
  void set_read_open_grace(std::chrono::milliseconds grace) { read_open_grace_ms_.store(grace.count()); }
  std::chrono::milliseconds read_open_grace() const { return std::chrono::milliseconds(read_open_grace_ms_.load()); }
  // Started with the pool: a few times per idle period, closes the connections after the first
  // that are free and were not taken for the whole period, and has the first one give up its
  // cached pages once a burst of reads is over (see below).
  void start_idle_sweep();
  // The writer's cached pages, likewise, looked at by the thread that takes the writer (at most
  // once a quarter of the period): code and tests holding the writer's connection without its
  // lock would otherwise meet the sweep on it. Called under the writer's lock.
  void look_at_writer_cache();
  // The page caches of the first pooled connection and of the writer fill to 2 MB each in a burst
  // of reads (the window's first page of a large library) and later reads find those pages in the
  // system's file cache. Both are taken every few milliseconds by background work, so neither is
  // ever idle for a period: a cache of more than kCacheKeptBytes is emptied (by the sweep for the
  // first reader when it finds it free, on a take for the writer) once the connection fetched at
  // most kBurstOverFetches pages from the file since the look before, a quarter of the period or
  // more earlier (a background read fetches a handful; a list's next page many, and emptying the
  // cache between those pages would slow each of them), at most once per period.
  static constexpr std::int64_t kCacheKeptBytes = 256 * 1024;
  static constexpr std::int64_t kBurstOverFetches = 32;

 private:
  std::vector<std::unique_ptr<PooledConnection>> read_pool_;
  std::optional<std::filesystem::path> database_path_;
  std::unique_ptr<GuardedConnection> writer_;
  std::atomic<std::size_t> next_read_{0};
  int read_busy_timeout_ms_ = 0;
  // The idle sweep's thread, its period and its stop request.
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  std::thread sweep_;
  bool sweep_stop_ = false;
  std::chrono::milliseconds read_idle_close_ = kReadIdleClose;
  // When the writer's page cache was last looked at and emptied (under the writer's lock), and the
  // period the looks follow.
  std::optional<std::chrono::steady_clock::rep> writer_last_look_;
  std::optional<std::chrono::steady_clock::rep> writer_cache_given_up_at_;
  std::atomic<std::chrono::milliseconds::rep> writer_look_period_ms_{kReadIdleClose.count()};
  std::atomic<std::chrono::milliseconds::rep> read_open_grace_ms_{kReadOpenGrace.count()};
  PoisonMutex cache_mutex_;
  RecordPageCache cache_;
};

// Opens (creating when needed) the database in `data_dir`, brings its schema to version 7,
// verifies it, runs the migrations and builds the read pool: its first connection is opened here
// (when that fails, the store runs without a pool), the others when the readers first need them.
Result<std::unique_ptr<Storage>, StorageError> open_storage(const std::filesystem::path& data_dir,
                                                            const StorageOpenOptions& options = {});

// Whether a reader that finds every open connection busy first waits the store's open grace for one
// of them (AfterGrace) or opens the next place at once (AtOnce: a caller holding the writer).
enum class ReadOpen { AfterGrace, AtOnce };

// A guard over one connection: a pooled read-only connection, or the writer without a pool. It
// takes the lowest free pooled connection that is open; when every open one is busy, it waits for
// one until the one taken last has been held for the store's open grace (see ReadOpen), then opens
// the next place of the pool (an open failure is returned, and a later call tries again); when
// every place is taken, it waits for one, the places taken in turn. A poisoned connection is never
// handed out again: the search passes it by, and only a pool whose every connection is poisoned
// gives LockPoisoned.
Result<ConnectionGuard, StorageError> lock_read_connection(Storage& storage, ReadOpen open = ReadOpen::AfterGrace);
// Waits for the writer connection.
Result<ConnectionGuard, StorageError> lock_writer_connection(Storage& storage);
// Waits for the checking connection: always the first pooled reader (or the writer without a
// pool), so that change counts and data versions read on it belong to one connection.
Result<ConnectionGuard, StorageError> lock_checking_connection(Storage& storage);
Result<RecordPageCacheGuard, StorageError> lock_record_page_cache(Storage& storage);

// ---------------------------------------------------------------------------------------------
// The application state: the current Storage behind a reader/writer lock, plus the generation
// counter the data directory move raises. Copies share both.

class StorageState;

class StorageReadGuard {
 public:
  StorageReadGuard(PoisonSharedMutex* lock, Storage* storage) : lock_(lock), storage_(storage) {}
  ~StorageReadGuard() {
    if (lock_) lock_->unlock_shared();
  }
  StorageReadGuard(StorageReadGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), storage_(std::exchange(o.storage_, nullptr)) {}
  StorageReadGuard& operator=(StorageReadGuard&&) = delete;
  StorageReadGuard(const StorageReadGuard&) = delete;
  Storage& operator*() const { return *storage_; }
  Storage* operator->() const { return storage_; }

 private:
  PoisonSharedMutex* lock_;
  Storage* storage_;
};

class StorageWriteGuard {
 public:
  StorageWriteGuard(PoisonSharedMutex* lock, std::unique_ptr<Storage>* slot)
      : lock_(lock), slot_(slot), exceptions_(std::uncaught_exceptions()) {}
  ~StorageWriteGuard() {
    if (!lock_) return;
    if (std::uncaught_exceptions() > exceptions_) lock_->mark_poisoned();
    lock_->unlock();
  }
  StorageWriteGuard(StorageWriteGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), slot_(std::exchange(o.slot_, nullptr)),
        exceptions_(o.exceptions_) {}
  StorageWriteGuard& operator=(StorageWriteGuard&&) = delete;
  StorageWriteGuard(const StorageWriteGuard&) = delete;
  Storage& operator*() const { return **slot_; }
  Storage* operator->() const { return slot_->get(); }
  // The slot itself, for replacing the Storage (the data directory move).
  std::unique_ptr<Storage>& slot() const { return *slot_; }

 private:
  PoisonSharedMutex* lock_;
  std::unique_ptr<Storage>* slot_;
  int exceptions_;
};

class StorageState {
 public:
  explicit StorageState(std::unique_ptr<Storage> storage);

  // Raised by one after the data directory move has put a reopened Storage in place.
  std::atomic<std::uint64_t>& generation() const { return inner_->generation; }

 private:
  friend Result<StorageReadGuard, std::string> read_storage_state(const StorageState& state);
  friend Result<StorageWriteGuard, std::string> write_storage_state(const StorageState& state);
  struct Inner {
    PoisonSharedMutex lock;
    std::unique_ptr<Storage> storage;
    std::atomic<std::uint64_t> generation{0};
  };
  std::shared_ptr<Inner> inner_;
};

// Shared access to the current Storage. A poisoned lock gives the text "存储状态读锁已损坏".
Result<StorageReadGuard, std::string> read_storage_state(const StorageState& state);
// Exclusive access (maintenance, the data directory move, deletions with files, applying
// received LAN changes). A poisoned lock gives the text "存储状态写锁已损坏".
Result<StorageWriteGuard, std::string> write_storage_state(const StorageState& state);

// ---------------------------------------------------------------------------------------------
// Transactions. The work is a function of the connection returning Result<T, StorageError>.

namespace detail {
Result<Unit, StorageError> begin_write_transaction(const db::Connection& conn);
Result<Unit, StorageError> finish_write_transaction(const db::Connection& conn);
Result<Unit, StorageError> begin_read_transaction(const db::Connection& conn);
Result<Unit, StorageError> commit_transaction(const db::Connection& conn);
// "ROLLBACK" when the connection is inside a transaction; its own outcome is ignored.
void rollback_if_open(const db::Connection& conn);

// Rolls an open transaction back when the work leaves by an exception, so that the database
// lock is not held by a connection that its poisoned mutex keeps from ever being used again.
class RollbackOnUnwind {
 public:
  explicit RollbackOnUnwind(const db::Connection& conn)
      : conn_(conn), exceptions_(std::uncaught_exceptions()) {}
  ~RollbackOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) rollback_if_open(conn_);
  }
  RollbackOnUnwind(const RollbackOnUnwind&) = delete;
  RollbackOnUnwind& operator=(const RollbackOnUnwind&) = delete;

 private:
  const db::Connection& conn_;
  int exceptions_;
};

template <typename R>
struct is_storage_result : std::false_type {};
template <typename T>
struct is_storage_result<Result<T, StorageError>> : std::true_type {};
// The frame both transaction procedures share: begin, the work, finish; after any failure
// ROLLBACK (when a transaction is open) and the first error.
template <typename R, typename F>
R run_transaction(Result<ConnectionGuard, StorageError> guard,
                  Result<Unit, StorageError> (*begin)(const db::Connection&),
                  Result<Unit, StorageError> (*finish)(const db::Connection&), F& work) {
  if (!guard) return err(std::move(guard).error());
  db::Connection& conn = **guard;
  RollbackOnUnwind unwind(conn);
  if (auto s = begin(conn); !s) {
    rollback_if_open(conn);
    return err(std::move(s).error());
  }
  R result = work(conn);
  if (!result) {
    rollback_if_open(conn);
    return result;
  }
  if (auto s = finish(conn); !s) {
    rollback_if_open(conn);
    return err(std::move(s).error());
  }
  return result;
}

}  // namespace detail

// Writer lock, BEGIN IMMEDIATE, begin_ai_write_context, the work, finish_ai_write_context,
// COMMIT; after any failure ROLLBACK (when a transaction is open) and the first error.
template <typename F>
auto run_write_transaction(Storage& storage, F&& work) -> std::invoke_result_t<F&, db::Connection&> {
  using R = std::invoke_result_t<F&, db::Connection&>;
  static_assert(detail::is_storage_result<R>::value, "work must return Result<T, StorageError>");
  // An AI write inside judges its scope on a read snapshot of this store (ai_write_context.h).
  detail::AiScopeSnapshotFrame scope_frame(storage);
  return detail::run_transaction<R>(lock_writer_connection(storage), &detail::begin_write_transaction,
                                    &detail::finish_write_transaction, work);
}

// A read connection, BEGIN (deferred), the work, COMMIT; ROLLBACK after a failure.
template <typename F>
auto run_read_transaction(Storage& storage, F&& work) -> std::invoke_result_t<F&, db::Connection&> {
  using R = std::invoke_result_t<F&, db::Connection&>;
  static_assert(detail::is_storage_result<R>::value, "work must return Result<T, StorageError>");
  return detail::run_transaction<R>(lock_read_connection(storage), &detail::begin_read_transaction,
                                    &detail::commit_transaction, work);
}

// The content write lock: one process-wide mutex held while a record's content is saved from the
// clipboard, a capture or an edit, and around every clipboard write, so two saves of the same
// content never interleave and a write never overlaps a collection step. It also guards the
// pending recording inputs and the clipboard's own-write list. Lock order: this lock, then the
// storage read guard, then the writer connection.
std::mutex& content_save_lock();

// ---------------------------------------------------------------------------------------------
// Pieces of the open procedure, exposed for their own tests.

// "wal" → Wal; "delete", "persist", "truncate" → Rollback; "memory" → Memory (ASCII case
// ignored); anything else: InvalidData "SQLite 返回了未知 journal_mode：{}".
Result<JournalMode, StorageError> parse_journal_mode(std::string_view reported);
// True for a path text of at least two characters beginning with "//".
bool is_network_share_path(const std::filesystem::path& path);
// The processor count clamped to 2..4 (2 when it cannot be read).
std::size_t read_pool_size_for(std::optional<unsigned> available_processors);
// Refuses a SQLite library older than the program needs (3.53.0).
Result<Unit, StorageError> check_sqlite_library_version(int version_number, std::string_view version_text);

}  // namespace tova
