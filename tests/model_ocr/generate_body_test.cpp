// The generate bodies byte for byte: key order, the options and temperature each profile asks
// for, the place of the prompt among the llama.cpp parts, and how each image text is sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model_ocr/generate_body.h"

namespace tova::model_ocr {
namespace {

struct GenerateBodyCase {
  const char* name;
  RemoteBackend backend;
  const char* prompt;
  std::vector<std::string> images;
  std::uint32_t num_ctx;
  std::optional<std::string> profile;
  const char* expected;
};

TEST(GenerateBodyTest, OllamaBodies) {
  const std::vector<std::string> two = {"AAAA", "data:image/jpeg;base64,BBBB"};
  const GenerateBodyCase cases[] = {
      {"no options", RemoteBackend::Ollama, "Read", two, 0, std::nullopt,
       R"({"model":"m","prompt":"Read","images":["AAAA","data:image/jpeg;base64,BBBB"],"stream":true,"keep_alive":-1})"},
      {"other profile is the general shape", RemoteBackend::Ollama, "Read", {"AAAA"}, 0, "paddle",
       R"({"model":"m","prompt":"Read","images":["AAAA"],"stream":true,"keep_alive":-1})"},
      {"context only", RemoteBackend::Ollama, "Read", {"AAAA"}, 8192, std::nullopt,
       R"({"model":"m","prompt":"Read","images":["AAAA"],"stream":true,"keep_alive":-1,"options":{"num_ctx":8192}})"},
      {"temperature only", RemoteBackend::Ollama, "", {"AAAA"}, 0, "glm_ocr",
       R"({"model":"m","prompt":"","images":["AAAA"],"stream":true,"keep_alive":-1,"options":{"temperature":0}})"},
      {"context then temperature", RemoteBackend::Ollama, "Read", {"AAAA"}, 4096, "hunyuan_ocr",
       R"({"model":"m","prompt":"Read","images":["AAAA"],"stream":true,"keep_alive":-1,"options":{"num_ctx":4096,"temperature":0}})"},
      {"profile compared byte for byte", RemoteBackend::Ollama, "Read", {"AAAA"}, 0, "GLM_OCR",
       R"({"model":"m","prompt":"Read","images":["AAAA"],"stream":true,"keep_alive":-1})"},
  };
  for (const GenerateBodyCase& c : cases) {
    EXPECT_EQ(build_generate_body(c.backend, "m", c.prompt, c.images, c.num_ctx, c.profile), c.expected) << c.name;
  }
}

TEST(GenerateBodyTest, LlamaCppBodies) {
  const std::vector<std::string> two = {"AAAA", "data:image/jpeg;base64,BBBB"};
  const std::string images_json =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB"}})";
  const std::string text_json = R"({"type":"text","text":"Read"})";
  auto body = [](const std::string& content, const std::string& tail) {
    return R"({"model":"m","messages":[{"role":"user","content":[)" + content + R"(]}],"stream":true)" + tail + "}";
  };
  const std::string general = body(text_json + "," + images_json, "");
  const std::string prompt_last = body(images_json + "," + text_json, R"(,"temperature":0)");
  const std::string no_text = body(images_json, "");
  const std::string no_text_cold = body(images_json, R"(,"temperature":0)");
  struct Case {
    const char* name;
    const char* prompt;
    std::uint32_t num_ctx;
    std::optional<std::string> profile;
    std::string expected;
  } cases[] = {
      {"prompt first, context not sent", "Read", 8192, std::nullopt, general},
      {"other profile", "Read", 0, "anything", general},
      {"hunyuan puts the prompt last", "Read", 0, "hunyuan_ocr", prompt_last},
      {"glm keeps the prompt first", "Read", 0, "glm_ocr", body(text_json + "," + images_json, R"(,"temperature":0)")},
      {"empty prompt, general", "", 0, std::nullopt, no_text},
      {"empty prompt, hunyuan", "", 0, "hunyuan_ocr", no_text_cold},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_generate_body(RemoteBackend::LlamaCpp, "m", c.prompt, two, c.num_ctx, c.profile), c.expected)
        << c.name;
  }
}

TEST(GenerateBodyTest, TextIsEscapedAsJson) {
  EXPECT_EQ(build_generate_body(RemoteBackend::Ollama, "a\"b", "line\nnext \\ \u00e9", {"AA=="}, 0, std::nullopt),
            "{\"model\":\"a\\\"b\",\"prompt\":\"line\\nnext \\\\ \u00e9\",\"images\":[\"AA==\"],\"stream\":true,"
            "\"keep_alive\":-1}");
}

}  // namespace
}  // namespace tova::model_ocr
