// Per-run log names, listing and pruning a log's files, the private plain-file operations, and the
// shell utilities the logs rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app_diagnostics/files.h"
#include "core/clock.h"
#include "support/diag_fixture.h"
#include "commands/shell_utils.h"

namespace tova {
namespace {

using diag::AppLogOpenMode;
using testing::DiagTest;
namespace fs = std::filesystem;

// The tests lean on what the base fixture supplies: clock_ sets the time that goes into new log
// names, scratch() gives the folder that the file tests build in, and set_mtime_ms fixes file ages
// so that pruning order does not depend on how fast the test runs.
class LogFilesTest : public DiagTest {};

TEST_F(LogFilesTest, RunFileNamesAreTimestampedUniqueAndListable) {
  // 2026-01-15 08:05:09.042 UTC; with TZ=UTC the local time is the same.
  ::setenv("TZ", "UTC", 1);
  // The C library keeps its own copy of the zone, so a changed TZ counts for local time only after
  // tzset().
  tzset();
  clock_->set_now_ms(1'768'464'309'042);
  // Both names are made in one process at the same clock value, so time and process id are equal
  // and only the last number can keep them apart.
  const std::string a = diag::make_log_file_name("screenshot-capture");
  const std::string b = diag::make_log_file_name("screenshot-capture");
  EXPECT_NE(a, b);
  const std::string pid = std::to_string(getpid());
  // rfind with position 0 is a prefix test: it can match only at the start, and 0 means it did.
  EXPECT_EQ(a.rfind("screenshot-capture-2026-01-15_08-05-09.042-" + pid + "-", 0), 0u) << a;
  EXPECT_TRUE(diag::is_timestamped_log_name(a, "screenshot-capture"));
  EXPECT_TRUE(diag::is_timestamped_log_name(b, "screenshot-capture"));
  // A whole second still carries three millisecond digits.
  clock_->set_now_ms(1'768'464'309'000);
  EXPECT_NE(diag::make_log_file_name("application-errors").find("_08-05-09.000-"), std::string::npos);
  ::unsetenv("TZ");
  // Reads the zone again, so that tests running later in this process do not keep UTC from the
  // cached setting.
  tzset();
}

// A name counts only if it matches as a whole: the given prefix, a time, two decimal numbers and
// .jsonl. The time is either the dashed form or the compact form, and the compact one needs its
// closing Z. The date must exist in the calendar, so 29 February passes for 2024 and fails for
// 2025.
TEST_F(LogFilesTest, TimestampedNameRules) {
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {
      {"screenshot-capture-2026-01-15_08-05-09.042-812-1.jsonl", true},
      {"screenshot-capture-20260115T080509.042Z-812-1.jsonl", true},
      {"screenshot-capture-2024-02-29_23-59-59.999-1-0.jsonl", true},
      {"screenshot-capture-2026-01-15_08-05-09.42-812-1.jsonl", false},   // two millisecond digits
      {"screenshot-capture-2026-01-15_08-05-09.042-812.jsonl", false},    // one number after the time
      {"screenshot-capture-2026-01-15_08-05-09.042-8a-1.jsonl", false},
      {"screenshot-capture-2026-01-15_08-05-09.042-123456789012345678901-1.jsonl", false},  // 21 digits
      {"screenshot-capture-2026-02-30_08-05-09.042-812-1.jsonl", false},  // 30 February
      {"screenshot-capture-2025-02-29_08-05-09.042-812-1.jsonl", false},  // not a leap year
      {"screenshot-capture-2026-01-15_24-05-09.042-812-1.jsonl", false},
      {"screenshot-capture-2026-1-15_08-05-09.042-812-1.jsonl", false},
      {"screenshot-capture.jsonl.bak", false},
      {"screenshot-capture.jsonl", false},
      {"application-errors-2026-01-15_08-05-09.042-812-1.jsonl", false},
      {"screenshot-capture-20260115T080509.042-812-1.jsonl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::is_timestamped_log_name(c.name, "screenshot-capture"), c.listed) << c.name;
}

TEST_F(LogFilesTest, ListingPutsFixedNamesFirstAndSortsTheRest) {
  const fs::path dir = scratch() / "logs";
  // The folder does not exist yet. That is no error, but the list is then empty and even the fixed
  // name is left out.
  EXPECT_TRUE(diag::list_timestamped_log_files(dir, "screenshot-capture", {"screenshot-capture.jsonl"})->empty());
  fs::create_directories(dir);
  auto empty = diag::list_timestamped_log_files(dir, "screenshot-capture", {"screenshot-capture.jsonl"});
  ASSERT_TRUE(empty.ok());
  // Once the folder exists the fixed name is listed, although no such file has been written.
  // Callers must expect a listed path that is missing on disk.
  EXPECT_EQ(*empty, std::vector<fs::path>{dir / "screenshot-capture.jsonl"});
  // The later date is written first, and a directory is read in no promised order, so the expected
  // order below has to come from sorting. The .bak file and the application-errors log must be
  // filtered out.
  for (const char* n : {"screenshot-capture-2026-01-16_08-05-09.042-812-2.jsonl",
                        "screenshot-capture-2026-01-15_08-05-09.042-812-1.jsonl", "screenshot-capture.jsonl.bak",
                        "application-errors-2026-01-15_08-05-09.042-812-0.jsonl"})
    testing::write_file(dir / n, "x\n");
  auto listed = diag::list_timestamped_log_files(dir, "screenshot-capture", {"screenshot-capture.jsonl"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "screenshot-capture.jsonl",
                                            dir / "screenshot-capture-2026-01-15_08-05-09.042-812-1.jsonl",
                                            dir / "screenshot-capture-2026-01-16_08-05-09.042-812-2.jsonl"}));
}

// Two limits apply, a file count and a byte budget, and the oldest files go first. The checks look
// at the list of paths returned.
TEST_F(LogFilesTest, PruningKeepsAtMost255FilesAndTheBudget) {
  const fs::path dir = scratch() / "prune";
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  for (int i = 0; i < 300; ++i) {
    fs::path p = dir / ("f" + std::to_string(1000 + i));
    testing::write_file(p, std::string(1024, 'x'));
    // Each file is one second younger than the one before, so index order is age order.
    set_mtime_ms(p, 1'700'000'000'000 + i * 1000);
    paths.push_back(p);
  }
  // 300 files of 1024 bytes are 307,200 bytes, far below the budget of 19 MiB. Only the count
  // limit acts here: 300 - 255 = 45 files, indexes 0 to 44.
  auto doomed = diag::prune_log_files_to_size(paths, 19'922'944);
  ASSERT_TRUE(doomed.ok());
  // This must be an ASSERT, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(doomed->size(), 45u);
  EXPECT_EQ(doomed->front(), paths[0]);
  EXPECT_EQ(doomed->back(), paths[44]);

  // 8 MiB, 8 MiB, 5 MiB under 19 MiB: only the oldest goes. Equal times go in path order.
  const fs::path big = scratch() / "big";
  fs::create_directories(big);
  // The paths are given in reverse name order, so a result in input order would show up as "c"
  // instead of "b".
  std::vector<fs::path> three = {big / "c", big / "b", big / "a"};
  const std::uint64_t sizes[] = {8u << 20, 8u << 20, 5u << 20};
  for (int i = 0; i < 3; ++i) {
    // The comma expression creates the empty file first and then yields its path. truncate() then
    // extends it to the wanted size without writing megabytes of data.
    ASSERT_EQ(truncate((testing::write_file(three[i], ""), three[i]).c_str(), static_cast<off_t>(sizes[i])), 0);
    set_mtime_ms(three[i], 1'700'000'000'000);
  }
  // Makes "a" the newest, which leaves "b" and "c" tied as oldest. The total is 21 MiB; dropping
  // "b" leaves 13 MiB, which fits, so "c" stays.
  set_mtime_ms(three[2], 1'700'000'001'000);
  auto pruned = diag::prune_log_files_to_size(three, 19'922'944);
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, std::vector<fs::path>{big / "b"});

  // Links are neither counted nor returned; missing paths are skipped.
  fs::create_symlink(three[0], big / "link");
  // With a budget of 0 a counted file could not stay, so an empty result shows that the link was
  // not followed to its 8 MiB target.
  auto with_link = diag::prune_log_files_to_size({big / "link", big / "missing"}, 0);
  ASSERT_TRUE(with_link.ok());
  EXPECT_TRUE(with_link->empty());
}

TEST_F(LogFilesTest, PrivateFileOperationsRefuseLinksHardLinksAndSwaps) {
  const fs::path dir = scratch() / "private";
  ASSERT_TRUE(diag::ensure_app_log_directory(dir / "a" / "b", true).ok());
  struct stat st{};
  ASSERT_EQ(stat((dir / "a" / "b").c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::create_directory_symlink(dir / "a", dir / "link-to-folder");
  // The link leads to a real folder that was accepted a moment ago, so it is the link itself that
  // is refused.
  EXPECT_EQ(diag::ensure_app_log_directory(dir / "link-to-folder", true).error().message, diag::kNotPrivatePlainFile);

  const fs::path file = dir / "log.jsonl";
  testing::write_file(file, "x\n");
  fs::create_symlink(file, dir / "link.jsonl");
  // CreateNew is included on purpose: an existing link gives the same refusal as in the other
  // modes, whereas an existing plain file gives EEXIST further down.
  for (auto mode : {AppLogOpenMode::Read, AppLogOpenMode::Append, AppLogOpenMode::ReadWrite, AppLogOpenMode::CreateNew}) {
    auto r = diag::open_app_log_file(dir / "link.jsonl", mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, diag::kNotPrivatePlainFile);
  }
  // A second name raises the link count to 2, and the file is then refused under its first name
  // too. Removing the extra name makes it readable again.
  ASSERT_EQ(link(file.c_str(), (dir / "hard.jsonl").c_str()), 0);
  EXPECT_EQ(diag::open_app_log_file(file, AppLogOpenMode::Read).error().message, diag::kNotPrivatePlainFile);
  fs::remove(dir / "hard.jsonl");
  EXPECT_TRUE(diag::open_app_log_file(file, AppLogOpenMode::Read).ok());

  auto exists = diag::open_app_log_file(file, AppLogOpenMode::CreateNew);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().os_code, EEXIST);
  // Append creates a missing file, with mode 0600, while Read reports it as missing.
  auto created = diag::open_app_log_file(dir / "new.jsonl", AppLogOpenMode::Append);
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(stat((dir / "new.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(diag::open_app_log_file(dir / "none.jsonl", AppLogOpenMode::Read).error().missing());

  // A file replaced between opening and verifying fails the device-and-inode comparison.
  auto held = diag::open_app_log_file(file, AppLogOpenMode::Read);
  ASSERT_TRUE(held.ok());
  fs::remove(file);
  testing::write_file(file, "other\n");
  EXPECT_EQ(diag::verify_app_log_file(file, *held).error().message, diag::kNotPrivatePlainFile);

  // Removing a missing file succeeds. The flag decides about links: with false a link is refused,
  // with true the link goes and its target stays.
  EXPECT_TRUE(diag::remove_app_log_file(dir / "none.jsonl", false).ok());
  EXPECT_EQ(diag::remove_app_log_file(dir / "link.jsonl", false).error().message, diag::kNotPrivatePlainFile);
  EXPECT_TRUE(diag::remove_app_log_file(dir / "link.jsonl", true).ok());
  // symlink_status looks at the entry itself, so a link left behind would be noticed whatever its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.jsonl")));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(LogFilesTest, AtomicReplacementLeavesNoTemporaryAndRefusesLinks) {
  const fs::path dir = scratch() / "atomic";
  fs::create_directories(dir);
  const fs::path target = dir / "out.jsonl";
  testing::write_file(target, "old\n");
  ASSERT_TRUE(diag::write_private_file_atomically(target, "new\n").ok());
  EXPECT_EQ(testing::read_file(target), "new\n");

  const fs::path real = dir / "real.jsonl";
  testing::write_file(real, "keep\n");
  fs::create_symlink(real, dir / "linked.jsonl");
  EXPECT_FALSE(diag::write_private_file_atomically(dir / "linked.jsonl", "new\n").ok());
  // A bare rename would put a plain file in the link's place, and writing through the link would
  // change real.jsonl. These two checks rule out both.
  EXPECT_TRUE(fs::is_symlink(dir / "linked.jsonl"));
  EXPECT_EQ(testing::read_file(real), "keep\n");
  EXPECT_EQ(diag::write_private_file_atomically("/", "x").error().message, "invalid destination");
  // The complete folder listing is compared, so a temporary left by the successful write or by the
  // refused one would appear as an extra name.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"out.jsonl", "real.jsonl", "linked.jsonl"}));
}

TEST_F(LogFilesTest, LogFolderFollowsXdgStateHome) {
  EXPECT_EQ(*log_folder(), scratch() / "state" / "com.pelkaro.desktop" / "logs");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  // A relative XDG_STATE_HOME is ignored, not resolved against the working folder, and gives the
  // same result as an unset one.
  EXPECT_EQ(*log_folder(), scratch() / "home" / ".local" / "state" / "com.pelkaro.desktop" / "logs");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*log_folder(), scratch() / "home" / ".local" / "state" / "com.pelkaro.desktop" / "logs");
}

TEST(ShellUtils, NormalisePathLexically) {
  EXPECT_EQ(*normalize_path_lexically("/a/./b/../c"), "/a/c");
  EXPECT_EQ(*normalize_path_lexically("/a//b/"), "/a/b");
  EXPECT_EQ(*normalize_path_lexically("/"), "/");
  // Going above the root is an error here, not quietly reduced to "/" as a file system lookup
  // would do. The other message is for paths that are not absolute, the empty one included.
  EXPECT_EQ(normalize_path_lexically("/..").error(), "配置目录不能越过文件系统根目录");
  EXPECT_EQ(normalize_path_lexically("a/b").error(), "配置目录必须为绝对路径");
  EXPECT_EQ(normalize_path_lexically("").error(), "配置目录必须为绝对路径");
}

// A body is either bytes already or a JSON array of integers from 0 to 255. An empty array is a
// valid empty body, but 1.0 is refused because it is not an integer value.
TEST(ShellUtils, RawBody) {
  EXPECT_EQ(*raw_ipc_body(CallBody(json::Value(json::Array{json::Value(0), json::Value(255)}))), (Bytes{0x00, 0xFF}));
  EXPECT_TRUE(raw_ipc_body(CallBody(json::Value(json::Array{})))->empty());
  EXPECT_EQ(*raw_ipc_body(CallBody(Bytes{1, 2})), (Bytes{1, 2}));
  for (const json::Value& bad : {json::Value(json::Array{json::Value(256)}), json::Value(json::Array{json::Value(-1)}),
                                 json::Value(json::Array{json::Value(1.0)}), json::Value(json::Array{json::Value("1")}),
                                 json::Value(json::Object{}), json::Value(nullptr), json::Value("x")})
    EXPECT_EQ(raw_ipc_body(CallBody(bad)).error(), "expected a raw binary IPC body");
}

TEST(ShellUtils, ForgetCaptureId) {
  auto& b = capture_bookkeeping();
  {
    // The inner block ends both locks, slot before set in taking them, so the calls below run with
    // neither mutex held by this thread.
    std::lock_guard slot(b.slot_mutex);
    b.pending_capture = "cap-1-2-3";
    std::lock_guard set(b.set_mutex);
    b.active_capture_ids = {"cap-1-2-3", "cap-1-2-4"};
  }
  forget_capture_id("cap-9-9-9");
  EXPECT_EQ(b.pending_capture, "cap-1-2-3");
  EXPECT_EQ(b.active_capture_ids.size(), 2u);
  // This id is active but not pending, so the pending one must survive. That it left the set is
  // shown by the empty set at the end.
  forget_capture_id("cap-1-2-4");
  EXPECT_EQ(b.pending_capture, "cap-1-2-3");
  forget_capture_id("cap-1-2-3");
  EXPECT_FALSE(b.pending_capture.has_value());
  EXPECT_TRUE(b.active_capture_ids.empty());
}

TEST(ClockTest, MonotonicMillisStrictlyIncreasesWhenTheWallClockStepsBack) {
  auto clock = std::make_shared<TestClock>(5'000'000'000'000);
  set_clock(clock);
  const auto a = monotonic_millis();
  clock->set_now_ms(1'000);
  const auto b = monotonic_millis();
  const auto c = monotonic_millis();
  set_clock(nullptr);
  // The check allows a larger value, since the result may not fall below one handed out earlier.
  // After the clock drops to 1,000 each call gives the last value plus one.
  EXPECT_GE(a, 5'000'000'000'000u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
}

}  // namespace
}  // namespace tova
