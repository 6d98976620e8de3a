// Image paste items on a scratch store: registration in place, by a move into the month folder,
// by a copy for a file another record holds, the refusals (outside the data folder, extensions),
// taken names, the clean-up after a failed write, and the automation entry points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "paste_snippets/image_paste.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = image::fixtures;

constexpr std::int64_t kNowMs = 1'768'464'309'042;

class ImagePasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pin(AppSettings{});
    install_retention_settings_reader();
    set_record_privacy_step(nullptr);
    set_clock(std::make_shared<TestClock>(kNowMs));
    fs::create_directories(data_dir());
    auto opened = open_storage(data_dir());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_ = std::move(opened).value();
    canonical_data_ = fs::canonical(data_dir());
  }
  void TearDown() override {
    storage_.reset();
    set_record_privacy_step(nullptr);
    set_retention_settings_reader({});
    set_clock(nullptr);
    clear_pinned_settings();
  }
  static void pin(AppSettings settings) { pin_settings(std::move(settings)); }

  fs::path data_dir() const { return home_.path() / "data"; }
  // The month folder of the test clock, under the canonical data folder.
  fs::path month_dir() const {
    return canonical_data_ / "assets" / "paste" / assets_fs::format_local_time(kNowMs, "%Y") /
           assets_fs::format_local_time(kNowMs, "%m");
  }
  std::string moved_name(const std::string& extension, int counter = 0) const {
    const std::string stem = assets_fs::format_local_time(kNowMs, "paste_%Y%m%d_%H%M%S_042");
    return counter == 0 ? stem + "." + extension : stem + "_" + std::to_string(counter) + "." + extension;
  }
  fs::path put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
    return path;
  }
  std::string png_bytes(std::uint8_t shade = 10) {
    const auto png = fx::make_png({.width = 2, .height = 2, .color_type = 0, .bit_depth = 8,
                                   .rows = {shade, 20, 30, 40}});
    return std::string(png.begin(), png.end());
  }
  std::int64_t count(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    auto v = (*conn)->query_i64(sql, params);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().display());
    return v ? *v : -1;
  }
  std::string text(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    auto v = (*conn)->query_text(sql, params);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().display());
    return v ? *v : std::string();
  }
  std::vector<std::string> month_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(month_dir(), ec)) return out;
    for (const auto& entry : fs::directory_iterator(month_dir())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Registers and checks the item row against the final file.
  CollectedRecords register_ok(const fs::path& path) {
    auto saved = register_image_paste(*storage_, path);
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().display());
    if (!saved.ok()) return {};
    EXPECT_EQ(saved->kind, CollectedRecordKind::ImagePaste);
    EXPECT_EQ(saved->ids.size(), 1u);
    EXPECT_EQ(saved->paths.size(), 1u);
    const fs::path final_path = saved->paths.front();
    const std::string managed = fs::relative(final_path, canonical_data_).string();
    EXPECT_EQ(saved->ids.front(), "paste-file-" + tova::sha256_hex_of(managed));
    auto row = fetch_paste_item(*storage_, saved->ids.front());
    EXPECT_TRUE(row.ok() && row->has_value());
    if (!row.ok() || !row->has_value()) return *saved;
    const PasteItemRow& item = **row;
    EXPECT_EQ(item.kind, PasteKind::Image);
    EXPECT_FALSE(item.text_content.has_value());
    EXPECT_EQ(item.filename, final_path.filename().string());
    EXPECT_EQ(item.byte_size, static_cast<std::int64_t>(fs::file_size(final_path)));
    EXPECT_EQ(item.line_count, 0);
    struct stat st {};
    EXPECT_EQ(::stat(final_path.c_str(), &st), 0);
    EXPECT_EQ(item.modified_at_ms, *assets_fs::mtime_ms(st));
    EXPECT_FALSE(item.archived_month.has_value());
    EXPECT_EQ(json::to_compact(item.unknown_json), "{}");
    EXPECT_EQ(text("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {db::SqlValue(item.asset_file_pk)}),
              managed);
    return *saved;
  }

  testing::ScratchDir home_;
  std::unique_ptr<Storage> storage_;
  fs::path canonical_data_;
};

TEST_F(ImagePasteTest, AnImageInTheMonthFolderIsRegisteredInPlace) {
  const fs::path image = put(month_dir() / "x.PNG", png_bytes());
  const auto saved = register_ok(image);
  ASSERT_EQ(saved.paths.size(), 1u);
  EXPECT_EQ(saved.paths.front(), image.string());
  EXPECT_EQ(month_files(), std::vector<std::string>{"x.PNG"});
}

