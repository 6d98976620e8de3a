// The OCR image store on a real store in a scratch folder: bounds and normalisation, file names,
// duplicates by content and by pixels, and what is left on disk when the registration fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "image_assets/ocr_store.h"
#include "image_codec/image_codec.h"
#include "ocr_fixture.h"
#include "storage/schema.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace ocr_test;

// Saves generated images through store_ocr_image and checks the outcome in three places: the
// returned path and key, the files that ocr_files() lists, and the rows in assets and asset_files.
// Tests that expect success go through store_ok, those that expect a refusal compare the text from
// store_fails. A saved file counts as a duplicate only once add_ocr_record has given it a user, so
// the duplicate tests must add that record between two saves. Two tests install a hook that
// changes the new file between its writing and its registration. The last test needs no store and
// checks how error texts map to error kinds.
class OcrStoreTest : public OcrStoreFixture {
 protected:
  // The hook is set through a free function, not on state_, so it would stay installed for the
  // next test. One hook also captures locals of its test by reference, and these are gone once the
  // body returns.
  void TearDown() override {
    set_ocr_store_after_write_hook(nullptr);
    OcrStoreFixture::TearDown();
  }

  // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. After a
  // failed save the test goes on with an empty SavedOcrImage, so later mismatches may only follow
  // from the first.
  SavedOcrImage store_ok(const Bytes& bytes, const std::string& filename, bool dedup) {
    auto r = store_ocr_image(*state_, bytes, filename, dedup);
    EXPECT_TRUE(r.ok()) << filename << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : SavedOcrImage{};
  }
  // Returns the error text for the caller to compare. An unexpected success yields an empty
  // string, so the caller's comparison with the expected text fails as well.
  std::string store_fails(const Bytes& bytes, const std::string& filename = "shot.png", bool dedup = true) {
    auto r = store_ocr_image(*state_, bytes, filename, dedup);
    EXPECT_FALSE(r.ok()) << filename;
    return r.ok() ? std::string() : r.error();
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 126 and 0 give "2026/01".
  // The folder follows local time, not UTC.
  fs::path month_dir() const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return data_dir() / "assets" / "ocr" / fmt::format("{:04}", local.tm_year + 1900) /
           fmt::format("{:02}", local.tm_mon + 1);
  }
  std::int64_t asset_file_count() { return query_i64("SELECT count(*) FROM asset_files"); }
};

