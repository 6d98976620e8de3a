// Opening the store: folders, pragmas, journal mode, the read pool, lock poisoning and the two
// transaction procedures.

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::open_or_fail;
using store_test::query_i64;
using store_test::query_text;
using store_test::StoreTest;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(OpenStorage, CreatesMissingFoldersAndAPrivateDatabase) {
  testing::ScratchDir scratch;
  const auto dir = scratch.path() / "a" / "b" / "data";
  auto storage = open_or_fail(dir);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->database_path(), dir / "pelkaro.sqlite3");
  EXPECT_EQ(storage->data_directory(), dir);
  EXPECT_EQ(mode_of(scratch.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "pelkaro.sqlite3"), 0600u);
}

TEST(OpenStorage, WriterPragmasAndWalPool) {
  testing::ScratchDir scratch;
  auto storage = open_or_fail(scratch.path());
  ASSERT_TRUE(storage);
  const auto& w = storage->writer().conn;
  EXPECT_EQ(query_text(w, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_i64(w, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_i64(w, "PRAGMA recursive_triggers"), 1);
  EXPECT_EQ(query_i64(w, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_i64(w, "PRAGMA temp_store"), 2);   // MEMORY
  EXPECT_EQ(query_i64(w, "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(query_i64(w, "PRAGMA journal_size_limit"), 67108864);
  EXPECT_EQ(query_i64(w, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_i64(w, "PRAGMA user_version"), 7);

  const std::size_t pool = storage->read_pool_size();
  EXPECT_GE(pool, 2u);
  EXPECT_LE(pool, 4u);
  ASSERT_TRUE(std::filesystem::exists(scratch.path() / "pelkaro.sqlite3-wal"));
  for (auto& entry : storage->read_pool()) {
    EXPECT_EQ(query_i64(entry->conn, "PRAGMA query_only"), 1);
    EXPECT_EQ(query_i64(entry->conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_i64(entry->conn, "PRAGMA recursive_triggers"), 1);
    EXPECT_EQ(query_i64(entry->conn, "PRAGMA temp_store"), 2);
    EXPECT_EQ(query_i64(entry->conn, "PRAGMA busy_timeout"), 5000);
    EXPECT_FALSE(entry->conn.execute("CREATE TABLE nope(x)").ok());
    EXPECT_EQ(query_i64(entry->conn, "SELECT COUNT(*) FROM tags"), 0);
  }
  // Closing checkpoints the log into the file and removes it.
  storage.reset();
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "pelkaro.sqlite3-wal"));
}

TEST(OpenStorage, OptionsChangeSynchronousJournalAndTimeout) {
  testing::ScratchDir scratch;
  StorageOpenOptions options;
  options.synchronous_full = false;
  options.journal_preference = JournalPreference::Delete;
  options.busy_timeout = std::chrono::seconds(1) + std::chrono::nanoseconds(2'999'999);
  auto storage = open_or_fail(scratch.path(), options);
  ASSERT_TRUE(storage);
  const auto& w = storage->writer().conn;
  EXPECT_EQ(query_text(w, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_i64(w, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query_i64(w, "PRAGMA busy_timeout"), 1002);
  EXPECT_EQ(query_i64(w, "PRAGMA journal_size_limit"), -1);  // the WAL pragmas were not set
  EXPECT_EQ(storage->read_pool_size(), 0u);

  options.busy_timeout = std::chrono::hours(24 * 30);
  auto too_long = open_storage(scratch.path() / "other", options);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), StorageError::Kind::Sqlite);
}

TEST(OpenStorage, NetworkSharePathUsesRollbackJournalWithoutPool) {
  testing::ScratchDir scratch;
  // "//" at the start names the same folder on Linux but is treated as a network share.
  const std::filesystem::path dir = "/" + (scratch.path() / "share").native();
  ASSERT_TRUE(is_network_share_path(dir / kDatabaseFileName));
  auto storage = open_or_fail(dir);
  ASSERT_TRUE(storage);
  EXPECT_EQ(query_text(storage->writer().conn, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(storage->read_pool_size(), 0u);
  auto guard = lock_read_connection(*storage);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(guard->get(), &storage->writer().conn);
}

TEST(OpenStorage, PieceFunctions) {
  EXPECT_FALSE(is_network_share_path("/"));
  EXPECT_FALSE(is_network_share_path("/data//x"));
  EXPECT_TRUE(is_network_share_path("//server/share"));

  EXPECT_EQ(read_pool_size_for(std::nullopt), 2u);
  EXPECT_EQ(read_pool_size_for(1u), 2u);
  EXPECT_EQ(read_pool_size_for(3u), 3u);
  EXPECT_EQ(read_pool_size_for(16u), 4u);

  struct Mode {
    const char* text;
    std::optional<JournalMode> mode;
  };
  for (const Mode& m : {Mode{"wal", JournalMode::Wal}, Mode{"WAL", JournalMode::Wal},
                        Mode{"delete", JournalMode::Rollback}, Mode{"persist", JournalMode::Rollback},
                        Mode{"Truncate", JournalMode::Rollback}, Mode{"memory", JournalMode::Memory},
                        Mode{"OFF", std::nullopt}}) {
    auto r = parse_journal_mode(m.text);
    if (m.mode) {
      ASSERT_TRUE(r.ok()) << m.text;
      EXPECT_EQ(*r, *m.mode) << m.text;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "数据格式错误：SQLite 返回了未知 journal_mode：off");
    }
  }
}

TEST(OpenStorage, RefusesAnOldSqliteLibrary) {
  EXPECT_TRUE(check_sqlite_library_version(3053000, "3.53.0").ok());
  EXPECT_TRUE(check_sqlite_library_version(3053002, "3.53.2").ok());
  auto old = check_sqlite_library_version(3040001, "3.40.1");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().display(), "SQLite 错误：SQLite 库版本 3.40.1 过旧，本程序需要 3.53.0 或更高版本");
  EXPECT_GE(db::sqlite_library_version_number(), 3053000);
}

TEST(OpenStorage, FolderFailuresAreIoErrorsWithTheirLabels) {
  testing::ScratchDir scratch;
  testing::write_file(scratch.path() / "file", "x");
  auto r = open_storage(scratch.path() / "file" / "data");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(r.error().as<StorageError::Io>()->operation, "创建数据目录");
  EXPECT_EQ(r.error().display(),
            "创建数据目录失败（" + (scratch.path() / "file" / "data").native() + "）：Not a directory (os error 20)");
}

TEST(OpenStorage, PathWithNulByteFailsInSqlite) {
  testing::ScratchDir scratch;
  std::string with_nul = scratch.path().native() + "/x";
  with_nul.push_back('\0');
  with_nul += "y";
  auto c = db::Connection::open(with_nul, db::Connection::OpenMode::ReadWriteCreate);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(),
            "SQLite 错误：nul byte found in provided data at position: " + std::to_string(scratch.path().native().size() + 2));
}

TEST(OpenStorage, UnreadableDatabaseFileIsASqliteError) {
  testing::ScratchDir scratch;
  testing::write_file(scratch.path() / kDatabaseFileName, std::string(4096, 'z'));
  auto r = open_storage(scratch.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Sqlite);
  EXPECT_EQ(testing::read_file(scratch.path() / kDatabaseFileName), std::string(4096, 'z'));
}

// ---------------------------------------------------------------------------------------------
// Read pool and poisoning

TEST_F(StoreTest, ReadConnectionsRotateAndSkipBusyOnes) {
  ASSERT_GE(storage_->read_pool_size(), 2u);
  const std::size_t n = storage_->read_pool_size();
  auto& pool = storage_->read_pool();
  std::vector<db::Connection*> seen;
  for (std::size_t i = 0; i < n; ++i) {
    auto g = lock_read_connection(*storage_);
    ASSERT_TRUE(g.ok());
    seen.push_back(g->get());
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], &pool[i]->conn) << i;

  // While entry `start` is held, the search moves on to the next free one.
  auto held = lock_read_connection(*storage_);  // counter n → entry 0
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->get(), &pool[0]->conn);
  storage_->next_read().store(0);
  auto other = lock_read_connection(*storage_);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->get(), &pool[1]->conn);
}

TEST_F(StoreTest, WhenEveryReaderIsBusyTheStartingOneIsAwaited) {
  const std::size_t n = storage_->read_pool_size();
  std::vector<ConnectionGuard> held;
  for (std::size_t i = 0; i < n; ++i) held.push_back(std::move(lock_read_connection(*storage_)).value());
  storage_->next_read().store(1);  // the waiter starts at entry 1
  std::atomic<db::Connection*> got{nullptr};
  std::thread waiter([&] {
    auto g = lock_read_connection(*storage_);
    if (g.ok()) got = g->get();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held[0].release();  // freeing another entry does not serve the waiter
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), nullptr);
  held[1].release();
  waiter.join();
  EXPECT_EQ(got.load(), &storage_->read_pool()[1]->conn);
}

TEST_F(StoreTest, PoisonedPooledConnectionIsNeverUsedAgain) {
  auto& pool = storage_->read_pool();
  storage_->next_read().store(0);
  EXPECT_THROW(
      {
        auto g = lock_read_connection(*storage_);
        ASSERT_TRUE(g.ok());
        ASSERT_EQ(g->get(), &pool[0]->conn);
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_TRUE(pool[0]->mutex.poisoned());

  // The try-lock search meets entry 0 first: LockPoisoned, although others are free.
  storage_->next_read().store(0);
  auto r = lock_read_connection(*storage_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据库连接锁已损坏");
  // The next call starts at the next index and succeeds.
  auto next = lock_read_connection(*storage_);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->get(), &pool[1]->conn);
  // Whenever the rotation comes back to entry 0, it fails again.
  next->release();
  storage_->next_read().store(pool.size());
  EXPECT_FALSE(lock_read_connection(*storage_).ok());
}

TEST_F(StoreTest, ExceptionInsideWriteTransactionRollsBackAndPoisonsTheWriter) {
  EXPECT_THROW((void)run_write_transaction(*storage_,
                                           [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                             exec(conn, "INSERT INTO tags(id,name,name_key) VALUES('t1','a','a')");
                                             throw std::runtime_error("boom");
                                           }),
               std::runtime_error);
  EXPECT_TRUE(storage_->writer().mutex.poisoned());
  auto w = lock_writer_connection(*storage_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), StorageError::Kind::LockPoisoned);
  auto again = run_write_transaction(*storage_, [](db::Connection&) -> Result<Unit, StorageError> { return Unit{}; });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "数据库连接锁已损坏");
  // The transaction was rolled back, so the database is not left locked and holds no row.
  auto g = lock_read_connection(*storage_);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(query_i64(**g, "SELECT COUNT(*) FROM tags WHERE id='t1'"), 0);
}

TEST_F(StoreTest, StateLockReportsPoisonAsText) {
  StorageState state(std::move(storage_));
  StorageState copy = state;
  {
    auto r = read_storage_state(copy);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE((*r)->database_path().has_value());
  }
  EXPECT_EQ(copy.generation().load(), 0u);
  state.generation().fetch_add(1);
  EXPECT_EQ(copy.generation().load(), 1u);
  EXPECT_THROW(
      {
        auto w = write_storage_state(state);
        ASSERT_TRUE(w.ok());
        throw std::runtime_error("relocation failed");
      },
      std::runtime_error);
  auto r = read_storage_state(copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "存储状态读锁已损坏");
  auto w = write_storage_state(copy);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "存储状态写锁已损坏");
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(StoreTest, FailedWriteLeavesNoPartialRowsAndTheWriterUsable) {
  auto r = write_sql({}, {"INSERT INTO tags(id,name,name_key) VALUES('t1','a','a')",
                          "INSERT INTO tags(id,name,name_key) VALUES('t2','b','a')"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SQLite 错误：UNIQUE constraint failed: tags.name_key");
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM tags"), 0);
  EXPECT_TRUE(writer().is_autocommit());
  EXPECT_FALSE(storage_->writer().mutex.poisoned());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);

  ASSERT_TRUE(write_sql({}, {"INSERT INTO tags(id,name,name_key) VALUES('t1','a','a')"}).ok());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(StoreTest, FailingCommitStepRollsBackAndNextWriteSucceeds) {
  // A work that leaves a statement of its own pending cannot commit; a deferred foreign key
  // violation fails the COMMIT itself.
  auto r = write(AiWriteContext{}, [](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(conn.execute_batch("PRAGMA defer_foreign_keys = ON"));
    auto e = conn.execute("INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) VALUES ('v', 999, 0, '', 1)");
    if (!e) return err(std::move(e).error());
    return Unit{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SQLite 错误：FOREIGN KEY constraint failed");
  EXPECT_TRUE(writer().is_autocommit());
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ocr_versions"), 0);
  EXPECT_FALSE(storage_->writer().mutex.poisoned());
  ASSERT_TRUE(write_sql({}, {"INSERT INTO tags(id,name,name_key) VALUES('t','a','a')"}).ok());
}

TEST_F(StoreTest, ReadTransactionSeesOneSnapshotAndCommits) {
  ASSERT_TRUE(write_sql({}, {"INSERT INTO tags(id,name,name_key) VALUES('t1','a','a')"}).ok());
  auto r = run_read_transaction(*storage_, [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
    TOVA_TRY(auto before, conn.query_i64("SELECT COUNT(*) FROM tags"));
    // A write committed meanwhile is not seen inside the snapshot.
    std::thread([&] { (void)write_sql({}, {"INSERT INTO tags(id,name,name_key) VALUES('t2','b','b')"}); }).join();
    TOVA_TRY(auto after, conn.query_i64("SELECT COUNT(*) FROM tags"));
    EXPECT_FALSE(conn.is_autocommit());
    return before * 10 + after;
  });
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, 11);
  auto g = lock_read_connection(*storage_);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE((*g)->is_autocommit());
  EXPECT_EQ(query_i64(**g, "SELECT COUNT(*) FROM tags"), 2);
}

TEST_F(StoreTest, RecordPageCacheStartsEmpty) {
  auto cache = lock_record_page_cache(*storage_);
  ASSERT_TRUE(cache.ok());
  EXPECT_TRUE((*cache)->entries.empty());
  EXPECT_EQ((*cache)->data_version, 0);
  EXPECT_EQ((*cache)->total_changes, 0);
}

}  // namespace
}  // namespace tova
