/*
 * Exercises the mirror's file layer on a real disk: path checks and joins, node inspection,
 * digests, bounded reads, temporary files, atomic and staged writes, restores and plain moves.
 * Tests arrange files, links and pipes in a scratch folder, call the function under test, and then
 * check both the returned error text and what is left on disk. Failures are injected through
 * ScopedFaultHook, whose callback receives a FileStep and a path and may return an error that
 * stops the operation there. A hook stays in force until its scope ends, so set-up that must
 * succeed is done before the hook is made.
 */
#include "markdown_mirror/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::mode_of;
using mirror_testing::read_test_file;
using mirror_testing::temp_files_in;
using mirror_testing::write_test_file;

// Errno 2 and 17 are ENOENT and EEXIST on Linux. The texts are written out in full, so the
// comparisons below pin the wording as well as the number.
const std::string kNotFound = "No such file or directory (os error 2)";
const std::string kExists = "File exists (os error 17)";

TEST(MirrorOsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(2), kNotFound);
  EXPECT_EQ(os_error_text(17), kExists);
}

TEST(MirrorPathHelpers, ComponentsLossyText) {
  // Paths are compared by component, not by character: doubled and trailing slashes vanish, so
  // both sides are root, "a", "b".
  EXPECT_TRUE(same_path_components("/a/b/", "/a//b"));
  // A shared text prefix is not enough: "b" and "bc" are different components. The path_within
  // check of "/a/bc" below guards the same mistake.
  EXPECT_FALSE(same_path_components("/a/b", "/a/bc"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/b/c"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  // A path counts as being within itself, with or without a trailing slash.
  EXPECT_TRUE(path_within("/a/b", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_FALSE(path_within("a/b", "/a"));
  // The byte 0xff can never occur in UTF-8, so it turns into U+FFFD (ef bf bd), while the valid
  // two-byte sequence c3 a9 passes through unchanged.
  EXPECT_EQ(path_text_lossy(fs::path(std::string("caf\xc3\xa9/x\xffy"))), "caf\xc3\xa9/x\xef\xbf\xbdy");
}

// The fixture of the join: folders, files and links under one canonical base.
class SafeJoinTest : public ::testing::Test {
 protected:
  // Lays out one node of each sort a join can meet: a folder, a regular file inside it, a file at
  // the top, a link to each of folder and file, and a pipe. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    base_ = scratch_.path();
    fs::create_directory(base_ / "dir");
    write_test_file(base_ / "dir" / "file.md", "x");
    write_test_file(base_ / "plain", "x");
    fs::create_directory_symlink(base_ / "dir", base_ / "link");
    fs::create_symlink(base_ / "dir" / "file.md", base_ / "filelink");
    ASSERT_EQ(::mkfifo((base_ / "pipe").c_str(), 0600), 0);
  }
  // Owns the folder on disk. GoogleTest builds a new fixture for each test, so no test sees
  // folders another one created.
  MirrorScratch scratch_;
  fs::path base_;
};

TEST_F(SafeJoinTest, RelativeNamesTable) {
  struct Case {
    std::string relative;
    bool create;
    std::string expected;  // relative to the base, or the error text when `fails`
    bool fails;
  };
  const std::string unsafe(kMirrorUnsafePath);
  // Accepted rows show that extra slashes are dropped and that neither the file nor its parents
  // need to exist. Refused rows cover empty and absolute names, "." and ".." components even where
  // they would stay inside the base, colons and backslashes, links in any position, a file used as
  // a folder, and a last component that exists but is not a regular file.
  const std::vector<Case> cases = {
      {"dir/file.md", false, "dir/file.md", false},
      {"dir//file.md", false, "dir/file.md", false},
      {"dir/file.md/", false, "dir/file.md", false},
      {"dir/new.md", false, "dir/new.md", false},
      {"missing/sub/new.md", false, "missing/sub/new.md", false},
      {"", false, unsafe, true},
      {"/dir/file.md", false, unsafe, true},
      {"./dir/file.md", false, unsafe, true},
      {"dir/./file.md", false, unsafe, true},
      {"a/../b", false, unsafe, true},
      {"dir/..", false, unsafe, true},
      {"..", false, unsafe, true},
      {"a:b.md", false, unsafe, true},
      {"a\\b.md", false, unsafe, true},
      {"link/file.md", false, unsafe, true},
      {"link/file.md", true, unsafe, true},
      {"filelink", false, unsafe, true},
      {"plain/x.md", false, unsafe, true},
      {"plain/x/y.md", true, unsafe, true},
      {"dir", false, unsafe, true},
      {"pipe", false, unsafe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // All rows share one base, so they must not change it. The two rows that pass the create flag
    // are both refusals.
    auto joined = safe_mirror_join(base_, c.relative, c.create);
    if (c.fails) {
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error(), c.expected);
    } else {
      ASSERT_TRUE(joined.ok()) << joined.error();
      EXPECT_EQ(joined.value(), base_ / c.expected);
    }
  }
  EXPECT_FALSE(fs::exists(base_ / "missing")) << "joining without the flag created a folder";
  // The row "plain/x/y.md" asks for parents to be created below a regular file. fs::exists answers
  // false for a path below a file instead of throwing, so the check is valid here.
  EXPECT_FALSE(fs::exists(base_ / "plain" / "x"));
}

TEST_F(SafeJoinTest, CreatesMissingParentsButNeverTheLastComponent) {
  auto joined = safe_mirror_join(base_, "a/b/c.md", true);
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ(joined.value(), base_ / "a" / "b" / "c.md");
  EXPECT_TRUE(fs::is_directory(base_ / "a" / "b"));
  // Each level that the join creates gets the private mode, not just the deepest one.
  EXPECT_EQ(mode_of(base_ / "a"), 0700u);
  EXPECT_EQ(mode_of(base_ / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(base_ / "a" / "b" / "c.md"));
}

TEST_F(SafeJoinTest, BaseMustBeAbsoluteAndCanonical) {
  const std::string unsafe(kMirrorUnsafePath);
  EXPECT_EQ(safe_mirror_join("", "x.md", false).error(), unsafe);
  EXPECT_EQ(safe_mirror_join("relative/base", "x.md", false).error(), unsafe);
  // The file behind this base exists and could be opened. The base is refused because it is
  // reached through a link, and the next one because it contains "..", although both lead to the
  // real folder.
  EXPECT_EQ(safe_mirror_join(base_ / "link", "file.md", false).error(), unsafe);
  EXPECT_EQ(safe_mirror_join(base_ / "dir" / ".." / "dir", "file.md", false).error(), unsafe);
  // A base that is not there comes back as the system's own error, which lets a caller tell it
  // apart from a refused one.
  EXPECT_EQ(safe_mirror_join(base_ / "gone", "x.md", false).error(), kNotFound);
  // A trailing slash on the base is tolerated, and the result equals the plain join.
  auto trailing = safe_mirror_join(fs::path(base_.string() + "/dir/"), "file.md", false);
  ASSERT_TRUE(trailing.ok()) << trailing.error();
  EXPECT_EQ(trailing.value(), base_ / "dir" / "file.md");
}

TEST(MirrorDirectory, CreatesOneLevelAndRefusesNonFolders) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  ASSERT_TRUE(ensure_mirror_directory(base / "new").ok());
  EXPECT_EQ(mode_of(base / "new"), 0700u);
  // The file shows that a second call accepts the existing folder as it stands and does not empty
  // or recreate it.
  write_test_file(base / "new" / "kept", "k");
  ASSERT_TRUE(ensure_mirror_directory(base / "new").ok());
  EXPECT_EQ(read_test_file(base / "new" / "kept"), "k");

  write_test_file(base / "file", "f");
  fs::create_directory_symlink(base / "new", base / "link");
  EXPECT_EQ(ensure_mirror_directory(base / "file").error(), kMirrorUnsafePath);
  // A link is refused even though it leads to a proper folder.
  EXPECT_EQ(ensure_mirror_directory(base / "link").error(), kMirrorUnsafePath);
  // Just one level is ever made: a missing parent is an error, and the check after it confirms
  // that the parent was not created on the way.
  EXPECT_EQ(ensure_mirror_directory(base / "no" / "parent").error(), kNotFound);
  EXPECT_FALSE(fs::exists(base / "no"));
}

TEST(MirrorNodes, KindsStampsAndListings) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  write_test_file(base / "file", "12345");
  write_test_file(base / ".hidden", "");
  fs::create_directory(base / "dir");
  fs::create_symlink(base / "file", base / "link");
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);

  // Kinds describe the node itself, without following links: "link" points at a regular file and
  // is still reported as Link.
  EXPECT_EQ(node_kind(base / "file").value(), NodeKind::Regular);
  EXPECT_EQ(node_kind(base / "dir").value(), NodeKind::Folder);
  EXPECT_EQ(node_kind(base / "link").value(), NodeKind::Link);
  EXPECT_EQ(node_kind(base / "pipe").value(), NodeKind::Other);
  EXPECT_EQ(node_kind(base / "gone").value(), NodeKind::Missing);
  // Looking below a regular file fails with ENOTDIR, not ENOENT. It must still count as Missing
  // and not as an error.
  EXPECT_EQ(node_kind(base / "file" / "below").value(), NodeKind::Missing);

  // utimensat takes the access time first and the modification time second. The stamp is the
  // second one in nanoseconds: 1,700,000,000 s times 10^9 plus 123,456,789, with no rounding to
  // microseconds or seconds.
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (base / "file").c_str(), times, 0), 0);
  const auto stamp = file_stamp(base / "file");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_EQ(stamp->mtime_ns, 1'700'000'000'123'456'789ULL);
  // A stamp exists for regular files alone. Links, folders and missing paths all give an empty
  // optional, so a caller cannot tell these cases apart from the stamp.
  EXPECT_FALSE(file_stamp(base / "link").has_value());
  EXPECT_FALSE(file_stamp(base / "dir").has_value());
  EXPECT_FALSE(file_stamp(base / "gone").has_value());
  // Ten seconds before 1970. Such a time has no stamp, so it cannot turn up as a huge unsigned
  // number.
  const timespec before_epoch[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (base / ".hidden").c_str(), before_epoch, 0), 0);
  EXPECT_FALSE(file_stamp(base / ".hidden").has_value());

  auto names = list_folder_names(base);
  ASSERT_TRUE(names.ok());
  // Directory order is up to the file system, so the names are sorted before they are compared.
  // Hidden names, links and pipes are listed too; "." and ".." are not.
  std::sort(names.value().begin(), names.value().end());
  EXPECT_EQ(names.value(), (std::vector<std::string>{".hidden", "dir", "file", "link", "pipe"}));
  EXPECT_EQ(list_folder_names(base / "gone").error(), kNotFound);
}

