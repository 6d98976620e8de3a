#include "lan_sync/files/receive_spool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "lan_sync/files/ledger.h"
#include "receive_fixture.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace receive_fixture;

const std::string kHex = std::string(64, 'c');
const std::string kTarget = "assets/files/lan-sync/" + kHex + "/notes.txt";

TEST(ReceiveTargets, HaveExactlyFiveCheckedComponents) {
  const std::pair<std::string, bool> cases[] = {
      {kTarget, true},
      {"assets/files/lan-transfer/" + kHex + "/notes.txt", true},
      {"assets/files/lan-sync/" + kHex, false},
      {"assets/files/lan-sync/" + kHex + "/a/b", false},
      {"assets/files/lan-other/" + kHex + "/notes.txt", false},
      {"assets/file/lan-sync/" + kHex + "/notes.txt", false},
      {"Assets/files/lan-sync/" + kHex + "/notes.txt", false},
      {"assets/files/lan-sync/" + std::string(63, 'c') + "/notes.txt", false},
      {"assets/files/lan-sync/" + std::string(63, 'c') + "C/notes.txt", false},
      {"assets/files/lan-sync/" + kHex + "/NUL.txt", false},
      {"assets/files/lan-sync/" + kHex + "/bad name.", false},
      {"/assets/files/lan-sync/" + kHex + "/notes.txt", false},
      {"./assets/files/lan-sync/" + kHex + "/notes.txt", false},
      {"assets/files/lan-sync/" + kHex + "/../notes.txt", false},
      {"assets/files/lan-sync/" + kHex + "/notes.txt/", false},
      {"assets/files/lan-sync/" + kHex + "/\xff.txt", false},
  };
  for (const auto& [path, valid] : cases) {
    auto normalized = validate_lan_receive_target(path);
    EXPECT_EQ(normalized.ok(), valid) << path;
    if (!valid && !normalized) {
      EXPECT_EQ(normalized.error(), "SYNC_FILE_INVALID") << path;
    }
  }
  // A doubled slash is a target, given back in its normalized form.
  auto doubled = validate_lan_receive_target("assets//files/lan-sync/" + kHex + "/notes.txt");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(*doubled, kTarget);
}

TEST(ReceiveTargets, FolderAndDirectoryComeFromTheWireKey) {
  EXPECT_EQ(received_file_target("dev:path-1", "a.txt"),
            "assets/files/lan-sync/" + sha256_hex_of("dev:path-1") + "/a.txt");
  EXPECT_EQ(received_file_target("dev:transfer-9", "a.txt"),
            "assets/files/lan-transfer/" + sha256_hex_of("dev:transfer-9") + "/a.txt");
  EXPECT_NE(received_file_target("dev:path-1", "a.txt"), received_file_target("dev:path-2", "a.txt"));
}

class ReceiveDirectories : public ::testing::Test {
 protected:
  fs::path root() const { return fs::canonical(scratch_.path()); }
  tova::testing::ScratchDir scratch_;
};

TEST_F(ReceiveDirectories, CreatesPrivateLevelsAndStopsEarlyWithoutCreate) {
  const std::string relative = "assets/files/lan-sync/" + kHex;
  auto missing = ensure_receive_directory(root(), relative, false);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, root() / relative);
  EXPECT_FALSE(fs::exists(root() / "assets"));

  auto made = ensure_receive_directory(root(), relative, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, root() / relative);
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_receive_directory(root(), relative, false));
  EXPECT_TRUE(ensure_receive_directory(root(), relative, true));
}

TEST_F(ReceiveDirectories, RefusesNonPlainPathsBeforeTouchingAnything) {
  for (const char* relative : {"assets/../x", "/assets", "./assets", "assets/./files"}) {
    EXPECT_EQ(ensure_receive_directory(root(), relative, true).error(), "SYNC_FILE_INVALID") << relative;
  }
  EXPECT_FALSE(fs::exists(root() / "assets"));
}

