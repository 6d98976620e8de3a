// The page cache on disk: slot names, folders, the slot locks and the publishing protocol.
#include "pdf_workspace/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "image_codec/image_codec.h"
#include "records/record_pages/seed.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using namespace pdf_workspace;

std::string cache_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void cache_test_write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t cache_test_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> cache_test_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A content step writing fixed bytes; it notes the temporary file's name it was given.
PdfCacheContentStep cache_test_bytes(std::string bytes, std::string* temp_name = nullptr,
                                     PdfCacheImageSize size = {7, 9}) {
  return [bytes = std::move(bytes), temp_name, size](int fd) -> Result<PdfCacheImageSize> {
    if (temp_name) {
      std::error_code ec;
      *temp_name = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).filename().string();
    }
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      return err("short write");
    return size;
  };
}

class PdfCacheFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto slot = prepare_pdf_cache_slot(dir_.path() / "p" / kPdfPagesFolder / "page-00003-43960000.png");
    ASSERT_TRUE(slot) << slot.error();
    slot_ = *slot;
  }
  fs::path folder() const { return slot_.parent_path(); }

  ScratchDir dir_;
  fs::path slot_;
};

TEST(PdfCacheNamesTest, SlotNamesAndVariantKeysPrintTheDpiBitsAndTheOptions) {
  EXPECT_EQ(pdf_dpi_bits(300.0f), 0x43960000u);
  EXPECT_EQ(rendered_slot_file_name(kPdfPagePrefix, 3, pdf_dpi_bits(300.0f)), "page-00003-43960000.png");
  EXPECT_EQ(rendered_slot_file_name(kPdfThumbPrefix, 0, pdf_dpi_bits(50.0f)), "thumb-00000-42480000.png");
  EXPECT_EQ(rendered_slot_file_name(kPdfPagePrefix, 123456, pdf_dpi_bits(150.0f)), "page-123456-43160000.png");
  EXPECT_EQ(dpi_variant_key(pdf_dpi_bits(300.0f)), "dpi_bits=43960000");
  EXPECT_EQ(dpi_variant_key(pdf_dpi_bits(0.0f)), "dpi_bits=00000000");
  EXPECT_NE(pdf_dpi_bits(300.5f), pdf_dpi_bits(300.0f));
}

TEST(PdfCacheNamesTest, TheContentAddressedNameKeepsStemAndExtension) {
  const std::string d(64, 'a');
  struct Case {
    std::string slot;
    std::string expected;  // the path, or the error
  };
  const Case cases[] = {
      {"/c/pages/page-00003-43960000.png", "/c/pages/page-00003-43960000-" + d + ".png"},
      {"/c/a.b.png", "/c/a.b-" + d + ".png"},
      {"/c/page", "PDF 缓存槽位缺少扩展名：/c/page"},
      {"/c/.png", "PDF 缓存槽位缺少扩展名：/c/.png"},
      {"/c/\xff.png", "PDF 缓存槽位文件名不是有效 UTF-8：/c/\xef\xbf\xbd.png"},
      {"/c/x.\xff", "PDF 缓存槽位缺少扩展名：/c/x.\xef\xbf\xbd"},
      {"/", "PDF 缓存槽位没有父目录：/"},
      {"page.png", "PDF 缓存槽位没有父目录：page.png"},
  };
  for (const auto& c : cases) {
    auto got = content_addressed_cache_path(c.slot, d);
    EXPECT_EQ(got ? got->string() : got.error(), c.expected) << c.slot;
  }
}

TEST(PdfCacheDirTest, TheProjectIdMustBeOnePathComponentBeforeAnyFolderExists) {
  SeedStore store;
  const fs::path root = store.data_dir() / kPdfCacheRootFolder;
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                         std::string("../x"), std::string("/abs"), std::string("a\0b", 3)}) {
    auto got = pdf_project_cache_dir(store.storage(), id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().rfind("PDF 项目 id 不能作为单个目录名：", 0), 0u) << got.error();
    EXPECT_FALSE(fs::exists(root)) << id;
  }
  auto dir = pdf_project_cache_dir(store.storage(), "pdf_1-1");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root / "pdf_1-1");
  EXPECT_EQ(cache_test_mode(root), 0700u);
  EXPECT_FALSE(fs::exists(*dir));

  SeedStore memory(SeedStorage::InMemory);
  auto none = pdf_project_cache_dir(memory.storage(), "pdf_1-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "当前存储没有磁盘数据目录");
}

