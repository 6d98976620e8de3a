#include "support/ended_process.h"
#include "lan_sync/files/spool_recovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/files/crash_points.h"
#include "lan_sync/files/ledger.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/received_files.h"
#include "receive_fixture.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace receive_fixture;

const std::string kKey = "dev:path-7";

class SpoolRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_lan_receive_spool(store_.root(), true);
    ASSERT_TRUE(opened);
    spool_ = *opened;
  }
  std::string target_for(std::string_view bytes_name) const { return received_file_target(kKey, std::string(bytes_name)); }

  // What an interrupted receive leaves: a ledger entry, and optionally its temporary file and its
  // published target.
  ReceiveLedgerEntry leave_receive(const std::string& name, std::string_view bytes, bool temporary, bool published) {
    const std::string target = target_for(name);
    EXPECT_TRUE(ensure_receive_directory(store_.root(), fs::path(target).parent_path().string(), true));
    ReceiveLedgerEntry entry;
    entry.application = std::string(kReceiveLedgerApplication);
    entry.target = target;
    entry.nonce = *new_receive_nonce();
    entry.temporary = ".receive-" + entry.nonce;
    entry.sha256 = sha256_hex_of(bytes);
    entry.size = bytes.size();
    write_text(spool_ / receive_ledger_file_name(target), *write_receive_ledger_entry(entry));
    if (temporary) write_text(store_.root() / fs::path(target).parent_path() / entry.temporary, bytes);
    if (published) write_text(store_.root() / target, bytes);
    return entry;
  }
  fs::path ledger_of(const std::string& name) const { return spool_ / receive_ledger_file_name(target_for(name)); }
  std::vector<std::string> received_files() const {
    std::vector<std::string> out;
    for (const auto& name : files_below(store_.root() / "assets" / "files"))
      if (name != "lan-sync/.pending-v1/.tovaline-receive-owner") out.push_back(name);
    return out;
  }
  void recover() const { recover_lan_receive_spool(store_.database().string()); }

  ReceiveStore store_;
  fs::path spool_;
};

TEST_F(SpoolRecovery, AbandonsInterruptedReceivesUnlessTheDatabaseOwnsTheFile) {
  leave_receive("unreferenced.txt", "abc", true, true);
  leave_receive("referenced.txt", "def", true, true);
  leave_receive("never-published.txt", "ghi", true, false);
  store_.reference(target_for("referenced.txt"));
  recover();
  EXPECT_EQ(received_files(), std::vector<std::string>{fs::relative(store_.root() / target_for("referenced.txt"),
                                                                    store_.root() / "assets/files")
                                                           .string()});
}

TEST_F(SpoolRecovery, KeepsATargetThatIsNoLongerTheReceivedFile) {
  leave_receive("edited.txt", "abc", false, true);
  write_text(store_.root() / target_for("edited.txt"), "xyz");
  recover();
  EXPECT_EQ(read_text(store_.root() / target_for("edited.txt")), "xyz");
  EXPECT_TRUE(exists_no_follow(ledger_of("edited.txt")));
}

TEST_F(SpoolRecovery, DeletesEmptyLedgersAndSkipsLockedOnes) {
  write_text(spool_ / receive_ledger_file_name(target_for("reserved.txt")), "");
  leave_receive("busy.txt", "abc", true, true);
  UniqueFd held(::open(ledger_of("busy.txt").c_str(), O_RDWR));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  recover();
  EXPECT_FALSE(exists_no_follow(ledger_of("reserved.txt")));
  EXPECT_TRUE(exists_no_follow(ledger_of("busy.txt")));
  EXPECT_TRUE(exists_no_follow(store_.root() / target_for("busy.txt")));
}

TEST_F(SpoolRecovery, LeavesLedgersItCannotReadAndNamesThemOnce) {
  leave_receive("newer.txt", "abc", true, true);
  const std::string foreign = "{\"version\":2,\"future\":true}";
  write_text(ledger_of("newer.txt"), foreign);
  write_text(spool_ / "not-a-ledger.json", "{}");
  ::testing::internal::CaptureStderr();
  recover();
  recover();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(ledger_of("newer.txt")), foreign);
  EXPECT_TRUE(exists_no_follow(store_.root() / target_for("newer.txt")));
  EXPECT_EQ(read_text(spool_ / "not-a-ledger.json"), "{}");
  const std::string name = receive_ledger_file_name(target_for("newer.txt"));
  const auto first = said.find(name);
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(name, first + 1), std::string::npos) << said;
  EXPECT_EQ(said.find("not-a-ledger"), std::string::npos);
}

TEST_F(SpoolRecovery, DoesNothingWithoutADatabaseFileOrASpool) {
  leave_receive("kept.txt", "abc", true, true);
  recover_lan_receive_spool("");
  recover_lan_receive_spool((store_.scratch() / "absent.db").string());
  EXPECT_TRUE(exists_no_follow(ledger_of("kept.txt")));

  const ReceiveStore bare;
  recover_lan_receive_spool(bare.database().string());
  EXPECT_FALSE(fs::exists(bare.root() / kReceiveSpoolDir));
}

