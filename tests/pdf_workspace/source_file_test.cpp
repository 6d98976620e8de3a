// The source copy's resolution against a real store: the verified descriptor, and each step's
// refusal with its exact text.
#include "pdf_workspace/source_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pdf_workspace/project_seed.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using namespace pdf_workspace;
using namespace pdf_seed;

std::string read_descriptor(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class PdfSourceFileTest : public ::testing::Test {
 protected:
  PdfProjectRow project_with(std::optional<std::int64_t> source) {
    PdfProjectRow row;
    row.id = "pdf_1-0";
    row.source_path = "/docs/a.pdf";
    row.source_asset_file_pk = source;
    return row;
  }
  fs::path full(const ManagedFile& file) const { return store_.data_dir() / file.relative; }

  SeedStore store_;
};

TEST_F(PdfSourceFileTest, GivesTheCopyOpenOnTheVerifiedFileEvenAfterItsPathIsReplaced) {
  ManagedFile file;
  const std::int64_t key = add_managed(store_, file);
  auto source = resolve_pdf_source_file(store_.storage(), project_with(key));
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->path, full(file));
  // Another file renamed into its place after the check is not what the descriptor reads.
  const fs::path other = store_.data_dir() / "other.pdf";
  write_file(other, "%PDF-1.7 other bytes!");
  fs::rename(other, full(file));
  EXPECT_EQ(read_descriptor(source->fd.get()), file.content);
}

TEST_F(PdfSourceFileTest, AnUpperCaseStoredDigestMatches) {
  ManagedFile file;
  std::string upper = sha_of(file.content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  file.sha256 = upper;
  auto source = resolve_pdf_source_file(store_.storage(), project_with(add_managed(store_, file)));
  ASSERT_TRUE(source) << source.error();
}

TEST_F(PdfSourceFileTest, RefusesEachStepWithItsTextAndRepairsNothing) {
  struct Case {
    const char* name;
    ManagedFile file;
    std::function<void(const fs::path& full)> change;
    // The expected text from the asset file key and the file's path.
    std::function<std::string(std::int64_t key, const std::string& path)> expected;
  };
  const auto same_size_other_bytes = [](const fs::path& p) { write_file(p, "%PDF-1.7 SOURCE BYTES"); };
  const Case cases[] = {
      {"not present", {.present = false}, nullptr, [](auto, auto&) { return std::string("未找到PDF 源文件：pdf_1-0"); }},
      {"deleted from disk", {}, [](const fs::path& p) { fs::remove(p); },
       [](auto key, auto&) { return fmt::format("数据完整性检查失败：PDF 源文件资源缺少可解析路径：asset_file_pk={}", key); }},
      {"a folder in its place", {},
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       [](auto key, auto& path) {
         return fmt::format("数据完整性检查失败：资源 occurrence 当前路径不是文件：asset_file_pk={}, path={}", key, path);
       }},
      {"size changed", {}, [](const fs::path& p) { write_file(p, "short"); },
       [](auto key, auto& path) {
         return fmt::format("数据完整性检查失败：资源 occurrence 大小已变化：asset_file_pk={}, path={}", key, path);
       }},
      {"no digest", {.no_sha = true}, nullptr,
       [](auto key, auto&) { return fmt::format("数据完整性检查失败：PDF 源文件 occurrence 缺少 sha256：asset_file_pk={}", key); }},
      {"content changed at the same size", {}, same_size_other_bytes,
       [](auto key, auto& path) {
         return fmt::format("数据完整性检查失败：PDF 源文件 occurrence 内容已变化：asset_file_pk={}, path={}", key, path);
       }},
      {"a managed path outside the data folder", {.relative = "../outside.pdf", .write = false}, nullptr,
       [](auto, auto&) { return std::string("数据完整性检查失败：managed_path 不是安全的相对路径：../outside.pdf"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore store;
    const std::int64_t key = add_managed(store, c.file);
    const std::int64_t project_pk = add_project(store, {.source = key});
    const fs::path path = store.data_dir() / c.file.relative;
    if (c.change) c.change(path);
    auto row = read_pdf_project(store.storage(), "pdf_1-0");
    ASSERT_TRUE(row);
    auto first = resolve_pdf_source_file(store.storage(), *row);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), c.expected(key, path.string()));
    // Nothing was cleared or marked: the same refusal again, the reference and the row as they were.
    auto again = resolve_pdf_source_file(store.storage(), *row);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
    EXPECT_EQ(count(store, "SELECT source_asset_file_pk FROM pdf_projects WHERE project_pk = ?1", project_pk), key);
    EXPECT_EQ(count(store, "SELECT is_present FROM asset_files WHERE asset_file_pk = ?1", key), c.file.present ? 1 : 0);
  }
}

TEST_F(PdfSourceFileTest, RefusesAProjectWithoutReferenceOrWithAReferenceToNoRow) {
  auto none = resolve_pdf_source_file(store_.storage(), project_with(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "数据完整性检查失败：PDF 项目缺少源文件资源引用：project_id=pdf_1-0");
  auto dangling = resolve_pdf_source_file(store_.storage(), project_with(9999));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "未找到PDF 源文件资源：9999");
}

TEST(PdfSourceFileInMemoryTest, AStoreWithoutDataFolderResolvesNoManagedCopy) {
  SeedStore store(SeedStorage::InMemory);
  const std::int64_t key = add_managed(store, {.write = false});
  PdfProjectRow row;
  row.id = "pdf_1-0";
  row.source_asset_file_pk = key;
  auto source = resolve_pdf_source_file(store.storage(), row);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
}

}  // namespace
}  // namespace tova::testing
