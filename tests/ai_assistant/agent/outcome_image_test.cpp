// Images for the model: size limits, fitting into 1600 × 1600, PNG re-encoding, and that the local
// path of a record image never reaches the model's text.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ai_assistant/agent/outcome.h"
#include "core/base64.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace outcome_image_test {

using Bytes = std::vector<std::uint8_t>;

// Checks, against real files in a scratch directory, how an image becomes an attachment and what a
// tool answer then says about it. The first tests call load_image_for_model directly on generated
// PNG, JPEG, HDR and broken files, and decode the base64 attachment again so that real pixels are
// compared. The later ones wrap a path in a JSON-RPC answer and pass it through
// shape_tool_outcome, which reports the same loading errors inside a JSON object. Expected error
// texts and content are compared as exact strings, so any change of wording must be made here too.
Bytes png_of(std::uint32_t width, std::uint32_t height) {
  image::Image picture;
  picture.width = width;
  picture.height = height;
  picture.color = image::ColorType::Rgb8;
  picture.data.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < picture.data.size(); ++i) picture.data[i] = static_cast<std::uint8_t>(i * 7);
  auto png = image::encode_png(picture);
  EXPECT_TRUE(png.ok());
  return png.ok() ? std::move(png).value() : Bytes();
}

// GoogleTest builds a new fixture object for each test, so files written through scratch_ in one
// test are not shared through it with another.
class ModelImageTest : public ::testing::Test {
 protected:
  // Opening the stream truncates an existing file, so a loop may reuse one name. The stream closes
  // on return, which flushes the bytes before the caller reads the path.
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const std::filesystem::path path = scratch_.path() / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A file of `size` bytes that is no image (a zero byte matches no signature).
  std::filesystem::path write_sized(const std::string& name, std::uint64_t size) {
    const std::filesystem::path path = scratch_.path() / name;
    { std::ofstream out(path, std::ios::binary); }
    // The stream above is closed by its own block before the file is resized. Growing the file
    // fills it with zero bytes, so no 20 MiB buffer is needed; size 0 leaves it empty.
    std::filesystem::resize_file(path, size);
    return path;
  }
  // Decodes an attachment back into pixels.
  static image::Image attached_pixels(const ImageAttachment& attachment) {
    auto bytes = base64::decode(attachment.base64);
    EXPECT_TRUE(bytes.ok());
    // Looks at the bytes themselves, since the attachment's mime_type is only a label.
    EXPECT_EQ(image::guess_format(*bytes), std::optional<image::Format>(image::Format::Png));
    auto decoded = image::decode_any(*bytes);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? std::move(decoded).value() : image::Image();
  }

  testing::ScratchDir scratch_;
};

TEST_F(ModelImageTest, FitsIntoTheSideLimit) {
  struct Row {
    std::uint32_t width, height, want_width, want_height;
  };
  // The longer side becomes 1600 and the other follows the ratio: 1000 * 1600 / 3000 = 533.3 gives
  // 533, and 1600 * 1600 / 1601 = 1599.0006 gives 1599. For 4000 x 1 the result would be 0.4,
  // hence the floor of one pixel.
  const Row rows[] = {
      {3000, 1000, 1600, 533},  // wider than the limit
      {1000, 3000, 533, 1600},  // taller than the limit
      {1600, 1600, 1600, 1600}, // exactly the limit stays
      {1601, 1600, 1600, 1599}, // one pixel over
      {4000, 1, 1600, 1},       // a side never shrinks below one pixel
      {1, 1, 1, 1},             // tiny images are not enlarged
      {40, 30, 40, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const auto path = write("img.png", png_of(row.width, row.height));
    auto loaded = load_image_for_model(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->width, row.want_width);
    EXPECT_EQ(loaded->height, row.want_height);
    EXPECT_EQ(loaded->attachment.mime_type, "image/png");
    // The name is fixed and does not follow the file, which is called img.png here.
    EXPECT_EQ(loaded->attachment.name, std::optional<std::string>("record_image.png"));
    // The reported size and the size of the encoded pixels are separate values, so both are
    // compared with the row.
    const image::Image pixels = attached_pixels(loaded->attachment);
    EXPECT_EQ(pixels.width, row.want_width);
    EXPECT_EQ(pixels.height, row.want_height);
  }
}

TEST_F(ModelImageTest, UnscaledImageKeepsItsPixels) {
  // 1600 x 1600 is the largest size that needs no scaling. Decoded pixels are compared because two
  // valid PNG encodings of one picture may differ in their bytes.
  const Bytes png = png_of(1600, 1600);
  auto loaded = load_image_for_model(write("same.png", png));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto original = image::decode_any(png);
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(attached_pixels(loaded->attachment).data, original->data);
}

TEST_F(ModelImageTest, OtherFormatsAreSentAsPng) {
  // A uniform grey of 64 * 48 * 3 = 9216 samples. JPEG is lossy, so the test compares dimensions
  // and leaves sample values alone.
  Bytes samples(64 * 48 * 3, 0x80);
  const Bytes jpeg = image::fixtures::make_jpeg(64, 48, 3, samples);
  auto loaded = load_image_for_model(write("photo.jpg", jpeg));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->width, 64u);
  EXPECT_EQ(loaded->height, 48u);
  EXPECT_EQ(attached_pixels(loaded->attachment).width, 64u);
}

