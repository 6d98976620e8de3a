#include "lan_sync/files/spool_recovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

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
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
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

}  // namespace
}  // namespace tova::lan_sync
