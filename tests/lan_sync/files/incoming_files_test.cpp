// The end of a received file: removal only of what is still provably the file the ledger
// describes and that the database does not reference (checked again under the write lock),
// deleting the ledger, abandoning, and the receive registry that abandons what is left.
#include "lan_sync/files/incoming_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/receive_storage.h"
#include "storage/db.h"
#include "storage/store.h"
#include "support/scratch.h"
#include "support/scoped_env.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using tova::testing::read_file;
using tova::testing::ScratchDir;
using tova::testing::write_file;

// Moves a file's modification time away from what it was, as an edit a second later would.
void shift_mtime(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 7, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class IncomingFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(data_);
    auto storage = open_storage(data_);
    ASSERT_TRUE(storage) << storage.error().display();
    storage_ = std::move(storage).value();
    database_ = *storage_->database_path();
    root_ = fs::canonical(data_);
    spool_ = root_ / "assets/files/lan-sync/.pending-v1";
    fs::create_directories(spool_);
  }

  // A committed received file: its target published under the five-component layout with the
  // given content, no temporary file left, the ledger written, open and locked.
  IncomingFile committed(std::string_view key, std::string_view content, std::string_view name = "photo.png") {
    IncomingFile file = bound(key, content.size(), sha256_hex_of(content), name);
    write_file(file.target_path, std::string(content));
    struct stat st {};
    EXPECT_EQ(::lstat(file.target_path.c_str(), &st), 0);
    file.committed_identity = file_identity_of(st);
    return file;
  }

  // A bound record: ledger written, nothing of the file on disk yet.
  IncomingFile bound(std::string_view key, std::uint64_t size, std::string sha256, std::string_view name = "photo.png") {
    const std::string folder = sha256_hex_of(key);
    IncomingFile file;
    file.database_path = database_.string();
    file.data_root = root_.string();
    file.target = "assets/files/lan-sync/" + folder + "/" + std::string(name);
    file.target_path = root_ / file.target;
    file.entry.application = "com.pelkaro.desktop/lan-receive";
    file.entry.target = file.target;
    file.entry.nonce = std::string(32, 'a');
    file.entry.temporary = ".receive-" + file.entry.nonce;
    file.entry.sha256 = std::move(sha256);
    file.entry.size = size;
    file.temporary_path = file.target_path.parent_path() / file.entry.temporary;
    file.ledger_path = spool_ / (sha256_hex_of(file.target) + ".json");
    fs::create_directories(file.target_path.parent_path());
    write_file(file.ledger_path, "{\"version\":1}");
    file.ledger_file = UniqueFd(::open(file.ledger_path.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(file.ledger_file.get(), LOCK_EX | LOCK_NB), 0);
    return file;
  }

  // Registers the target as an asset file, as the apply step does once it references it.
  void reference(const std::string& managed_path) {
    const auto& conn = storage_->writer().conn;
    ASSERT_TRUE(conn.execute("INSERT INTO assets (kind, created_at_ms) VALUES ('file', 1)"));
    ASSERT_TRUE(conn.execute("INSERT INTO asset_files (asset_pk, managed_path) VALUES (?1, ?2)",
                             {db::SqlValue(conn.last_insert_rowid()), db::SqlValue(managed_path)}));
  }

  std::string removal(const IncomingFile& file, const std::function<void()>& before_lock = {}) {
    auto removed = remove_unreferenced_received_file(file, before_lock);
    return removed ? "ok" : removed.error();
  }

  static bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

  ScratchDir scratch_;
  fs::path data_ = scratch_.path() / "data";
  std::unique_ptr<Storage> storage_;
  fs::path database_;
  fs::path root_;
  fs::path spool_;
};