TEST(MirrorDigest, RegularFilesOnly) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  write_test_file(base / "empty", "");
  write_test_file(base / "abc", "abc");
  // Larger than one chunk and not a multiple of it: every chunk must be fed to the hash.
  std::string big(3 * kDigestChunkBytes + 17, '\0');
  // The bytes run through 0 to 250 in steps of 7 (i = 36 gives 252 % 251 = 1) and repeat every 251
  // positions. Unless the chunk size is a multiple of 251, chunks differ from one another, so
  // feeding them in the wrong order changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_test_file(base / "big", big);
  fs::create_symlink(base / "abc", base / "link");
  fs::create_directory(base / "dir");

  EXPECT_EQ(mirror_file_digest(base / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mirror_file_digest(base / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The small files are checked against fixed digests. This one is checked against a hash of the
  // whole string in memory, so reading in chunks has to give the same result as hashing in one go.
  EXPECT_EQ(mirror_file_digest(base / "big").value(), sha256_hex_of(big));
  // A missing file is a success that holds no digest, so value() is valid here and the inner
  // optional is empty. Links and folders are errors.
  EXPECT_FALSE(mirror_file_digest(base / "gone").value().has_value());
  EXPECT_EQ(mirror_file_digest(base / "link").error(), kMirrorUnsafePath);
  EXPECT_EQ(mirror_file_digest(base / "dir").error(), kMirrorUnsafePath);
}

TEST(MirrorReadLimited, LimitIsInclusive) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  write_test_file(base / "ten", "0123456789");
  fs::create_symlink(base / "ten", base / "link");
  fs::create_directory(base / "dir");
  // Ten bytes with a limit of ten are returned whole. With a limit of nine the read fails; it does
  // not hand back a shortened text.
  EXPECT_EQ(read_limited_file(base / "ten", 10).value(), std::optional<std::string>("0123456789"));
  EXPECT_EQ(read_limited_file(base / "ten", 9).error(), kMirrorInvalidState);
  EXPECT_FALSE(read_limited_file(base / "gone", 10).value().has_value());
  // Links and folders are reported as an invalid state here, whereas mirror_file_digest calls the
  // same kinds of node an unsafe path.
  EXPECT_EQ(read_limited_file(base / "link", 10).error(), kMirrorInvalidState);
  EXPECT_EQ(read_limited_file(base / "dir", 10).error(), kMirrorInvalidState);
}

TEST(MirrorRandom, TokensAndTemporaryNames) {
  const auto first = mirror_random_token();
  const auto second = mirror_random_token();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // The token is exactly 32 lowercase hex digits, room for 128 bits, and two calls in a row must
  // differ.
  EXPECT_TRUE(is_lower_hex(first.value(), 32)) << first.value();
  EXPECT_TRUE(is_lower_hex(second.value(), 32)) << second.value();
  EXPECT_NE(first.value(), second.value());

  MirrorScratch scratch;
  // Declared outside the block so that the path can still be checked after the temporary file
  // object is gone.
  fs::path kept;
  {
    auto temp = create_temp_file(scratch.path());
    ASSERT_TRUE(temp.ok()) << temp.error();
    kept = temp.value().path();
    const std::string name = kept.filename().string();
    // Four characters for ".tmp" and six for the random part. The helper temp_files_in finds
    // left-overs by this prefix, so a different prefix would make its counts meaningless.
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    // The cast matters: passing a negative char to std::isalnum is undefined behaviour.
    for (const char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_EQ(kept.parent_path(), scratch.path());
    EXPECT_EQ(mode_of(kept), 0600u);
  }
  EXPECT_FALSE(fs::exists(kept)) << "an unpublished temporary file was left behind";
}

TEST(MirrorAtomicWrite, ReplaceAndCreateOnly) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  write_test_file(base / "entry.json", "old");
  ASSERT_TRUE(write_mirror_file_atomically(base / "entry.json", "new", WriteMode::Replace).ok());
  EXPECT_EQ(read_test_file(base / "entry.json"), "new");
  // This is the mode temporary files are created with, as checked above. The replaced file's own
  // mode is not what counts.
  EXPECT_EQ(mode_of(base / "entry.json"), 0600u);

  // Empty content is valid and still produces a file of zero bytes.
  ASSERT_TRUE(write_mirror_file_atomically(base / "note.md", "", WriteMode::CreateOnly).ok());
  EXPECT_TRUE(fs::is_regular_file(base / "note.md"));
  EXPECT_EQ(fs::file_size(base / "note.md"), 0u);
  EXPECT_EQ(mode_of(base / "note.md"), 0600u);

  write_test_file(base / "theirs.md", "the user's bytes");
  auto refused = write_mirror_file_atomically(base / "theirs.md", "mirror bytes", WriteMode::CreateOnly);
  ASSERT_FALSE(refused.ok());
  // A refusal at the publish carries the persist prefix before the system text. The missing folder
  // further down fails before that point and gives the bare text.
  EXPECT_EQ(refused.error(), std::string(kPersistFailedPrefix) + kExists);
  EXPECT_EQ(read_test_file(base / "theirs.md"), "the user's bytes");

  // A target needs both a folder and a file name: the empty path and "/" have no name, and "bare"
  // has no folder.
  EXPECT_EQ(write_mirror_file_atomically("", "x", WriteMode::Replace).error(), kMirrorUnsafePath);
  EXPECT_EQ(write_mirror_file_atomically("/", "x", WriteMode::Replace).error(), kMirrorUnsafePath);
  EXPECT_EQ(write_mirror_file_atomically("bare", "x", WriteMode::Replace).error(), kMirrorUnsafePath);
  EXPECT_EQ(write_mirror_file_atomically(base / "no" / "x.md", "x", WriteMode::CreateOnly).error(), kNotFound);
  // Counts over the whole test, so neither the successful writes nor the refused one may leave a
  // temporary file.
  EXPECT_EQ(temp_files_in(base), 0);
}

TEST(MirrorAtomicWrite, StepsInOrderThroughTheFaultPoint) {
  MirrorScratch scratch;
  const fs::path target = scratch.path() / "note.md";
  for (const auto mode : {WriteMode::Replace, WriteMode::CreateOnly}) {
    std::vector<FileStep> steps;
    std::vector<fs::path> paths;
    {
      ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
        steps.push_back(step);
        paths.push_back(path);
        return ok_status();
      });
      // Clears the file left by the previous mode, since CreateOnly would otherwise refuse to
      // publish. This call goes to the standard library and adds nothing to the recorded steps.
      fs::remove(target);
      ASSERT_TRUE(write_mirror_file_atomically(target, "x", mode).ok());
    }
    // An ASSERT, because the lines below index paths up to 4 and need all five entries to be
    // there.
    ASSERT_EQ(steps, (std::vector<FileStep>{FileStep::CreateTemp, FileStep::WriteTemp, FileStep::SyncFile,
                                            FileStep::Publish, FileStep::SyncFolder}));
    // The hook is given the temporary path for creating and writing, the target for the publish,
    // and the folder for the last sync.
    EXPECT_EQ(paths[0].parent_path(), scratch.path());
    EXPECT_EQ(paths[1], paths[0]);
    EXPECT_EQ(paths[3], target);
    EXPECT_EQ(paths[4], scratch.path());
  }
  // The guard ended: no hook is asked any more.
  EXPECT_TRUE(fault_point(FileStep::Unlink, target).ok());
}

