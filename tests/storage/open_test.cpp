// Opening the store: folders, pragmas, journal mode, the read pool, lock poisoning and the two
// transaction procedures.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::open_or_fail;
using store_test::query_i64;
using store_test::query_rows;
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

// Every table's rows (shadow tables of the full-text indexes included), the schema in file order
// and the version: what a database holds, whatever its journal left in the file's header.
std::vector<std::string> contents_of(const db::Connection& conn) {
  std::vector<std::string> out = query_rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid");
  out.push_back("user_version " + std::to_string(query_i64(conn, "PRAGMA user_version")));
  for (const std::string& table :
       query_rows(conn, "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name")) {
    out.push_back("table " + table);
    for (std::string& row : query_rows(conn, "SELECT * FROM \"" + table + "\"")) out.push_back(std::move(row));
  }
  return out;
}

// A process creates its later databases from the image of an earlier creation: each is the database
// that creating it from nothing gives, private, in the journal mode asked for, and usable.
TEST(OpenStorage, LaterCreationsInAProcessHoldWhatCreatingFromNothingGives) {
  testing::ScratchDir scratch;
  // The reference: the schema made from nothing on a connection of the test's own.
  auto raw = db::Connection::open((scratch.path() / "reference.sqlite3").native(), db::Connection::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(raw.ok()) << raw.error().display();
  GuardedConnection reference;
  reference.conn = std::move(raw).value();
  ASSERT_TRUE(reference.conn.execute("PRAGMA journal_mode = WAL").ok());
  ASSERT_TRUE(reference.conn.execute("PRAGMA foreign_keys = 1").ok());
  ASSERT_TRUE(reference.conn.execute("PRAGMA recursive_triggers = 1").ok());
  ASSERT_TRUE(ensure_schema(reference, false).ok());
  const std::vector<std::string> expected = contents_of(reference.conn);
  ASSERT_GT(expected.size(), 200u);

  // Three creations at least: the image is kept from the second on, so the third is a copy.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto dir = scratch.path() / ("store" + std::to_string(i));
    auto storage = open_or_fail(dir);
    ASSERT_TRUE(storage);
    EXPECT_EQ(contents_of(storage->writer().conn), expected);
    EXPECT_EQ(query_text(storage->writer().conn, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(storage->writer().conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(mode_of(dir / "pelkaro.sqlite3"), 0600u);
    // Nothing of the copy is left aside, and the database takes writes and reads.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 3u);  // the database, its log and its shared memory
    exec(storage->writer().conn, "INSERT INTO tags(id, name, name_key) VALUES ('t1', 't', 't')");
    auto reader = lock_read_connection(*storage);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(query_i64(**reader, "SELECT COUNT(*) FROM tags"), 1);
  }
  // A copy opened with the rollback journal is turned to it, as a database created with it.
  StorageOpenOptions options;
  options.journal_preference = JournalPreference::Delete;
  auto storage = open_or_fail(scratch.path() / "rollback", options);
  ASSERT_TRUE(storage);
  EXPECT_EQ(query_text(storage->writer().conn, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(contents_of(storage->writer().conn), expected);
  EXPECT_EQ(query_text(storage->writer().conn, "PRAGMA integrity_check"), "ok");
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
  // Every place of the pool, the ones opened on demand included, gets the same read-only setup.
  EXPECT_EQ(storage->open_read_connections(), 1u);
  std::vector<ConnectionGuard> held;
  for (std::size_t i = 0; i < pool; ++i) {
    auto guard = lock_read_connection(*storage);
    ASSERT_TRUE(guard.ok()) << guard.error().display();
    held.push_back(std::move(guard).value());
  }
  EXPECT_EQ(storage->open_read_connections(), pool);
  for (const ConnectionGuard& entry : held) {
    // Handed out with the schema already read, before any statement of its reader.
    int schema_bytes = 0, high = 0;
    ASSERT_EQ(sqlite3_db_status(entry->handle(), SQLITE_DBSTATUS_SCHEMA_USED, &schema_bytes, &high, 0), SQLITE_OK);
    EXPECT_GT(schema_bytes, 1 << 20);
    EXPECT_EQ(query_i64(*entry, "PRAGMA query_only"), 1);
    EXPECT_EQ(query_i64(*entry, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_i64(*entry, "PRAGMA recursive_triggers"), 1);
    EXPECT_EQ(query_i64(*entry, "PRAGMA temp_store"), 2);
    EXPECT_EQ(query_i64(*entry, "PRAGMA busy_timeout"), 5000);
    EXPECT_FALSE(entry->execute("CREATE TABLE nope(x)").ok());
    EXPECT_EQ(query_i64(*entry, "SELECT COUNT(*) FROM tags"), 0);
  }
  held.clear();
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

TEST_F(StoreTest, ReadConnectionsAreOpenedOnlyWhenTheOpenOnesAreBusy) {
  const std::size_t n = storage_->read_pool_size();
  ASSERT_GE(n, 2u);
  auto& pool = storage_->read_pool();
  // One read at a time keeps to the first connection: nothing more is opened.
  for (int i = 0; i < 3; ++i) {
    auto g = lock_read_connection(*storage_);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->get(), &pool[0]->conn);
  }
  EXPECT_EQ(storage_->open_read_connections(), 1u);

  // Readers at the same time open one more each, up to the bound.
  std::vector<ConnectionGuard> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto g = lock_read_connection(*storage_);
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(g->get(), &pool[i]->conn) << i;
    held.push_back(std::move(g).value());
    EXPECT_EQ(storage_->open_read_connections(), i + 1);
  }
  // The lowest free one that is open is preferred over a higher one.
  held[1].release();
  held[0].release();
  auto low = lock_read_connection(*storage_);
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->get(), &pool[0]->conn);
  auto next = lock_read_connection(*storage_);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->get(), &pool[1]->conn);
  EXPECT_EQ(storage_->open_read_connections(), n);
}

TEST_F(StoreTest, ManyConcurrentReadersStayWithinThePool) {
  const std::size_t n = storage_->read_pool_size();
  // Without the grace every overlap opens a place, so the bound is reached.
  storage_->set_read_open_grace(std::chrono::milliseconds(0));
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 12; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto g = lock_read_connection(*storage_);
        if (!g.ok() || query_i64(**g, "SELECT COUNT(*) FROM tags") != 0) {
          ++failures;
          continue;
        }
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(static_cast<std::size_t>(most.load()), n);
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(storage_->open_read_connections(), n);
}

TEST_F(StoreTest, AFailedOpenOfAnotherReaderIsReportedAndRetriedLater) {
  const auto file = *storage_->database_path();
  const auto aside = file.parent_path() / "aside.sqlite3";
  auto first = lock_read_connection(*storage_);
  ASSERT_TRUE(first.ok());
  // The file is not where a new connection looks for it: the open fails; the busy reader and the
  // writer keep their open files.
  std::filesystem::rename(file, aside);
  auto failed = lock_read_connection(*storage_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Sqlite);
  EXPECT_EQ(failed.error().display(), "SQLite 错误：unable to open database file");
  EXPECT_EQ(storage_->open_read_connections(), 1u);
  EXPECT_FALSE(storage_->read_pool()[1]->mutex.poisoned());

  std::filesystem::rename(aside, file);
  auto second = lock_read_connection(*storage_);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(second->get(), &storage_->read_pool()[1]->conn);
  EXPECT_EQ(query_i64(**second, "SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(storage_->open_read_connections(), 2u);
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
  EXPECT_EQ(storage_->open_read_connections(), n);  // the waiter opened nothing beyond the pool
}

// A reader finding the open connection busy waits for it until it has been held for the grace, then
// opens another; at once when waiting cannot help (its own thread holds it, or it has been held for
// the grace already) or when the caller asks for a place at once.
TEST_F(StoreTest, AReaderWaitsTheGraceForABusyConnectionBeforeOpeningAnother) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  auto& pool = storage_->read_pool();
  ASSERT_GE(pool.size(), 2u);
  struct Case {
    const char* what;
    bool held_by_this_thread;
    ReadOpen open;
    milliseconds grace;
    milliseconds held_for;  // how long the other thread keeps it at most
    milliseconds asked_after;  // how long after it was taken the reader asks
    std::size_t want_place;
    milliseconds served_after_take_at_least, waited_under;
  };
  const Case cases[] = {
      {"freed within the grace: the same connection", false, ReadOpen::AfterGrace, milliseconds(5000),
       milliseconds(150), milliseconds(0), 0, milliseconds(140), milliseconds(4000)},
      {"busy past the grace: another one, once it was held for the grace", false, ReadOpen::AfterGrace,
       milliseconds(150), milliseconds(3000), milliseconds(0), 1, milliseconds(140), milliseconds(2500)},
      {"held for the grace already: another one at once", false, ReadOpen::AfterGrace, milliseconds(1000),
       milliseconds(5000), milliseconds(1100), 1, milliseconds(0), milliseconds(800)},
      {"held by this thread: another one at once", true, ReadOpen::AfterGrace, milliseconds(5000), milliseconds(0),
       milliseconds(0), 1, milliseconds(0), milliseconds(2500)},
      {"asked for at once: another one at once", false, ReadOpen::AtOnce, milliseconds(5000), milliseconds(3000),
       milliseconds(0), 1, milliseconds(0), milliseconds(2500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->set_read_open_grace(c.grace);
    std::optional<ConnectionGuard> mine;
    std::thread other;
    std::atomic<bool> taken{false}, release{false};
    Clock::time_point taken_at = Clock::now();
    if (c.held_by_this_thread) {
      auto g = lock_read_connection(*storage_);
      ASSERT_TRUE(g.ok());
      mine.emplace(std::move(g).value());
    } else {
      other = std::thread([&] {
        auto g = lock_read_connection(*storage_);
        taken_at = Clock::now();
        taken = true;
        for (auto end = taken_at + c.held_for; !release && Clock::now() < end;) std::this_thread::sleep_for(milliseconds(2));
      });
      while (!taken) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(c.asked_after);
    }
    const auto start = Clock::now();
    auto got = lock_read_connection(*storage_, c.open);
    const auto served = Clock::now();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->get(), &pool[c.want_place]->conn);
    EXPECT_GE(served - taken_at, c.served_after_take_at_least);
    EXPECT_LT(served - start, c.waited_under);
    EXPECT_EQ(query_i64(**got, "SELECT COUNT(*) FROM tags"), 0);
    got->release();
    release = true;
    if (other.joinable()) other.join();
    mine.reset();
    // What a case opened is closed again for the next one.
    storage_->set_read_idle_close(milliseconds(1));
    for (auto end = Clock::now() + std::chrono::seconds(20); storage_->open_read_connections() != 1 && Clock::now() < end;)
      std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(storage_->open_read_connections(), 1u);
    storage_->set_read_idle_close(Storage::kReadIdleClose);
  }
}

TEST_F(StoreTest, ReadConnectionsLeftIdleAfterTheFirstAreClosedAndOpenAgainWhenNeeded) {
  const std::size_t n = storage_->read_pool_size();
  ASSERT_GE(n, 2u);
  auto& pool = storage_->read_pool();
  const auto open_soon = [&](std::size_t want) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         storage_->open_read_connections() != want && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return storage_->open_read_connections();
  };
  storage_->set_read_idle_close(std::chrono::milliseconds(300));
  // A burst opens every place; the last one stays taken.
  std::vector<ConnectionGuard> held;
  for (std::size_t i = 0; i < n; ++i) held.push_back(std::move(lock_read_connection(*storage_)).value());
  ConnectionGuard busy = std::move(held.back());
  held.clear();
  // The free ones after the first are closed; the first and the taken one stay open.
  EXPECT_EQ(open_soon(2), 2u);
  EXPECT_TRUE(pool[0]->opened.load());
  EXPECT_TRUE(pool[n - 1]->opened.load());
  EXPECT_EQ(query_i64(*busy, "SELECT COUNT(*) FROM tags"), 0);

  // A place taken again and again within the period stays open: the open one is preferred.
  busy.release();
  {
    auto first = lock_read_connection(*storage_);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->get(), &pool[0]->conn);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
         std::chrono::steady_clock::now() < end;) {
      auto again = lock_read_connection(*storage_);
      ASSERT_TRUE(again.ok());
      ASSERT_EQ(again->get(), &pool[n - 1]->conn);
      ASSERT_TRUE(pool[n - 1]->opened.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(open_soon(1), 1u);

  // A closed place opens again, as the pool opened it, and reads what was written meanwhile.
  ASSERT_TRUE(storage_->writer().conn.execute("INSERT INTO tags (id, name, name_key) VALUES ('t', 'after', 'after')").ok());
  auto first = lock_read_connection(*storage_);
  auto second = lock_read_connection(*storage_);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(second->get(), &pool[1]->conn);
  EXPECT_EQ(query_i64(**second, "SELECT COUNT(*) FROM tags WHERE name = 'after'"), 1);
  EXPECT_EQ(query_i64(**second, "PRAGMA query_only"), 1);
  EXPECT_EQ(query_i64(**second, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(storage_->open_read_connections(), 2u);
}

TEST_F(StoreTest, TheFirstReadConnectionLeftIdleStaysOpenAndGivesUpTheFilesPagesItCached) {
  auto& pool = storage_->read_pool();
  ASSERT_FALSE(pool.empty());
  ASSERT_TRUE(storage_->writer().conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO tags (id, name, name_key) SELECT 'tag-' || i, printf('%0200d', i), 'key-' || i FROM n").ok());
  const auto cached = [](const db::Connection& conn) {
    int used = 0, highest = 0;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  storage_->set_read_idle_close(std::chrono::milliseconds(300));
  int after_read = 0;
  {
    auto first = lock_read_connection(*storage_);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->get(), &pool[0]->conn);
    EXPECT_EQ(query_i64(**first, "SELECT count(*) FROM tags WHERE length(name) = 200"), 3000);
    after_read = cached(**first);
  }
  EXPECT_GT(after_read, 500 * 1024);
  // Each look holds the place for a moment and leaves it idle for longer than the period.
  int now = after_read;
  for (int look = 0; look < 20 && now >= after_read / 4; ++look) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto first = lock_read_connection(*storage_);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->get(), &pool[0]->conn);
    now = cached(**first);
  }
  EXPECT_LT(now, after_read / 4);
  EXPECT_TRUE(pool[0]->opened.load());
  auto first = lock_read_connection(*storage_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(query_i64(**first, "SELECT count(*) FROM tags WHERE length(name) = 200"), 3000);
}

// The bytes a connection's page cache holds.
int cache_bytes(const db::Connection& conn) {
  int used = 0, highest = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

// The first reader and the writer are taken every few milliseconds in a running program, so they are
// never idle for a whole period; still, a full page cache goes once the reads that filled it are
// over, while reads that keep fetching pages from the file (a list scrolled page by page) keep it.
TEST_F(StoreTest, PageCachesGoAfterABurstOfReadsAndStayWhileReadsFetchManyPages) {
  auto& pool = storage_->read_pool();
  ASSERT_FALSE(pool.empty());
  // About 5 MB of rows, more than a connection caches (2 MB): reading on through them always fetches.
  constexpr int kRows = 20000;
  {
    // Through the writer's lock, as every use of it goes.
    auto writer = lock_writer_connection(*storage_);
    ASSERT_TRUE(writer.ok());
    exec(**writer, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                       ") INSERT INTO tags (id, name, name_key) SELECT 'tag-' || i, printf('%0200d', i), 'key-' || i FROM n");
  }
  const auto period = std::chrono::milliseconds(1000);
  storage_->set_read_idle_close(period);

  enum class Use { Light, Fetching };
  struct Case {
    const char* what;
    bool writer;
    Use use;
  };
  const Case cases[] = {
      {"first reader, a few lookups", false, Use::Light},
      {"first reader, reading on page by page", false, Use::Fetching},
      {"writer, a few lookups", true, Use::Light},
      {"writer, reading on page by page", true, Use::Fetching},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto take = [&]() -> ConnectionGuard {
      auto g = c.writer ? lock_writer_connection(*storage_) : lock_read_connection(*storage_);
      EXPECT_TRUE(g.ok());
      if (!c.writer) EXPECT_EQ(g->get(), &pool[0]->conn);
      return std::move(g).value();
    };
    int full = 0;
    {
      ConnectionGuard conn = take();
      EXPECT_EQ(query_i64(*conn, "SELECT count(*) FROM tags WHERE length(name) = 200"), kRows);
      full = cache_bytes(*conn);
    }
    ASSERT_GT(full, 1024 * 1024);
    // Three periods of use, the connection taken every few milliseconds. A lookup fetches a page or
    // two of an index; a step of the reading on, some 25 pages of rows.
    int lowest = full;
    std::int64_t next = 0;
    for (auto end = std::chrono::steady_clock::now() + 3 * period; std::chrono::steady_clock::now() < end;) {
      {
        ConnectionGuard conn = take();
        if (c.use == Use::Light) {
          const std::string id = "tag-" + std::to_string(next * 7919 % kRows + 1);
          EXPECT_EQ(query_i64(*conn, "SELECT count(*) FROM tags WHERE id = ?1", {db::SqlValue(id)}), 1);
        } else {
          EXPECT_EQ(query_i64(*conn, "SELECT count(*) FROM (SELECT name FROM tags WHERE tag_pk > ?1 ORDER BY tag_pk LIMIT 400)",
                              {db::SqlValue(next * 400 % kRows)}),
                    400);
        }
        ++next;
        lowest = std::min(lowest, cache_bytes(*conn));
      }
      if (c.use == Use::Light && lowest < full / 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.use == Use::Light ? 20 : 5));
    }
    if (c.use == Use::Light)
      EXPECT_LT(lowest, full / 4);
    else
      EXPECT_GT(lowest, full / 2);
    // The sweep's look at the first reader while a reader wants it opens no other connection.
    EXPECT_EQ(storage_->open_read_connections(), 1u);
  }
}

TEST_F(StoreTest, PoisonedPooledConnectionIsNeverUsedAgain) {
  auto& pool = storage_->read_pool();
  const std::size_t n = pool.size();
  auto poison_next_reader = [&](db::Connection* expected) {
    EXPECT_THROW(
        {
          auto g = lock_read_connection(*storage_);
          ASSERT_TRUE(g.ok());
          ASSERT_EQ(g->get(), expected);
          throw std::runtime_error("reader failed");
        },
        std::runtime_error);
  };
  poison_next_reader(&pool[0]->conn);
  EXPECT_TRUE(pool[0]->mutex.poisoned());

  // The search passes the poisoned connection by; reads go on with the next one.
  for (int i = 0; i < 3; ++i) {
    auto r = lock_read_connection(*storage_);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->get(), &pool[1]->conn);
  }
  // A waiter whose turn falls on the poisoned one waits for a healthy one instead.
  {
    std::vector<ConnectionGuard> held;
    for (std::size_t i = 1; i < n; ++i) held.push_back(std::move(lock_read_connection(*storage_)).value());
    storage_->next_read().store(0);
    std::atomic<db::Connection*> got{nullptr};
    std::thread waiter([&] {
      auto g = lock_read_connection(*storage_);
      if (g.ok()) got = g->get();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr);
    held.front().release();
    waiter.join();
    EXPECT_EQ(got.load(), &pool[1]->conn);
  }
  // Once every connection is poisoned, reads fail.
  for (std::size_t i = 1; i < n; ++i) poison_next_reader(&pool[i]->conn);
  auto r = lock_read_connection(*storage_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据库连接锁已损坏");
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