TEST_F(IncomingFileTest, RemovalKeepsWhatItCannotProveIsItsOwn) {
  struct Case {
    const char* what;
    std::function<void(IncomingFileTest& t, IncomingFile& file)> change;
    std::string expected;
    bool target_kept;
  };
  const fs::path outside = scratch_.path() / "outside.png";
  const std::vector<Case> cases = {
      {"as committed", [](IncomingFileTest&, IncomingFile&) {}, "ok", false},
      {"referenced by the database",
       [](IncomingFileTest& t, IncomingFile& file) { t.reference(file.target); }, "ok", true},
      {"rewritten with other bytes of the same size",
       [](IncomingFileTest&, IncomingFile& file) {
         write_file(file.target_path, "PNG-bytes-2");
         shift_mtime(file.target_path);
       },
       "SYNC_FILE_HASH_MISMATCH", true},
      {"touched, same content",
       [](IncomingFileTest&, IncomingFile& file) { shift_mtime(file.target_path); }, "ok", false},
      {"never committed, content as declared",
       [](IncomingFileTest&, IncomingFile& file) { file.committed_identity.reset(); }, "ok", false},
      {"shorter than declared",
       [](IncomingFileTest&, IncomingFile& file) { write_file(file.target_path, "PNG"); }, "SYNC_FILE_CHANGED", true},
      {"longer than declared",
       [](IncomingFileTest&, IncomingFile& file) { write_file(file.target_path, "PNG-bytes-1+more"); },
       "SYNC_FILE_CHANGED", true},
      {"replaced by a link",
       [outside](IncomingFileTest&, IncomingFile& file) {
         write_file(outside, "PNG-bytes-1");
         fs::remove(file.target_path);
         fs::create_symlink(outside, file.target_path);
       },
       "SYNC_FILE_NOT_REGULAR", true},
      {"deleted by the user", [](IncomingFileTest&, IncomingFile& file) { fs::remove(file.target_path); }, "ok", false},
      {"temporary file left beside it",
       [](IncomingFileTest&, IncomingFile& file) { write_file(file.temporary_path, "PNG-bytes-1"); }, "ok", false},
      {"temporary name taken by a folder",
       [](IncomingFileTest&, IncomingFile& file) { fs::create_directory(file.temporary_path); },
       "SYNC_FILE_NOT_REGULAR", true},
      {"database file gone",
       [](IncomingFileTest& t, IncomingFile& file) {
         write_file(file.temporary_path, "partial");
         file.database_path = (t.scratch_.path() / "missing" / "store.db").string();
       },
       "SYNC_STORAGE_UNAVAILABLE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IncomingFile file = committed(c.what, "PNG-bytes-1");
    c.change(*this, file);
    EXPECT_EQ(removal(file), c.expected);
    EXPECT_EQ(present(file.target_path), c.target_kept);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file.temporary_path)));
    // Removal alone never touches the ledger.
    EXPECT_TRUE(fs::exists(file.ledger_path));
    file.finished = true;  // the table checks removal only; nothing is abandoned on the way out
  }
  EXPECT_EQ(read_file(outside), "PNG-bytes-1");
}

TEST_F(IncomingFileTest, RemovalNeverPassesALinkInTheFolderChain) {
  // Each level in turn becomes a link, even one pointing inside the data root; nothing is removed.
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    IncomingFile file = committed("link level " + std::to_string(level), "PNG-bytes-1");
    write_file(file.temporary_path, "partial");
    fs::path linked = root_;
    const fs::path target(file.target);
    auto part = target.begin();
    for (int i = 0; i < level; ++i) linked /= *part++;
    const fs::path moved = root_ / "moved";
    fs::rename(linked, moved);
    fs::create_directory_symlink(moved, linked);

    EXPECT_EQ(removal(file), "SYNC_FILE_INVALID");
    EXPECT_EQ(read_file(file.target_path), "PNG-bytes-1");
    EXPECT_EQ(read_file(file.temporary_path), "partial");
    fs::remove(linked);
    fs::rename(moved, linked);
    file.finished = true;
  }
}

