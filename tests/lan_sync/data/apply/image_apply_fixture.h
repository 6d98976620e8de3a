// A record store in a scratch folder for the tests of applying received image records: PNG images
// of chosen sizes, changes that carry them, plain-SQL reads of what the apply wrote and a held
// clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "image_codec/image_codec.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/images.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::image_apply_test {

inline constexpr std::int64_t kNow = 1'800'000'000'000;

// A PNG of `width` × `height` whose pixels depend on `seed`, so two seeds give two digests.
inline std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 1) {
  image::Image img;
  img.width = width;
  img.height = height;
  img.color = image::ColorType::Rgba8;
  img.data.assign(std::size_t{width} * height * 4, seed);
  auto png = image::encode_png(img);
  EXPECT_TRUE(png);
  return png ? *png : std::vector<std::uint8_t>{};
}

inline SyncImage sync_png(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 1) {
  return make_sync_image(png_of(width, height, seed));
}

// A first-sync change: key, "ocr", created, a timestamp and an image.
inline SyncChange new_image_change(const std::string& key, const SyncImage& image) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::Ocr;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  change.image = image;
  return change;
}

inline SyncContent content_of(const std::string& result, std::vector<std::string> version_ids = {}) {
  SyncContent content;
  content.timestamp = 1'700'000'000'500;
  content.result = result;
  content.engine = "local";
  for (const auto& id : version_ids) {
    SyncVersion version;
    version.id = id;
    version.result = result + " (" + id + ")";
    version.timestamp = 1'700'000'000'100;
    content.versions.push_back(version);
  }
  return content;
}

class ImageStore {
 public:
  ImageStore() : clock_(std::make_shared<TestClock>(kNow)) {
    set_clock(clock_);
    auto opened = open_storage(dir_.path() / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    if (opened) storage_ = std::move(opened).value();
    // The session tracking's table of annotations edited during the session (the query the apply
    // runs needs it; nothing is in it unless a test puts it there).
    exec("CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_annotations(source_pk INTEGER PRIMARY KEY)");
  }
  ~ImageStore() {
    storage_.reset();
    set_clock(nullptr);
  }

  Storage& storage() { return *storage_; }
  TestClock& clock() { return *clock_; }
  std::filesystem::path data_dir() const { return std::filesystem::canonical(dir_.path() / "data"); }

  void exec(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  std::int64_t i64(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto value = (*conn)->query_i64(sql, params);
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value ? *value : -1;
  }
  std::string text(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto value = (*conn)->query_text(sql, params);
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value ? *value : std::string();
  }
  // Every regular file under the data folder's assets, relative to the data folder.
  std::vector<std::string> asset_files() const {
    std::vector<std::string> files;
    const auto root = dir_.path() / "data";
    if (!std::filesystem::exists(root / "assets")) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "assets"))
      if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), root).generic_string());
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  std::shared_ptr<TestClock> clock_;
  testing::ScratchDir dir_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace tova::lan_sync::image_apply_test