// A link at any level fails the walk, even one that points inside the root.
TEST_F(ReceiveDirectories, NeverPassesALinkOrAFile) {
  const std::string levels[] = {"assets", "assets/files", "assets/files/lan-sync", "assets/files/lan-sync/" + kHex};
  for (const auto& level : levels) {
    const tova::testing::ScratchDir scratch;
    const fs::path base = fs::canonical(scratch.path());
    fs::create_directories(base / "elsewhere" / "files" / "lan-sync" / kHex);
    fs::create_directories((base / level).parent_path());
    fs::create_directory_symlink(base / "elsewhere", base / level);
    for (const bool create : {false, true}) {
      auto walked = ensure_receive_directory(base, "assets/files/lan-sync/" + kHex, create);
      ASSERT_FALSE(walked) << level;
      EXPECT_EQ(walked.error(), "SYNC_FILE_INVALID") << level << " create " << create;
    }
  }
  write_text(root() / "assets", "a file");
  EXPECT_EQ(ensure_receive_directory(root(), "assets/files", false).error(), "SYNC_FILE_INVALID");
}

class ReceiveSpool : public ::testing::Test {
 protected:
  fs::path root() const { return fs::canonical(scratch_.path()); }
  fs::path spool() const { return root() / kReceiveSpoolDir; }
  tova::testing::ScratchDir scratch_;
};

TEST_F(ReceiveSpool, CreatesItsPrivateMarkerOnceAndVerifiesItAfterwards) {
  EXPECT_EQ(open_lan_receive_spool(root(), false).error(), "SYNC_FILE_UNAVAILABLE");
  auto opened = open_lan_receive_spool(root(), true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, spool());
  const fs::path marker = spool() / ".tovaline-receive-owner";
  EXPECT_EQ(read_text(marker), "TOVALINE-LAN-RECEIVE-LEDGER\nversion=1\n");
  EXPECT_EQ(read_text(marker).size(), 38u);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_text(spool() / "ledger.json", "");
  EXPECT_TRUE(open_lan_receive_spool(root(), true));
  EXPECT_TRUE(open_lan_receive_spool(root(), false));
}

TEST_F(ReceiveSpool, AdoptsNoFolderItDidNotMake) {
  write_text(spool() / "stray", "keep me");
  EXPECT_EQ(open_lan_receive_spool(root(), true).error(), "SYNC_FILE_INVALID");
  EXPECT_EQ(read_text(spool() / "stray"), "keep me");
  EXPECT_FALSE(exists_no_follow(spool() / ".tovaline-receive-owner"));
}

TEST_F(ReceiveSpool, RefusesAMarkerThatIsNotExactlyOurs) {
  const fs::path marker = spool() / ".tovaline-receive-owner";
  const std::string wrong[] = {"TOVALINE-LAN-RECEIVE-LEDGER\r\nversion=1\n", "TOVALINE-LAN-RECEIVE-LEDGER\nversion=1",
                               "TOVALINE-LAN-RECEIVE-LEDGER\nversion=2\n", std::string(129, 'x')};
  for (const auto& text : wrong) {
    write_text(marker, text);
    EXPECT_EQ(open_lan_receive_spool(root(), true).error(), "SYNC_FILE_INVALID") << text;
  }
  // A link to a correct marker is not the marker.
  write_text(root() / "real-marker", kReceiveSpoolMarker);
  fs::remove(marker);
  fs::create_symlink(root() / "real-marker", marker);
  EXPECT_EQ(open_lan_receive_spool(root(), true).error(), "SYNC_FILE_INVALID");
}