// A stop at any step before the publish leaves the target as it was and no temporary file; a stop
// of the last folder sync is reported although the file is in place.
TEST(MirrorAtomicWrite, StopAtEachStepLeavesTheTargetUntouched) {
  // SyncFolder is left out because the new file already has its name by then; it is tested on its
  // own after the loop.
  const std::vector<FileStep> before_publish = {FileStep::CreateTemp, FileStep::WriteTemp, FileStep::SyncFile,
                                                FileStep::Publish};
  for (const auto mode : {WriteMode::Replace, WriteMode::CreateOnly}) {
    for (const auto stop_at : before_publish) {
      // Packs both loop variables into one number: step value 2 with mode value 1 shows as 21 in a
      // failure message.
      SCOPED_TRACE(static_cast<int>(stop_at) * 10 + static_cast<int>(mode));
      MirrorScratch scratch;
      const fs::path target = scratch.path() / "entry.json";
      // CreateOnly refuses an existing target, so only Replace starts with an old file.
      // "Untouched" therefore means the old bytes in one mode and no file in the other.
      const bool had_file = mode == WriteMode::Replace;
      if (had_file) write_test_file(target, "old");
      ScopedFaultHook hook([&](FileStep step, const fs::path&) -> Status<> {
        if (step == stop_at) return err(std::string("injected stop"));
        return ok_status();
      });
      auto written = write_mirror_file_atomically(target, "new", mode);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), "injected stop");
      if (had_file) {
        EXPECT_EQ(read_test_file(target), "old");
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
      EXPECT_EQ(temp_files_in(scratch.path()), 0);
    }
  }
  MirrorScratch scratch;
  const fs::path target = scratch.path() / "entry.json";
  ScopedFaultHook hook([](FileStep step, const fs::path&) -> Status<> {
    if (step == FileStep::SyncFolder) return err(std::string("injected stop"));
    return ok_status();
  });
  // An error from this call is no proof that the old content is still there: a caller that gets
  // one has to look at the target.
  EXPECT_EQ(write_mirror_file_atomically(target, "new", WriteMode::Replace).error(), "injected stop");
  EXPECT_EQ(read_test_file(target), "new");
}