class OrphanedAssets : public ::testing::Test {
 protected:
  fs::path record_folder(const std::string& base) const {
    return store_.root() / base / sha256_hex_of("dev:1");
  }
  std::string managed(const std::string& base, const std::string& name) const {
    return base + "/" + sha256_hex_of("dev:1") + "/" + name;
  }
  ReceiveStore store_;
};

// Only the forms received content is published under, only in its folders, only when nothing
// names them, and never through a link.
TEST_F(OrphanedAssets, RemovesUnreferencedReceivedFilesOnly) {
  const std::string digest = std::string(64, 'e');
  const auto gone = static_cast<pid_t>(tova::testing::ended_process_id());
  struct Case {
    std::string base;
    std::string name;
    bool referenced;
    bool removed;
  };
  const Case cases[] = {
      {"assets/lan-sync", digest + ".png", false, true},
      {"assets/lan-transfer", digest + ".jpg", false, true},
      {"assets/annotations/lan-sync", digest + ".png", false, true},
      {"assets/paste/lan-transfer", digest + ".txt", false, true},
      {"assets/paste/lan-sync", digest + ".tiff", false, true},
      {"assets/lan-sync", digest + ".bmp", true, false},
      {"assets/lan-sync", ".sync-" + std::to_string(gone) + "-3.tmp", false, true},
      {"assets/lan-sync", ".sync-" + std::to_string(::getpid()) + "-4.tmp", false, false},
      {"assets/lan-sync", digest + ".gif", false, false},
      {"assets/lan-sync", std::string(64, 'E') + ".png", false, false},
      {"assets/lan-sync", "note.txt", false, false},
      {"assets/lan-sync", ".sync-x-1.tmp", false, false},
      {"assets/shots", digest + ".png", false, false},
      {"assets/files/lan-sync", digest + ".png", false, false},
  };
  for (const auto& c : cases) {
    write_text(record_folder(c.base) / c.name, "bytes");
    if (c.referenced) store_.reference(managed(c.base, c.name));
  }
  // A link at the record level or in place of a file is not followed, nor removed.
  const fs::path outside = store_.scratch() / "outside";
  write_text(outside / (digest + ".png"), "not ours");
  fs::create_directories(store_.root() / "assets/lan-transfer");
  fs::create_directory_symlink(outside, store_.root() / "assets/lan-transfer" / sha256_hex_of("dev:2"));
  fs::create_symlink(outside / (digest + ".png"), record_folder("assets/annotations/lan-sync") / (std::string(64, 'f') + ".png"));

  const std::size_t expected = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.removed; });
  EXPECT_EQ(remove_orphaned_received_assets(store_.database()), expected);
  for (const auto& c : cases)
    EXPECT_EQ(exists_no_follow(record_folder(c.base) / c.name), !c.removed) << c.base << "/" << c.name;
  EXPECT_EQ(read_text(outside / (digest + ".png")), "not ours");
  EXPECT_TRUE(exists_no_follow(record_folder("assets/annotations/lan-sync") / (std::string(64, 'f') + ".png")));
}

// A library holds a folder per received record, far more than a process may keep open at once:
// the sweep goes through them one at a time, under a descriptor limit well below their number.
TEST_F(OrphanedAssets, GoesThroughMoreRecordFoldersThanTheProcessMayOpen) {
  constexpr int kFolders = 300;
  const std::string digest = std::string(64, 'e');
  std::vector<fs::path> orphans;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path file = store_.root() / "assets/paste/lan-sync" / sha256_hex_of("dev:" + std::to_string(i)) /
                          (digest + ".txt");
    write_text(file, "bytes");
    orphans.push_back(file);
  }
  const std::string kept = "assets/paste/lan-sync/" + sha256_hex_of("dev:7") + "/" + digest + ".txt";
  store_.reference(kept);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int open_now = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open_now += entry.is_symlink() ? 1 : 0;
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t removed = remove_orphaned_received_assets(store_.database());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_EQ(removed, static_cast<std::size_t>(kFolders - 1));
  for (const auto& file : orphans) EXPECT_EQ(exists_no_follow(file), file == store_.root() / kept) << file;
}