TEST(PdfCacheDirTest, PreparingASlotMakesItsFolderPrivateAndResolvesLinks) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto slot = prepare_pdf_cache_slot(dir.path() / "link" / "pdf_1-1" / "pages" / "page-00000-43960000.png");
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(*slot, fs::canonical(dir.path()) / "real" / "pdf_1-1" / "pages" / "page-00000-43960000.png");
  EXPECT_EQ(cache_test_mode(slot->parent_path()), 0700u);
  EXPECT_EQ(cache_test_mode(slot->parent_path().parent_path()), 0700u);

  auto no_name = prepare_pdf_cache_slot(dir.path() / "real" / "x" / "..");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().rfind("PDF 缓存槽位没有文件名：", 0), 0u) << no_name.error();
  cache_test_write(dir.path() / "file", "x");
  auto blocked = prepare_pdf_cache_slot(dir.path() / "file" / "pages" / "a.png");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), fmt::format("创建 PDF 缓存槽位目录失败（{}）：Not a directory (os error 20)",
                                         (dir.path() / "file" / "pages").string()));
}

TEST_F(PdfCacheFilesTest, PublishingTwiceGivesOneFileCreatedOnce) {
  std::string temp_name;
  auto first = publish_pdf_cache_content(slot_, cache_test_bytes("page bytes", &temp_name));
  ASSERT_TRUE(first) << first.error();
  const std::string digest = tova::sha256_hex_of("page bytes");
  EXPECT_EQ(first->path, folder() / ("page-00003-43960000-" + digest + ".png"));
  EXPECT_EQ(first->sha256, digest);
  EXPECT_EQ(first->byte_size, 10u);
  EXPECT_EQ(first->width, 7u);
  EXPECT_EQ(first->height, 9u);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(cache_test_read(first->path), "page bytes");
  EXPECT_EQ(cache_test_mode(first->path), 0600u);
  // .page-00003-43960000.png.PID.N.tmp, gone after the publish.
  const std::string prefix = fmt::format(".page-00003-43960000.png.{}.", ::getpid());
  EXPECT_EQ(temp_name.rfind(prefix, 0), 0u) << temp_name;
  EXPECT_TRUE(temp_name.ends_with(".tmp")) << temp_name;

  auto second = publish_pdf_cache_content(slot_, cache_test_bytes("page bytes"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->sha256, digest);
  EXPECT_EQ(second->byte_size, 10u);
  EXPECT_EQ(cache_test_names(folder()), std::vector<std::string>{first->path.filename().string()});
}

TEST_F(PdfCacheFilesTest, TheWriterCreatesAMissingSlotFolderPrivately) {
  const fs::path slot = dir_.path() / "q" / kPdfThumbsFolder / "thumb-00000-42480000.png";
  auto published = publish_pdf_cache_content(slot, cache_test_bytes("t"));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(cache_test_mode(slot.parent_path()), 0700u);
  EXPECT_EQ(cache_test_mode(published->path), 0600u);
}

TEST_F(PdfCacheFilesTest, AnotherFileUnderTheContentNameIsAConflictAndStaysUntouched) {
  const std::string digest = tova::sha256_hex_of("page bytes");
  const fs::path final_path = folder() / ("page-00003-43960000-" + digest + ".png");
  for (const std::string other : {std::string("other bytes"), std::string("page bytez")}) {
    cache_test_write(final_path, other);
    auto published = publish_pdf_cache_content(slot_, cache_test_bytes("page bytes"));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "内容寻址 PDF 缓存身份冲突：" + final_path.string());
    EXPECT_EQ(cache_test_read(final_path), other);
    EXPECT_EQ(cache_test_names(folder()), std::vector<std::string>{final_path.filename().string()});
  }
}