TEST(MirrorStagedCommit, CreateOnlyAndRemovedOnFailure) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  {
    auto staged = create_temp_file(base);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(staged.value().write_all("image bytes").ok());
    ASSERT_TRUE(staged.value().sync().ok());
    ASSERT_TRUE(commit_staged_file(staged.value(), base / "a.png").ok());
    // The object must let go of the file once it is committed. Otherwise its destructor at the end
    // of this block would delete the published image, which is read just after.
    EXPECT_FALSE(staged.value().active());
  }
  EXPECT_EQ(read_test_file(base / "a.png"), "image bytes");
  EXPECT_EQ(mode_of(base / "a.png"), 0600u);

  write_test_file(base / "b.png", "someone else's");
  auto staged = create_temp_file(base);
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(staged.value().write_all("mirror's").ok());
  const fs::path temp_path = staged.value().path();
  auto refused = commit_staged_file(staged.value(), base / "b.png");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::string(kPersistFailedPrefix) + kExists);
  EXPECT_EQ(read_test_file(base / "b.png"), "someone else's");
  // The staged object is still in scope here, so the file was removed by the failed commit itself
  // and not by the destructor.
  EXPECT_FALSE(fs::exists(temp_path));
}

// The split atomic write: staged bytes flushing on the side, then published over a target or
// create-only beside a file someone else put there; a refused or stopped publish leaves nothing.
TEST(MirrorStagedWrite, PublishesReplacingOrCreateOnlyAndCleansUp) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  write_test_file(base / "entry.json", "old");
  write_test_file(base / "theirs.md", "the user's bytes");
  {
    auto staged = stage_mirror_file(base, "new entry");
    ASSERT_TRUE(staged.ok()) << staged.error();
    ASSERT_TRUE(publish_staged_replace(staged.value(), base / "entry.json").ok());
    // As with a commit, a published file no longer belongs to the staged object, and leaving the
    // block must not remove it.
    EXPECT_FALSE(staged.value().active());
  }
  EXPECT_EQ(read_test_file(base / "entry.json"), "new entry");
  EXPECT_EQ(mode_of(base / "entry.json"), 0600u);
  {
    auto staged = stage_mirror_file(base, "note");
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(publish_staged_no_replace(staged.value(), base / "note.md").ok());
  }
  EXPECT_EQ(read_test_file(base / "note.md"), "note");
  {
    auto staged = stage_mirror_file(base, "mirror bytes");
    ASSERT_TRUE(staged.ok());
    auto refused = publish_staged_no_replace(staged.value(), base / "theirs.md");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::string(kPersistFailedPrefix) + kExists);
  }
  EXPECT_EQ(read_test_file(base / "theirs.md"), "the user's bytes");
  for (const FileStep stop : {FileStep::SyncFile, FileStep::Publish}) {
    ScopedFaultHook hook([&](FileStep step, const fs::path&) -> Status<> {
      if (step == stop) return err(std::string("injected stop"));
      return ok_status();
    });
    auto staged = stage_mirror_file(base, "never published");
    // A stop at SyncFile may surface either while staging or while publishing, because the flush
    // can be under way in between. Both outcomes are accepted as long as the injected text comes
    // through.
    if (staged.ok()) {
      auto published = publish_staged_replace(staged.value(), base / "entry.json");
      ASSERT_FALSE(published.ok());
      EXPECT_EQ(published.error(), "injected stop");
    } else {
      EXPECT_EQ(staged.error(), "injected stop");
    }
  }
  // Neither stop may have reached the entry; the count after it also covers the refused note and
  // both stopped writes.
  EXPECT_EQ(read_test_file(base / "entry.json"), "new entry");
  EXPECT_EQ(temp_files_in(base), 0);
  {
    // The folder sync is split in two: starting it returns an object, and finish() gives the
    // outcome. A missing folder is already reported by the start.
    auto flushing = start_folder_sync(base);
    ASSERT_TRUE(flushing.ok());
    EXPECT_TRUE(flushing.value().finish().ok());
  }
  EXPECT_EQ(start_folder_sync(base / "missing").error(), kNotFound);
}

