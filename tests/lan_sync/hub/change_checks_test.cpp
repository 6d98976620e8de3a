/*
 * Exercises the two checks on a SyncChange, plus the record key check and the form that takes a
 * list. The shape check looks at sizes, counts and required parts and answers with bare codes; the
 * content check looks at the key, the record kind and the parts, decoding images, and answers with
 * display texts or bare codes. In the tables of changes, a row's function alters a good text
 * change and the answer is compared as one string. check_sync_changes runs both checks and leaves
 * out the content check for a change whose shape is bad.
 */
#include "lan_sync/hub/change_checks.h"

#include <gtest/gtest.h>
#include <png.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/image_checks.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

namespace fx = image::fixtures;

const std::string kCheckNothingToApply = "数据格式错误：同步事件没有可应用的内容";
const std::string kCheckBadKey = "数据格式错误：同步记录标识无效";
const std::string kCheckWrongKind = "数据格式错误：同步内容与记录类型不匹配";
const std::string kCheckRenderedMismatch = "数据格式错误：同步标注渲染图的格式或尺寸不匹配";
const std::string kCheckSourceMismatch = "数据格式错误：同步标注文档与原图尺寸不匹配";
const std::string kCheckTooLargeEstimate = "数据格式错误：同步事件超过消息大小限制";
const std::string kCheckBadBase64 = "数据格式错误：同步图片编码无效";

std::string check_error_of(const Status<>& s) { return s.ok() ? std::string("ok") : s.error(); }

// Passes both the shape and the content check as it stands, so a failure in a row comes from what
// that row changed.
SyncChange checked_text_change(std::string key = "peer:1") {
  SyncChange c;
  c.key = std::move(key);
  c.record_kind = SyncRecordKind::PasteText;
  c.text = "hello";
  return c;
}

SyncImage png_image(std::uint32_t w, std::uint32_t h) {
  // One 8-bit grey sample per pixel makes w * h bytes of rows. Widening w to size_t first keeps
  // the product from being computed in 32 bits.
  return make_sync_image(fx::make_png(fx::PngSpec{.width = w,
                                                  .height = h,
                                                  .color_type = PNG_COLOR_TYPE_GRAY,
                                                  .bit_depth = 8,
                                                  .rows = fx::Bytes(std::size_t{w} * h, 50)}));
}
SyncImage jpeg_image(std::uint32_t w, std::uint32_t h) {
  return make_sync_image(fx::make_jpeg(w, h, 1, fx::Bytes(std::size_t{w} * h, 9)));
}
// A digest of the right form over data that is not base64.
SyncImage undecodable_image() { return SyncImage{std::string(64, 'a'), "not base64!"}; }

// An object without drawn objects that the content check accepts. Its artboard stays 10 x 10 while
// a row renders at 32 x 24 and still passes, so the artboard is not compared with the output size.
json::Value annotation_document() {
  return json::Value(json::Object{{"schemaVersion", 1}, {"objects", json::Array{}}, {"artboardWidth", 10},
                                  {"artboardHeight", 10}, {"sourceLeft", 0}, {"sourceTop", 0}});
}

// Takes the claimed sizes apart from the rendered image and compares nothing, so a row can state a
// size that disagrees with its picture. The check holds source_w and source_h against the change's
// image, out_w and out_h against the rendered one.
SyncAnnotation annotation_over(std::uint32_t source_w, std::uint32_t source_h, SyncImage rendered,
                               std::uint32_t out_w, std::uint32_t out_h) {
  SyncAnnotation a;
  a.document = annotation_document();
  a.rendered = std::move(rendered);
  a.source_width = source_w;
  a.source_height = source_h;
  a.output_width = out_w;
  a.output_height = out_h;
  return a;
}

// The change as an image record (the kind that takes images, contents and annotations).
void as_image_record(SyncChange& c) {
  // An image record that still carries a text is refused as the wrong kind, so the text of the
  // good change must go.
  c.text.reset();
  c.record_kind = SyncRecordKind::Ocr;
}
void as_image_record(SyncChange& c, SyncImage image) {
  as_image_record(c);
  c.image = std::move(image);
}

