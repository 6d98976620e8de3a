// The image reading, thumbnail and deletion commands through the tovaline executable, each run
// with its own scratch home: raw bytes unchanged on standard output, base64 bytes on the bridge,
// refusals as error texts, and the one diagnostic event a failed read leaves in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

class ReadExecutableTest : public AppHomeTest {
 protected:
  static std::string path_args(const fs::path& p) {
    return json::to_compact(json::Value(json::Object{{"path", json::Value(p.string())}}));
  }

};

TEST_F(ReadExecutableTest, InvokeWritesTheBytesUnchanged) {
  const std::string content("\x89PNG\r\n\x1a\n\0\n\xff end", 15);
  write_file(data() / "raw.png", content);
  auto r = invoke("read_image_file_binary", path_args(data() / "raw.png"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, content);
  EXPECT_EQ(r.err, "");

  auto text = invoke("read_image_file", path_args(data() / "raw.png"));
  EXPECT_EQ(text.out, "\"" + base64::encode(content) + "\"\n");
  EXPECT_EQ(invoke("read_image_file", path_args(data() / "none.png")).out, "null\n");
  // No failure so far: the log holds nothing.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ReadExecutableTest, RefusalsAreErrorTextsWithOneEvent) {
  auto outside = invoke("read_image_file_binary", path_args("/etc/hostname"));
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "Failed to read image: path is outside the allowed folders\n");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"file_read")"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hostname"), std::string::npos) << lines[0];

  // An argument the command cannot decode records nothing.
  auto bad = invoke("read_image_file_binary", R"({"path":1})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(log_lines().size(), 1u);

  auto thumb = invoke("read_image_thumbnail_binary", path_args("/etc/hostname"));
  EXPECT_EQ(thumb.err, "Image path is outside the allowed folders\n");
  auto del = invoke("delete_image_file", path_args("/etc/hostname"));
  EXPECT_EQ(del.err, "数据格式错误：拒绝处理当前数据目录以外的文件：/etc/hostname\n");
  EXPECT_EQ(log_lines().size(), 1u);  // neither records an event
}

TEST_F(ReadExecutableTest, BridgeAnswersThumbnailsAsBase64Bytes) {
  image::Image img;
  img.width = 288;
  img.height = 96;
  img.color = image::ColorType::Rgb8;
  img.data.assign(std::size_t{288} * 96 * 3, 0x80);
  auto png = image::encode_png(img);
  ASSERT_TRUE(png.ok());
  {
    std::ofstream out(data() / "wide.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  const std::string line = json::to_compact(json::Value(json::Object{
      {"id", json::Value(7)},
      {"cmd", json::Value("read_image_thumbnail_binary")},
      {"args", json::Value(json::Object{{"path", json::Value((data() / "wide.png").string())}})}}));
  auto r = run_process(TOVALINE_EXE, {"bridge"}, env(), line + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reply = json::parse(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(reply.ok()) << r.out;
  const json::Value* bytes = reply->get("bytes");
  ASSERT_TRUE(bytes && bytes->is_string()) << r.out;
  auto thumb = base64::decode(bytes->as_string());
  ASSERT_TRUE(thumb.ok());
  auto info = image::read_info(*thumb, image::Format::Png);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->width, 144u);
  EXPECT_EQ(info->height, 48u);
}

}  // namespace
}  // namespace tova::testing