TEST(MirrorRestoreFromTrash, CopiesCreateOnlyAndKeepsTheSource) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  fs::create_directories(base / ".trash" / "t");
  // Several copy chunks and a partial last one.
  std::string content(3 * kCopyChunkBytes + 5, 'q');
  // Marks the first byte of the second chunk. In a text of identical letters, chunks written in
  // the wrong place would go unnoticed.
  content[kCopyChunkBytes] = 'Z';
  write_test_file(base / ".trash" / "t" / "note.md", content);

  ASSERT_TRUE(restore_from_trash(base / ".trash" / "t" / "note.md", base / "note.md").ok());
  EXPECT_EQ(read_test_file(base / "note.md"), content);
  EXPECT_EQ(mode_of(base / "note.md"), 0600u);
  // A restore copies: the trashed version stays where it was with all its bytes.
  EXPECT_EQ(read_test_file(base / ".trash" / "t" / "note.md"), content);

  write_test_file(base / "taken.md", "user");
  // An occupied target is reported as a conflict here, not as the prefixed "File exists" text that
  // the atomic write returns.
  EXPECT_EQ(restore_from_trash(base / ".trash" / "t" / "note.md", base / "taken.md").error(), kMirrorConflict);
  EXPECT_EQ(read_test_file(base / "taken.md"), "user");

  fs::create_symlink(base / ".trash" / "t" / "note.md", base / "link.md");
  // The source is not followed if it is a link, even when the link leads to a file that could be
  // restored directly.
  EXPECT_EQ(restore_from_trash(base / "link.md", base / "other.md").error(), kMirrorUnsafePath);
  EXPECT_EQ(restore_from_trash(base / "gone.md", base / "other.md").error(), kNotFound);
  EXPECT_EQ(restore_from_trash(base / ".trash" / "t" / "note.md", base / "no" / "x.md").error(), kNotFound);
  EXPECT_FALSE(fs::exists(base / "other.md"));

  // Only a target that is there is a conflict: any other failure of the publish is its own text.
  ScopedFaultHook hook([](FileStep step, const fs::path&) -> Status<> {
    // Errno 28 is ENOSPC, a full disk. It has to come back unchanged and must not be turned into a
    // conflict.
    if (step == FileStep::Publish) return err(os_error_text(28));
    return ok_status();
  });
  EXPECT_EQ(restore_from_trash(base / ".trash" / "t" / "note.md", base / "full.md").error(), os_error_text(28));
  EXPECT_FALSE(fs::exists(base / "full.md"));
  EXPECT_EQ(temp_files_in(base), 0);
}

