// The registry of the page cache against a real store: role rules, lookup, registration with the
// superseded file queued, and the cleanup of published files.
#include "pdf_workspace/cache_registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/clock.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using namespace pdf_workspace;

void registry_test_write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

PublishedCacheFile registry_test_publish(const fs::path& slot, const std::string& bytes) {
  auto published = publish_pdf_cache_content(slot, [&](int fd) -> Result<PdfCacheImageSize> {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return err("short write");
    return PdfCacheImageSize{7, 9};
  });
  if (!published) throw std::runtime_error(published.error());
  return std::move(published).value();
}

const std::string kRegistryVariant = dpi_variant_key(pdf_dpi_bits(300.0f));

class PdfCacheRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    store_.exec("INSERT INTO pdf_projects (id, source_path, page_count, created_at_ms) VALUES ('pdf_1-1', '/a.pdf', 5, 1)");
    slot_ = slot_for(kPdfPagesFolder, rendered_slot_file_name(kPdfPagePrefix, 3, pdf_dpi_bits(300.0f)));
  }
  void TearDown() override { set_clock(nullptr); }

  fs::path slot_for(const char* folder, const std::string& name) {
    auto dir = pdf_project_cache_dir(store_.storage(), "pdf_1-1");
    EXPECT_TRUE(dir) << dir.error();
    auto slot = prepare_pdf_cache_slot(*dir / folder / name);
    EXPECT_TRUE(slot) << slot.error();
    return *slot;
  }
  Status<> register_page(const PublishedCacheFile& file, std::string_view role = kPdfRoleRenderedPage,
                         std::string_view project = "pdf_1-1", std::optional<std::string_view> variant = kRegistryVariant) {
    json::Object extra;
    extra.set("dpi_bits", json::Value("43960000"));
    return register_pdf_cache_file(store_.storage(), project, role, 3, variant, file, extra);
  }
  Result<std::optional<RegisteredPdfCacheFile>> find(std::string_view project = "pdf_1-1") {
    return find_registered_pdf_cache_file(store_.storage(), project, kPdfRoleRenderedPage, 3, kRegistryVariant, slot_);
  }
  // The file the lookup gives, or "none", or the error.
  std::string found_path() {
    auto got = find();
    if (!got) return "error: " + got.error();
    return *got ? (*got)->path.string() : std::string("none");
  }
  std::int64_t row_asset() {
    return store_.query_i64("SELECT asset_file_pk FROM pdf_project_files WHERE role = 'rendered_page' AND page_index = 3");
  }
  std::int64_t asset_of(const PublishedCacheFile& file) {
    return store_.query_i64("SELECT asset_file_pk FROM asset_files WHERE sha256 = ?1", {db::SqlValue(file.sha256)});
  }
  std::int64_t queued(std::int64_t asset_file_pk) {
    return store_.query_i64("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = ?1", {db::SqlValue(asset_file_pk)});
  }
  std::int64_t count(std::string_view table) { return store_.query_i64(fmt::format("SELECT count(*) FROM {}", table)); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kNow);
  SeedStore store_;
  fs::path slot_;
};

