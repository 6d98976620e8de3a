// The annotation document check: shape, size, canvas, and the bounded walk over names and
// embedded images.
#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "lan_sync/local/annotation_document.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

using namespace image::fixtures;

const std::string kCanvas = R"("artboardWidth":800,"artboardHeight":600.5,"sourceLeft":-12,"sourceTop":0)";

// A document with the canvas members, schema 1, the objects array and `extra` members after them.
std::string document_with(const std::string& extra, const std::string& objects = "[]") {
  return R"({"schemaVersion":1,"objects":)" + objects + "," + kCanvas + (extra.empty() ? "" : "," + extra) + "}";
}

std::string png_data_url() {
  const Bytes png = make_png(PngSpec{.width = 2, .height = 2, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = Bytes(4, 9)});
  return "data:image/png;base64," + base64::encode(png);
}

// Values nested `levels` arrays deep below the objects array (which is at depth 1).
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string check(const std::string& text) {
  const auto parsed = json::parse(text);
  if (!parsed) return "unparsed: " + parsed.error().to_string();
  const auto checked = validate_sync_annotation_document(*parsed);
  if (checked) return "";
  const auto* invalid = checked.error().as<StorageError::InvalidData>();
  return invalid ? invalid->message : checked.error().display();
}

TEST(AnnotationDocument, ShapeSizeAndCanvas) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"plain document", document_with(""), ""},
      {"array", "[1,2]", "同步标注文档必须是对象"},
      {"string", R"("doc")", "同步标注文档必须是对象"},
      {"schemaVersion 1.0", R"({"schemaVersion":1.0,"objects":[],)" + kCanvas + "}", "同步标注文档格式或大小不受支持"},
      {"schemaVersion \"2\"", R"({"schemaVersion":"2","objects":[],)" + kCanvas + "}", "同步标注文档格式或大小不受支持"},
      {"schemaVersion 2", R"({"schemaVersion":2,"objects":[],)" + kCanvas + "}", "同步标注文档格式或大小不受支持"},
      {"objects missing", R"({"schemaVersion":1,)" + kCanvas + "}", "同步标注文档格式或大小不受支持"},
      {"objects an object", R"({"schemaVersion":1,"objects":{},)" + kCanvas + "}", "同步标注文档格式或大小不受支持"},
      // The size is tested before the canvas: an oversized document without a canvas is refused for its size.
      {"over 2 MiB", R"({"schemaVersion":1,"objects":[],"pad":")" + std::string(kMaxAnnotationDocumentBytes, 'x') + "\"}",
       "同步标注文档格式或大小不受支持"},
      {"sourceTop missing", R"({"schemaVersion":1,"objects":[],"artboardWidth":1,"artboardHeight":1,"sourceLeft":0})",
       "同步标注文档缺少有效画布尺寸"},
      {"width as text", R"({"schemaVersion":1,"objects":[],"artboardWidth":"800","artboardHeight":1,"sourceLeft":0,"sourceTop":0})",
       "同步标注文档缺少有效画布尺寸"},
      {"width 0", R"({"schemaVersion":1,"objects":[],"artboardWidth":0,"artboardHeight":1,"sourceLeft":0,"sourceTop":0})",
       "同步标注画布超过支持范围"},
      {"negative height", R"({"schemaVersion":1,"objects":[],"artboardWidth":1,"artboardHeight":-3,"sourceLeft":0,"sourceTop":0})",
       "同步标注画布超过支持范围"},
      {"width 32,768.5", R"({"schemaVersion":1,"objects":[],"artboardWidth":32768.5,"artboardHeight":1,"sourceLeft":0,"sourceTop":0})",
       "同步标注画布超过支持范围"},
      {"area over 2^26", R"({"schemaVersion":1,"objects":[],"artboardWidth":32768,"artboardHeight":2048.5,"sourceLeft":0,"sourceTop":0})",
       "同步标注画布超过支持范围"},
      {"sourceLeft -32,769", R"({"schemaVersion":1,"objects":[],"artboardWidth":1,"artboardHeight":1,"sourceLeft":-32769,"sourceTop":0})",
       "同步标注画布超过支持范围"},
      {"canvas at its limits",
       R"({"schemaVersion":1,"objects":[],"artboardWidth":32768,"artboardHeight":2048,"sourceLeft":-32768,"sourceTop":32768})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.message) << c.name;
}