TEST_F(IncomingFileTest, RemovalChecksAgainUnderTheWriteLock) {
  struct Case {
    const char* what;
    std::function<void(IncomingFileTest& t, const IncomingFile& file)> meanwhile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A writer registers the file between the first check and the transaction.
      {"reference appears",
       [](IncomingFileTest&, const IncomingFile& file) {
         auto conn = open_receive_storage(file.database_path);
         ASSERT_TRUE(conn);
         ASSERT_TRUE((*conn)->execute("INSERT INTO assets (kind, created_at_ms) VALUES ('file', 1)"));
         ASSERT_TRUE((*conn)->execute("INSERT INTO asset_files (asset_pk, managed_path) VALUES (?1, ?2)",
                                      {db::SqlValue((*conn)->last_insert_rowid()), db::SqlValue(file.target)}));
       },
       "ok"},
      {"target rewritten",
       [](IncomingFileTest&, const IncomingFile& file) {
         write_file(file.target_path, "PNG-bytes-1");
         shift_mtime(file.target_path);
       },
       "SYNC_FILE_CHANGED"},
      {"target removed", [](IncomingFileTest&, const IncomingFile& file) { fs::remove(file.target_path); },
       "SYNC_FILE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IncomingFile file = committed(c.what, "PNG-bytes-1");
    EXPECT_EQ(removal(file, [&] { c.meanwhile(*this, file); }), c.expected);
    if (c.expected != "SYNC_FILE_UNAVAILABLE") EXPECT_EQ(read_file(file.target_path), "PNG-bytes-1");
    file.finished = true;
  }
  // The transaction is always rolled back: the store's writer can write at once.
  EXPECT_TRUE(storage_->writer().conn.execute_batch("BEGIN IMMEDIATE; COMMIT"));
}

TEST_F(IncomingFileTest, ReceiveStorageIsAnExistingDatabaseOnly) {
  auto conn = open_receive_storage(database_);
  ASSERT_TRUE(conn);
  EXPECT_EQ(managed_path_in_use(**conn, "assets/files/lan-sync/x/y").value(), false);
  reference("assets/files/lan-sync/x/y");
  EXPECT_EQ(managed_path_in_use(**conn, "assets/files/lan-sync/x/y").value(), true);

  const fs::path missing = scratch_.path() / "other" / "store.db";
  fs::create_directories(missing.parent_path());
  auto none = open_receive_storage(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "SYNC_STORAGE_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(missing));  // never created
  EXPECT_FALSE(open_receive_storage(""));

  // A database without the asset table cannot answer the reference question.
  write_file(scratch_.path() / "other" / "empty.db", "");
  auto empty = open_receive_storage(scratch_.path() / "other" / "empty.db");
  ASSERT_TRUE(empty);
  auto query = managed_path_in_use(**empty, "x");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), "SYNC_STORAGE_UNAVAILABLE");
}

