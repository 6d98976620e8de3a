/*
 * Builds small folders in a scratch directory and checks that listings hold the right names, entry
 * types and errno values. Whole listings by path and by descriptor are compared after sorting,
 * since a folder's own order is not defined. The reader is then driven entry by entry, where an
 * outer result carries failure and an inner empty value marks the end.
 */
#include "core/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "support/scratch.h"

namespace tova {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderListing, ListsEveryNameButDotAndDotDot) {
  testing::ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.path() / "sub").c_str(), 0700), 0);
  std::ofstream(dir.path() / "a.txt") << "x";
  std::ofstream(dir.path() / ".hidden") << "x";
  ASSERT_EQ(::symlink("a.txt", (dir.path() / "link").c_str()), 0);
  const std::vector<std::string> expected{".hidden", "a.txt", "link", "sub"};

  auto names = list_folder_names(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(sorted(*names), expected);

  // By descriptor: the descriptor stays open, and a second listing starts from the beginning.
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // Reads of a folder move an offset that belongs to the open descriptor, so a listing that did
  // not rewind would give an empty second round.
  for (int round = 0; round < 2; ++round) {
    auto by_fd = list_folder_names_at(fd.get());
    ASSERT_TRUE(by_fd) << "round " << round;
    EXPECT_EQ(sorted(*by_fd), expected) << "round " << round;
  }
  // Succeeds only while the descriptor is still open, so a listing that closed it shows up here.
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);

  auto empty = list_folder_names(dir.path() / "sub");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FolderListing, ReaderGivesTypesAndADescriptorForItsEntries) {
  testing::ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.path() / "sub").c_str(), 0700), 0);
  std::ofstream(dir.path() / "file") << "x";
  auto reader = FolderReader::open(dir.path());
  ASSERT_TRUE(reader);
  int seen = 0;
  for (;;) {
    auto entry = reader->next();
    ASSERT_TRUE(entry);
    if (!*entry) break;
    ++seen;
    const std::string name((*entry)->name);
    struct stat st {};
    ASSERT_EQ(::fstatat(reader->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    const unsigned char type = (*entry)->type;
    // A file system may report DT_UNKNOWN for an entry, so the type is compared only when one was
    // given.
    if (type != DT_UNKNOWN) EXPECT_EQ(type, S_ISDIR(st.st_mode) ? DT_DIR : DT_REG) << name;
  }
  // Counts sub and file; letting the two dot entries through would give 4.
  EXPECT_EQ(seen, 2);
  // The end stays the end.
  auto after = reader->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(FolderListing, FailuresCarryTheirErrno) {
  testing::ScratchDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const struct {
    std::filesystem::path path;
    int expected;
  } cases[] = {{dir.path() / "missing", ENOENT}, {dir.path() / "file", ENOTDIR}};
  for (const auto& c : cases) {
    auto names = list_folder_names(c.path);
    ASSERT_FALSE(names) << c.path;
    EXPECT_EQ(names.error(), c.expected) << c.path;
  }
  EXPECT_EQ(list_folder_names_at(-1).error(), EBADF);

  // A descriptor that is not a folder's is refused, and adopt closes it.
  const int file_fd = ::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  auto adopted = FolderReader::adopt(file_fd);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), ENOTDIR);
  // F_GETFD fails on a closed descriptor, which shows that adopt took ownership although it
  // returned an error.
  EXPECT_EQ(::fcntl(file_fd, F_GETFD), -1);
}

}  // namespace
}  // namespace tova