TEST_F(ImagePasteTest, AnImageElsewhereIsMovedUnderATimeStampedName) {
  const fs::path first = put(canonical_data_ / "inbox" / "shot.JPG", png_bytes(1));
  const fs::path second = put(canonical_data_ / "inbox" / "deeper" / "again.jpg", png_bytes(2));
  // A file already in a month folder of another month counts as elsewhere too.
  const fs::path third = put(canonical_data_ / "assets" / "paste" / "1999" / "01" / "old.webp", png_bytes(3));

  const auto a = register_ok(first);
  const auto b = register_ok(second);
  const auto c = register_ok(third);
  ASSERT_EQ(a.paths.size() + b.paths.size() + c.paths.size(), 3u);
  // The same millisecond: the second image takes the next number.
  EXPECT_EQ(a.paths.front(), (month_dir() / moved_name("jpg")).string());
  EXPECT_EQ(b.paths.front(), (month_dir() / moved_name("jpg", 1)).string());
  EXPECT_EQ(c.paths.front(), (month_dir() / moved_name("webp")).string());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(testing::read_file(a.paths.front()), png_bytes(1));
}

TEST_F(ImagePasteTest, ATakenNameIsNeverReplaced) {
  fs::create_directories(month_dir());
  put(month_dir() / moved_name("png"), "someone else's file");
  // A link to nothing looks free to the existence test, but the move refuses to replace it.
  fs::create_symlink(home_.path() / "nowhere", month_dir() / moved_name("png", 1));
  const fs::path image = put(canonical_data_ / "drop" / "pic.png", png_bytes());

  const auto saved = register_ok(image);
  ASSERT_EQ(saved.paths.size(), 1u);
  EXPECT_EQ(saved.paths.front(), (month_dir() / moved_name("png", 2)).string());
  EXPECT_EQ(testing::read_file(month_dir() / moved_name("png")), "someone else's file");
  EXPECT_TRUE(fs::is_symlink(month_dir() / moved_name("png", 1)));

  auto allocated = allocate_image_paste_path(canonical_data_, "png");
  ASSERT_TRUE(allocated.ok()) << allocated.error().display();
  EXPECT_EQ(*allocated, month_dir() / moved_name("png", 1));
}

