#include "storage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/allocator.h"
#include "core/processors.h"
#include "storage/assets_fs.h"
#include "storage/schema.h"

namespace tova {

namespace {

constexpr int kMinimumSqliteVersion = 3053000;

// mkdir -p; folders this creates are private (0700), existing ones keep their mode.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The system calls would see only the part before a NUL byte.
  if (dir.native().find('\0') != std::string::npos) return std::error_code(EINVAL, std::system_category());
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::error_code(ENOTDIR, std::system_category());
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_directories(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::system_category());
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::system_category());
  if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::system_category());
  return {};
}

// A new database file is created private before SQLite opens it; SQLite then gives its -wal and
// -shm files the same mode. An existing file is left as it is. True when the file is new.
bool precreate_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The bytes of a database exactly as its creation leaves it. Creating one runs the whole schema and
// its upgrades, most of it SQL parsing; two creations give the same bytes, so a process that
// creates many databases copies the first image instead. The image is kept from a process's second
// creation on: the program creates at most one database and holds no copy.
struct FreshDatabaseImage {
  std::mutex mutex;
  int creations = 0;
  std::string bytes;
};

FreshDatabaseImage& fresh_database_image() {
  static FreshDatabaseImage image;
  return image;
}

// Puts the image into the empty file just made at `path`, whole or not at all: written aside,
// flushed, then renamed over it. False when there is no image or it could not be placed; the
// empty file is then created the usual way.
bool place_fresh_image(const std::filesystem::path& path) {
  std::string bytes;
  {
    FreshDatabaseImage& image = fresh_database_image();
    std::lock_guard lock(image.mutex);
    if (image.bytes.empty()) return false;
    bytes = image.bytes;
  }
  std::string aside = path.native() + ".XXXXXX";
  const int fd = ::mkostemp(aside.data(), O_CLOEXEC);  // mode 0600, as the file it replaces
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = written && assets_fs::fsync_fd(fd) == 0;
  ::close(fd);
  if (!written || ::rename(aside.c_str(), path.c_str()) != 0) {
    ::unlink(aside.c_str());
    return false;
  }
  (void)assets_fs::fsync_directory(path.parent_path());
  return true;
}

// Called once a database was created here from nothing: the second such creation keeps its image.
void note_fresh_creation(const db::Connection& writer) {
  FreshDatabaseImage& image = fresh_database_image();
  std::lock_guard lock(image.mutex);
  if (++image.creations < 2 || !image.bytes.empty()) return;
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(writer.handle(), "main", &size, 0);
  if (data && size > 0) image.bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  sqlite3_free(data);
}

Result<int, StorageError> busy_timeout_ms(std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto sub_ns = (timeout - secs).count();
  const long long ms = static_cast<long long>(secs.count()) * 1000 + sub_ns / 1'000'000;
  if (ms < std::numeric_limits<int>::min() || ms > std::numeric_limits<int>::max())
    return err(StorageError(SqliteError::failure(25 /* SQLITE_RANGE */, "busy timeout out of range")));
  return static_cast<int>(ms);
}

Result<Unit, StorageError> configure_writer(const db::Connection& conn, int timeout_ms) {
  TOVA_CHECK(conn.set_busy_timeout_ms(timeout_ms));
  TOVA_CHECK(conn.pragma_update("foreign_keys", 1));
  TOVA_CHECK(conn.pragma_update("recursive_triggers", 1));
  return Unit{};
}

Result<JournalMode, StorageError> set_journal_mode(const db::Connection& conn, std::string_view mode) {
  TOVA_TRY(const std::string answer, conn.query_text("PRAGMA journal_mode = '" + std::string(mode) + "'"));
  return parse_journal_mode(answer);
}

