#include "lan_sync/hub/change_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

const std::string kCheckNothingToApply = "数据格式错误：同步事件没有可应用的内容";
const std::string kCheckBadKey = "数据格式错误：同步记录标识无效";
const std::string kCheckRenderedMismatch = "数据格式错误：同步标注渲染图的格式或尺寸不匹配";
const std::string kCheckSourceMismatch = "数据格式错误：同步标注文档与原图尺寸不匹配";
const std::string kCheckTooLargeEstimate = "数据格式错误：同步事件超过消息大小限制";

std::string check_error_of(const Status<>& s) { return s.ok() ? std::string("ok") : s.error(); }

SyncChange checked_text_change(std::string key = "peer:1") {
  SyncChange c;
  c.key = std::move(key);
  c.record_kind = SyncRecordKind::PasteText;
  c.text = "hello";
  return c;
}

// The image stand-in's data says what the decoder finds: "<format>:<width>x<height>", or "bad".
SyncImage stand_in_image(const std::string& described) { return SyncImage{std::string(64, 'a'), described}; }

SyncAnnotation stand_in_annotation(std::uint32_t source_w, std::uint32_t source_h, const std::string& rendered,
                             std::uint32_t out_w, std::uint32_t out_h) {
  SyncAnnotation a;
  a.document = json::Value(json::Object{});
  a.rendered = stand_in_image(rendered);
  a.source_width = source_w;
  a.source_height = source_h;
  a.output_width = out_w;
  a.output_height = out_h;
  return a;
}

// Installs data checks that read the stand-in images and refuse what the test names, and counts
// the whole-change checks; takes them out at the end of the test.
struct DataChecksTwin {
  DataChecksTwin() {
    SyncChangeDataChecks checks;
    checks.validate_change = [this](const SyncChange& c) -> Status<> {
      ++validations;
      if (c.text && *c.text == "refuse me") return err(std::string("数据格式错误：同步内容与记录类型不匹配"));
      return ok_status();
    };
    checks.check_content = [](const SyncContent& content) -> Status<> {
      if (content.result == "bad versions") return err(std::string("content refused"));
      return ok_status();
    };
    checks.decode_image = [](const SyncImage& image) -> Result<SyncImageInfo> {
      const auto colon = image.data.find(':');
      const auto x = image.data.find('x');
      if (colon == std::string::npos || x == std::string::npos) return err(std::string("数据格式错误：同步图片编码无效"));
      SyncImageInfo info;
      info.png = image.data.substr(0, colon) == "png";
      info.width = static_cast<std::uint32_t>(std::stoul(image.data.substr(colon + 1, x - colon - 1)));
      info.height = static_cast<std::uint32_t>(std::stoul(image.data.substr(x + 1)));
      return info;
    };
    checks.check_annotation_document = [](const json::Value& document) -> Status<> {
      if (document.is_array()) return err(std::string("document refused"));
      return ok_status();
    };
    set_sync_change_data_checks(std::move(checks));
  }
  ~DataChecksTwin() { set_sync_change_data_checks(std::nullopt); }
  int validations = 0;
};