TEST(AnnotationDocument, NamesAndImageReferences) {
  const std::string png = png_data_url();
  const std::string png_base64 = png.substr(std::string("data:image/png;base64,").size());
  std::string unpadded = png_base64;
  while (unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, png_base64);
  struct Case {
    const char* name;
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {"Constructor nested", R"("a":{"b":[{"Constructor":1}]})", "同步标注文档包含不支持的属性"},
      {"__proto__", R"("__proto__":{})", "同步标注文档包含不支持的属性"},
      {"PROTOTYPE", R"("PROTOTYPE":null)", "同步标注文档包含不支持的属性"},
      {"imagePath with a file URL", R"("imagePath":"file:///home/u/a.png")", "同步标注不允许引用外部图片或路径"},
      {"SRC with a web address", R"("SRC":"https://example.com/a.png")", "同步标注不允许引用外部图片或路径"},
      {"path with a plain path", R"("x":[{"path":"/home/u/a.png"}])", "同步标注不允许引用外部图片或路径"},
      {"href with an upper-case prefix", "\"href\":\"DATA:IMAGE/PNG;BASE64," + png_base64 + "\"", "同步标注不允许引用外部图片或路径"},
      {"source with a gif data URL", R"("source":"data:image/gif;base64,R0lGODlh")", "同步标注不允许引用外部图片或路径"},
      {"empty reference", R"("src":"")", ""},
      {"numeric reference", R"("url":42)", ""},
      {"reference as an object", R"("src":{"inner":"text"})", ""},
      {"other member holding a path", R"("label":"/home/u/a.png")", ""},
      {"embedded png", "\"src\":\"" + png + "\"", ""},
      {"embedded unpadded base64", "\"src\":\"data:image/png;base64," + unpadded + "\"", "标注内嵌图片无效"},
      {"embedded text", "\"src\":\"data:image/jpeg;base64," + base64::encode(std::string_view("hello")) + "\"",
       "同步图片格式无法识别"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(document_with(c.extra)), c.message) << c.name;

  // A whole document cannot hold more than 2 MiB, so the embedded image's own limit is seen on
  // the walk alone: at the limit the text is decoded (and is no image), past it it is not.
  const auto walk = [](std::size_t chars) {
    json::Object value{{"src", "data:image/png;base64," + std::string(chars, 'A')}};
    std::size_t budget = kAnnotationVisitBudget;
    const auto checked = check_annotation_references(json::Value(value), 0, budget);
    return checked ? std::string() : checked.error().as<StorageError::InvalidData>()->message;
  };
  EXPECT_EQ(walk(kMaxAnnotationEmbeddedImageChars), "同步图片格式无法识别");
  EXPECT_EQ(walk(kMaxAnnotationEmbeddedImageChars + 4), "标注内嵌图片过大");
}

TEST(AnnotationDocument, WalkDepthAndBudget) {
  // The objects array is at depth 1, so 63 more arrays put the innermost at depth 64.
  EXPECT_EQ(check(document_with("", "[" + nested_arrays(63) + "]")), "");
  EXPECT_EQ(check(document_with("", "[" + nested_arrays(64) + "]")), "同步标注文档过于复杂");

  // The document, schemaVersion, objects and the four canvas numbers are seven values.
  const auto elements = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]";
  };
  EXPECT_EQ(check(document_with("", elements(kAnnotationVisitBudget - 7))), "");
  EXPECT_EQ(check(document_with("", elements(kAnnotationVisitBudget - 6))), "同步标注文档过于复杂");
}

}  // namespace
}  // namespace tova::lan_sync
