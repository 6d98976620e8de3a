/*
 * Turns one recognition request into the JSON text sent to a model server, without doing any I/O.
 * The structs mirror the two request shapes, and the describe overloads give them their JSON keys
 * for json::encode_text. build_generate_body picks the shape by backend: a flat prompt and image
 * list for Ollama, otherwise a chat with a single user message whose content mixes text and image
 * parts. The profile decides the temperature and, in the chat shape, the order of the parts as
 * well.
 */
#include "model_ocr/generate_body.h"

#include <variant>

#include "core/json_record.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

namespace {

// Both values are optional so that "not set" stays apart from a real 0, which is the temperature
// some profiles ask for.
struct OllamaGenerateOptions {
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::int32_t> temperature;
};

struct OllamaGenerateBody {
  std::string model;
  std::string prompt;
  std::vector<std::string> images;
  // Nothing below changes this, so whoever sends the body has to read a streamed answer.
  bool stream = true;
  std::int32_t keep_alive = -1;  // keep the model resident after the answer
  std::optional<OllamaGenerateOptions> options;
};

struct LlamaChatImageUrl {
  std::string url;
};

struct LlamaChatContentPart {
  struct Text {
    std::string text;
  };
  struct ImageUrl {
    LlamaChatImageUrl image_url;
  };
  // Holds one kind of part at a time; the "type" key written by the union's description tells the
  // server which.
  std::variant<Text, ImageUrl> part;
};

struct LlamaChatMessage {
  std::string role;
  std::vector<LlamaChatContentPart> content;
};

struct LlamaChatBody {
  std::string model;
  std::vector<LlamaChatMessage> messages;
  bool stream = true;
  std::optional<std::int32_t> temperature;
};

const json::Record<OllamaGenerateOptions>& describe(json::Tag<OllamaGenerateOptions>) {
  using O = OllamaGenerateOptions;
  static const auto& r = json::describe_record<O>("OllamaGenerateOptions", [](auto& r) {
    r.field("num_ctx", &O::num_ctx).omit_empty();
    r.field("temperature", &O::temperature).omit_empty();
  });
  return r;
}

const json::Record<OllamaGenerateBody>& describe(json::Tag<OllamaGenerateBody>) {
  using B = OllamaGenerateBody;
  static const auto& r = json::describe_record<B>("OllamaGenerateBody", [](auto& r) {
    r.field("model", &B::model);
    r.field("prompt", &B::prompt);
    r.field("images", &B::images);
    r.field("stream", &B::stream);
    r.field("keep_alive", &B::keep_alive);
    r.field("options", &B::options).omit_empty();
  });
  return r;
}

const json::Record<LlamaChatImageUrl>& describe(json::Tag<LlamaChatImageUrl>) {
  static const auto& r = json::describe_record<LlamaChatImageUrl>(
      "LlamaChatImageUrl", [](auto& r) { r.field("url", &LlamaChatImageUrl::url); });
  return r;
}

const json::Union<LlamaChatContentPart>& describe(json::Tag<LlamaChatContentPart>) {
  using P = LlamaChatContentPart;
  static const auto& u = json::describe_union<P>("LlamaChatContentPart", "type", &P::part, [](auto& u) {
    u.alternative(json::Tag<P::Text>{}, kPartTypeText, "Text", [](auto& r) { r.field("text", &P::Text::text); });
    u.alternative(json::Tag<P::ImageUrl>{}, kPartTypeImageUrl, "ImageUrl",
                  [](auto& r) { r.field("image_url", &P::ImageUrl::image_url); });
  });
  return u;
}

const json::Record<LlamaChatMessage>& describe(json::Tag<LlamaChatMessage>) {
  using M = LlamaChatMessage;
  static const auto& r = json::describe_record<M>("LlamaChatMessage", [](auto& r) {
    r.field("role", &M::role);
    r.field("content", &M::content);
  });
  return r;
}

const json::Record<LlamaChatBody>& describe(json::Tag<LlamaChatBody>) {
  using B = LlamaChatBody;
  static const auto& r = json::describe_record<B>("LlamaChatBody", [](auto& r) {
    r.field("model", &B::model);
    r.field("messages", &B::messages);
    r.field("stream", &B::stream);
    r.field("temperature", &B::temperature).omit_empty();
  });
  return r;
}

// An empty optional compares unequal to every profile name, so a call without a profile gives
// false.
bool generate_body_zero_temperature(std::optional<std::string_view> profile) {
  return profile == kProfileHunyuanOcr || profile == kProfileGlmOcr;
}

// An image that already starts as a data URL passes unchanged; anything else is taken as a bare
// PNG payload and gets the prefix. Only this chat shape needs it, as the Ollama body carries the
// images as they came.
std::string generate_body_image_url(const std::string& image) {
  if (image.starts_with(kDataUrlStart)) return image;
  std::string url;
  url.reserve(kPngDataUrlStart.size() + image.size());
  url += kPngDataUrlStart;
  url += image;
  return url;
}

}  // namespace

std::string build_generate_body(RemoteBackend backend, std::string_view model, std::string_view prompt,
                                const std::vector<std::string>& images, std::uint32_t num_ctx,
                                std::optional<std::string_view> profile) {
  const std::optional<std::int32_t> temperature =
      generate_body_zero_temperature(profile) ? std::optional<std::int32_t>(0) : std::nullopt;
  if (backend == RemoteBackend::Ollama) {
    OllamaGenerateBody body;
    body.model = std::string(model);
    body.prompt = std::string(prompt);
    body.images = images;
    OllamaGenerateOptions options;
    // Zero stands for "no context size asked for" and leaves the key out. Only the Ollama body has
    // a place for this value.
    if (num_ctx != 0) options.num_ctx = num_ctx;
    options.temperature = temperature;
    // Attached only when something is set: num_ctx 8192 without a profile gives {"num_ctx":8192},
    // 0 with a zero-temperature profile gives {"temperature":0}, and 0 without a profile gives no
    // "options" key.
    if (options.num_ctx || options.temperature) body.options = options;
    return json::encode_text(body);
  }
  LlamaChatMessage message{std::string(kRoleUser), {}};
  // The order of the parts depends on the profile: two images and a prompt become image, image,
  // text for this one, and text, image, image for the others or none.
  const bool prompt_last = profile == kProfileHunyuanOcr;
  auto add_prompt = [&] {
    // An empty prompt adds no part, so the message then holds the images alone.
    if (!prompt.empty()) message.content.push_back({LlamaChatContentPart::Text{std::string(prompt)}});
  };
  if (!prompt_last) add_prompt();
  for (const std::string& image : images) {
    message.content.push_back({LlamaChatContentPart::ImageUrl{{generate_body_image_url(image)}}});
  }
  if (prompt_last) add_prompt();
  LlamaChatBody body;
  body.model = std::string(model);
  body.messages.push_back(std::move(message));
  body.temperature = temperature;
  return json::encode_text(body);
}

}  // namespace tova::model_ocr