TEST_F(IncomingFileTest, RemoveRegularFileLeavesEverythingElse) {
  const fs::path dir = scratch_.path() / "r";
  fs::create_directories(dir / "sub");
  write_file(dir / "file", "x");
  write_file(dir / "pointee", "x");
  fs::create_symlink(dir / "pointee", dir / "link");
  EXPECT_TRUE(remove_regular_file(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_TRUE(remove_regular_file(dir / "file"));  // already gone
  EXPECT_TRUE(remove_regular_file(dir / "no-folder" / "file"));
  EXPECT_EQ(remove_regular_file(dir / "link").error(), "SYNC_FILE_NOT_REGULAR");
  EXPECT_EQ(remove_regular_file(dir / "sub").error(), "SYNC_FILE_NOT_REGULAR");
  EXPECT_TRUE(present(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "pointee"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

TEST_F(IncomingFileTest, DeletingTheLedgerFinishesTheRecord) {
  IncomingFile file = committed("key:a", "content");
  ASSERT_TRUE(delete_incoming_file(file));
  EXPECT_TRUE(file.finished);
  EXPECT_EQ(file.ledger_file.get(), -1);
  EXPECT_FALSE(fs::exists(file.ledger_path));
  EXPECT_TRUE(fs::exists(file.target_path));

  IncomingFile gone = committed("key:b", "content");
  fs::remove(gone.ledger_path);
  ASSERT_TRUE(delete_incoming_file(gone));
  EXPECT_TRUE(gone.finished);

  // A ledger that cannot be deleted leaves the record open and unfinished.
  IncomingFile stuck = committed("key:c", "content");
  fs::remove(stuck.ledger_path);
  fs::create_directory(stuck.ledger_path);
  auto failed = delete_incoming_file(stuck);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SYNC_FILE_WRITE_FAILED");
  EXPECT_FALSE(stuck.finished);
  EXPECT_GE(stuck.ledger_file.get(), 0);
  fs::remove(stuck.ledger_path);
  stuck.finished = true;
}

TEST_F(IncomingFileTest, AbandoningEndsInOneOfThreeWays) {
  // Everything removed and the ledger deleted.
  IncomingFile unreferenced = committed("key:1", "content");
  write_file(unreferenced.temporary_path, "partial");
  abandon_incoming_file(unreferenced);
  EXPECT_FALSE(fs::exists(unreferenced.target_path));
  EXPECT_FALSE(fs::exists(unreferenced.temporary_path));
  EXPECT_FALSE(fs::exists(unreferenced.ledger_path));
  EXPECT_TRUE(unreferenced.finished);

  // The database owns the target: only the temporary file goes, and the ledger.
  IncomingFile referenced = committed("key:2", "content");
  write_file(referenced.temporary_path, "partial");
  reference(referenced.target);
  abandon_incoming_file(referenced);
  EXPECT_TRUE(fs::exists(referenced.target_path));
  EXPECT_FALSE(fs::exists(referenced.temporary_path));
  EXPECT_FALSE(fs::exists(referenced.ledger_path));

  // A check fails: target and ledger wait for the launch recovery, the lock is released.
  IncomingFile changed = committed("key:3", "content");
  write_file(changed.target_path, "CONTENT");
  shift_mtime(changed.target_path);
  abandon_incoming_file(changed);
  EXPECT_EQ(read_file(changed.target_path), "CONTENT");
  EXPECT_TRUE(fs::exists(changed.ledger_path));
  EXPECT_FALSE(changed.finished);
  EXPECT_EQ(changed.ledger_file.get(), -1);

  // A finished record is left alone.
  IncomingFile finished = committed("key:4", "content");
  finished.finished = true;
  abandon_incoming_file(finished);
  EXPECT_TRUE(fs::exists(finished.target_path));
  EXPECT_TRUE(fs::exists(finished.ledger_path));
}

TEST_F(IncomingFileTest, ReleasingAnUnfinishedRecordAbandonsIt) {
  fs::path target, ledger;
  {
    IncomingFile file = committed("key:released", "content");
    target = file.target_path;
    ledger = file.ledger_path;
    IncomingFile moved = std::move(file);
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(ledger));
}

class ReceiveRegistryTest : public IncomingFileTest {
 protected:
  ::tova::testing::ScopedEnvVar cache_home_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
};

TEST_F(ReceiveRegistryTest, RegisteringUnderAKeyAgainAbandonsTheFirst) {
  ReceiveRegistry registry;
  IncomingFile first = committed("key:first", "one");
  const fs::path first_target = first.target_path;
  const fs::path first_ledger = first.ledger_path;
  IncomingFile second = committed("key:second", "two");
  const fs::path second_target = second.target_path;

  ASSERT_TRUE(register_incoming_file(registry, "k", std::move(first)));
  EXPECT_TRUE(fs::exists(first_target));
  ASSERT_TRUE(register_incoming_file(registry, "k", std::move(second)));
  EXPECT_FALSE(fs::exists(first_target));
  EXPECT_FALSE(fs::exists(first_ledger));
  EXPECT_TRUE(fs::exists(second_target));

  EXPECT_EQ(take_incoming_file(registry, "other"), nullptr);
  std::unique_ptr<IncomingFile> taken = take_incoming_file(registry, "k");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->target_path, second_target);
  EXPECT_EQ(take_incoming_file(registry, "k"), nullptr);
  // The taker settles it once the database references the target.
  reference(taken->target);
  ASSERT_TRUE(delete_incoming_file(*taken));
  taken.reset();
  EXPECT_TRUE(fs::exists(second_target));
}

TEST_F(ReceiveRegistryTest, PoisonedTableRefusesAndAbandons) {
  ReceiveRegistry registry;
  registry.incoming_mutex.mark_poisoned();
  IncomingFile file = committed("key:poisoned", "x");
  const fs::path target = file.target_path;
  auto registered = register_incoming_file(registry, "k", std::move(file));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(take_incoming_file(registry, "k"), nullptr);
}

TEST_F(ReceiveRegistryTest, LastReleaseAbandonsWhatIsLeftAndRemovesTheDirectory) {
  auto registry = std::make_shared<ReceiveRegistry>();
  IncomingFile unsettled = committed("key:left", "left");
  const fs::path unsettled_target = unsettled.target_path;
  const fs::path unsettled_ledger = unsettled.ledger_path;
  IncomingFile settled = committed("key:settled", "settled");
  const fs::path settled_target = settled.target_path;
  ASSERT_TRUE(delete_incoming_file(settled));
  ASSERT_TRUE(register_incoming_file(*registry, "a", std::move(unsettled)));
  ASSERT_TRUE(register_incoming_file(*registry, "b", std::move(settled)));

  EXPECT_FALSE(registry->dir.has_value());  // made only when a file needs it
  auto dir = lan_temp_dir(*registry);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(lan_temp_dir(*registry).value(), *dir);
  write_file(fs::path(*dir) / "prepared", "x");

  std::weak_ptr<ReceiveRegistry> watch = registry;
  auto holder = registry;
  registry.reset();
  EXPECT_TRUE(fs::exists(unsettled_target));  // another holder keeps it
  holder.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(fs::exists(unsettled_target));
  EXPECT_FALSE(fs::exists(unsettled_ledger));
  EXPECT_TRUE(fs::exists(settled_target));
  EXPECT_FALSE(fs::exists(*dir));
}

}  // namespace
}  // namespace tova::lan_sync