Result<db::Connection, StorageError> open_pooled_reader(const std::string& path, int timeout_ms) {
  TOVA_TRY(db::Connection conn, db::Connection::open(path, db::Connection::OpenMode::ReadOnly));
  TOVA_CHECK(conn.set_busy_timeout_ms(timeout_ms));
  TOVA_CHECK(conn.pragma_update("foreign_keys", 1));
  TOVA_CHECK(conn.pragma_update("recursive_triggers", 1));
  TOVA_CHECK(conn.pragma_update("query_only", 1));
  TOVA_CHECK(conn.pragma_update("temp_store", "MEMORY"));
  // The schema is read here rather than by the first statement: its reader would hold the place for
  // the 20–40 ms that takes, and the readers queued behind it would open more places of their own.
  TOVA_CHECK(conn.execute_batch("SELECT 1 FROM sqlite_schema WHERE 0"));
  return conn;
}

// One look at a connection its caller holds (the sweep the first reader, a take the writer; see
// Storage::kCacheKeptBytes): empties its page cache when it holds more than it keeps, the burst
// that filled it is over and it was not emptied since `once_since`. True when it was emptied.
bool give_up_cache_after_burst(const db::Connection& conn, std::optional<std::chrono::steady_clock::rep>& given_up_at,
                               std::chrono::steady_clock::rep now, std::chrono::steady_clock::rep once_since) {
  // Taken on every look, so that each one counts the fetches since the one before.
  const std::int64_t fetched = conn.take_page_fetches();
  if (conn.page_cache_bytes() <= Storage::kCacheKeptBytes || fetched > Storage::kBurstOverFetches) return false;
  if (given_up_at && *given_up_at > once_since) return false;
  conn.release_memory();
  given_up_at = now;
  return true;
}

Result<ConnectionGuard, StorageError> guard_if_healthy(GuardedConnection& entry) {
  ConnectionGuard guard(entry.mutex, entry.conn);
  if (entry.mutex.poisoned()) return err(StorageError::lock_poisoned());
  return guard;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Storage::Storage(std::filesystem::path database_path, db::Connection writer)
    : database_path_(std::move(database_path)), writer_(std::make_unique<GuardedConnection>()) {
  writer_->conn = std::move(writer);
}

Storage::~Storage() {
  {
    std::lock_guard lock(sweep_mutex_);
    sweep_stop_ = true;
  }
  sweep_wake_.notify_all();
  if (sweep_.joinable()) sweep_.join();
  // Readers first: the writer, closing last, checkpoints the WAL into the database file and
  // removes it (a read-only connection cannot).
  read_pool_.clear();
}

void Storage::set_read_idle_close(std::chrono::milliseconds idle) {
  writer_look_period_ms_.store(idle.count());
  {
    std::lock_guard lock(sweep_mutex_);
    read_idle_close_ = idle;
  }
  sweep_wake_.notify_all();
}

void Storage::start_idle_sweep() {
  std::lock_guard lock(sweep_mutex_);
  if (sweep_.joinable() || sweep_stop_) return;
  sweep_ = std::thread([this] {
    std::unique_lock lock(sweep_mutex_);
    while (!sweep_stop_) {
      const auto period = read_idle_close_;
      // A quarter of the period between rounds: a place is closed at most that late.
      if (sweep_wake_.wait_for(lock, std::max(period / 4, std::chrono::milliseconds(1)),
                               [&] { return sweep_stop_ || read_idle_close_ != period; }))
        continue;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      const auto idle_since = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(period).count();
      bool freed = false;
      // The first place stays open, so that a read after a pause opens nothing; its pages go after
      // a burst (see kCacheKeptBytes).
      if (!read_pool_.empty()) {
        PooledConnection& first = *read_pool_.front();
        if (first.opened.load(std::memory_order_acquire) && first.mutex.try_lock()) {
          if (!first.mutex.poisoned()) {
            // Stamped as a reader's take: a reader finding it held waits the open grace for it
            // rather than opening another place.
            first.last_taken.store(now, std::memory_order_release);
            first.taken_by.store(std::this_thread::get_id(), std::memory_order_release);
            freed |= give_up_cache_after_burst(first.conn, first.cache_given_up_at, now, idle_since);
          }
          first.mutex.unlock();
        }
      }
      for (std::size_t i = 1; i < read_pool_.size(); ++i) {
        PooledConnection& place = *read_pool_[i];
        if (!place.opened.load(std::memory_order_acquire) ||
            place.last_taken.load(std::memory_order_acquire) > idle_since || !place.mutex.try_lock())
          continue;
        // Under the place's mutex no reader holds it; one that took it since was stamped first.
        if (!place.mutex.poisoned() && place.last_taken.load(std::memory_order_acquire) <= idle_since) {
          place.conn.close();
          place.opened.store(false, std::memory_order_release);
          freed = true;
        }
        place.mutex.unlock();
      }
      // A schema's thousands of small blocks lie among live ones: without this, the allocator
      // keeps their pages.
      if (freed) release_free_memory();
    }
  });
}

std::size_t Storage::open_read_connections() const {
  std::size_t open = 0;
  for (const auto& place : read_pool_) open += place->opened.load(std::memory_order_acquire) ? 1 : 0;
  return open;
}

std::optional<std::filesystem::path> Storage::data_directory() const {
  if (!database_path_) return std::nullopt;
  return database_path_->parent_path();
}

Result<JournalMode, StorageError> parse_journal_mode(std::string_view reported) {
  std::string lower(reported);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "wal") return JournalMode::Wal;
  if (lower == "delete" || lower == "persist" || lower == "truncate") return JournalMode::Rollback;
  if (lower == "memory") return JournalMode::Memory;
  return err(StorageError::invalid_data("SQLite 返回了未知 journal_mode：" + lower));
}