TEST(MirrorPlainMoves, RenameLinkUnlinkThroughTheFaultPoint) {
  MirrorScratch scratch;
  const fs::path base = scratch.path();
  write_test_file(base / "a", "a");
  ASSERT_TRUE(rename_mirror_file(base / "a", base / "b").ok());
  ASSERT_TRUE(link_mirror_file(base / "b", base / "c").ok());
  // Linking never replaces: "c" already exists, so the second attempt fails and the first link
  // stays.
  EXPECT_EQ(link_mirror_file(base / "b", base / "c").error(), kExists);
  ASSERT_TRUE(unlink_mirror_file(base / "b").ok());
  EXPECT_EQ(unlink_mirror_file(base / "b").error(), kNotFound);
  EXPECT_EQ(rename_mirror_file(base / "b", base / "d").error(), kNotFound);
  // "b" and "c" were two names of one file, so the content outlives the removal of "b".
  EXPECT_EQ(read_test_file(base / "c"), "a");
  ASSERT_TRUE(sync_folder(base).ok());
  EXPECT_EQ(sync_folder(base / "gone").error(), kNotFound);

  std::vector<std::pair<FileStep, fs::path>> asked;
  // From here on each step is recorded and then refused, so the operations below must leave the
  // folder as it is.
  ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
    asked.emplace_back(step, path);
    return err(std::string("injected stop"));
  });
  EXPECT_EQ(rename_mirror_file(base / "c", base / "e").error(), "injected stop");
  EXPECT_EQ(link_mirror_file(base / "c", base / "f").error(), "injected stop");
  EXPECT_EQ(unlink_mirror_file(base / "c").error(), "injected stop");
  EXPECT_EQ(ensure_mirror_directory(base / "g").error(), "injected stop");
  EXPECT_EQ(safe_mirror_join(base, "h/x.md", true).error(), "injected stop");
  EXPECT_EQ(read_test_file(base / "c"), "a");
  for (const char* name : {"e", "f", "g", "h"}) EXPECT_FALSE(fs::exists(base / name)) << name;
  // Operations with two paths report their destination: "e" for the rename and "f" for the link.
  // The join of "h/x.md" asks just once, for the missing parent "h", and stops there.
  const std::vector<std::pair<FileStep, fs::path>> expected = {
      {FileStep::Rename, base / "e"},
      {FileStep::Link, base / "f"},
      {FileStep::Unlink, base / "c"},
      {FileStep::MakeFolder, base / "g"},
      {FileStep::MakeFolder, base / "h"},
  };
  EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace tova::markdown_mirror