TEST_F(OcrStoreTest, RefusalsBeforeAnythingIsWritten) {
  // Together the two buffers pin the limit as inclusive: exactly kMaxOcrImageBytes gets as far as
  // format detection, one byte more is refused for its size.
  Bytes at_limit(kMaxOcrImageBytes, 0);  // passes the size check, then has no signature
  Bytes over_limit(kMaxOcrImageBytes + 1, 0);
  const std::string undetermined = "Unsupported OCR image format: The image format could not be determined";
  struct Case {
    const char* name;
    // A pointer, so the limit-sized buffers are not copied into the table.
    const Bytes* bytes;
    std::string text;
  };
  // The letters match no known format, while QOI is recognised and refused only at decoding, so
  // the two expect different texts.
  const Bytes empty, letters = {'a', 'b', 'c', 'd', 'e'}, qoi = qoi_bytes(), hdr = hdr_bytes();
  const Case cases[] = {
      {"empty", &empty, "OCR image is empty"},
      {"one byte over", &over_limit, "OCR image is too large"},
      {"exactly at the limit", &at_limit, undetermined},
      {"five letters", &letters, undetermined},
      {"QOI", &qoi, "Failed to decode OCR image: The image format Qoi is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_fails(*c.bytes), c.text) << c.name;
  const std::string float_text = store_fails(hdr);
  // rfind with position 0 is a starts-with test. This image passes decoding and fails only when it
  // is written as PNG, so the prefix names the encoding step.
  EXPECT_EQ(float_text.rfind("Failed to encode OCR image as PNG: ", 0), 0u) << float_text;
  EXPECT_NE(float_text.find("Rgb32F"), std::string::npos) << float_text;
  // A PNG is stored byte for byte but must still decode.
  Bytes broken = png_of(rgb_image(8, 8));
  // The first half keeps the PNG signature, so the format is still recognised and the refusal has
  // to come from decoding.
  broken.resize(broken.size() / 2);
  EXPECT_EQ(store_fails(broken).rfind("Failed to decode OCR image: ", 0), 0u);

  // Checked once after all the refusals, so a file or row left by any of them shows up here.
  EXPECT_TRUE(ocr_files().empty());
  EXPECT_EQ(asset_file_count(), 0);
}

TEST_F(OcrStoreTest, PngIsStoredByteForByteAsAPrivateFile) {
  const Bytes png = png_of(rgb_image(16, 9));
  // PNG bytes under a .jpg name: the stored extension follows the stored format, not the name
  // passed in.
  const SavedOcrImage saved = store_ok(png, "shot.jpg", /*dedup=*/false);
  EXPECT_EQ(fs::path(saved.path), month_dir() / "shot.png");
  EXPECT_EQ(read_file_bytes(saved.path), png);
  struct stat st {};
  ASSERT_EQ(::stat(saved.path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The database holds the path relative to the data folder, with forward slashes.
  const std::string managed = fs::relative(saved.path, data_dir()).generic_string();
  EXPECT_EQ(query_text("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {saved.asset_file_pk}),
            managed);
  // Joining the columns lets one text comparison cover all three. In SQL a NULL in any of them
  // makes the whole result NULL, so a missing value fails too.
  EXPECT_EQ(query_text("SELECT a.kind || '|' || a.media_type || '|' || a.status FROM assets a "
                       "JOIN asset_files f USING (asset_pk) WHERE f.asset_file_pk = ?1",
                       {saved.asset_file_pk}),
            "ocr_image|image/png|available");
  EXPECT_EQ(json::to_compact(json::encode(saved)),
            fmt::format(R"({{"path":"{}","assetFilePk":{}}})", saved.path, saved.asset_file_pk));
}

TEST_F(OcrStoreTest, NamesCountUpAndStemsAreCleaned) {
  const Bytes png = png_of(rgb_image(4, 4));
  // The counter works on the final name: both .jpg saves and the .png save compete for shot.png
  // and become shot, shot_1 and shot_2.
  EXPECT_EQ(fs::path(store_ok(png, "shot.jpg", false).path).filename(), "shot.png");
  EXPECT_EQ(fs::path(store_ok(png, "shot.jpg", false).path).filename(), "shot_1.png");
  EXPECT_EQ(fs::path(store_ok(png, "shot.png", false).path).filename(), "shot_2.png");

  // Row order matters: ".." and "." both fall back to "ocr", so the second gets ocr_1.png. An
  // empty name falls back to "file" instead. A slash is removed rather than read as a folder, and
  // only the last extension goes, so report.final.tiff keeps "report.final". The explicit length
  // 12 carries the name past its embedded NUL.
  struct Case {
    std::string filename;
    std::string file;
  } cases[] = {
      {"a:b/c?.jpeg", "abc.png"},
      {"", "file.png"},
      {"..", "ocr.png"},
      {".", "ocr_1.png"},
      {"  report.final.tiff  ", "report.final.png"},
      {std::string("nul\0byte.bmp", 12), "nulbyte.png"},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    // Different pixels each time, so no name is taken by an earlier case.
    const SavedOcrImage saved = store_ok(png_of(rgb_image(4, 4, 10 + i)), cases[i].filename, true);
    EXPECT_EQ(fs::path(saved.path).filename(), cases[i].file) << cases[i].filename;
  }
  // A dangling link does not take a name: the existence test follows links.
  fs::create_symlink(scratch() / "nowhere", month_dir() / "link.png");
  // The month folder that holds the link exists only because the saves above created it. A name
  // without an extension still gets .png, which is exactly the name the link has.
  const SavedOcrImage linked = store_ok(png, "link", false);
  EXPECT_EQ(fs::path(linked.path).filename(), "link.png");
  EXPECT_EQ(read_file_bytes(linked.path), png);
}

TEST_F(OcrStoreTest, OtherFormatsBecomePngWithTheSamePixelsEveryTime) {
  const image::Image rgb = rgb_image(24, 16);
  const Bytes jpeg = jpeg_of(rgb);
  // JPEG is lossy, so the stored pixels are compared with this decoding and not with the source
  // image. BMP keeps the pixels, so that check further down can use rgb directly.
  auto from_jpeg = image::decode(jpeg, image::Format::Jpeg);
  ASSERT_TRUE(from_jpeg.ok());

  const SavedOcrImage first = store_ok(jpeg, "photo.jpg", false);
  const SavedOcrImage second = store_ok(jpeg, "photo.jpg", false);
  EXPECT_EQ(fs::path(first.path).filename(), "photo.png");
  EXPECT_EQ(fs::path(second.path).filename(), "photo_1.png");
  const Bytes png = read_file_bytes(first.path);
  EXPECT_EQ(read_file_bytes(second.path), png);  // deterministic output
  EXPECT_EQ(image::guess_format(png), image::Format::Png);
  auto stored = image::decode(png, image::Format::Png);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->color, from_jpeg->color);
  EXPECT_EQ(stored->data, from_jpeg->data);

  auto from_bmp = store_ok(bmp_of(rgb), "scan.bmp", false);
  auto bmp_pixels = image::decode(read_file_bytes(from_bmp.path), image::Format::Png);
  ASSERT_TRUE(bmp_pixels.ok());
  EXPECT_EQ(bmp_pixels->color, image::ColorType::Rgb8);
  EXPECT_EQ(bmp_pixels->data, rgb.data);
}

TEST_F(OcrStoreTest, DuplicatesNeedALiveUser) {
  const Bytes png = png_of(rgb_image(12, 12));
  const SavedOcrImage first = store_ok(png, "shot.png", true);
  // Nothing uses the first file yet: the same bytes are stored again.
  const SavedOcrImage unused = store_ok(png, "shot.png", true);
  EXPECT_NE(unused.path, first.path);
  EXPECT_EQ(ocr_files().size(), 2u);

  // Only the first file gets a user. The unused copy has the same bytes, so the next save must
  // pick the file by its record, not just by content.
  const std::int64_t record = add_ocr_record(first.asset_file_pk);
  const auto files_before = asset_file_count();
  const SavedOcrImage again = store_ok(png, "other.png", true);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(again.asset_file_pk, first.asset_file_pk);
  EXPECT_EQ(ocr_files().size(), 2u);
  EXPECT_EQ(asset_file_count(), files_before);

  // Duplicate detection off stores the bytes regardless.
  EXPECT_NE(store_ok(png, "shot.png", false).path, first.path);

  // Setting deleted_at_ms ends the record's use of the file while its row stays, so the same bytes
  // no longer count as a duplicate.
  exec("UPDATE ocr_records SET deleted_at_ms = 5 WHERE record_pk = ?1", {record});
  const SavedOcrImage after_delete = store_ok(png, "shot.png", true);
  EXPECT_NE(after_delete.path, first.path);
  EXPECT_EQ(read_file_bytes(after_delete.path), png);
}

TEST_F(OcrStoreTest, PixelsModeFindsTheSamePixelsInAnotherFormat) {
  const image::Image rgb = rgb_image(10, 6);
  // The stored PNG carries an alpha channel, so its bytes differ from the PNG the BMP becomes
  // while its pixels (opaque) are the same.
  const Bytes png = png_of(image::to_rgba8(rgb)), bmp = bmp_of(rgb);
  // json_extract gives NULL when the key is absent, which arrives here as nullopt; the last check
  // of this test relies on that.
  auto pixel_hash_of_file = [&](std::int64_t asset_file_pk) {
    return query_text("SELECT json_extract(a.unknown_json, '$.collectionPixelHashV1') FROM assets a "
                      "JOIN asset_files f USING (asset_pk) WHERE f.asset_file_pk = ?1",
                      {asset_file_pk});
  };

  // The mode must be set before the first save, because the pixel hash is recorded while saving.
  pin_dedup(true, "pixels");
  const SavedOcrImage stored = store_ok(png, "shot.png", true);
  const auto hash = image::pixel_hash(png);
  ASSERT_TRUE(hash);
  EXPECT_EQ(image::pixel_hash(bmp), hash);
  EXPECT_EQ(pixel_hash_of_file(stored.asset_file_pk), *hash);
  add_ocr_record(stored.asset_file_pk);

  const SavedOcrImage by_pixels = store_ok(bmp, "scan.bmp", true);
  EXPECT_EQ(by_pixels.asset_file_pk, stored.asset_file_pk);
  EXPECT_EQ(by_pixels.path, stored.path);
  EXPECT_EQ(ocr_files().size(), 1u);

  // The stored file keeps its record, so the mode is the only thing that changes: the same BMP
  // that matched by pixels now gets a file of its own.
  pin_dedup(true, "sha256");
  const SavedOcrImage by_content_only = store_ok(bmp, "scan.bmp", true);
  EXPECT_NE(by_content_only.path, stored.path);
  EXPECT_EQ(fs::path(by_content_only.path).filename(), "scan.png");
  // No pixel hash is recorded outside "pixels" mode.
  EXPECT_EQ(pixel_hash_of_file(by_content_only.asset_file_pk), std::nullopt);
}

TEST_F(OcrStoreTest, FileChangedBeforeRegistrationIsRefusedAndRemoved) {
  const Bytes png = png_of(rgb_image(8, 8));
  // Appending changes the contents but leaves it the same file that the store created, so the
  // store removes it.
  set_ocr_store_after_write_hook([](const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("tail", f);
    std::fclose(f);
  });
  EXPECT_EQ(store_fails(png, "shot.png", true),
            "登记 OCR 图片资源失败：数据完整性检查失败：新图片在登记前发生变化");
  EXPECT_TRUE(ocr_files().empty());
  EXPECT_EQ(asset_file_count(), 0);
  EXPECT_EQ(query_i64("SELECT count(*) FROM assets"), 0);
}

TEST_F(OcrStoreTest, FileReplacedByAnotherWriterIsLeftAlone) {
  const Bytes png = png_of(rgb_image(8, 8));
  const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  // The rename puts a different file under the same name. The temporary file sits in the same
  // folder because rename cannot cross file systems.
  set_ocr_store_after_write_hook([&](const fs::path& path) {
    const fs::path other = path.parent_path() / "other-writer.tmp";
    write_file_bytes(other, theirs);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  });
  const std::string text = store_fails(png, "shot.png", true);
  EXPECT_EQ(text, "登记 OCR 图片资源失败：数据完整性检查失败：新图片在登记前发生变化");
  const auto files = ocr_files();
  // One file remains: the rename used up the temporary name, and the store does not delete a file
  // that is not its own.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "shot.png");
  EXPECT_EQ(read_file_bytes(files[0]), theirs);
  EXPECT_EQ(asset_file_count(), 0);
}

TEST_F(OcrStoreTest, StoreWithoutDataDirectory) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  auto storage = std::make_unique<Storage>(fs::path(), std::move(conn).value());
  // The schema has to be created before the move below, which leaves storage null.
  ASSERT_TRUE(ensure_schema(storage->writer(), true).ok());
  StorageState memory(std::move(storage));
  auto r = store_ocr_image(memory, png_of(rgb_image(4, 4)), "shot.png", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "当前 SQLite 存储缺少数据目录");
}

TEST_F(OcrStoreTest, ConcurrentSavesNeverShareAName) {
  const Bytes png = png_of(rgb_image(32, 32));
  constexpr int kThreads = 6;
  // Sized up front, so each thread writes only its own element and no lock is needed.
  std::vector<std::string> paths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = store_ocr_image(*state_, png, "same.png", false);
      if (r.ok()) paths[i] = r->path;
    });
  for (auto& t : threads) t.join();
  // unique only finds neighbouring equals, hence the sort. A failed save leaves an empty path, and
  // the two counts below catch even a single one.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  EXPECT_EQ(ocr_files().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(asset_file_count(), kThreads);
}

// Some texts fit more than one rule, so the order decides. "Memory limit exceeded" must win over
// the decode prefix to give ImageInputTooLarge, and an SQLite error must win over the registration
// prefix to give StorageUnavailable. The "EMPTY" row shows that letter case is ignored.
TEST(ClassifyOcrImageError, RulesInOrder) {
  using K = diag::CaptureErrorKind;
  struct Case {
    const char* text;
    K kind;
  } cases[] = {
      {"OCR image is empty", K::ImageInputEmpty},
      {"OCR image is too large", K::ImageInputTooLarge},
      {"normalized OCR image is too large", K::ImageInputTooLarge},
      {"Failed to decode OCR image: Memory limit exceeded", K::ImageInputTooLarge},
      {"Failed to decode OCR image: The image format Qoi is not supported", K::ImageNormalizationFailed},
      {"Unsupported OCR image format: The image format could not be determined", K::ImageNormalizationFailed},
      {"Failed to encode OCR image as PNG: x", K::ImageNormalizationFailed},
      {"Failed to write image: No space left on device (os error 28)", K::ImageFileWriteFailed},
      {"登记 OCR 图片资源失败：SQLite 错误：disk I/O error", K::StorageUnavailable},
      {"当前 SQLite 存储缺少数据目录", K::StorageUnavailable},
      {"无法创建资源分片目录 /x：Permission denied (os error 13)", K::AssetSaveFailed},
      {"登记 OCR 图片资源失败：数据完整性检查失败：新图片在登记前发生变化", K::AssetRegistrationFailed},
      {"存储状态读锁已损坏", K::AssetSaveFailed},
      {"EMPTY in capitals", K::ImageInputEmpty},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ocr_image_error(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace tova