bool is_network_share_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return text.size() >= 2 && text[0] == '/' && text[1] == '/';
}

std::size_t read_pool_size_for(std::optional<unsigned> available) {
  if (!available) return 2;
  if (*available < 2) return 2;
  if (*available > 4) return 4;
  return *available;
}

Result<Unit, StorageError> check_sqlite_library_version(int version_number, std::string_view version_text) {
  if (version_number >= kMinimumSqliteVersion) return Unit{};
  SqliteError e;
  e.kind = SqliteError::Kind::LibraryTooOld;
  e.message = fmt::format("SQLite 库版本 {} 过旧，本程序需要 3.53.0 或更高版本", version_text);
  return err(StorageError(std::move(e)));
}

Result<std::unique_ptr<Storage>, StorageError> open_storage(const std::filesystem::path& data_dir,
                                                            const StorageOpenOptions& options) {
  TOVA_CHECK(check_sqlite_library_version(db::sqlite_library_version_number(), db::sqlite_library_version()));
  TOVA_TRY(const int timeout_ms, busy_timeout_ms(options.busy_timeout));

  if (auto ec = create_private_directories(data_dir)) return err(io_error_with_path("创建数据目录", data_dir, ec));
  const std::filesystem::path database_path = data_dir / kDatabaseFileName;
  if (database_path.has_parent_path()) {
    const auto parent = database_path.parent_path();
    if (auto ec = create_private_directories(parent)) return err(io_error_with_path("创建数据库目录", parent, ec));
  }
  bool created_here = false;
  if (database_path.native().find('\0') == std::string::npos && precreate_private_file(database_path))
    created_here = !place_fresh_image(database_path);

  // The writer: everything up to the final journal mode is undone by closing it on failure.
  TOVA_TRY(db::Connection writer,
           db::Connection::open(database_path.native(), db::Connection::OpenMode::ReadWriteCreate));
  TOVA_CHECK(configure_writer(writer, timeout_ms));

  std::string_view choice = "WAL";
  if (options.journal_preference == JournalPreference::Delete ||
      (options.journal_preference == JournalPreference::Automatic && is_network_share_path(database_path)))
    choice = "DELETE";
  TOVA_TRY(JournalMode mode, set_journal_mode(writer, choice));
  if (choice == "WAL" && mode != JournalMode::Wal) {
    // fall_back_to_delete_journal: the file system refused WAL; the DELETE answer is final.
    TOVA_TRY(JournalMode fallback, set_journal_mode(writer, "DELETE"));
    mode = fallback;
  }
  TOVA_CHECK(writer.pragma_update("synchronous", options.synchronous_full ? "FULL" : "NORMAL"));
  TOVA_CHECK(writer.pragma_update("temp_store", "MEMORY"));
  if (mode == JournalMode::Wal) {
    TOVA_CHECK(writer.pragma_update("wal_autocheckpoint", 1000));
    TOVA_CHECK(writer.pragma_update("journal_size_limit", 67108864));
  }

  auto storage = std::make_unique<Storage>(database_path, std::move(writer));
  TOVA_CHECK(ensure_schema(storage->writer(), options.repair_interrupted_ai_work));
  if (created_here) note_fresh_creation(storage->writer().conn);

  if (choice == "WAL" && mode == JournalMode::Wal) {
    // The first connection is opened now, so a file that refuses read-only connections runs
    // without a pool as before; the others wait until a reader needs them.
    auto first = open_pooled_reader(database_path.native(), timeout_ms);
    if (first) {
      auto& pool = storage->read_pool();
      const std::size_t size = read_pool_size_for(usable_processors());
      for (std::size_t i = 0; i < size; ++i) pool.push_back(std::make_unique<PooledConnection>());
      pool.front()->conn = std::move(first).value();
      pool.front()->opened.store(true, std::memory_order_release);
      storage->set_read_busy_timeout_ms(timeout_ms);
    }
  }
  // The migrations' checks and a new file's creation parse the schema several times over, read
  // pages no write may need soon and leave statements no later write runs (those writing a table
  // hold its triggers' programs): the allocator would keep those, a few MB, among the
  // connections' live blocks.
  storage->writer().conn.drop_kept_statements();
  storage->writer().conn.release_memory();
  release_free_memory();
  // From the start: the first place's cached pages are let go after a burst of reads too.
  if (!storage->read_pool().empty()) storage->start_idle_sweep();
  return storage;
}

