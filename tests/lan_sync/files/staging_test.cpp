// Staging a local file for sending: one pass that copies and hashes, the changes it notices in
// the source, the limits and cancellations that leave nothing behind, content shared by owners,
// and the chunked reads of what was staged.
#include "lan_sync/files/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "lan_sync/files/file_table.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/session/storage_session.h"
#include "spool_fixture.h"

namespace tova::lan_sync::spool_test {
namespace {

using tova::testing::read_file;
using tova::testing::write_file;

class StagingTest : public SpoolTest {
 protected:
  fs::path source(const std::string& name, const std::string& content) {
    const fs::path path = scratch_.path() / "src" / name;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }
  Result<SyncFile> stage(const fs::path& path, std::string_view owner = "local", const StagingProgress& progress = {},
                         const StagingCancelCheck& cancel = {}, std::string name = "report.txt") {
    return prepare_transfer_file(registry_, path.string(), name, progress, cancel, owner);
  }
  // Nothing of a failed staging is left: no file, no reservation, no reference.
  void expect_nothing_left() {
    EXPECT_TRUE(spool_entries().empty());
    EXPECT_EQ(state().reserved_bytes, 0u);
    EXPECT_TRUE(state().references.empty());
    EXPECT_TRUE(state().prepared.empty());
  }
};

TEST_F(StagingTest, StemsAreProcessTimeAndCounter) {
  const std::string first = unique_temp_stem();
  const std::string second = unique_temp_stem();
  const auto parts = [](const std::string& stem) {
    const std::size_t a = stem.find('-');
    const std::size_t b = stem.find('-', a + 1);
    return std::vector<std::string>{stem.substr(0, a), stem.substr(a + 1, b - a - 1), stem.substr(b + 1)};
  };
  const auto p1 = parts(first);
  const auto p2 = parts(second);
  EXPECT_EQ(p1[0], std::to_string(::getpid()));
  EXPECT_GT(std::stoull(p1[1]), 1'600'000'000'000'000'000ULL);  // nanoseconds, not seconds
  EXPECT_EQ(std::stoull(p2[2]), std::stoull(p1[2]) + 1);
  EXPECT_NE(first, second);
}

TEST_F(StagingTest, AFileIsCopiedOnceHashedAndPublishedUnderItsDigest) {
  const std::string content = patterned(1'300'000);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto staged = stage(source("data.bin", content), "local",
                      [&](std::uint64_t copied, std::uint64_t total) { reports.emplace_back(copied, total); });
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, (SyncFile{"report.txt", 1'300'000, sha256_hex_of(content)}));
  EXPECT_EQ(spool_entries(), (std::set<std::string>{staged->sha256}));
  EXPECT_EQ(read_file(fs::path(registry_.dir->path) / staged->sha256), content);
  EXPECT_TRUE(registry_.files.holds("local:" + staged->sha256));
  EXPECT_EQ(state().reserved_bytes, 1'300'000u);
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, 1'300'000}, {524'288, 1'300'000}, {1'048'576, 1'300'000}, {1'300'000, 1'300'000}}));

  // Read back for a peer in chunks of at most 512 KiB.
  std::string read_back;
  std::vector<std::size_t> sizes;
  for (std::uint64_t offset = 0; offset < staged->size;) {
    auto chunk = read_sync_file_chunk(registry_, *staged, offset);
    ASSERT_TRUE(chunk) << chunk.error();
    sizes.push_back(chunk->size());
    read_back.append(chunk->begin(), chunk->end());
    offset += chunk->size();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{524'288, 524'288, 251'424}));
  EXPECT_EQ(read_back, content);
  EXPECT_TRUE(read_sync_file_chunk(registry_, *staged, staged->size).value().empty());
  EXPECT_EQ(code_of(read_sync_file_chunk(registry_, *staged, staged->size + 1)), "SYNC_FILE_INVALID_OFFSET");
  // The hub reads through the table it holds.
  SessionFileTable& table = registry_.files;
  EXPECT_EQ(table.read_sync_file_chunk(*staged, 1'048'576).value().size(), 251'424u);
}

TEST_F(StagingTest, AnEmptyFileStagesToTheDigestOfNothing) {
  auto staged = stage(source("empty", ""));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->sha256, sha256_hex_of(""));
  EXPECT_EQ(spool_entries(), (std::set<std::string>{sha256_hex_of("")}));
  EXPECT_TRUE(read_sync_file_chunk(registry_, *staged, 0).value().empty());
}

TEST_F(StagingTest, TwoOwnersOfOneContentShareOnePreparedFile) {
  const fs::path path = source("same", "the same bytes");
  ASSERT_TRUE(stage(path, "local"));
  auto second = stage(path, "a:transfer-r2", {}, {}, "other name.txt");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->name, "other name.txt");
  EXPECT_EQ(state().prepared.size(), 1u);
  EXPECT_EQ(state().reserved_bytes, 14u);
  EXPECT_EQ(state().references,
            (std::set<std::string, std::less<>>{"a:transfer-r2:" + second->sha256, "local:" + second->sha256}));
  EXPECT_EQ(spool_entries(), (std::set<std::string>{second->sha256}));
}

TEST_F(StagingTest, ASourceThatChangesWhileCopiedIsRefused) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;  // run once the first chunk is copied
  };
  const Case cases[] = {
      {"appended to",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::app) << std::string(600'000, 'z');
       }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 700'000); }},
      {"rewritten in place with the same length",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(900'000);
         f.put('!');
         f.close();
         const timespec times[2] = {{0, UTIME_OMIT}, {1'234'567, 890}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"touched without a byte changed",
       [](const fs::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // Only the nanoseconds differ.
         const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1'000'000'000}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = source("changing.bin", patterned(1'300'000));
    bool changed = false;
    auto staged = stage(path, "local", [&](std::uint64_t copied, std::uint64_t) {
      if (copied > 0 && !changed) {
        changed = true;
        c.change(path);
      }
    });
    EXPECT_EQ(code_of(staged), "SYNC_FILE_CHANGED");
    expect_nothing_left();
  }
}

TEST_F(StagingTest, StopsAndCancellationsLeaveNothingBehind) {
  const fs::path path = source("big.bin", patterned(1'300'000));
  auto stopped = stage(path, "local", [&](std::uint64_t copied, std::uint64_t) {
    if (copied > 0) registry_.files.stopped = true;
  });
  EXPECT_EQ(code_of(stopped), "SYNC_STOPPED");
  expect_nothing_left();
  EXPECT_EQ(code_of(stage(path)), "SYNC_STOPPED");
  registry_.files.stopped = false;

  int checks = 0;
  auto cancelled = stage(path, "local", {}, [&]() -> Status<> {
    if (++checks == 3) return err(std::string("SYNC_TRANSFER_CANCELLED"));
    return ok_status();
  });
  EXPECT_EQ(code_of(cancelled), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(checks, 3);
  expect_nothing_left();

  // The check after the last chunk still counts: 1 before, 4 in the loop (3 chunks and the end).
  checks = 0;
  auto late = stage(path, "local", {}, [&]() -> Status<> {
    if (++checks == 6) return err(std::string("SYNC_STOPPED"));
    return ok_status();
  });
  EXPECT_EQ(code_of(late), "SYNC_STOPPED");
  expect_nothing_left();

  // Cancelled before it starts: not even the directory is made.
  ReceiveRegistry fresh;
  auto early = prepare_transfer_file(fresh, path.string(), "a.bin", {}, [] { return Status<>(err(std::string("NOPE"))); },
                                     "local");
  EXPECT_EQ(code_of(early), "NOPE");
  EXPECT_FALSE(fresh.dir.has_value());
}

TEST_F(StagingTest, SourcesThatCannotBeStaged) {
  const fs::path regular = source("ok.txt", "fine");
  const fs::path folder = scratch_.path() / "src" / "folder";
  fs::create_directories(folder);
  const fs::path fifo = scratch_.path() / "src" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = scratch_.path() / "src" / "link";
  fs::create_symlink(regular, link);
  struct Case {
    std::string path;
    std::string name;
    std::string_view expected;
  };
  const Case cases[] = {
      {"relative/ok.txt", "ok.txt", "SYNC_FILE_UNAVAILABLE"},
      {"//server/share/ok.txt", "ok.txt", "SYNC_FILE_UNAVAILABLE"},
      {"/x://y", "ok.txt", "SYNC_FILE_UNAVAILABLE"},
      {(scratch_.path() / "src" / "missing").string(), "missing", "SYNC_FILE_UNAVAILABLE"},
      {folder.string(), "folder", "SYNC_FILE_NOT_REGULAR"},
      {fifo.string(), "fifo", "SYNC_FILE_NOT_REGULAR"},
      {regular.string(), "", "SYNC_FILE_INVALID"},
      {regular.string(), "aux.tar.gz", "SYNC_FILE_INVALID"},
      {regular.string(), "ends with a dot.", "SYNC_FILE_INVALID"},
      {link.string(), "link", "ok"},  // a link is followed to its regular file
  };
  for (const Case& c : cases) {
    auto staged = prepare_transfer_file(registry_, c.path, c.name, {}, {}, "local");
    EXPECT_EQ(code_of(staged), c.expected) << c.path << " as " << c.name;
    if (staged) EXPECT_EQ(staged->sha256, sha256_hex_of("fine"));
  }
  EXPECT_EQ(spool_entries(), (std::set<std::string>{sha256_hex_of("fine")}));
  EXPECT_EQ(state().reserved_bytes, 4u);
}

TEST_F(StagingTest, SpoolLimitsAtTheirEdges) {
  state().reserved_bytes = kMaxReservedFileBytes - 10;
  EXPECT_EQ(code_of(stage(source("eleven", "eleven byte"))), "SYNC_FILE_SPOOL_FULL");
  EXPECT_EQ(state().reserved_bytes, kMaxReservedFileBytes - 10);
  ASSERT_TRUE(stage(source("ten", "ten bytes!")));
  EXPECT_EQ(state().reserved_bytes, kMaxReservedFileBytes);
  state().reserved_bytes = 0;
  state().prepared.clear();
  state().references.clear();

  for (std::size_t i = 0; i < kMaxPreparedFiles; ++i) state().prepared.emplace(std::to_string(i), SyncFile{});
  EXPECT_EQ(code_of(stage(source("empty", ""))), "SYNC_FILE_SPOOL_FULL");
  state().prepared.clear();
  EXPECT_EQ(state().reserved_bytes, 0u);
}

TEST_F(StagingTest, ConcurrentStagingsNeverShareAStagingFile) {
  std::vector<fs::path> paths;
  std::uint64_t distinct_bytes = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const std::string content = patterned(300'000 + i, i + 7);
    distinct_bytes += content.size();
    paths.push_back(source("c" + std::to_string(i), content));
  }
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto staged = stage(paths[t % 4], "owner-" + std::to_string(t));
      if (!staged) errors[t] = staged.error();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(state().prepared.size(), 4u);
  EXPECT_EQ(state().references.size(), 8u);
  EXPECT_EQ(state().reserved_bytes, distinct_bytes);
  EXPECT_EQ(spool_entries().size(), 4u);
}

TEST_F(StagingTest, ChunksOfFilesThatAreNotThereAsPrepared) {
  const SyncFile absent = file_of("never staged");
  EXPECT_EQ(code_of(read_sync_file_chunk(registry_, absent, 0)), "SYNC_FILE_NOT_READY");
  auto staged = stage(source("short", patterned(1000)));
  ASSERT_TRUE(staged);
  EXPECT_EQ(code_of(read_sync_file_chunk(registry_, SyncFile{"x", 999, staged->sha256}, 0)), "SYNC_FILE_NOT_READY");
  // A prepared file that lost bytes on disk is unavailable, never a short chunk.
  fs::resize_file(fs::path(registry_.dir->path) / staged->sha256, 600);
  EXPECT_EQ(code_of(read_sync_file_chunk(registry_, *staged, 0)), "SYNC_FILE_UNAVAILABLE");
  EXPECT_TRUE(read_sync_file_chunk(registry_, *staged, 1000).value().empty());
  fs::remove(fs::path(registry_.dir->path) / staged->sha256);
  EXPECT_EQ(code_of(read_sync_file_chunk(registry_, *staged, 0)), "SYNC_FILE_UNAVAILABLE");
}

TEST_F(StagingTest, RecordTransfersPrepareIntoTheSessionsSpool) {
  const auto prepare = prepare_session_transfer_file;

  SyncStorageSession session;
  const fs::path path = source("sent.txt", "sent bytes");
  const SyncFile description{"shown name.txt", 10, std::string(kPlaceholderSha256)};
  EXPECT_EQ(code_of(prepare(session, path, description, "local")), "SYNC_NOT_RUNNING");
  session.tables = make_session_tables();
  auto prepared = prepare(session, path, description, "local");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, (SyncFile{"shown name.txt", 10, sha256_hex_of("sent bytes")}));
  EXPECT_TRUE(session.tables->files.holds("local:" + prepared->sha256));
}

}  // namespace
}  // namespace tova::lan_sync::spool_test
