// Hostile image records between a hub and a receiving member: the hub's check refuses each with
// its own text, and a member handed the same batch applies the genuine change, skips each hostile
// one alone with that text in its file warnings, and keeps nothing of it: no record, no asset row,
// no file.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>

#include "core/base64.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/model/change.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/data/receive/quiet_delivery.h"
#include "storage/retention.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

namespace fx = image::fixtures;

// Grey at 8 bits is one byte per pixel, so side 2 needs 2 * 2 = 4 row bytes. The product is taken
// in size_t, since two 32-bit factors could wrap.
fx::Bytes grey_png(std::uint32_t side) {
  return fx::make_png(fx::PngSpec{.width = side, .height = side, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8,
                                  .rows = fx::Bytes(std::size_t{side} * side, 77)});
}

// Each hostile case starts from this change and makes one edit, so a refusal can be put down to
// that edit. The key goes into the content text as well, which keeps the records of one batch
// apart.
SyncChange genuine(const std::string& key) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::Ocr;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  change.image = make_sync_image(grey_png(2));
  change.content = SyncContent{.timestamp = 1'700'000'000'000, .result = "text of " + key};
  return change;
}

// An annotation over the 2 x 2 image whose document holds `objects`.
AnnotationChange annotation_with(const std::string& objects) {
  // `objects` is spliced in as raw JSON text, so it has to be a complete array value, such as
  // [{"type":"image"}].
  auto document = json::parse(R"({"schemaVersion":1,"objects":)" + objects +
                              R"(,"artboardWidth":2,"artboardHeight":2,"sourceLeft":0,"sourceTop":0})");
  EXPECT_TRUE(document);
  return AnnotationChange{SyncAnnotation{*document, make_sync_image(grey_png(2)), 2, 2, 2, 2}};
}

// `edit` is a std::function rather than a plain pointer because the gif case captures local bytes.
// `message` leaves out the "数据格式错误：" prefix, which the hub comparison adds itself.
struct Hostile {
  const char* name;
  std::function<void(SyncChange&)> edit;
  std::string message;  // the data-format message both sides give
};

class HostileChangesTest : public ::testing::Test {
 protected:
  // The tracking is installed as "devb" while the changes carry "deva:" keys, so they come from
  // another device. A fatal failure here keeps the test body from running with a null session.
  void SetUp() override {
    auto installed = install_session_change_tracking(*store_.state(), "devb");
    ASSERT_TRUE(installed) << installed.error();
    session_ = std::move(installed).value();
  }

  static SyncScope scope() {
    SyncScope scope;
    scope.images = scope.ocr = scope.favorites = scope.annotations = scope.tags = true;
    return scope;
  }

  // The same scope goes into the environment's status and into the delivery, so the two agree on
  // what is wanted.
  Result<std::uint64_t> deliver(std::vector<SyncChange> changes) {
    return quiet_delivery::deliver(quiet_delivery::environment(scope()), *session_, *store_.state(), std::move(changes),
                                   scope());
  }

  // A failed query gives -1, which no expected count equals, so the caller's comparison fails too.
  // The connection lock is declared after the storage guard and is therefore released before it.
  std::int64_t count(const std::string& sql, const std::string& param) {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    auto value = (*conn)->query_i64(sql, {param});
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }

  // Declared before the session, so the fixture lets go of its session pointer before the store is
  // destroyed.
  path_ref_seed::PathRefStore store_;
  std::shared_ptr<SyncStorageSession> session_;
};

TEST_F(HostileChangesTest, EachIsRefusedAtTheHubAndSkippedAloneByTheMember) {
  // Has to outlive `cases`, whose gif edit captures it by reference.
  const fx::Bytes gif = fx::make_gif(fx::GifSpec{.palette = {0, 0, 0, 255, 255, 255}, .indices = {1}});
  const Hostile cases[] = {
      {"digest of other bytes", [](SyncChange& c) { c.image->sha256 = std::string(64, 'e'); }, "同步图片 SHA-256 不匹配"},
      {"unpadded base64",
       [](SyncChange& c) {
         while (c.image->data.back() == '=') c.image->data.pop_back();
       },
       "同步图片编码无效"},
      {"a gif", [&](SyncChange& c) { c.image = make_sync_image(gif); }, "同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"an empty image", [](SyncChange& c) { c.image = make_sync_image(fx::Bytes{}); }, "同步图片超过 24 MiB 限制"},
      {"text on an image record", [](SyncChange& c) { c.text = "x"; }, "同步内容与记录类型不匹配"},
      {"annotation naming a file",
       [](SyncChange& c) { c.annotation = annotation_with(R"([{"type":"image","src":"file:///etc/passwd"}])"); },
       "同步标注不允许引用外部图片或路径"},
      {"annotation with a prototype name",
       [](SyncChange& c) { c.annotation = annotation_with(R"([{"__proto__":{"x":1}}])"); }, "同步标注文档包含不支持的属性"},
      {"annotation nested past 64 levels",
       [](SyncChange& c) { c.annotation = annotation_with(std::string(70, '[') + std::string(70, ']')); },
       "同步标注文档过于复杂"},
  };
  // Base64 ends in '=' when the byte count is not a multiple of 3. With no padding the edit would
  // strip nothing and leave a genuine change.
  ASSERT_TRUE(grey_png(2).size() % 3 != 0) << "the unpadded case needs base64 padding";

  // The genuine changes stand first and last, so a hostile one that stopped the batch would lose
  // the second, and one that undid it would lose the first.
  std::vector<SyncChange> batch;
  batch.push_back(genuine("deva:good-1"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SyncChange change = genuine("deva:hostile-" + std::to_string(i));
    cases[i].edit(change);
    // The hub's check runs before the change is moved into the batch; afterwards `change` no
    // longer holds it.
    const SyncChangeCheck checked = check_sync_change(change);
    EXPECT_FALSE(checked.shape_error) << cases[i].name;
    EXPECT_EQ(checked.content_error, "数据格式错误：" + cases[i].message) << cases[i].name;
    batch.push_back(std::move(change));
  }
  batch.push_back(genuine("deva:good-2"));

  auto delivered = deliver(batch);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 2u);

  // Fatal on mismatch because the loop indexes the warnings by case number. Warnings are expected
  // in batch order, with none for the genuine changes.
  ASSERT_EQ(session_->file_warnings.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "deva:hostile-" + std::to_string(i);
    EXPECT_NE(session_->file_warnings[i].find(key), std::string::npos) << session_->file_warnings[i];
    EXPECT_NE(session_->file_warnings[i].find(cases[i].message), std::string::npos)
        << cases[i].name << ": " << session_->file_warnings[i];
    const std::string id = lan_image_record_id(key);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id = ?1", id), 0) << cases[i].name;
  }
  for (const char* key : {"deva:good-1", "deva:good-2"})
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id = ?1", lan_image_record_id(key)), 1) << key;

  // Each genuine record has its own image file; nothing of the hostile ones was placed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files WHERE managed_path LIKE ?1", "assets/lan-sync/%"), 2);
  // Counting files on disk also catches one left without an asset row, which the query above
  // cannot see. Directories add 0.
  std::size_t placed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store_.data_dir() / "assets"))
    placed += entry.is_regular_file();
  EXPECT_EQ(placed, 2u);
}

}  // namespace
}  // namespace tova::lan_sync