void Storage::look_at_writer_cache() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(writer_look_period_ms_.load()))
          .count();
  if (writer_last_look_ && now - *writer_last_look_ < period / 4) return;
  writer_last_look_ = now;
  if (give_up_cache_after_burst(writer_->conn, writer_cache_given_up_at_, now, now - period)) release_free_memory();
}

Result<ConnectionGuard, StorageError> lock_writer_connection(Storage& storage) {
  GuardedConnection& writer = storage.writer();
  writer.mutex.lock();
  auto guard = guard_if_healthy(writer);
  if (guard) storage.look_at_writer_cache();
  return guard;
}

namespace {

// The guard over a pool place whose mutex the caller has just taken; opens its connection first
// when it has none. A failed open releases the place unopened for a later call to try again.
Result<ConnectionGuard, StorageError> take_pool_place(Storage& storage, PooledConnection& place) {
  TOVA_TRY(ConnectionGuard guard, guard_if_healthy(place));
  place.last_taken.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  place.taken_by.store(std::this_thread::get_id(), std::memory_order_release);
  if (!place.opened.load(std::memory_order_acquire)) {
    // open_storage left a pool only with the database path set.
    TOVA_TRY(db::Connection conn, open_pooled_reader(storage.database_path()->native(), storage.read_busy_timeout_ms()));
    place.conn = std::move(conn);
    place.opened.store(true, std::memory_order_release);
    if (&place != storage.read_pool().front().get()) storage.start_idle_sweep();
  }
  return guard;
}

}  // namespace

Result<ConnectionGuard, StorageError> lock_checking_connection(Storage& storage) {
  auto& pool = storage.read_pool();
  GuardedConnection& entry = pool.empty() ? storage.writer() : *pool.front();
  entry.mutex.lock();
  ConnectionGuard guard(entry.mutex, entry.conn);
  if (entry.mutex.poisoned()) return err(StorageError::lock_poisoned());
  return guard;
}