TEST_F(ReceiveSpool, SpoolFilesAreCreatedNewOrOpenedWithoutFollowingLinks) {
  ASSERT_TRUE(open_lan_receive_spool(root(), true));
  const fs::path ledger = spool() / "x.json";
  auto made = create_spool_file(ledger, true);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(create_spool_file(ledger, true).error(), "SYNC_FILE_WRITE_FAILED");
  EXPECT_TRUE(create_spool_file(ledger, false));
  EXPECT_EQ(create_spool_file(spool() / "absent.json", false).error(), "SYNC_FILE_WRITE_FAILED");
  fs::create_symlink(ledger, spool() / "link.json");
  EXPECT_EQ(create_spool_file(spool() / "link.json", false).error(), "SYNC_FILE_WRITE_FAILED");

  EXPECT_TRUE(*spool_entry_metadata(ledger));
  EXPECT_FALSE(*spool_entry_metadata(spool() / "link.json"));
  write_text(spool() / "big.json", std::string(4097, ' '));
  EXPECT_FALSE(*spool_entry_metadata(spool() / "big.json"));
  EXPECT_FALSE(*spool_entry_metadata(spool()));
  EXPECT_EQ(spool_entry_metadata(spool() / "absent.json").error(), "SYNC_FILE_UNAVAILABLE");
}

TEST(ReceiveNonces, AreFreshLowerCaseHex) {
  auto a = new_receive_nonce();
  auto b = new_receive_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_lower_hex(*a, 32));
  EXPECT_NE(*a, *b);
}

// The write protocol and the commit, on a real store (clearing an earlier attempt consults it).
class ReceiveLedgerWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_receive_directory(store_.root(), "assets/files/lan-sync/" + kHex, true));
    auto opened = open_lan_receive_spool(store_.root(), true);
    ASSERT_TRUE(opened);
    spool_ = *opened;
  }
  Result<IncomingFile> write(std::string_view sha256 = std::string(64, 'd'), std::uint64_t size = 5) {
    return write_receive_ledger(store_.database().string(), store_.root().string(), spool_, kTarget, sha256, size);
  }
  fs::path ledger() const { return spool_ / receive_ledger_file_name(kTarget); }
  fs::path target() const { return store_.root() / kTarget; }

  ReceiveStore store_;
  fs::path spool_;
};

