// Reading a spool file's pages in ahead of its writes: up to the window past the count written
// and no further, the pages then in the page cache, and the file's bytes untouched.
#include "lan_sync/files/page_cache_warmer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/upload_spool.h"
#include "spool_fixture.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1'048'576;

bool wait_until_warmed(const PageCacheWarmer& warmer, std::uint64_t bytes) {
  for (int i = 0; i < 1000 && warmer.warmed() < bytes; ++i) std::this_thread::sleep_for(5ms);
  return warmer.warmed() == bytes;
}

// How many of the pages of [from, to) are in the page cache.
std::size_t resident_pages(int fd, std::uint64_t size, std::uint64_t from, std::uint64_t to) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  std::size_t count = 0;
  if (::mincore(map, size, in.data()) == 0)
    for (std::uint64_t p = from / page; p < (to + page - 1) / page; ++p) count += in[p] & 1;
  ::munmap(map, size);
  return count;
}

TEST(PageCacheWarmerTest, ReadsInTheWindowPastTheWrittenCountAndNoFurther) {
  tova::testing::ScratchDir scratch;
  struct statfs fs_info{};
  ASSERT_EQ(::statfs(scratch.path().c_str(), &fs_info), 0);
  if (fs_info.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a memory-backed folder holds every page anyway";
  constexpr std::uint64_t kSize = 24 * kMiB;
  const std::filesystem::path path = scratch.path() / "upload-spool";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(resident_pages(fd.get(), kSize, 0, kSize), 0u) << "a new hole has no pages yet";

  PageCacheWarmer warmer;
  warmer.advance(path, 1 * kMiB, kSize);
  ASSERT_TRUE(wait_until_warmed(warmer, 1 * kMiB + kPageCacheWarmAhead)) << warmer.warmed();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(warmer.warmed(), 1 * kMiB + kPageCacheWarmAhead) << "nothing is read past the window";
  EXPECT_EQ(resident_pages(fd.get(), kSize, 1 * kMiB, 1 * kMiB + kPageCacheWarmAhead), kPageCacheWarmAhead / page);

  warmer.advance(path, 20 * kMiB, kSize);
  EXPECT_TRUE(wait_until_warmed(warmer, kSize)) << "the window stops at the file's end: " << warmer.warmed();
  EXPECT_EQ(resident_pages(fd.get(), kSize, 20 * kMiB, kSize), (kSize - 20 * kMiB) / page);

  // Reading ahead writes nothing: the file is still its size of zeros.
  struct stat st{};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);
  std::vector<char> bytes(kSize);
  ASSERT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kSize));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\0'), static_cast<std::ptrdiff_t>(kSize));
}

TEST(PageCacheWarmerTest, AFileThatCannotBeOpenedIsOnlyNotReadAhead) {
  tova::testing::ScratchDir scratch;
  PageCacheWarmer warmer;
  warmer.advance(scratch.path() / "gone", 0, 10 * kMiB);
  warmer.advance(scratch.path() / "gone", kMiB, 10 * kMiB);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(warmer.warmed(), 0u);
}

class SpoolReadAheadTest : public spool_test::SpoolTest {};

// The upload spool reads its file in ahead of the chunks: the spool file has its whole size from
// the start, so the pages past the written count are there before the next chunk comes.
TEST_F(SpoolReadAheadTest, TheSpoolFilesPagesPastTheWrittenCountAreReadIn) {
  constexpr std::uint64_t kChunk = kMaxFileChunkBytes;
  const std::string content = spool_test::patterned(12 * kMiB, 3);
  const SyncFile file = spool_test::file_of(content);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  const FileUpload& upload = state().uploads.begin()->second;
  struct statfs fs_info{};
  ASSERT_EQ(::statfs(upload.path.c_str(), &fs_info), 0);
  if (fs_info.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a memory-backed folder holds every page anyway";
  ASSERT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 0, spool_test::bytes_of(content).first(kChunk)).value(),
            kChunk);
  ASSERT_TRUE(wait_until_warmed(upload.warmer, kChunk + kPageCacheWarmAhead));
  UniqueFd fd(::open(upload.path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(fd.get(), file.size, kChunk, kChunk + kPageCacheWarmAhead), kPageCacheWarmAhead / page);

  // The rest arrives; the stored file is the content, of its own size.
  for (std::uint64_t offset = kChunk; offset < file.size; offset += kChunk)
    ASSERT_TRUE(accept_file_chunk(registry_, "peer-a", file.sha256, offset,
                                  spool_test::bytes_of(content).subspan(offset, kChunk)));
  EXPECT_EQ(tova::testing::read_file(std::filesystem::path(registry_.dir->path) / file.sha256), content);
}

}  // namespace
}  // namespace tova::lan_sync