SyncVersion version(std::string id) {
  SyncVersion v;
  v.id = std::move(id);
  v.result = "text";
  return v;
}

TEST(ChangeChecks, RecordKeys) {
  struct Row {
    std::string key;
    bool ok;
  };
  // The limit is 1,024 bytes: two for "a:" and 1,022 more pass, one more fails. Both sides of the
  // first colon must hold something, so "a::" reads as "a" and ":" while ":a:" has an empty front.
  // Control characters are refused by code point, which is why the two-byte U+0085 and U+009F fail
  // and U+00A0 passes.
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

// The shape check has its own key rules: at most 256 bytes, counted with "p:" (2 + 254), and no
// colon needed. That is narrower in length but looser in form than check_sync_record_key, so
// passing one says nothing about the other.
TEST(ChangeChecks, ShapeRefusesBadKeysMissingPartsAndOversizedContent) {
  struct Row {
    const char* what;
    std::function<void(SyncChange&)> change;
    std::string expected;
  };
  // Lives outside the rows because one lambda captures it by reference; it must outlast the loop
  // that calls them.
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
         // A created change needs a time and the part its kind is made of: text here, a file for
         // PathFile, an image for Ocr.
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
         c.image = png_image(1, 1);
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
         // Default versions all share one id, which the content check would refuse; the shape
         // check counts them and does not look at ids.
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
  // The text is emptied, not reset, so that the measured encoding already holds the text field and
  // its quotes. Each 'x' then adds exactly one byte and the change lands on the limit.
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

TEST(ChangeChecks, ChangesWithoutDataNeedAKeyAndSomethingToApply) {
  struct Row {
    const char* what;
    std::function<void(SyncChange&)> change;
    std::string expected;
  };
  // Something to apply is judged by presence, not value: a favourite of false and an empty
  // AnnotationChange, which clears the annotation, both count. Key and kind alone do not.
  const std::vector<Row> rows = {
      {"a text change", [](SyncChange&) {}, "ok"},
      {"only key and kind", [](SyncChange& c) { c.text.reset(); }, kCheckNothingToApply},
      {"an image record with only favourite false",
       [](SyncChange& c) {
         as_image_record(c);
         c.favorite = false;
       },
       "ok"},
      {"an organisation alone",
       [](SyncChange& c) {
         c.text.reset();
         c.organization = SyncOrganization{.tags = std::vector<std::string>{"work"}};
       },
       "ok"},
      {"an annotation clear on an image record",
       [](SyncChange& c) {
         as_image_record(c);
         c.annotation = AnnotationChange{};
       },
       "ok"},
      {"a key without colon", [](SyncChange& c) { c.key = "peer1"; }, kCheckBadKey},
      {"a key whose colon is last", [](SyncChange& c) { c.key = "peer:"; }, kCheckBadKey},
  };
  for (const auto& row : rows) {
    SyncChange c = checked_text_change();
    row.change(c);
    EXPECT_EQ(check_error_of(check_sync_change_content(c)), row.expected) << row.what;
  }
}

// Each part goes through its own check, which answers with its own text (a LAN code bare).
TEST(ChangeChecks, ContentChecksTheWholeChangeFilesContentsImagesAndAnnotations) {
  struct Row {
    const char* what;
    std::function<void(SyncChange&)> change;
    std::string expected;
  };
  const auto created_file = [](SyncChange& c, SyncFile file) {
    c.text.reset();
    c.record_kind = SyncRecordKind::PathFile;
    c.created = true;
    c.timestamp = 1;
    c.file = std::move(file);
  };
  const std::vector<Row> rows = {
      {"a part the kind refuses", [](SyncChange& c) { c.image = png_image(2, 2); }, kCheckWrongKind},
      {"a deselected record with a body", [](SyncChange& c) { c.organization = SyncOrganization{.selected = false}; },
       "SYNC_INVALID_DATA"},
      {"a paste text over 4 MiB", [](SyncChange& c) { c.text = std::string(4'194'305, 't'); },
       "数据格式错误：同步粘贴文字超过大小限制"},
      {"a created file", [&](SyncChange& c) { created_file(c, SyncFile{"a.txt", 10, std::string(64, 'a')}); }, "ok"},
      {"a file name with a slash",
       [&](SyncChange& c) { created_file(c, SyncFile{"a/b.txt", 10, std::string(64, 'a')}); }, "SYNC_FILE_INVALID"},
      {"a file over 8 GiB",
       [&](SyncChange& c) { created_file(c, SyncFile{"a.txt", 8'589'934'593ULL, std::string(64, 'a')}); },
       "SYNC_FILE_TOO_LARGE"},
      {"a file on a change that does not create its record",
       [&](SyncChange& c) {
         created_file(c, SyncFile{"a.txt", 10, std::string(64, 'a')});
         c.created = false;
       },
       kCheckWrongKind},
      {"content with versions",
       [](SyncChange& c) {
         as_image_record(c);
         c.content = SyncContent{0, "fine"};
         c.content->versions = {version("v1"), version("v2")};
       },
       "ok"},
      {"a version without id",
       [](SyncChange& c) {
         as_image_record(c);
         c.content = SyncContent{0, "fine"};
         c.content->versions = {version("v1"), version("")};
       },
       "数据格式错误：同步识别版本标识为空或重复"},
      {"two versions of one id",
       [](SyncChange& c) {
         as_image_record(c);
         c.content = SyncContent{0, "fine"};
         c.content->versions = {version("v1"), version("v1")};
       },
       "数据格式错误：同步识别版本标识为空或重复"},
      {"129 versions",
       [](SyncChange& c) {
         as_image_record(c);
         c.content = SyncContent{};
         // Each version gets its own id, v0 to v128, so the count is what refuses the change and
         // not a repeated id.
         for (int i = 0; i < 129; ++i) c.content->versions.push_back(version("v" + std::to_string(i)));
       },
       "数据格式错误：同步识别内容超过大小限制"},
      {"a PNG", [](SyncChange& c) { as_image_record(c, png_image(64, 48)); }, "ok"},
      {"a JPEG", [](SyncChange& c) { as_image_record(c, jpeg_image(64, 48)); }, "ok"},
      {"an image that is not base64", [](SyncChange& c) { as_image_record(c, undecodable_image()); }, kCheckBadBase64},
      {"an image whose digest is of other bytes",
       [](SyncChange& c) {
         as_image_record(c, png_image(4, 3));
         c.image->sha256 = std::string(64, '0');
       },
       "数据格式错误：同步图片 SHA-256 不匹配"},
      {"bytes that are no image",
       [](SyncChange& c) { as_image_record(c, make_sync_image(fx::bytes_of("plain words, no picture"))); },
       "数据格式错误：同步图片格式无法识别"},
      {"an annotation matching its image",
       [](SyncChange& c) {
         as_image_record(c, jpeg_image(64, 48));
         // The image may be a JPEG, but the rendering must be a PNG. The sizes agree in pairs: 64
         // x 48 with the image and 32 x 24 with the rendering.
         c.annotation = AnnotationChange{annotation_over(64, 48, png_image(32, 24), 32, 24)};
       },
       "ok"},
      {"a rendered image in JPEG",
       [](SyncChange& c) {
         as_image_record(c, png_image(64, 48));
         c.annotation = AnnotationChange{annotation_over(64, 48, jpeg_image(32, 24), 32, 24)};
       },
       kCheckRenderedMismatch},
      {"a rendered PNG of another size",
       [](SyncChange& c) {
         as_image_record(c, png_image(64, 48));
         c.annotation = AnnotationChange{annotation_over(64, 48, png_image(32, 25), 32, 24)};
       },
       kCheckRenderedMismatch},
      {"a source width other than the image's",
       [](SyncChange& c) {
         as_image_record(c, png_image(64, 48));
         c.annotation = AnnotationChange{annotation_over(65, 48, png_image(32, 24), 32, 24)};
       },
       kCheckSourceMismatch},
      {"without an image only the source range counts",
       [](SyncChange& c) {
         as_image_record(c);
         // 32,768 x 2,048 is exactly 2^26 pixels with one side at its maximum, so both limits are
         // inclusive. There is no image to compare with, so the claimed size is judged by range
         // alone.
         c.annotation = AnnotationChange{annotation_over(32'768, 2'048, png_image(10, 10), 10, 10)};
       },
       "ok"},
      {"a source side of 0",
       [](SyncChange& c) {
         as_image_record(c);
         c.annotation = AnnotationChange{annotation_over(0, 10, png_image(10, 10), 10, 10)};
       },
       kCheckSourceMismatch},
      {"a source side over 32,768",
       [](SyncChange& c) {
         as_image_record(c);
         c.annotation = AnnotationChange{annotation_over(32'769, 1, png_image(10, 10), 10, 10)};
       },
       kCheckSourceMismatch},
      {"a source over 2^26 pixels",
       [](SyncChange& c) {
         as_image_record(c);
         // 8,193 x 8,192 is 67,117,056, which is 8,192 over 2^26, while each side is far below
         // 32,768; the area is limited separately from the sides.
         c.annotation = AnnotationChange{annotation_over(8'193, 8'192, png_image(10, 10), 10, 10)};
       },
       kCheckSourceMismatch},
      {"a rendered image that does not decode comes before the sizes",
       [](SyncChange& c) {
         as_image_record(c);
         // The zero source size would be refused as well, so the base64 answer shows that the
         // rendering is decoded first.
         c.annotation = AnnotationChange{annotation_over(0, 0, undecodable_image(), 10, 10)};
       },
       kCheckBadBase64},
      {"a document that is no object comes before the rendered image",
       [](SyncChange& c) {
         as_image_record(c);
         auto a = annotation_over(0, 0, undecodable_image(), 10, 10);
         // Three things are wrong here: the document, the rendering and the source size. The
         // document's message must win.
         a.document = json::Value(json::Array{});
         c.annotation = AnnotationChange{a};
       },
       "数据格式错误：同步标注文档必须是对象"},
      {"a document with a prototype-like name",
       [](SyncChange& c) {
         as_image_record(c);
         auto a = annotation_over(10, 10, png_image(10, 10), 10, 10);
         a.document.as_object().set("constructor", 1);
         c.annotation = AnnotationChange{a};
       },
       "数据格式错误：同步标注文档包含不支持的属性"},
  };
  for (const auto& row : rows) {
    SyncChange c = checked_text_change();
    row.change(c);
    EXPECT_EQ(check_error_of(check_sync_change_content(c)), row.expected) << row.what;
  }
}

TEST(ChangeChecks, TheKeyIsCheckedBeforeTheWholeChange) {
  // Both the key and the kind are wrong, and the key must be reported. Once it is repaired the
  // same call reports the kind.
  SyncChange c = checked_text_change("peer1");
  c.record_kind = SyncRecordKind::Ocr;  // an image record takes no text
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), kCheckBadKey);
  c.key = "peer:1";
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), kCheckWrongKind);
}

// The estimate counts the key, 1,024 bytes and each part's encoding. Every other limit holds a
// change below it, so only an image record with the largest image and rendering, the largest
// content and some 3 MiB of tags and document reaches it.
TEST(ChangeChecks, TheSizeEstimateStopsAtOneMessage) {
  // The largest image a change takes: a 4 x 3 PNG with bytes after its end, which decoders ignore.
  fx::Bytes bytes = fx::make_png(fx::PngSpec{
      .width = 4, .height = 3, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = fx::Bytes(12, 50)});
  bytes.resize(kMaxSyncImageBytes, 0);
  const SyncImage largest = make_sync_image(bytes);
  ASSERT_EQ(largest.data.size(), kMaxSyncImageDataChars);

  SyncChange c = checked_text_change();
  as_image_record(c, largest);
  SyncAnnotation annotation = annotation_over(4, 3, largest, 4, 3);
  // The label is added empty now so that its name and quotes are already counted; the later fill
  // then costs one byte per character.
  annotation.document.as_object().set("label", json::Value(std::string()));
  c.annotation = AnnotationChange{annotation};
  c.content = SyncContent{};
  std::string content;
  write_sync_content(content, *c.content);
  // The string content holds the encoding of an empty content, and the result fills it up to
  // 4,194,304 bytes. That is above the 2 MiB the shape check allows for a result, but this test
  // calls the content check alone.
  c.content->result.assign(4'194'304 - content.size(), 'r');  // the content's 4 MiB of JSON
  c.organization = SyncOrganization{.tags = std::vector<std::string>{}};

  // Restates the sum used by the check, so a change to that formula has to be made in both places.
  // It reads organisation, image, content and annotation without testing them, so all four must be
  // set. Images count by their base64 characters, not their decoded bytes.
  const auto estimate = [](const SyncChange& change) {
    std::string content, document;
    write_sync_content(content, *change.content);
    json::append_compact(document, change.annotation->set->document);
    return change.key.size() + 1'024 + json::encode_text(*change.organization).size() + content.size() +
           change.image->data.size() + document.size() + change.annotation->set->rendered.data.size();
  };
  // Tags of 40 characters (110 bytes) each, to 1 MiB below the limit; the document's label fills
  // the rest byte for byte.
  std::string prefix;
  for (int i = 0; i < 35; ++i) prefix += "文";
  // Each tag adds its bytes, two quotes and a comma to the encoding.
  for (std::size_t bytes = estimate(c); bytes + 1'048'576 < kMaxSyncChangeEstimateBytes;) {
    // Adding 100,000 and dropping the first digit pads the index: tag 7 becomes 100007, then
    // 00007. Tags keep one length and differ from each other.
    const std::string number = std::to_string(100'000 + c.organization->tags->size());
    c.organization->tags->push_back(prefix + number.substr(1));
    // Keeping a running total avoids encoding the whole change again for each tag. It runs one
    // byte high because the first tag has no comma, which does no harm as the label is sized from
    // a fresh estimate.
    bytes += c.organization->tags->back().size() + 3;
  }
  std::string& label = c.annotation->set->document.as_object().find("label")->as_string();
  // The label is still empty when estimate runs, so the difference is the number of 'x' needed to
  // land on the limit.
  label.assign(kMaxSyncChangeEstimateBytes - estimate(c), 'x');
  ASSERT_EQ(estimate(c), kMaxSyncChangeEstimateBytes);
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), "ok");
  label.push_back('x');
  EXPECT_EQ(check_error_of(check_sync_change_content(c)), kCheckTooLargeEstimate);
}

TEST(ChangeChecks, BatchResultsKeepOrderAndSkipTheContentCheckAfterABadShape) {
  SyncChange good = checked_text_change("peer:1");
  SyncChange bad_shape = checked_text_change("peer:2");
  bad_shape.created = true;  // no timestamp
  bad_shape.record_kind = SyncRecordKind::Ocr;  // and a text the content check would refuse
  SyncChange bad_content = checked_text_change("peer:3");
  bad_content.record_kind = SyncRecordKind::Ocr;
  // Shows that this change does fail the content check when asked directly. Without that, an empty
  // content_error below could mean that the check had passed.
  ASSERT_EQ(check_error_of(check_sync_change_content(bad_shape)), "数据格式错误：首次同步记录必须包含内容和创建时间");
  const auto checks = check_sync_changes({good, bad_shape, bad_content});
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_FALSE(checks[0].shape_error);
  EXPECT_FALSE(checks[0].content_error);
  EXPECT_EQ(checks[0].json_size, json::encode_text(good).size());
  EXPECT_EQ(checks[1].shape_error, std::optional<std::string>("SYNC_INVALID_DATA"));
  EXPECT_FALSE(checks[1].content_error) << "the change with the bad shape was not looked at further";
  // The size is filled in when the shape passes, so 0 goes with a change that was refused there; a
  // content error, as in the third change, still comes with a size.
  EXPECT_EQ(checks[1].json_size, 0u);
  EXPECT_FALSE(checks[2].shape_error);
  EXPECT_EQ(checks[2].content_error, std::optional<std::string>(kCheckWrongKind));
  EXPECT_EQ(checks[2].json_size, json::encode_text(bad_content).size());
}

}  // namespace
}  // namespace tova::lan_sync