TEST(PdfCacheRolesTest, RolesPageIndexesAndVariantKeys) {
  const std::string longest(4096, 'k');
  const std::string too_long(4097, 'k');
  struct Case {
    std::string role;
    bool page;
    std::optional<std::string> variant;
    std::string expected;  // "" when accepted
  };
  const Case cases[] = {
      {"source", false, std::nullopt, ""},
      {"source", true, std::nullopt, "数据格式错误：PDF source 文件不能设置 page_index/variant_key"},
      {"source", false, "v", "数据格式错误：PDF source 文件不能设置 page_index/variant_key"},
      {"rendered_page", false, "v", "数据格式错误：PDF 项目文件 role=rendered_page 必须提供 page_index"},
      {"thumbnail", false, std::nullopt, "数据格式错误：PDF 项目文件 role=thumbnail 必须提供 page_index"},
      {"preprocessed", true, std::nullopt, ""},
      {"thumbnail", true, longest, ""},
      {"thumbnail", true, too_long, "数据格式错误：PDF 文件 variant_key 必须为 1..=4096 字节"},
      {"rendered_page", true, std::string(), "数据格式错误：PDF 文件 variant_key 必须为 1..=4096 字节"},
      {"cache", false, std::nullopt, ""},
      {"project_asset", false, "k", ""},
      {"cache", false, std::string(), "数据格式错误：PDF 文件 variant_key 必须为 1..=4096 字节"},
      {"Thumbnail", true, "v", "数据格式错误：不支持的 PDF 项目文件 role：Thumbnail"},
      {" thumbnail", true, "v", "数据格式错误：不支持的 PDF 项目文件 role： thumbnail"},
  };
  for (const auto& c : cases) {
    auto got = validate_pdf_project_file_role(c.role, c.page, c.variant);
    EXPECT_EQ(got ? std::string() : got.error().display(), c.expected) << c.role << " " << c.page;
  }
}

TEST(PdfCacheSlotFilesTest, AFileBelongsToASlotByFolderAndName) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "pages");
  fs::create_directories(dir.path() / "thumbs");
  fs::create_directory_symlink(dir.path() / "pages", dir.path() / "alias");
  const fs::path slot = dir.path() / "pages" / "page-00003-43960000.png";
  const std::string d(64, 'c');
  struct Case {
    fs::path file;
    bool expected;
  };
  const Case cases[] = {
      {slot, true},
      {dir.path() / "pages" / ("page-00003-43960000-" + d + ".png"), true},
      {dir.path() / "pages" / ("page-00003-43960000-" + std::string(64, 'F') + ".png"), true},
      {dir.path() / "alias" / ("page-00003-43960000-" + d + ".png"), true},
      {dir.path() / "pages" / "x" / ".." / ("page-00003-43960000-" + d + ".png"), false},
      {dir.path() / "pages" / ("page-00003-43960000-" + std::string(63, 'c') + ".png"), false},
      {dir.path() / "pages" / ("page-00003-43960000-" + std::string(63, 'c') + "g.png"), false},
      {dir.path() / "pages" / ("page-00003-43960000-" + d + ".jpg"), false},
      {dir.path() / "pages" / ("page-00004-43960000-" + d + ".png"), false},
      {dir.path() / "pages" / "page-00003-43960000-copy.png", false},
      {dir.path() / "thumbs" / ("page-00003-43960000-" + d + ".png"), false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cache_file_of_slot(c.file, slot), c.expected) << c.file;
  // Folders that do not exist compare as written.
  EXPECT_TRUE(is_cache_file_of_slot("/nowhere/a/page-" + d + ".png", "/nowhere/a/page.png"));
  EXPECT_FALSE(is_cache_file_of_slot("/nowhere/a/page-" + d + ".png", "/nowhere/b/page.png"));
  EXPECT_FALSE(is_cache_file_of_slot("/nowhere/a/page-" + d, "/nowhere/a/page"));
}