TEST_F(ImagePasteTest, AFileAnotherRecordHoldsIsCopiedNotMoved) {
  const fs::path shared = put(canonical_data_ / "assets" / "ocr" / "2025" / "12" / "capture.png", png_bytes(5));
  auto held = register_asset_file(*storage_, shared, "ocr_image");
  ASSERT_TRUE(held.ok()) << held.error().display();
  // The copy never writes through a name that is taken.
  fs::create_directories(month_dir());
  fs::create_symlink(home_.path() / "nowhere", month_dir() / moved_name("png"));

  const auto saved = register_ok(shared);
  ASSERT_EQ(saved.paths.size(), 1u);
  EXPECT_EQ(saved.paths.front(), (month_dir() / moved_name("png", 1)).string());
  EXPECT_FALSE(fs::exists(home_.path() / "nowhere"));
  // The other record's file stays, unchanged, and keeps its own row.
  EXPECT_EQ(testing::read_file(shared), png_bytes(5));
  EXPECT_EQ(testing::read_file(saved.paths.front()), png_bytes(5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files WHERE managed_path = 'assets/ocr/2025/12/capture.png'"), 1);
  EXPECT_EQ(fs::status(saved.paths.front()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ImagePasteTest, ImagesOutsideTheDataFolderAreRefusedAndLeftAlone) {
  const fs::path outside = put(home_.path() / "outside" / "a.png", png_bytes());
  fs::create_directories(canonical_data_ / "links");
  const fs::path link = canonical_data_ / "links" / "b.png";
  fs::create_symlink(outside, link);

  for (const fs::path& path : {outside, link}) {
    SCOPED_TRACE(path.string());
    auto saved = register_image_paste(*storage_, path);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(),
              "数据格式错误：图片 paste 必须先写入当前 managed 数据目录：" + fs::canonical(outside).string());
  }
  EXPECT_EQ(testing::read_file(outside), png_bytes());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items"), 0);

  auto automated = save_image_paste_for_automation(*storage_, outside);
  ASSERT_FALSE(automated.ok());
  EXPECT_EQ(automated.error().display(),
            "数据格式错误：图片 paste 必须先写入当前 managed 数据目录：" + fs::canonical(outside).string());
}

TEST_F(ImagePasteTest, ExtensionsAreCheckedBeforeTheFileMoves) {
  struct Case {
    const char* name;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {".png", "数据格式错误：图片 paste 缺少扩展名"},
      {"noext", "数据格式错误：图片 paste 缺少扩展名"},
      {"trailing.", "数据格式错误：不支持的图片 paste 扩展名："},
      {"anim.gif", "数据格式错误：不支持的图片 paste 扩展名：gif"},
      {"scan.PDF", "数据格式错误：不支持的图片 paste 扩展名：pdf"},
      {"..png", ""},
      {"a.b.TIFF", ""},
      {"c.Bmp", ""},
      {"d.jpeg", ""},
      {"e.tif", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = put(canonical_data_ / "in" / c.name, png_bytes());
    auto saved = register_image_paste(*storage_, path);
    if (*c.error) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().display(), c.error);
      EXPECT_TRUE(fs::exists(path));
    } else {
      EXPECT_TRUE(saved.ok()) << saved.error().display();
      EXPECT_FALSE(fs::exists(path));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items"), 5);

  // A folder under an image name is not a file to move.
  fs::create_directories(canonical_data_ / "in" / "folder.png");
  auto folder = register_image_paste(*storage_, canonical_data_ / "in" / "folder.png");
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(fs::is_directory(canonical_data_ / "in" / "folder.png"));
}

TEST_F(ImagePasteTest, AFailedWriteRemovesTheNewFileAndWritesNothing) {
  set_record_privacy_step([](const db::Connection&, RecordKind, std::string_view, const std::optional<std::string>&)
                              -> StorageResult<Unit> { return err(StorageError::invalid_data("privacy step broke")); });
  const fs::path moved = put(canonical_data_ / "inbox" / "shot.png", png_bytes(1));
  const fs::path in_place = put(month_dir() / "here.png", png_bytes(2));
  for (const fs::path& path : {moved, in_place}) {
    SCOPED_TRACE(path.string());
    auto saved = register_image_paste(*storage_, path);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "数据格式错误：privacy step broke");
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(month_files().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), 0);

  // A file that an asset row already named is its owner's: it stays, and so does its row.
  const fs::path owned = put(month_dir() / "owned.png", png_bytes(3));
  ASSERT_TRUE(register_asset_file(*storage_, owned, "ocr_image").ok());
  auto saved = register_image_paste(*storage_, owned);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(testing::read_file(owned), png_bytes(3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), 1);
  // The copy made for a file held elsewhere goes; the original stays.
  const fs::path held = put(canonical_data_ / "assets" / "ocr" / "held.png", png_bytes(4));
  ASSERT_TRUE(register_asset_file(*storage_, held, "ocr_image").ok());
  ASSERT_FALSE(register_image_paste(*storage_, held).ok());
  EXPECT_EQ(testing::read_file(held), png_bytes(4));
  EXPECT_EQ(month_files(), std::vector<std::string>{"owned.png"});
}

TEST_F(ImagePasteTest, AnUnreadablePolicyFailsBeforeAnyFileIsTouched) {
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(err("settings broke")); });
  const fs::path image = put(canonical_data_ / "inbox" / "shot.png", png_bytes());
  auto saved = register_image_paste(*storage_, image);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "数据格式错误：读取统一留存设置失败：settings broke");
  EXPECT_TRUE(fs::exists(image));
  EXPECT_TRUE(month_files().empty());
}

TEST_F(ImagePasteTest, ThePixelHashIsKeptOnlyForTheSameBytesInPixelMode) {
  AppSettings pixels;
  pixels.image_dedup_mode = "pixels";
  pin(pixels);
  const std::string same = png_bytes(7);
  const std::string other = png_bytes(8);
  const auto as_span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  ASSERT_TRUE(register_image_paste(*storage_, put(canonical_data_ / "a" / "one.png", same), as_span(same)).ok());
  ASSERT_TRUE(register_image_paste(*storage_, put(canonical_data_ / "a" / "two.png", other), as_span(same)).ok());
  const auto hash_of = [&](const std::string& bytes) {
    return count("SELECT json_type(unknown_json, '$.collectionPixelHashV1') IS NOT NULL FROM assets "
                 "WHERE content_sha256 = ?1",
                 {db::SqlValue(tova::sha256_hex_of(bytes))});
  };
  EXPECT_EQ(hash_of(same), 1);
  EXPECT_EQ(hash_of(other), 0);
}

TEST_F(ImagePasteTest, AutomationSavesAnswerWithTheFinalPath) {
  const fs::path image = put(canonical_data_ / "tool" / "render.png", png_bytes());
  auto path = save_image_paste_for_automation(*storage_, image);
  ASSERT_TRUE(path.ok()) << path.error().display();
  EXPECT_EQ(*path, (month_dir() / moved_name("png")).string());

  auto text_path = save_text_paste_for_automation(*storage_, "hello\nworld");
  ASSERT_TRUE(text_path.ok()) << text_path.error().display();
  EXPECT_EQ(testing::read_file(*text_path), "hello\nworld");
  EXPECT_EQ(fs::path(*text_path).parent_path(), month_dir());
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_items WHERE kind = 'text' AND text_content = 'hello\nworld'"), 1);
}

}  // namespace
}  // namespace tova