TEST_F(ReceiveLedgerWrites, WritesTheEntryAndBindsItsPaths) {
  auto file = write();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->target, kTarget);
  EXPECT_EQ(file->target_path, target());
  EXPECT_EQ(file->temporary_path, target().parent_path() / (".receive-" + file->entry.nonce));
  EXPECT_EQ(file->ledger_path, ledger());
  EXPECT_EQ(file->database_path, store_.database().string());
  EXPECT_FALSE(file->finished);
  EXPECT_FALSE(file->committed_identity);
  EXPECT_EQ(read_text(ledger()), *write_receive_ledger_entry(file->entry));
  EXPECT_EQ(file->entry.sha256, std::string(64, 'd'));
  EXPECT_EQ(file->entry.size, 5u);
  struct stat st {};
  ASSERT_EQ(::stat(ledger().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReceiveLedgerWrites, ASecondReceiveOfOneTargetWaitsItsTurn) {
  auto first = write();
  ASSERT_TRUE(first);
  const std::string written = read_text(ledger());
  auto second = write();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "SYNC_FILE_NOT_READY");

  // Another process is kept out the same way.
  const pid_t child = ::fork();
  if (child == 0) {
    auto other = write();
    ::_exit(!other && other.error() == "SYNC_FILE_NOT_READY" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(read_text(ledger()), written);
  EXPECT_FALSE(first->finished);
  EXPECT_EQ(::flock(first->ledger_file.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(ReceiveLedgerWrites, AnExistingTargetIsNeverWrittenOver) {
  write_text(target(), "someone else's");
  auto file = write();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "SYNC_FILE_NOT_READY");
  EXPECT_FALSE(exists_no_follow(ledger()));
  EXPECT_EQ(read_text(target()), "someone else's");
}

TEST_F(ReceiveLedgerWrites, AnInterruptedEarlierAttemptIsClearedAndReplaced) {
  std::string old_nonce;
  {
    auto earlier = write();
    ASSERT_TRUE(earlier);
    old_nonce = earlier->entry.nonce;
    write_text(earlier->temporary_path, "half");
    // A crash: the record's memory is gone, its files and ledger are not.
    earlier->finished = true;
  }
  const fs::path old_temporary = target().parent_path() / (".receive-" + old_nonce);
  ASSERT_TRUE(exists_no_follow(old_temporary));
  auto again = write();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->entry.nonce, old_nonce);
  EXPECT_FALSE(exists_no_follow(old_temporary));
  EXPECT_EQ(read_text(ledger()), *write_receive_ledger_entry(again->entry));
}

TEST_F(ReceiveLedgerWrites, ALedgerThisBuildCannotReadIsLeftExactlyAsItIs) {
  const std::string foreign = "{\"version\":2}";
  write_text(ledger(), foreign);
  auto file = write();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "SYNC_FILE_INVALID");
  EXPECT_EQ(read_text(ledger()), foreign);

  fs::remove(ledger());
  fs::create_directory(ledger());
  EXPECT_EQ(write().error(), "SYNC_FILE_INVALID");
  fs::remove(ledger());
  write_text(spool_ / "elsewhere", "");
  fs::create_symlink(spool_ / "elsewhere", ledger());
  EXPECT_EQ(write().error(), "SYNC_FILE_INVALID");
}

class ReceiveCommits : public ReceiveLedgerWrites {
 protected:
  IncomingFile written_with(std::string_view bytes) {
    auto file = write(sha256_hex_of(bytes), bytes.size());
    EXPECT_TRUE(file);
    write_text(file->temporary_path, bytes);
    return std::move(file).value();
  }
};

TEST_F(ReceiveCommits, PublishesByLinkAndRecordsTheIdentity) {
  IncomingFile file = written_with("hello");
  ASSERT_TRUE(commit_received_file(file));
  EXPECT_EQ(read_text(target()), "hello");
  EXPECT_FALSE(exists_no_follow(file.temporary_path));
  struct stat st {};
  ASSERT_EQ(::lstat(target().c_str(), &st), 0);
  ASSERT_TRUE(file.committed_identity);
  EXPECT_EQ(*file.committed_identity, file_identity_of(st));
  EXPECT_EQ(file.committed_identity->size, 5u);
}

TEST_F(ReceiveCommits, RefusesWhatItCannotPublishSafely) {
  {
    IncomingFile file = written_with("hello");
    write_text(target(), "already here");
    EXPECT_EQ(commit_received_file(file).error(), "SYNC_FILE_WRITE_FAILED");
    EXPECT_EQ(read_text(target()), "already here");
    fs::remove(target());
  }
  {
    IncomingFile file = written_with("hello");
    write_text(file.temporary_path, "hell");
    EXPECT_EQ(commit_received_file(file).error(), "SYNC_FILE_CHANGED");
    EXPECT_FALSE(exists_no_follow(target()));
  }
  {
    IncomingFile file = written_with("hello");
    fs::remove(file.temporary_path);
    fs::create_symlink(store_.root() / "x", file.temporary_path);
    EXPECT_EQ(commit_received_file(file).error(), "SYNC_FILE_NOT_REGULAR");
    // Released with the link in place, the record could not be cleared and its ledger would
    // keep refusing the target until the link goes.
    fs::remove(file.temporary_path);
  }
  {
    IncomingFile file = written_with("hello");
    fs::remove(file.temporary_path);
    EXPECT_EQ(commit_received_file(file).error(), "SYNC_FILE_UNAVAILABLE");
  }
  IncomingFile finished = written_with("hello");
  finished.finished = true;
  EXPECT_EQ(commit_received_file(finished).error(), "SYNC_FILE_NOT_READY");
}

}  // namespace
}  // namespace tova::lan_sync