namespace tova::markdown_mirror {
namespace {

// Putting a version back and committing a staged file stop cleanly at each of their steps: the
// target stays free, the source stays, no temporary file is left.
TEST(MirrorCopyAndCommit, StopAtEachStep) {
  struct Case {
    const char* name;
    FileStep stop_at;
    // Picks the call under test; both share the same target name and the same checks.
    bool restore;  // else the staged commit
  };
  // The commit has a single row because its file is created and written during set-up, before the
  // hook exists.
  const std::vector<Case> cases = {
      {"restore: create", FileStep::CreateTemp, true}, {"restore: write", FileStep::WriteTemp, true},
      {"restore: sync", FileStep::SyncFile, true},     {"restore: publish", FileStep::Publish, true},
      {"commit: publish", FileStep::Publish, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror_testing::MirrorScratch scratch;
    const fs::path base = scratch.path();
    write_test_file(base / "trashed.md", "earlier version");
    // Made for every row, restore rows included, and before the hook, so that the injected stop
    // can only hit the call under test.
    Result<TempFile> staged = create_temp_file(base);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(staged.value().write_all("staged").ok());
    const fs::path staged_path = staged.value().path();
    ScopedFaultHook hook([&](FileStep step, const fs::path&) -> Status<> {
      if (step == c.stop_at) return err(std::string("injected stop"));
      return ok_status();
    });
    const auto done = c.restore ? restore_from_trash(base / "trashed.md", base / "note.md")
                                : commit_staged_file(staged.value(), base / "note.md");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "injected stop");
    EXPECT_FALSE(fs::exists(base / "note.md"));
    EXPECT_EQ(read_test_file(base / "trashed.md"), "earlier version");
    // A failed commit removes the staged file itself.
    if (!c.restore) EXPECT_FALSE(fs::exists(staged_path));
    // In the restore rows the staged file was never used and would be counted as a left-over, so
    // it is dropped first. In the commit row the file is already gone, and discarding again must
    // do no harm.
    staged.value().discard();
    EXPECT_EQ(temp_files_in(base), 0);
  }
}

}  // namespace
}  // namespace tova::markdown_mirror