TEST(ChangeChecks, RecordKeys) {
  struct Row {
    std::string key;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"peer:1", true},
      {"a::", true},  // the first colon decides
      {"", false},
      {"peer1", false},
      {":1", false},
      {"peer:", false},
      {":a:", false},
      {"a:" + std::string(1'022, 'k'), true},
      {"a:" + std::string(1'023, 'k'), false},
      {"a:\x01", false},
      {"a:\x7f", false},
      {"a:\xC2\x85", false},       // U+0085
      {"a:\xC2\x9F", false},       // U+009F
      {"a:\xC2\xA0", true},        // U+00A0 is printable
      {"a:\xE6\x96\x87", true},    // a CJK character
      {"a:\xFF", false},           // not UTF-8
  };
  for (const auto& row : rows) {
    const auto checked = check_sync_record_key(row.key);
    EXPECT_EQ(checked.ok(), row.ok) << row.key.size() << " bytes: " << row.key.substr(0, 8);
    if (!checked.ok()) EXPECT_EQ(storage_error_display(checked.error()), kCheckBadKey);
  }
}

TEST(ChangeChecks, ShapeRefusesBadKeysMissingPartsAndOversizedContent) {
  struct Row {
    const char* what;
    std::function<void(SyncChange&)> change;
    std::string expected;
  };
  SyncVersion big_version;
  big_version.result = std::string(kMaxSyncContentResultBytes + 1, 'v');
  const std::vector<Row> rows = {
      {"a text change", [](SyncChange&) {}, "ok"},
      {"a key of 256 bytes", [](SyncChange& c) { c.key = "p:" + std::string(254, 'k'); }, "ok"},
      {"a key of 257 bytes", [](SyncChange& c) { c.key = "p:" + std::string(255, 'k'); }, "SYNC_INVALID_DATA"},
      {"an empty key", [](SyncChange& c) { c.key.clear(); }, "SYNC_INVALID_DATA"},
      {"a key with a tab", [](SyncChange& c) { c.key = "p:\t"; }, "SYNC_INVALID_DATA"},
      {"a key with U+0080", [](SyncChange& c) { c.key = "p:\xC2\x80"; }, "SYNC_INVALID_DATA"},
      {"a key without colon passes the shape", [](SyncChange& c) { c.key = std::string(256, 'k'); }, "ok"},
      {"created text with its time",
       [](SyncChange& c) {
         c.created = true;
         c.timestamp = 1;
       },
       "ok"},
      {"created without time", [](SyncChange& c) { c.created = true; }, "SYNC_INVALID_DATA"},
      {"created path without file",
       [](SyncChange& c) {
         c.created = true;
         c.timestamp = 1;
         c.record_kind = SyncRecordKind::PathFile;
       },
       "SYNC_INVALID_DATA"},
      {"created image record without image",
       [](SyncChange& c) {
         c.created = true;
         c.timestamp = 1;
         c.record_kind = SyncRecordKind::Ocr;
       },
       "SYNC_INVALID_DATA"},
      {"created paste image with image",
       [](SyncChange& c) {
         c.created = true;
         c.timestamp = 1;
         c.record_kind = SyncRecordKind::PasteImage;
         c.image = stand_in_image("png:1x1");
       },
       "ok"},
      {"content result of 2 MiB",
       [](SyncChange& c) { c.content = SyncContent{0, std::string(kMaxSyncContentResultBytes, 'r')}; }, "ok"},
      {"content result over 2 MiB",
       [](SyncChange& c) { c.content = SyncContent{0, std::string(kMaxSyncContentResultBytes + 1, 'r')}; },
       "SYNC_INVALID_DATA"},
      {"128 versions",
       [](SyncChange& c) {
         c.content = SyncContent{};
         c.content->versions.resize(128);
       },
       "ok"},
      {"129 versions",
       [](SyncChange& c) {
         c.content = SyncContent{};
         c.content->versions.resize(129);
       },
       "SYNC_INVALID_DATA"},
      {"a version result over 2 MiB",
       [&](SyncChange& c) {
         c.content = SyncContent{};
         c.content->versions = {SyncVersion{}, big_version};
       },
       "SYNC_INVALID_DATA"},
  };
  for (const auto& row : rows) {
    SyncChange c = checked_text_change();
    row.change(c);
    EXPECT_EQ(check_error_of(check_sync_change_shape(c)), row.expected) << row.what;
  }
}

TEST(ChangeChecks, ShapeMeasuresTheWholeEncodingAgainst71MiB) {
  SyncChange c = checked_text_change();
  c.text = "";
  c.text = std::string(kMaxSyncChangeJsonBytes - json::encode_text(c).size(), 'x');
  ASSERT_EQ(json::encode_text(c).size(), kMaxSyncChangeJsonBytes);
  EXPECT_EQ(sync_change_json_size(c), kMaxSyncChangeJsonBytes);
  EXPECT_EQ(check_error_of(check_sync_change_shape(c)), "ok");
  // One escaped character makes the encoding one byte longer than the text.
  c.text->back() = '"';
  EXPECT_EQ(check_error_of(check_sync_change_shape(c)), "SYNC_MESSAGE_TOO_LARGE");
  // A text longer than the limit on its own.
  c.text->append(64, 'x');
  EXPECT_EQ(check_error_of(check_sync_change_shape(c)), "SYNC_MESSAGE_TOO_LARGE");
}

TEST(ChangeChecks, WithoutDataChecksOnlyChangesItCanVouchForPass) {
  struct Row {
    const char* what;
    std::function<void(SyncChange&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a text change", [](SyncChange&) {}, "ok"},
      {"only key and kind", [](SyncChange& c) { c.text.reset(); }, kCheckNothingToApply},
      {"an image record with only favourite false",
       [](SyncChange& c) {
         c.text.reset();
         c.record_kind = SyncRecordKind::Ocr;
         c.favorite = false;
       },
       "ok"},
      {"an organisation alone",
       [](SyncChange& c) {
         c.text.reset();
         c.organization = SyncOrganization{};
       },
       "ok"},
      {"a key without colon", [](SyncChange& c) { c.key = "peer1"; }, kCheckBadKey},
      {"a key whose colon is last", [](SyncChange& c) { c.key = "peer:"; }, kCheckBadKey},
      {"content", [](SyncChange& c) { c.content = SyncContent{}; }, "SYNC_INVALID_DATA"},
      {"an image", [](SyncChange& c) { c.image = stand_in_image("png:1x1"); }, "SYNC_INVALID_DATA"},
      {"a file", [](SyncChange& c) { c.file = SyncFile{"a.txt", 1, std::string(64, 'a')}; }, "SYNC_INVALID_DATA"},
      {"an annotation set",
       [](SyncChange& c) { c.annotation = AnnotationChange{stand_in_annotation(1, 1, "png:1x1", 1, 1)}; },
       "SYNC_INVALID_DATA"},
      {"an annotation clear", [](SyncChange& c) { c.annotation = AnnotationChange{}; }, "ok"},
  };
  for (const auto& row : rows) {
    SyncChange c = checked_text_change();
    row.change(c);
    EXPECT_EQ(check_error_of(check_sync_change_content(c)), row.expected) << row.what;
  }
}

TEST(ChangeChecks, ContentChecksFilesImagesAndAnnotations) {
  DataChecksTwin twin;
  struct Row {
    const char* what;
    std::function<void(SyncChange&)> change;
    std::string expected;
  };
  const auto image_record = [](SyncChange& c, const std::string& image) {
    c.text.reset();
    c.record_kind = SyncRecordKind::Ocr;
    c.image = stand_in_image(image);
  };
  const std::vector<Row> rows = {
      {"the whole-change check's refusal", [](SyncChange& c) { c.text = "refuse me"; },
       "数据格式错误：同步内容与记录类型不匹配"},
      {"a valid file",
       [](SyncChange& c) {
         c.text.reset();
         c.record_kind = SyncRecordKind::PathFile;
         c.file = SyncFile{"a.txt", 10, std::string(64, 'a')};
       },
       "ok"},
      {"a file name with a slash",
       [](SyncChange& c) { c.file = SyncFile{"a/b.txt", 10, std::string(64, 'a')}; },
       "数据格式错误：SYNC_FILE_INVALID"},
      {"a file over 8 GiB",
       [](SyncChange& c) { c.file = SyncFile{"a.txt", 8'589'934'593ULL, std::string(64, 'a')}; },
       "数据格式错误：SYNC_FILE_TOO_LARGE"},
      {"content its check refuses", [](SyncChange& c) { c.content = SyncContent{0, "bad versions"}; },
       "content refused"},
      {"content it takes", [](SyncChange& c) { c.content = SyncContent{0, "fine"}; }, "ok"},
      {"an image that decodes", [&](SyncChange& c) { image_record(c, "png:640x480"); }, "ok"},
      {"an image that does not decode", [&](SyncChange& c) { image_record(c, "bad"); },
       "数据格式错误：同步图片编码无效"},
      {"an annotation matching its image",
       [&](SyncChange& c) {
         image_record(c, "jpeg:640x480");
         c.annotation = AnnotationChange{stand_in_annotation(640, 480, "png:320x240", 320, 240)};
       },
       "ok"},
      {"a rendered image in JPEG",
       [&](SyncChange& c) {
         image_record(c, "png:640x480");
         c.annotation = AnnotationChange{stand_in_annotation(640, 480, "jpeg:320x240", 320, 240)};
       },
       kCheckRenderedMismatch},
      {"a rendered PNG of another size",
       [&](SyncChange& c) {
         image_record(c, "png:640x480");
         c.annotation = AnnotationChange{stand_in_annotation(640, 480, "png:320x241", 320, 240)};
       },
       kCheckRenderedMismatch},
      {"a source width other than the image's",
       [&](SyncChange& c) {
         image_record(c, "png:640x480");
         c.annotation = AnnotationChange{stand_in_annotation(641, 480, "png:320x240", 320, 240)};
       },
       kCheckSourceMismatch},
      {"without an image only the source range counts",
       [](SyncChange& c) {
         c.record_kind = SyncRecordKind::Ocr;
         c.text.reset();
         c.annotation = AnnotationChange{stand_in_annotation(32'768, 2'048, "png:10x10", 10, 10)};
       },
       "ok"},
      {"a source side of 0",
       [](SyncChange& c) { c.annotation = AnnotationChange{stand_in_annotation(0, 10, "png:10x10", 10, 10)}; },
       kCheckSourceMismatch},
      {"a source side over 32,768",
       [](SyncChange& c) { c.annotation = AnnotationChange{stand_in_annotation(32'769, 1, "png:10x10", 10, 10)}; },
       kCheckSourceMismatch},
      {"a source over 2^26 pixels",
       [](SyncChange& c) { c.annotation = AnnotationChange{stand_in_annotation(8'193, 8'192, "png:10x10", 10, 10)}; },
       kCheckSourceMismatch},
      {"a rendered image that does not decode comes before the sizes",
       [](SyncChange& c) { c.annotation = AnnotationChange{stand_in_annotation(0, 0, "bad", 10, 10)}; },
       "数据格式错误：同步图片编码无效"},
      {"a document the applier refuses",
       [](SyncChange& c) {
         auto a = stand_in_annotation(0, 0, "bad", 10, 10);
         a.document = json::Value(json::Array{});
         c.annotation = AnnotationChange{a};
       },
       "document refused"},
  };
  for (const auto& row : rows) {
    SyncChange c = checked_text_change();
    row.change(c);
    EXPECT_EQ(check_error_of(check_sync_change_content(c)), row.expected) << row.what;
  }
}

TEST(ChangeChecks, TheKeyIsCheckedBeforeTheWholeChange) {
  DataChecksTwin twin;
  SyncChange c = checked_text_change("peer1");
  c.text = "refuse me";
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), kCheckBadKey);
  EXPECT_EQ(twin.validations, 0);
}

TEST(ChangeChecks, TheSizeEstimateStopsAtOneMessage) {
  SyncChange c = checked_text_change();
  // key + 1,024 + the quoted text, one byte over 72 MiB.
  c.text = std::string(kMaxSyncChangeEstimateBytes - 1'024 - c.key.size() - 2 + 1, 'x');
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), kCheckTooLargeEstimate);
  c.text->pop_back();
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), "ok");
  // Escapes count: a quote is written as two bytes.
  c.text->back() = '"';
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), kCheckTooLargeEstimate);
}

TEST(ChangeChecks, BatchResultsKeepOrderAndSkipTheContentCheckAfterABadShape) {
  DataChecksTwin twin;
  SyncChange good = checked_text_change("peer:1");
  SyncChange bad_shape = checked_text_change("peer:2");
  bad_shape.created = true;  // no timestamp
  bad_shape.text = "refuse me";
  SyncChange bad_content = checked_text_change("peer:3");
  bad_content.text = "refuse me";
  const auto checks = check_sync_changes({good, bad_shape, bad_content});
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_FALSE(checks[0].shape_error);
  EXPECT_FALSE(checks[0].content_error);
  EXPECT_EQ(checks[0].json_size, json::encode_text(good).size());
  EXPECT_EQ(checks[1].shape_error, std::optional<std::string>("SYNC_INVALID_DATA"));
  EXPECT_FALSE(checks[1].content_error);
  EXPECT_FALSE(checks[2].shape_error);
  EXPECT_EQ(checks[2].content_error, std::optional<std::string>("数据格式错误：同步内容与记录类型不匹配"));
  EXPECT_EQ(checks[2].json_size, json::encode_text(bad_content).size());
  EXPECT_EQ(twin.validations, 2);  // the change with the bad shape was not looked at further
}

}  // namespace
}  // namespace tova::lan_sync