TEST_F(PdfCacheFilesTest, EmptyOrFailedContentLeavesNothingBehind) {
  auto empty = publish_pdf_cache_content(slot_, cache_test_bytes(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "拒绝发布空的 PDF 缓存文件：" + slot_.string());
  auto failed = publish_pdf_cache_content(slot_, [](int fd) -> Result<PdfCacheImageSize> {
    (void)!::write(fd, "half", 4);
    return err("渲染第 3 页失败：boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "渲染第 3 页失败：boom");
  EXPECT_TRUE(cache_test_names(folder()).empty());
}

TEST_F(PdfCacheFilesTest, TenThousandTakenTemporaryNamesEndThePublishWithoutAFile) {
  std::string temp_name;
  auto first = publish_pdf_cache_content(slot_, cache_test_bytes("first", &temp_name));
  ASSERT_TRUE(first) << first.error();
  const std::string prefix = fmt::format(".page-00003-43960000.png.{}.", ::getpid());
  const std::uint64_t used = std::stoull(temp_name.substr(prefix.size()));
  for (std::uint64_t n = used + 1; n <= used + 10'000; ++n) cache_test_write(folder() / fmt::format("{}{}.tmp", prefix, n), "");
  bool called = false;
  auto refused = publish_pdf_cache_content(slot_, [&](int) -> Result<PdfCacheImageSize> {
    called = true;
    return PdfCacheImageSize{};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法为 PDF 缓存槽位分配唯一临时文件：" + slot_.string());
  EXPECT_FALSE(called);
  EXPECT_EQ(cache_test_names(folder()).size(), 10'001u);
  // The next name is free again.
  auto next = publish_pdf_cache_content(slot_, cache_test_bytes("second"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(cache_test_names(folder()).size(), 10'002u);
}

TEST_F(PdfCacheFilesTest, ASlotNameThatIsNotUtf8NamesItsTemporaryFileCache) {
  std::string temp_name;
  auto published = publish_pdf_cache_content(folder() / "\xff.png", cache_test_bytes("x", &temp_name));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "PDF 缓存槽位文件名不是有效 UTF-8：" + folder().string() + "/\xef\xbf\xbd.png");
  EXPECT_EQ(temp_name.rfind(fmt::format(".cache.{}.", ::getpid()), 0), 0u) << temp_name;
  EXPECT_TRUE(cache_test_names(folder()).empty());
}

TEST_F(PdfCacheFilesTest, TwoWritersOfTheSameContentAtOnceEndWithOneFile) {
  for (int round = 0; round < 20; ++round) {
    const std::string bytes = fmt::format("content of round {}", round);
    std::barrier both(2);
    Result<PublishedCacheFile> results[2] = {err(std::string("unset")), err(std::string("unset"))};
    auto writer = [&](int i) {
      results[i] = publish_pdf_cache_content(slot_, [&](int fd) -> Result<PdfCacheImageSize> {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return err("short write");
        both.arrive_and_wait();
        return PdfCacheImageSize{1, 1};
      });
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(results[0]->path, results[1]->path);
    EXPECT_EQ(results[0]->created + results[1]->created, 1) << round;
    EXPECT_EQ(cache_test_read(results[0]->path), bytes);
  }
  EXPECT_EQ(cache_test_names(folder()).size(), 20u);
}

TEST_F(PdfCacheFilesTest, TheNoClobberPublishLinksOnlyWhereNothingIs) {
  const fs::path tmp = folder() / ".t.tmp";
  const fs::path final_path = folder() / "final.png";
  cache_test_write(tmp, "new");
  cache_test_write(final_path, "old");
  auto refused = publish_file_no_clobber(tmp, final_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, NoClobberPublishError::Step::Link);
  EXPECT_EQ(refused.error().error.value(), EEXIST);
  EXPECT_EQ(cache_test_read(final_path), "old");
  EXPECT_EQ(cache_test_read(tmp), "new");

  fs::remove(final_path);
  auto published = publish_file_no_clobber(tmp, final_path);
  ASSERT_TRUE(published) << published.error().error.message();
  EXPECT_EQ(cache_test_read(final_path), "new");
  EXPECT_FALSE(fs::exists(tmp));

  auto no_folder = publish_file_no_clobber(final_path, folder() / "missing" / "x.png");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, NoClobberPublishError::Step::Link);
  EXPECT_EQ(no_folder.error().error.value(), ENOENT);
  EXPECT_TRUE(fs::exists(final_path));
}

TEST_F(PdfCacheFilesTest, TheCopyWriterCopiesTheSourceWithTheGivenSize) {
  std::string big(20'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  cache_test_write(dir_.path() / "source.png", big);
  auto copied = publish_pdf_cache_copy(slot_, dir_.path() / "source.png", 1240, 1754);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(cache_test_read(copied->path), big);
  EXPECT_EQ(copied->width, 1240u);
  EXPECT_EQ(copied->height, 1754u);
  EXPECT_EQ(copied->sha256, tova::sha256_hex_of(big));

  auto missing = publish_pdf_cache_copy(slot_, dir_.path() / "missing.png", 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "打开预处理源图失败：No such file or directory (os error 2)");
  auto unreadable = publish_pdf_cache_copy(slot_, dir_.path(), 1, 1);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "拷贝原图失败：Is a directory (os error 21)");
  EXPECT_EQ(cache_test_names(folder()).size(), 1u);
}

TEST_F(PdfCacheFilesTest, TheImageWriterPublishesAGrayPng) {
  image::Image gray{.width = 3, .height = 2, .color = image::ColorType::L8, .data = {0, 50, 100, 150, 200, 255}};
  auto published = publish_pdf_cache_image(slot_, gray);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->width, 3u);
  EXPECT_EQ(published->height, 2u);
  const std::string bytes = cache_test_read(published->path);
  auto expected = image::encode_png(gray);
  ASSERT_TRUE(expected);
  EXPECT_EQ(bytes, std::string(expected->begin(), expected->end()));
  auto dims = read_png_dimensions(published->path);
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->width, 3u);
  EXPECT_EQ(dims->height, 2u);

  image::Image broken{.width = 0, .height = 0, .color = image::ColorType::Rgb32F, .data = {}};
  auto refused = publish_pdf_cache_image(slot_, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("写入预处理 PNG 失败：", 0), 0u) << refused.error();
}

TEST_F(PdfCacheFilesTest, PngDimensionsComeFromTheHeaderOrNotAtAll) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string("\0\0\0\x0dIHDR", 8);
  png += std::string("\0\0\x04\xd8\0\0\x06\xda", 8);  // 1240 × 1754
  cache_test_write(dir_.path() / "page.png", png);
  auto dims = read_png_dimensions(dir_.path() / "page.png");
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->width, 1240u);
  EXPECT_EQ(dims->height, 1754u);

  cache_test_write(dir_.path() / "short.png", png.substr(0, 23));
  cache_test_write(dir_.path() / "photo.jpg", "\xff\xd8\xff\xe0" + png.substr(4));
  EXPECT_FALSE(read_png_dimensions(dir_.path() / "short.png"));
  EXPECT_FALSE(read_png_dimensions(dir_.path() / "photo.jpg"));
  EXPECT_FALSE(read_png_dimensions(dir_.path() / "missing.png"));
}

TEST_F(PdfCacheFilesTest, FileDigestsAndTheirErrors) {
  std::string big((1 << 20) + 3, 'z');
  big[1 << 20] = 'y';
  cache_test_write(dir_.path() / "big", big);
  cache_test_write(dir_.path() / "abc", "abc");
  auto abc = sha256_file_hex(dir_.path() / "abc");
  ASSERT_TRUE(abc) << abc.error();
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto whole = sha256_file_hex(dir_.path() / "big");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, tova::sha256_hex_of(big));

  auto missing = sha256_file_hex(dir_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            fmt::format("打开缓存文件失败（{}）：No such file or directory (os error 2)", (dir_.path() / "missing").string()));
  auto folder_read = sha256_file_hex(dir_.path());
  ASSERT_FALSE(folder_read);
  EXPECT_EQ(folder_read.error(), fmt::format("读取缓存文件失败（{}）：Is a directory (os error 21)", dir_.path().string()));
}

TEST(PdfCacheSlotLockTest, OneSlotAtATimeAndEntriesGoneAfterUse) {
  ScratchDir dir;
  const fs::path a = dir.path() / "a.png";
  const fs::path b = dir.path() / "b.png";
  std::atomic<bool> second_holds{false};
  {
    std::optional<PdfCacheSlotGuard> held;
    {
      auto locked = lock_pdf_cache_slot(a);
      ASSERT_TRUE(locked) << locked.error();
      held.emplace(std::move(*locked));
    }
    EXPECT_EQ(pdf_cache_slot_lock_entry(a), std::optional<long>(1));
    // Another slot does not wait for this one (the same thread takes it).
    {
      auto other = lock_pdf_cache_slot(b);
      ASSERT_TRUE(other) << other.error();
    }
    std::thread waiter([&] {
      auto again = lock_pdf_cache_slot(a);
      EXPECT_TRUE(again) << again.error();
      second_holds = true;
    });
    while (pdf_cache_slot_lock_entry(a) != std::optional<long>(2)) std::this_thread::yield();
    EXPECT_FALSE(second_holds);
    held.reset();
    waiter.join();
  }
  EXPECT_TRUE(second_holds);
  EXPECT_EQ(pdf_cache_slot_lock_entry(a), std::optional<long>(0));
  { auto other = lock_pdf_cache_slot(b); }
  EXPECT_FALSE(pdf_cache_slot_lock_entry(a));
  { auto other = lock_pdf_cache_slot(dir.path() / "c.png"); }
  EXPECT_FALSE(pdf_cache_slot_lock_entry(b));
}

TEST(PdfCacheSlotLockTest, AHolderUnwoundByAnExceptionPoisonsTheSlotForItsWaiters) {
  ScratchDir dir;
  const fs::path slot = dir.path() / "poisoned.png";
  auto held = lock_pdf_cache_slot(slot);
  ASSERT_TRUE(held) << held.error();
  std::string waiter_error;
  std::thread waiter([&] {
    auto again = lock_pdf_cache_slot(slot);
    waiter_error = again ? std::string("locked") : again.error();
  });
  while (pdf_cache_slot_lock_entry(slot) != std::optional<long>(2)) std::this_thread::yield();
  try {
    PdfCacheSlotGuard unwinding = std::move(*held);
    throw std::runtime_error("render failed");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_EQ(waiter_error, "PDF 缓存槽位锁已损坏：" + slot.string());
}

}  // namespace
}  // namespace tova::testing
