// The stored-duplicate lookup shared with the clipboard collection: which files count, in which
// order they are tried, what happens to files that changed on disk, and the pixel-hash pass.
#include <gtest/gtest.h>

#include <variant>

#include "image_assets/duplicate_lookup.h"
#include "image_codec/image_codec.h"
#include "ocr_fixture.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace ocr_test;

std::string sha_of(const Bytes& bytes) {
  return tova::sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class DuplicateLookupTest : public OcrStoreFixture {
 protected:
  // An asset (content hash and optional pixel hash) with no files yet.
  std::int64_t add_asset(const std::string& content_sha256, const std::optional<std::string>& pixel_hash = {}) {
    const std::string extra = pixel_hash ? R"({"collectionPixelHashV1":")" + *pixel_hash + "\"}" : "{}";
    return exec("INSERT INTO assets(kind, content_sha256, media_type, byte_size, created_at_ms, unknown_json) "
                "VALUES ('ocr_image', ?1, 'image/png', 0, 1, ?2)",
                {db::SqlValue(content_sha256), db::SqlValue(extra)});
  }
  // A managed file of the asset, written to disk with `bytes`; its row records `recorded` (the
  // bytes' own hash unless given).
  std::int64_t add_file(std::int64_t asset_pk, const std::string& name, const Bytes& bytes,
                        std::optional<std::string> recorded = {}) {
    const std::string managed = "assets/ocr/2024/01/" + name;
    write_file_bytes(data_dir() / managed, bytes);
    return exec("INSERT INTO asset_files(asset_pk, managed_path, byte_size, sha256) VALUES (?1, ?2, ?3, ?4)",
                {db::SqlValue(asset_pk), db::SqlValue(managed), db::SqlValue(static_cast<std::int64_t>(bytes.size())),
                 db::SqlValue(recorded.value_or(sha_of(bytes)))});
  }
  void add_paste_item(std::int64_t asset_file_pk, const std::string& kind) {
    static int n = 0;
    exec("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
         "VALUES (?1, ?2, 'x', ?3, 'x', 1)",
         {db::SqlValue("paste-" + std::to_string(++n)), db::SqlValue(kind), db::SqlValue(asset_file_pk)});
  }
  void queue_for_gc(std::int64_t asset_file_pk) {
    exec("INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
         "eligible_at_ms, created_at_ms, updated_at_ms) SELECT asset_file_pk, managed_path, sha256, byte_size, 1, 1, 1 "
         "FROM asset_files WHERE asset_file_pk = ?1",
         {db::SqlValue(asset_file_pk)});
  }

  DuplicateLookup lookup(const Bytes& bytes, bool ocr_only = false) {
    auto r = find_record_by_pixel_hash(*storage_, bytes, ocr_only);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : DuplicateLookup(ImageDuplicateKeys{});
  }
  // The duplicate's key, or 0 for none.
  std::int64_t found(const Bytes& bytes, bool ocr_only = false) {
    auto r = lookup(bytes, ocr_only);
    const auto* d = std::get_if<ImageDuplicate>(&r);
    return d ? d->asset_file_pk : 0;
  }
};

TEST_F(DuplicateLookupTest, WhichFilesCount) {
  const Bytes png = png_of(rgb_image(6, 6));
  const std::int64_t asset = add_asset(sha_of(png));
  const std::int64_t file = add_file(asset, "a.png", png);
  EXPECT_EQ(found(png), 0) << "a file nothing uses is no duplicate";

  add_paste_item(file, "text");
  EXPECT_EQ(found(png), 0) << "a text paste item does not show an image";
  add_paste_item(file, "image");
  EXPECT_EQ(found(png, /*ocr_only=*/false), file);
  EXPECT_EQ(found(png, /*ocr_only=*/true), 0);

  const std::int64_t record = add_ocr_record(file);
  EXPECT_EQ(found(png, /*ocr_only=*/true), file);
  exec("UPDATE ocr_records SET deleted_at_ms = 9 WHERE record_pk = ?1", {db::SqlValue(record)});
  EXPECT_EQ(found(png, /*ocr_only=*/true), 0);
  exec("UPDATE ocr_records SET deleted_at_ms = NULL WHERE record_pk = ?1", {db::SqlValue(record)});

  exec("UPDATE asset_files SET is_present = 0 WHERE asset_file_pk = ?1", {db::SqlValue(file)});
  EXPECT_EQ(found(png), 0) << "not present";
  exec("UPDATE asset_files SET is_present = 1 WHERE asset_file_pk = ?1", {db::SqlValue(file)});
  queue_for_gc(file);
  EXPECT_EQ(found(png), 0) << "held by the collector";
  exec("DELETE FROM asset_gc_queue");
  EXPECT_EQ(found(png), file);

  // An external file is never handed out as a managed duplicate.
  const Bytes other = png_of(rgb_image(6, 6, 1));
  const std::int64_t other_asset = add_asset(sha_of(other));
  write_file_bytes(scratch() / "outside.png", other);
  const std::int64_t external =
      exec("INSERT INTO asset_files(asset_pk, external_path, byte_size, sha256) VALUES (?1, ?2, ?3, ?4)",
           {db::SqlValue(other_asset), db::SqlValue((scratch() / "outside.png").string()),
            db::SqlValue(static_cast<std::int64_t>(other.size())), db::SqlValue(sha_of(other))});
  add_ocr_record(external);
  EXPECT_EQ(found(other), 0);
}

