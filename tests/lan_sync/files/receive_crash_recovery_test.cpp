// A received file taken from the session's file table into the managed assets, with the process
// killed after each durable step (of the receive, of its settling or abandoning, and of the LAN
// temporary directory), then the launch passes: whatever the crash left, the next launch clears
// it without touching what the database references, and the same file can be received again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "lan_sync/files/crash_points.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/receive_fixture.h"
#include "lan_sync/files/incoming_files.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/receive_storage.h"
#include "lan_sync/files/received_files.h"
#include "support/scoped_env.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/files/spool_recovery.h"
#include "lan_sync/files/temp_dirs.h"
#include "lan_sync/model/change.h"
#include "storage/db.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using receive_fixture::path_change;
using tova::testing::read_file;
using tova::testing::write_file;

constexpr std::string_view kContent = "received file content";

SyncFile received_file() { return SyncFile{"notes.txt", kContent.size(), sha256_hex_of(kContent)}; }

// The file as the receive worker leaves it: prepared in the session's file table under the
// receiving owner of its key.
Status<> prepare_received(SessionTables& tables, const std::string& key) {
  TOVA_TRY(const std::string dir, lan_temp_dir(tables));
  const fs::path written = fs::path(dir) / "upload-1";
  write_file(written, std::string(kContent));
  TOVA_CHECK(reserve_file_bytes(tables, kContent.size()));
  return publish_prepared_file(tables, "receive:" + key, received_file(), written);
}

// The apply step's side: the database takes the target as an asset file, then the ledger goes.
Status<> settle(const std::string& database, SessionTables& tables, const std::string& key) {
  TOVA_TRY(auto taken, take_received_file_entry(tables, key));
  if (!taken) return err(std::string("nothing registered"));
  TOVA_TRY(const auto conn, open_receive_storage(database));
  if (!conn->execute("INSERT INTO assets (kind, created_at_ms) VALUES ('file', 1)") ||
      !conn->execute("INSERT INTO asset_files (asset_pk, managed_path) VALUES (?1, ?2)",
                     {db::SqlValue(conn->last_insert_rowid()), db::SqlValue(taken->target)})) {
    return err(std::string("insert failed"));
  }
  return delete_incoming_file(*taken);
}

// The child's whole session: receive, then settle (referenced) or drop the record (refused),
// then end the session. Its exit code says which step failed when no crash point stopped it.
int run_session(const std::string& database, const std::string& key, bool referenced) {
  auto tables = make_session_tables();
  if (!prepare_received(*tables, key)) return 10;
  if (!store_received_file(database, *tables, path_change(key, received_file()), {})) return 11;
  if (referenced) {
    if (!settle(database, *tables, key)) return 12;
  } else {
    auto taken = take_received_file_entry(*tables, key);
    if (!taken || !*taken) return 13;
  }  // a taken record released unfinished is abandoned here
  tables.reset();
  return 0;
}

class ReceiveCrashRecoveryTest : public ::testing::Test {
 protected:
  // Runs the session in a child armed at `point`; whether the point stopped it.
  bool crash_at(CrashPoint point, const std::string& key, bool referenced) {
    const pid_t child = ::fork();
    if (child == 0) {
      const struct rlimit no_core {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      arm_crash_point(point);
      ::_exit(run_session(database_, key, referenced));
    }
    EXPECT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGABRT);
      return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child stopped with " << status;
    return false;
  }

  void launch() {
    EXPECT_TRUE(sweep_stale_lan_temp_dirs());
    recover_lan_receive_spool(database_);
  }

  // What a launch must leave: no ledger, no half-written copy, no LAN temporary directory with
  // content (an empty one whose marker never got written or was already deleted carries no
  // proof of ownership and stays).
  void expect_clean(const std::string& key) {
    const fs::path spool = root_ / kReceiveSpoolDir;
    if (fs::exists(spool)) {
      for (const auto& entry : fs::directory_iterator(spool)) {
        EXPECT_EQ(entry.path().filename(), kReceiveSpoolMarkerName) << entry.path();
      }
    }
    const fs::path folder = (root_ / received_file_target(key, "notes.txt")).parent_path();
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".receive-")) << entry.path();
      }
    }
    const fs::path lan_tmp = cache_ / "com.pelkaro.desktop" / "lan-tmp";
    if (fs::exists(lan_tmp)) {
      for (const auto& entry : fs::directory_iterator(lan_tmp)) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry.path())) && fs::is_empty(entry.path())) << entry.path();
      }
    }
  }

  fs::path target_of(const std::string& key) const { return root_ / received_file_target(key, "notes.txt"); }

  // The store points XDG_CACHE_HOME into its scratch folder; the guard puts the old value back.
  ::tova::testing::ScopedEnvVar cache_home_{"XDG_CACHE_HOME", std::nullopt};
  receive_fixture::ReceiveStore store_;
  std::string database_ = store_.database().string();
  fs::path root_ = store_.root();
  fs::path cache_ = store_.scratch() / "cache";
};

// The receive's own steps with a refused file are the spool's recovery test; here the session's
// LAN temporary directory, made for the prepared file and removed at the session's end, dies
// at each of its steps while the receive road runs whole around it.
TEST_F(ReceiveCrashRecoveryTest, RefusedFileAndSessionDirectoryAreGoneAfterACrashAtAnyDirectoryStep) {
  for (CrashPoint point : {CrashPoint::LanTempDirCreated, CrashPoint::LanTempDirMarkerWritten,
                           CrashPoint::LanTempDirEmptied, CrashPoint::LanTempDirMarkerRemoved}) {
    SCOPED_TRACE(crash_point_name(point));
    const std::string key = "peer-a:path-" + std::string(crash_point_name(point));
    EXPECT_TRUE(crash_at(point, key, /*referenced=*/false));  // every step is on this road
    launch();
    expect_clean(key);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_of(key))));

    // Nothing left blocks the same file from arriving again.
    auto tables = make_session_tables();
    ASSERT_TRUE(prepare_received(*tables, key));
    auto again = store_received_file(database_, *tables, path_change(key, received_file()), {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_file(target_of(key)), kContent);
    ASSERT_TRUE(settle(database_, *tables, key));
  }
}

TEST_F(ReceiveCrashRecoveryTest, ReferencedFileSurvivesEveryCrashAfterItsRegistration) {
  for (CrashPoint point : kAllCrashPoints) {
    SCOPED_TRACE(crash_point_name(point));
    const std::string key = "peer-b:path-" + std::string(crash_point_name(point));
    const bool crashed = crash_at(point, key, /*referenced=*/true);
    // The database takes the file after it was registered; only the ledger's deletion and the
    // end of the session's directory come later on this road.
    const bool after_reference = point == CrashPoint::LedgerDeleted || point == CrashPoint::LanTempDirEmptied ||
                                 point == CrashPoint::LanTempDirMarkerRemoved;
    const bool before_reference = crashed && !after_reference;
    launch();
    expect_clean(key);
    if (before_reference) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target_of(key))));
    } else {
      EXPECT_EQ(read_file(target_of(key)), kContent);
    }
  }
}

}  // namespace
}  // namespace tova::lan_sync
