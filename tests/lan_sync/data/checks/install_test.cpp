// The installed checks as the hub and the device transfer call them.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>

#include "lan_sync/data/checks/install.h"
#include "lan_sync/data/transfer_sources.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/model/change.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace image::fixtures;

// Installs the checks, and takes them out again so the hub's own tests see the slot as they left
// it.
class InstalledChecks : public ::testing::Test {
 protected:
  void SetUp() override { install_lan_data_checks(); }
  void TearDown() override { set_sync_change_data_checks(std::nullopt); }
};

// Eight-bit grey takes one byte a pixel, so 8 by 6 needs 48 bytes.
Bytes png(std::uint32_t w, std::uint32_t h) {
  return make_png(PngSpec{.width = w, .height = h, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = Bytes(w * h, 50)});
}

// A creation that passes as it stands; each case below spoils one thing in it, so the error can be
// put down to that change.
SyncChange image_record(const Bytes& bytes) {
  SyncChange change;
  change.key = "device-a:rec-1";
  change.record_kind = SyncRecordKind::Ocr;
  change.created = true;
  change.timestamp = 1;
  change.image = make_sync_image(bytes);
  return change;
}

// The artboard is fixed at 4 by 3, the size of the picture the cases annotate, in the document and
// in the fields alike. `w` and `h` state the size of the rendering.
SyncAnnotation annotation(const Bytes& rendered, std::uint32_t w, std::uint32_t h) {
  json::Object document{{"schemaVersion", 1}, {"objects", json::Array{}}, {"artboardWidth", 4},
                        {"artboardHeight", 3},  {"sourceLeft", 0},         {"sourceTop", 0}};
  return SyncAnnotation{json::Value(document), make_sync_image(rendered), 4, 3, w, h};
}

// An empty string means the change was accepted.
std::string content_error(const SyncChange& change) {
  const auto checked = check_sync_change_content(change);
  return checked ? "" : checked.error();
}

TEST_F(InstalledChecks, TheHubsContentCheckUsesEveryDataCheck) {
  const Bytes image = png(4, 3);
  SyncChange good = image_record(image);
  // The rendering may be larger than the 4 by 3 artboard, as long as its pixels have the stated 8
  // by 6.
  good.annotation = AnnotationChange{annotation(png(8, 6), 8, 6)};
  EXPECT_EQ(content_error(good), "");

  SyncChange tampered = image_record(image);
  // Still 64 hex digits, so the refusal comes from comparing the hash with the bytes and not from
  // its form.
  tampered.image->sha256 = std::string(64, '0');
  EXPECT_EQ(content_error(tampered), "数据格式错误：同步图片 SHA-256 不匹配");

  SyncChange wrong_kind = image_record(image);
  wrong_kind.record_kind = SyncRecordKind::PasteText;
  // The paste record gets a text, which leaves the image as the part that does not fit the kind.
  wrong_kind.text = "x";
  EXPECT_EQ(content_error(wrong_kind), "数据格式错误：同步内容与记录类型不匹配");

  // A bare LAN code stays a code for the member.
  SyncChange deselected = image_record(image);
  deselected.organization = SyncOrganization{.selected = false};
  EXPECT_EQ(content_error(deselected), "SYNC_INVALID_DATA");

  // The rendered image must be a PNG: the decode tells the hub the format.
  SyncChange jpeg_rendering = image_record(image);
  // The JPEG really measures 8 by 6 as stated, so only its format can be the reason.
  jpeg_rendering.annotation = AnnotationChange{annotation(make_jpeg(8, 6, 1, Bytes(48, 9)), 8, 6)};
  EXPECT_EQ(content_error(jpeg_rendering), "数据格式错误：同步标注渲染图的格式或尺寸不匹配");

  SyncChange bad_document = image_record(image);
  bad_document.annotation = AnnotationChange{annotation(png(8, 6), 8, 6)};
  // Added after the document was built, since `annotation` produces only accepted properties.
  bad_document.annotation->set->document.as_object().set("constructor", 1);
  EXPECT_EQ(content_error(bad_document), "数据格式错误：同步标注文档包含不支持的属性");

  SyncChange many_versions = image_record(image);
  many_versions.content = SyncContent{};
  // The versions are empty, so it is their number and not their bytes that goes over the limit.
  many_versions.content->versions.resize(129);
  EXPECT_EQ(content_error(many_versions), "数据格式错误：同步识别内容超过大小限制");
}

TEST(ApplicationTransferSources, TheTransferImageCheckRefusesAnImageThatDoesNotDecode) {
  const TransferChangeSources sources = application_transfer_change_sources();
  ASSERT_TRUE(sources.check_transfer_image);

  testing::ScratchDir scratch;
  const auto path = scratch.path() / "fake.png";
  // The unnamed stream closes at the end of the statement, so the words are on disk before the
  // check reads them.
  std::ofstream(path) << "words";
  EXPECT_EQ(sources.check_transfer_image(path, "fake.png").error(), "SYNC_TRANSFER_IMAGE_INVALID");
  // Same path and same bytes, but accepted: the name passed in decides whether the file is treated
  // as an image, not the path's own ending.
  EXPECT_TRUE(sources.check_transfer_image(path, "fake.txt").ok());
}

}  // namespace
}  // namespace tova::lan_sync