// The seam at each durable step of a store, and of the abandonment of a stored file nothing came
// to reference: the child dies right after the step, then the launch recovery in the parent
// leaves no trace of the receive, and the same file can be received again.
TEST(ReceiveCrashRecovery, EveryDurableStepIsRecoveredAtTheNextLaunch) {
  struct Case {
    CrashPoint point;
    bool abandon;  // crash while dropping the stored, unreferenced file
  };
  const Case cases[] = {
      {CrashPoint::ReceiveSpoolMarkerWritten, false}, {CrashPoint::LedgerReserved, false},
      {CrashPoint::LedgerEntryWritten, false},        {CrashPoint::ReceiveTemporaryWritten, false},
      {CrashPoint::ReceivedFilePublished, false},     {CrashPoint::ReceivedFileRegistered, false},
      {CrashPoint::ReceiveTemporaryRemoved, true},    {CrashPoint::ReceivedTargetRemoved, true},
      {CrashPoint::LedgerDeleted, true},
  };
  for (const auto& [point, abandon] : cases) {
    SCOPED_TRACE(std::string(crash_point_name(point)));
    const ReceiveStore store;
    ReceiveRegistry registry;
    const SyncChange change = path_change(kKey, prepare_file(registry, "a.txt", "durable"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!abandon) arm_crash_point(point);
      const bool stored = store_received_file(store.database().string(), registry, change, {}).ok();
      if (abandon && stored) {
        auto taken = take_received_file_entry(registry, kKey);
        arm_crash_point(point);
        if (taken) taken->reset();  // released unfinished: abandoned
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;

    recover_lan_receive_spool(store.database().string());
    std::vector<std::string> left;
    for (const auto& name : files_below(store.root() / "assets" / "files"))
      if (name != "lan-sync/.pending-v1/.tovaline-receive-owner") left.push_back(name);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);

    ASSERT_TRUE(store_received_file(store.database().string(), registry, change, {}));
    EXPECT_EQ(read_text(store.root() / received_file_target(kKey, "a.txt")), "durable");
  }
}

// The receive folders below "assets/files" other than the two kinds and the spool, relative.
std::vector<std::string> receive_folders_below(const fs::path& files) {
  std::vector<std::string> out;
  if (!fs::exists(files)) return out;
  for (auto it = fs::recursive_directory_iterator(files); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), files).string();
    if (!it->is_directory() || it->is_symlink() || name == "lan-sync" || name == "lan-transfer") continue;
    if (name.starts_with("lan-sync/.pending-v1")) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A crash before the file is published leaves its record folder behind, empty once the ledger is
// abandoned: the next launch takes the folder too, for a sync and for a transfer alike.
TEST(ReceiveCrashRecovery, AFolderACrashLeftEmptyIsSweptAtTheNextLaunch) {
  const std::string transfer_key = "dev:transfer-5";
  const struct {
    std::string key;
    CrashPoint point;
  } cases[] = {
      {kKey, CrashPoint::LedgerReserved},          {kKey, CrashPoint::LedgerEntryWritten},
      {kKey, CrashPoint::ReceiveTemporaryWritten}, {transfer_key, CrashPoint::LedgerReserved},
      {transfer_key, CrashPoint::LedgerEntryWritten}, {transfer_key, CrashPoint::ReceiveTemporaryWritten},
  };
  for (const auto& [key, point] : cases) {
    SCOPED_TRACE(key + " " + std::string(crash_point_name(point)));
    const ReceiveStore store;
    ReceiveRegistry registry;
    const SyncChange change = path_change(key, prepare_file(registry, "a.png", "durable"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      arm_crash_point(point);
      (void)store_received_file(store.database().string(), registry, change, {});
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    const fs::path files = store.root() / "assets" / "files";
    ASSERT_FALSE(receive_folders_below(files).empty());

    recover_lan_receive_spool(store.database().string());
    EXPECT_TRUE(receive_folders_below(files).empty()) << ::testing::PrintToString(receive_folders_below(files));
  }
}

// Only an empty record folder of a received file goes; whatever holds something, is named
// otherwise, lies elsewhere or is a link stays.
TEST(EmptyReceiveFolders, OnlyEmptyRecordFoldersOfReceivedFilesAreRemoved) {
  const ReceiveStore store;
  const fs::path root = store.root();
  const std::string record = sha256_hex_of("dev:1");
  const std::string other = sha256_hex_of("dev:2");
  const struct {
    std::string folder;
    bool holds_file;
    bool removed;
  } cases[] = {
      {"assets/files/lan-sync/" + record, false, true},
      {"assets/files/lan-transfer/" + record, false, true},
      {"assets/files/lan-transfer/" + other, true, false},
      {"assets/files/lan-sync/" + std::string(64, 'E'), false, false},
      {"assets/files/lan-sync/notes", false, false},
      {"assets/files/other/" + record, false, false},
      {"assets/lan-sync/" + record, false, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(root / c.folder);
    if (c.holds_file) write_text(root / c.folder / "a.txt", "kept");
  }
  // A link in place of a record folder is not followed, nor removed.
  const fs::path outside = root / "outside-empty";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "assets/files/lan-sync" / sha256_hex_of("dev:3"));

  EXPECT_EQ(remove_empty_received_file_folders(root), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.folder), !c.removed) << c.folder;
  EXPECT_EQ(read_text(root / "assets/files/lan-transfer" / other / "a.txt"), "kept");
  EXPECT_TRUE(exists_no_follow(root / "assets/files/lan-sync" / sha256_hex_of("dev:3")));
  EXPECT_TRUE(fs::is_directory(outside));
  // Without the folder of received files there is nothing to do.
  const ReceiveStore bare;
  EXPECT_EQ(remove_empty_received_file_folders(bare.root()), 0u);
}

}  // namespace
}  // namespace tova::lan_sync
