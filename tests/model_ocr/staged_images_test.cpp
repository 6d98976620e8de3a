// Taking staged images out for a recognition: the media type a data URL names, the encoding per
// backend, and that a refused list of ids leaves every staged image where it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/staged_images.h"

namespace tova::model_ocr {
namespace {

// The values are ints because a braced list of char would reject a constant such as 0x89 as
// narrowing where char is signed. One char is appended per value, so zero bytes are kept and the
// length equals the length of the list.
std::string staged_test_bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The answer for unknown bytes is also image/png, so a png row for a short or foreign input shows
// the fallback, not a detection. The pairs sit at the edge of a signature: FF D8 FF is a JPEG,
// while FF D8 falls back.
TEST(StagedImageMediaTypeTest, SignaturesAndShortInputs) {
  struct Case {
    std::string bytes;
    std::string_view media;
  };
  const std::string png = staged_test_bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  // The RIFF rows pass an explicit length, since a string built from the bare literal would end at
  // its first zero byte. They show that both marks count: RIFF at offset 0 and WEBP at offset 8,
  // so the shortest match has 12 bytes.
  const std::vector<Case> cases = {
      {png, "image/png"},
      {png + "rest", "image/png"},
      {png.substr(0, 7), "image/png"},  // short of the signature: unknown, which is also png
      {staged_test_bytes({0xFF, 0xD8, 0xFF}), "image/jpeg"},
      {staged_test_bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00}), "image/jpeg"},
      {staged_test_bytes({0xFF, 0xD8}), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a....", "image/gif"},
      {"GIF88a", "image/png"},
      {"GIF8", "image/png"},
      {"BM", "image/bmp"},
      {"BM\x01\x02", "image/bmp"},
      {"B", "image/png"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), "image/png"},  // 11 bytes: too short for webp
      {std::string("RIFF\0\0\0\0WAVE", 12), "image/png"},
      {"WEBP", "image/png"},
      {staged_test_bytes({0xFF}), "image/png"},
      {std::string(1, '\0'), "image/png"},
      {"", "image/png"},
      {"plain text", "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staged_image_media_type(c.bytes), c.media) << ::testing::PrintToString(c.bytes);
  }
}

// Converting char to uint8_t works modulo 256, so a negative char comes out as the byte it stood
// for, for example 0xFF as 255.
std::vector<std::uint8_t> staged_test_vector(std::string_view bytes) { return {bytes.begin(), bytes.end()}; }

// The registry is filled by hand instead of through staging, which leaves the ids, owners and
// bytes to the fixture. GoogleTest builds a new fixture for every test, so images taken in one are
// back in the next.
class TakeStagedImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.images["r1:1"] = {"r1", staged_test_vector(staged_test_bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x01}))};
    registry.images["r1:2"] = {"r1", staged_test_vector("GIF89a-body")};
    registry.images["r1:3"] = {"r1", staged_test_vector("x")};
    registry.images["r2:4"] = {"r2", staged_test_vector("BMother")};
  }

  // Sorting makes the comparison independent of the map's iteration order. The bytes are not part
  // of the entries, so a check of the contents has to look at the registry itself.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, image] : registry.images) out.push_back(id + "=" + image.request_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  OcrImageRegistry registry;
};

// The ids are given as r1:3 before r1:1, so a result in registry order would fail. The strings
// carry no "data:" prefix for this backend.
TEST_F(TakeStagedImagesTest, OllamaGetsPlainBase64InTheOrderOfTheIds) {
  auto taken = take_staged_images(registry, "r1", {"r1:3", "r1:1"}, RemoteBackend::Ollama);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(*taken, (std::vector<std::string>{base64::encode(std::string_view("x")),
                                              base64::encode(staged_test_bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x01}))}));
  // r1:2 belongs to the same request but was not named, so it stays.
  EXPECT_EQ(ids(), (std::vector<std::string>{"r1:2=r1", "r2:4=r2"}));
}

TEST_F(TakeStagedImagesTest, LlamaCppGetsDataUrlsWithTheMediaTypeOfTheBytes) {
  auto taken = take_staged_images(registry, "r1", {"r1:1", "r1:2", "r1:3"}, RemoteBackend::LlamaCpp);
  ASSERT_TRUE(taken.ok()) << taken.error();
  // For the JPEG, the bytes FF D8 FF encode to "/9j/" and the remaining DB 01 to "2wE=", with one
  // padding character.
  EXPECT_EQ(*taken, (std::vector<std::string>{
                        "data:image/jpeg;base64,/9j/2wE=",
                        "data:image/gif;base64," + base64::encode(std::string_view("GIF89a-body")),
                        "data:image/png;base64,eA==",  // one byte: no signature fits
                    }));
  EXPECT_EQ(ids(), (std::vector<std::string>{"r2:4=r2"}));
  // Taken images are gone: naming them again finds nothing.
  auto again = take_staged_images(registry, "r1", {"r1:1"}, RemoteBackend::LlamaCpp);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "staged OCR image not found: r1:1");
}

TEST_F(TakeStagedImagesTest, AnEmptyListTakesNothing) {
  auto taken = take_staged_images(registry, "r1", {}, RemoteBackend::Ollama);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(registry.images.size(), 4u);
}

TEST_F(TakeStagedImagesTest, ARefusedListLeavesTheRegistryUnchanged) {
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  // In the first row the second r1:1 is reported as a duplicate and not as missing, so its first
  // mention has not been removed while the list is still being checked.
  const std::vector<Case> cases = {
      {{"r1:1", "r1:2", "r1:1"}, "duplicate staged OCR image: r1:1"},
      {{"r1:1", "r1:9"}, "staged OCR image not found: r1:9"},
      {{"r1:1", "r2:4"}, "staged OCR image belongs to another request"},
      // The first failing check in the order of the ids decides.
      {{"r1:9", "r2:4"}, "staged OCR image not found: r1:9"},
      {{"r2:4", "r1:9"}, "staged OCR image belongs to another request"},
      {{"r1:2", "r1:2", "r2:4"}, "duplicate staged OCR image: r1:2"},
      {{"R1:1"}, "staged OCR image not found: R1:1"},
  };
  const auto before = ids();
  // The rows and both backends share one registry, which works because a refusal changes nothing.
  // ASSERT_FALSE ends the test on an unexpected success, since later rows would then start from a
  // registry with images missing.
  for (const auto& c : cases) {
    for (auto backend : {RemoteBackend::Ollama, RemoteBackend::LlamaCpp}) {
      auto taken = take_staged_images(registry, "r1", c.ids, backend);
      ASSERT_FALSE(taken.ok()) << ::testing::PrintToString(c.ids);
      EXPECT_EQ(taken.error(), c.error);
      EXPECT_EQ(ids(), before) << ::testing::PrintToString(c.ids);
    }
  }
  // The owner is compared byte for byte: a request id that differs only in case owns nothing.
  auto other_case = take_staged_images(registry, "R1", {"r1:1"}, RemoteBackend::Ollama);
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error(), "staged OCR image belongs to another request");
  EXPECT_EQ(ids(), before);
  // The bytes are still intact after the refusals.
  EXPECT_EQ(registry.images.at("r1:2").bytes, staged_test_vector("GIF89a-body"));
}

}  // namespace
}  // namespace tova::model_ocr