Result<ConnectionGuard, StorageError> lock_read_connection(Storage& storage, ReadOpen open) {
  auto& pool = storage.read_pool();
  if (pool.empty()) return lock_writer_connection(storage);
  auto usable = [](PooledConnection& place, bool opened) {
    return place.opened.load(std::memory_order_acquire) == opened && !place.mutex.poisoned();
  };
  const auto take_open = [&]() -> PooledConnection* {
    for (auto& place : pool)
      if (usable(*place, true) && place->mutex.try_lock()) return place.get();
    return nullptr;
  };
  // The lowest free connection already open.
  if (PooledConnection* place = take_open()) return take_pool_place(storage, *place);
  // Every open one is busy. Another is opened when a place is left and none of the busy ones comes
  // free before the latest of them has been held for the grace (reads that long are not short ones
  // of a burst), or at once when this thread holds each of them itself.
  const auto me = std::this_thread::get_id();
  bool unopened = false;
  std::optional<std::chrono::steady_clock::rep> latest_taken;
  for (auto& place : pool) {
    if (place->mutex.poisoned()) continue;
    if (!place->opened.load(std::memory_order_acquire)) {
      unopened = true;
    } else if (place->taken_by.load(std::memory_order_acquire) != me) {
      const auto taken = place->last_taken.load(std::memory_order_acquire);
      latest_taken = std::max(latest_taken.value_or(taken), taken);
    }
  }
  if (open == ReadOpen::AfterGrace && unopened && latest_taken) {
    const auto until = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*latest_taken)) +
                       storage.read_open_grace();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (PooledConnection* place = take_open()) return take_pool_place(storage, *place);
    }
  }
  // The lowest place not opened yet.
  for (auto& place : pool)
    if (usable(*place, false) && place->mutex.try_lock()) return take_pool_place(storage, *place);
  // A place may have come free meanwhile.
  if (PooledConnection* place = take_open()) return take_pool_place(storage, *place);
  // Every place is taken: wait for one, the starting place advanced by each waiter.
  const std::size_t n = pool.size();
  const std::size_t start = storage.next_read().fetch_add(1, std::memory_order_seq_cst) % n;
  for (std::size_t i = 0; i < n; ++i) {
    PooledConnection& place = *pool[(start + i) % n];
    if (place.mutex.poisoned()) continue;
    place.mutex.lock();
    return take_pool_place(storage, place);
  }
  return err(StorageError::lock_poisoned());
}

Result<RecordPageCacheGuard, StorageError> lock_record_page_cache(Storage& storage) {
  PoisonMutex& m = storage.record_page_cache_mutex();
  m.lock();
  RecordPageCacheGuard guard(m, storage.record_page_cache_unlocked());
  if (m.poisoned()) return err(StorageError::lock_poisoned());
  return guard;
}

// ---------------------------------------------------------------------------------------------

StorageState::StorageState(std::unique_ptr<Storage> storage) : inner_(std::make_shared<Inner>()) {
  inner_->storage = std::move(storage);
}

Result<StorageReadGuard, std::string> read_storage_state(const StorageState& state) {
  auto& inner = *state.inner_;
  inner.lock.lock_shared();
  if (inner.lock.poisoned()) {
    inner.lock.unlock_shared();
    return err(std::string("存储状态读锁已损坏"));
  }
  return StorageReadGuard(&inner.lock, inner.storage.get());
}

Result<StorageWriteGuard, std::string> write_storage_state(const StorageState& state) {
  auto& inner = *state.inner_;
  inner.lock.lock();
  if (inner.lock.poisoned()) {
    inner.lock.unlock();
    return err(std::string("存储状态写锁已损坏"));
  }
  return StorageWriteGuard(&inner.lock, &inner.storage);
}

// ---------------------------------------------------------------------------------------------

namespace detail {

Result<Unit, StorageError> begin_write_transaction(const db::Connection& conn) {
  TOVA_CHECK(conn.execute_batch("BEGIN IMMEDIATE"));
  return begin_ai_write_context(conn);
}

Result<Unit, StorageError> finish_write_transaction(const db::Connection& conn) {
  TOVA_CHECK(finish_ai_write_context(conn));
  return conn.execute_batch("COMMIT");
}

Result<Unit, StorageError> begin_read_transaction(const db::Connection& conn) {
  return conn.execute_batch("BEGIN DEFERRED");
}

Result<Unit, StorageError> commit_transaction(const db::Connection& conn) {
  return conn.execute_batch("COMMIT");
}

void rollback_if_open(const db::Connection& conn) {
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
}

}  // namespace detail

std::mutex& content_save_lock() {
  // Never destroyed: a writer still running at exit may hold it.
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace tova