TEST_F(ModelImageTest, FailuresInStepOrder) {
  struct Row {
    const char* name;
    std::filesystem::path path;
    const char* error;
  };
  // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together. Cutting at
  // 40 keeps both, so the file is still recognised as PNG but has no usable pixel data.
  const Bytes truncated_png = [] {
    Bytes png = png_of(20, 20);
    png.resize(40);
    return png;
  }();
  // big.png is both too large and not an image, so its size error proves that the size is checked
  // before the format. An empty file gets the same message as an oversized one.
  const Row rows[] = {
      {"missing file", scratch_.path() / "absent.png", "无法读取目标图片文件"},
      {"empty file", write_sized("empty.png", 0), "图片体积超出多模态读取上限（20 MiB）"},
      {"20 MiB and one byte", write_sized("big.png", 20ull * 1024 * 1024 + 1), "图片体积超出多模态读取上限（20 MiB）"},
      // Exactly the limit passes the size check and fails only as an image.
      {"exactly 20 MiB, not an image", write_sized("limit.bin", 20ull * 1024 * 1024),
       "图片格式暂不支持多模态读取，请先运行内置 OCR"},
      {"text file", write("notes.png", Bytes{'h', 'e', 'l', 'l', 'o'}), "图片格式暂不支持多模态读取，请先运行内置 OCR"},
      {"broken png", write("broken.png", truncated_png), "图片格式暂不支持多模态读取，请先运行内置 OCR"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto loaded = load_image_for_model(row.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), row.error);
  }
}

TEST_F(ModelImageTest, DecodableButNotPngEncodableIsAConversionFailure) {
  // Radiance HDR decodes to float samples, which PNG cannot carry.
  const Bytes hdr = image::fixtures::make_hdr(4, 4, Bytes(4 * 4 * 4, 0x80));
  // Decoding succeeds and encoding fails, so the message differs from the one for an unsupported
  // format.
  auto loaded = load_image_for_model(write("light.hdr", hdr));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "转换多模态图片数据失败");
}

// Puts the path into the text content and the structured content, and its last component into
// fileName, so a leak from any of these places can show up in the shaped outcome.
json::Value image_path_response(const std::string& path) {
  json::Object structured;
  structured.append("recordId", "rec-1");
  structured.append("path", path);
  structured.append("fileName", std::filesystem::path(path).filename().string());
  json::Object result;
  result.append("content", json::Array{json::Value(json::Object{{"type", "text"}, {"text", path}})});
  result.append("structuredContent", std::move(structured));
  json::Object response;
  response.append("jsonrpc", "2.0");
  response.append("id", 1);
  response.append("result", std::move(result));
  return response;
}