TEST_F(DuplicateLookupTest, NewestVerifiedFileWinsAndChangedFilesAreSkipped) {
  const Bytes png = png_of(rgb_image(6, 6));
  const std::int64_t asset = add_asset(sha_of(png));
  const std::int64_t older = add_file(asset, "older.png", png);
  const std::int64_t newer = add_file(asset, "newer.png", png);
  const std::int64_t newest = add_file(asset, "newest.png", png);
  for (auto f : {older, newer, newest}) add_ocr_record(f);
  EXPECT_EQ(found(png), newest);

  auto r = lookup(png);
  ASSERT_TRUE(std::holds_alternative<ImageDuplicate>(r));
  EXPECT_EQ(std::get<ImageDuplicate>(r).path, data_dir() / "assets/ocr/2024/01/newest.png");

  // Same size, other content: the hash check refuses it.
  Bytes changed = png;
  changed.back() ^= 0xFF;
  write_file_bytes(data_dir() / "assets/ocr/2024/01/newest.png", changed);
  EXPECT_EQ(found(png), newer);
  fs::remove(data_dir() / "assets/ocr/2024/01/newer.png");
  EXPECT_EQ(found(png), older);
  Bytes longer = png;
  longer.push_back(0);
  write_file_bytes(data_dir() / "assets/ocr/2024/01/older.png", longer);
  auto none = lookup(png);
  ASSERT_TRUE(std::holds_alternative<ImageDuplicateKeys>(none));
  EXPECT_EQ(std::get<ImageDuplicateKeys>(none).content_sha256, sha_of(png));
  EXPECT_EQ(std::get<ImageDuplicateKeys>(none).pixel_hash, std::nullopt);
}

TEST_F(DuplicateLookupTest, PixelPassOnlyInPixelsModeAndOwnHashFirst) {
  const image::Image rgb = rgb_image(8, 5);
  const Bytes stored = png_of(image::to_rgba8(rgb));
  const Bytes incoming = bmp_of(rgb);
  const auto hash = image::pixel_hash(incoming);
  ASSERT_TRUE(hash);
  ASSERT_EQ(image::pixel_hash(stored), hash);

  // An asset with other content but the same pixels, with two used files: the higher key first...
  const std::int64_t asset = add_asset(sha_of(stored), hash);
  const std::int64_t low = add_file(asset, "low.png", stored);
  const std::int64_t high = add_file(asset, "high.png", stored);
  add_ocr_record(low);
  add_ocr_record(high);

  pin_dedup(true, "sha256");
  auto by_content = lookup(incoming);
  ASSERT_TRUE(std::holds_alternative<ImageDuplicateKeys>(by_content));
  EXPECT_EQ(std::get<ImageDuplicateKeys>(by_content).pixel_hash, std::nullopt);

  pin_dedup(true, "pixels");
  EXPECT_EQ(found(incoming), high);

  // ...unless a file's own recorded hash is the incoming content hash: that one comes first.
  // (Its file holds the incoming bytes, so it verifies.)
  const std::int64_t own = add_file(asset, "own.png", incoming, sha_of(incoming));
  add_ocr_record(own);
  const std::int64_t newer = add_file(asset, "newer.png", stored);
  add_ocr_record(newer);
  EXPECT_EQ(found(incoming), own);

  // No match at all: the keys carry both hashes.
  const Bytes unrelated = bmp_of(rgb_image(8, 5, 4));
  auto none = lookup(unrelated);
  ASSERT_TRUE(std::holds_alternative<ImageDuplicateKeys>(none));
  EXPECT_EQ(std::get<ImageDuplicateKeys>(none).pixel_hash, image::pixel_hash(unrelated));
}

TEST_F(DuplicateLookupTest, StorePixelHashWritesOnlyWhenThereIsOne) {
  const std::int64_t asset = add_asset(std::string(64, 'a'));
  auto run = [&](const ImageDuplicateKeys& keys) {
    auto r = run_write_transaction(*storage_, [&](db::Connection& conn) { return store_asset_pixel_hash(keys, conn); });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  };
  auto stored = [&] {
    return query_text("SELECT unknown_json FROM assets WHERE asset_pk = ?1", {db::SqlValue(asset)});
  };
  run(ImageDuplicateKeys{std::string(64, 'a'), std::nullopt});
  EXPECT_EQ(stored(), "{}");
  run(ImageDuplicateKeys{std::string(64, 'a'), std::string(64, 'b')});
  EXPECT_EQ(stored(), R"({"collectionPixelHashV1":")" + std::string(64, 'b') + "\"}");
  run(ImageDuplicateKeys{std::string(64, 'c'), std::string(64, 'd')});  // no such asset: nothing
  EXPECT_EQ(stored(), R"({"collectionPixelHashV1":")" + std::string(64, 'b') + "\"}");
}

}  // namespace
}  // namespace tova