TEST_F(PdfCacheRegistryTest, ARegisteredFileIsFoundWithItsRowAndAsset) {
  EXPECT_EQ(found_path(), "none");
  const auto file = registry_test_publish(slot_, "page v1");
  ASSERT_TRUE(register_page(file)) << register_page(file).error();
  EXPECT_EQ(found_path(), file.path.string());
  auto found = find();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->byte_size, 7u);

  const auto key = store_.query_i64("SELECT project_file_pk FROM pdf_project_files");
  auto row = read_pdf_project_file(store_.storage(), key);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->project_id, "pdf_1-1");
  EXPECT_EQ((*row)->role, "rendered_page");
  EXPECT_EQ((*row)->page_index, std::optional<std::uint32_t>(3));
  EXPECT_EQ((*row)->variant_key, std::optional<std::string>("dpi_bits=43960000"));
  EXPECT_EQ(json::to_compact((*row)->unknown_json), R"({"dpi_bits":"43960000"})");
  EXPECT_EQ((*row)->asset_file_pk, asset_of(file));
  auto missing = read_pdf_project_file(store_.storage(), key + 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM asset_files WHERE managed_path = ?1",
                             {db::SqlValue("pdf_projects/pdf_1-1/pages/page-00003-43960000-" + file.sha256 + ".png")}),
            1);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM assets WHERE kind = 'pdf_cache' AND media_type = 'image/png'"), 1);
  // Another role, page or variant of the project is another slot.
  auto thumb = find_registered_pdf_cache_file(store_.storage(), "pdf_1-1", kPdfRoleThumbnail, 3, kRegistryVariant, slot_);
  ASSERT_TRUE(thumb);
  EXPECT_FALSE(*thumb);
  auto other = find_registered_pdf_cache_file(store_.storage(), "pdf_1-1", kPdfRoleRenderedPage, 3, "dpi_bits=42480000", slot_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ([&] { auto r = find("pdf_9-9"); return r ? std::string("found") : r.error(); }(), "未找到PDF 项目：pdf_9-9");
  auto bad_role = find_registered_pdf_cache_file(store_.storage(), "pdf_1-1", "source", 3, std::nullopt, slot_);
  ASSERT_FALSE(bad_role);
  EXPECT_EQ(bad_role.error(), "数据格式错误：PDF source 文件不能设置 page_index/variant_key");
}

TEST_F(PdfCacheRegistryTest, RegisteringTheSameContentAgainQueuesNothing) {
  const auto first = registry_test_publish(slot_, "page v1");
  ASSERT_TRUE(register_page(first));
  const auto asset = row_asset();
  const auto again = registry_test_publish(slot_, "page v1");
  EXPECT_FALSE(again.created);
  ASSERT_TRUE(register_page(again)) << register_page(again).error();
  EXPECT_EQ(row_asset(), asset);
  EXPECT_EQ(count("pdf_project_files"), 1);
  EXPECT_EQ(count("asset_files"), 1);
  EXPECT_EQ(count("asset_gc_queue"), 0);
  EXPECT_EQ(found_path(), first.path.string());
}

TEST_F(PdfCacheRegistryTest, ASupersededFileIsQueuedUnlessSomethingStillRefersToIt) {
  const auto v1 = registry_test_publish(slot_, "page v1");
  ASSERT_TRUE(register_page(v1));
  const auto v1_asset = row_asset();
  const auto v2 = registry_test_publish(slot_, "page version 2");
  clock_->set_now_ms(kNow + 500);
  ASSERT_TRUE(register_page(v2)) << register_page(v2).error();
  EXPECT_EQ(row_asset(), asset_of(v2));
  EXPECT_EQ(found_path(), v2.path.string());
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = ?1 AND eligible_at_ms = ?2 "
                             "AND created_at_ms = ?2 AND expected_sha256 = ?3 AND expected_byte_size = 7 AND managed_path = ?4",
                             {db::SqlValue(v1_asset), db::SqlValue(kNow + 500), db::SqlValue(v1.sha256),
                              db::SqlValue("pdf_projects/pdf_1-1/pages/" + v1.path.filename().string())}),
            1);
  EXPECT_TRUE(fs::exists(v1.path));  // the collector deletes it, later

  // v2 is also the project's "cache" file: superseding it in the page slot queues nothing.
  store_.exec("INSERT INTO pdf_project_files (project_pk, asset_file_pk, role) SELECT project_pk, ?1, 'cache' FROM pdf_projects",
              {db::SqlValue(asset_of(v2))});
  const auto v3 = registry_test_publish(slot_, "page version 3");
  ASSERT_TRUE(register_page(v3));
  EXPECT_EQ(row_asset(), asset_of(v3));
  EXPECT_EQ(queued(asset_of(v2)), 0);
  EXPECT_EQ(count("asset_gc_queue"), 1);
}