TEST_F(ModelImageTest, ImagePathBecomesPixelsAndNeverReachesTheModel) {
  const auto path = write("tovaline-secret-folder-image.png", png_of(3000, 1000));
  const ToolOutcome outcome = shape_tool_outcome("get_record_image_path", image_path_response(path.string()), std::nullopt);
  EXPECT_EQ(outcome.content,
            R"({"status":"ok","imageAttached":true,"width":1600,"height":533,"note":"Image pixels attached for visual inspection; local filesystem path redacted."})");
  // Must be fatal, because the next line indexes images[0].
  ASSERT_EQ(outcome.images.size(), 1u);
  EXPECT_EQ(attached_pixels(outcome.images[0]).width, 1600u);
  EXPECT_EQ(outcome.trace.status, "completed");
  EXPECT_EQ(outcome.trace.summary, std::optional<std::string>("已按需读取图片画面"));
  // The exact comparison above already rules the path out; these two searches state the rule
  // separately, so it stays guarded when the expected wording is updated.
  EXPECT_EQ(outcome.content.find("tovaline-secret-folder"), std::string::npos);
  EXPECT_EQ(outcome.content.find(scratch_.path().string()), std::string::npos);
}

TEST_F(ModelImageTest, UnloadableImageIsAFailedObjectWithoutThePath) {
  // Each file name contains "private" and none of the error texts does, so one search at the end
  // of the loop covers every row.
  const std::vector<std::pair<std::filesystem::path, std::string>> rows = {
      {scratch_.path() / "gone-private.png", "无法读取目标图片文件"},
      {write("private-notes.png", Bytes{'n', 'o', 't'}), "图片格式暂不支持多模态读取，请先运行内置 OCR"},
      {write_sized("private-huge.png", 20ull * 1024 * 1024 + 1), "图片体积超出多模态读取上限（20 MiB）"},
  };
  for (const auto& [path, error] : rows) {
    SCOPED_TRACE(path.string());
    const ToolOutcome outcome =
        shape_tool_outcome("get_record_image_path", image_path_response(path.string()), std::nullopt);
    // The error is inserted unescaped, which works because these messages contain no quotes or
    // backslashes.
    EXPECT_EQ(outcome.content, std::string(R"({"status":"failed","error":")") + error + "\"}");
    EXPECT_TRUE(outcome.images.empty());
    // The image could not be attached, yet the tool itself ran.
    EXPECT_EQ(outcome.trace.status, "completed");
    EXPECT_EQ(outcome.content.find("private"), std::string::npos);
  }
}

TEST_F(ModelImageTest, FailedImageToolShowsOnlyTheErrorObject) {
  // A failing call is never opened as an image, and its structured answer (with the path) stays out.
  const auto path = write("kept-out.png", png_of(10, 10));
  json::Value response = image_path_response(path.string());
  // A reference into response, so the edits below change the answer that is passed on.
  // structuredContent keeps its path, and the file is a valid PNG, so a missing attachment cannot
  // be blamed on loading.
  json::Object& result = response.as_object().find("result")->as_object();
  result.set("content", json::Array{json::Value(json::Object{{"type", "text"}, {"text", "AI_RECORD_UNAVAILABLE: x"}})});
  result.append("isError", true);
  const ToolOutcome outcome = shape_tool_outcome("get_record_image_path", response, std::nullopt);
  EXPECT_EQ(outcome.trace.status, "failed");
  EXPECT_TRUE(outcome.images.empty());
  EXPECT_EQ(outcome.content, R"({"isError":true,"error":"AI_RECORD_UNAVAILABLE: x"})");
}

TEST_F(ModelImageTest, OnlyTheImageToolAttachesImages) {
  const auto path = write("other-tool.png", png_of(10, 10));
  // The answer has the same shape as in the image tests and points to a loadable PNG; the tool
  // name alone decides that nothing is attached.
  const ToolOutcome outcome = shape_tool_outcome("read_record_text", image_path_response(path.string()), std::nullopt);
  EXPECT_TRUE(outcome.images.empty());
}

}  // namespace outcome_image_test
}  // namespace tova::ai_assistant