TEST_F(PdfCacheRegistryTest, AGoneOrChangedFileIsNotFoundAndNoError) {
  const auto file = registry_test_publish(slot_, "page v1");
  ASSERT_TRUE(register_page(file));
  // Same size, other bytes, and the modification time put back: only the digest tells.
  const auto written_at = fs::last_write_time(file.path);
  registry_test_write(file.path, "page v2");
  fs::last_write_time(file.path, written_at);
  EXPECT_EQ(found_path(), "none");
  registry_test_write(file.path, "page");
  EXPECT_EQ(found_path(), "none");
  fs::remove(file.path);
  EXPECT_EQ(found_path(), "none");

  // Rendered again with the same bytes: the same name and the same asset file are found again.
  const auto again = registry_test_publish(slot_, "page v1");
  EXPECT_TRUE(again.created);
  ASSERT_TRUE(register_page(again)) << register_page(again).error();
  EXPECT_EQ(found_path(), file.path.string());
}

TEST_F(PdfCacheRegistryTest, AFileRenamedOrMovedByHandIsNotTheSlotsFile) {
  const auto file = registry_test_publish(slot_, "page v1");
  ASSERT_TRUE(register_page(file));
  const std::string managed = "pdf_projects/pdf_1-1/pages/";
  auto move_to = [&](const std::string& relative) {
    const fs::path target = store_.data_dir() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(file.path, target, fs::copy_options::overwrite_existing);
    store_.exec("UPDATE asset_files SET managed_path = ?1", {db::SqlValue(relative)});
    return target;
  };
  move_to(managed + "page-00003-43960000-copy.png");
  EXPECT_EQ(found_path(), "none");
  move_to("pdf_projects/pdf_1-1/thumbs/" + file.path.filename().string());
  EXPECT_EQ(found_path(), "none");
  const std::string other_digest(64, 'e');
  move_to(managed + "page-00003-43960000-" + other_digest + ".png");
  EXPECT_EQ(found_path(), "none");
  // The slot's own name is the slot's file.
  const fs::path plain = move_to(managed + slot_.filename().string());
  EXPECT_EQ(found_path(), plain.string());
}

TEST_F(PdfCacheRegistryTest, AFailedRegistrationLeavesNoRowAndGivesTheFileUp) {
  struct Case {
    std::string role;
    std::string project;
    std::optional<std::string> variant;
    std::string expected;
  };
  const Case cases[] = {
      {"source", "pdf_1-1", kRegistryVariant, "数据格式错误：PDF source 文件不能设置 page_index/variant_key"},
      {"Thumbnail", "pdf_1-1", kRegistryVariant, "数据格式错误：不支持的 PDF 项目文件 role：Thumbnail"},
      {"rendered_page", "pdf_1-1", std::string(4097, 'v'), "数据格式错误：PDF 文件 variant_key 必须为 1..=4096 字节"},
      {"rendered_page", " \t", kRegistryVariant, "数据格式错误：PDF 项目文件 project_id/role 不能为空"},
      {"rendered_page", "pdf_9-9", kRegistryVariant, "未找到PDF 项目：pdf_9-9"},
  };
  int round = 0;
  for (const auto& c : cases) {
    const auto file = registry_test_publish(slot_, fmt::format("content {}", round++));
    auto got = register_page(file, c.role, c.project, c.variant);
    ASSERT_FALSE(got) << c.role;
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_EQ(count("pdf_project_files"), 0);
    // The file was recorded as an asset before the check failed: the cleanup queues it.
    EXPECT_EQ(queued(asset_of(file)), 1) << c.role;
  }
}

TEST_F(PdfCacheRegistryTest, TheRegistrationWritesWithoutTheThreadsAiContext) {
  AiWriteScope scope;
  scope.images = true;
  scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> {
    return err(StorageError::invalid_data("scope of another operation"));
  };
  AiWriteContextGuard foreign{AiWriteContext{.scope = scope, .approved = {}, .operation_id = "op-1", .source = "ai"}};
  const auto file = registry_test_publish(slot_, "page v1");
  ASSERT_TRUE(register_page(file)) << register_page(file).error();
  EXPECT_EQ(found_path(), file.path.string());
  auto discarded = discard_pdf_cache_file(store_.storage(), file);
  EXPECT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(current_ai_write_context().operation_id, std::optional<std::string>("op-1"));
}

TEST_F(PdfCacheRegistryTest, DiscardRemovesOnlyAnUnregisteredFileThisCallCreated) {
  // Created by this call and registered by nobody: deleted.
  const auto mine = registry_test_publish(slot_, "mine");
  ASSERT_TRUE(mine.created);
  ASSERT_TRUE(discard_pdf_cache_file(store_.storage(), mine));
  EXPECT_FALSE(fs::exists(mine.path));

  // Published earlier by someone else: kept.
  const auto theirs = registry_test_publish(slot_, "theirs");
  auto reused = registry_test_publish(slot_, "theirs");
  ASSERT_FALSE(reused.created);
  ASSERT_TRUE(discard_pdf_cache_file(store_.storage(), reused));
  EXPECT_TRUE(fs::exists(theirs.path));

  // Created here, but its bytes changed since: kept.
  const auto changed = registry_test_publish(slot_, "changed");
  registry_test_write(changed.path, "CHANGED");
  ASSERT_TRUE(discard_pdf_cache_file(store_.storage(), changed));
  EXPECT_TRUE(fs::exists(changed.path));

  // Registered and referenced: kept and not queued.
  const auto registered = registry_test_publish(slot_, "registered");
  ASSERT_TRUE(register_page(registered));
  ASSERT_TRUE(discard_pdf_cache_file(store_.storage(), registered));
  EXPECT_TRUE(fs::exists(registered.path));
  EXPECT_EQ(count("asset_gc_queue"), 0);
  EXPECT_EQ(found_path(), registered.path.string());

  // Without a disk data directory there is nothing to clean.
  SeedStore memory(SeedStorage::InMemory);
  auto none = discard_pdf_cache_file(memory.storage(), registered);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "当前存储没有磁盘数据目录");
  auto gone = discard_pdf_cache_file(store_.storage(), mine);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "解析待清理 PDF 缓存失败：No such file or directory (os error 2)");
}

TEST_F(PdfCacheRegistryTest, AFileOutsideTheDataDirectoryIsNeverCleanedOrTakenForTheSlots) {
  ScratchDir outside;
  auto slot = prepare_pdf_cache_slot(outside.path() / "pages" / "page-00003-43960000.png");
  ASSERT_TRUE(slot) << slot.error();
  const auto file = registry_test_publish(*slot, "outside");
  const std::string shown = fs::canonical(file.path).string();

  auto refused = discard_pdf_cache_file(store_.storage(), file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "拒绝清理数据目录外的 PDF 缓存：" + shown);
  EXPECT_TRUE(fs::exists(file.path));

  // The store copies an outside file in as a snapshot: the registration's own check sees another file.
  auto registered = register_page(file);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), fmt::format("PDF 缓存登记路径与最终文件不一致：asset_file_pk={}",
                                            store_.query_i64("SELECT max(asset_file_pk) FROM asset_files")));

  auto failed_twice = register_page(file, "pages");
  ASSERT_FALSE(failed_twice);
  EXPECT_EQ(failed_twice.error(), "数据格式错误：不支持的 PDF 项目文件 role：pages；同时清理失败的 PDF 缓存登记失败：拒绝清理数据目录外的 PDF 缓存：" + shown);
  EXPECT_TRUE(fs::exists(file.path));
}

}  // namespace
}  // namespace tova::testing
