// Gemini generateContent.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai_assistant/client/wire/common.h"
#include "ai_assistant/client/wire/families.h"
#include "core/json_record.h"

namespace tova::ai_assistant::client::wire {

namespace gemini {

// ---- Request -----------------------------------------------------------------------------------

struct InlineData {
  std::string mimeType;
  std::string data;
};

const json::Record<InlineData>& describe(json::Tag<InlineData>) {
  static const auto& r = json::describe_record<InlineData>("InlineData", [](auto& r) {
    r.field("mimeType", &InlineData::mimeType);
    r.field("data", &InlineData::data);
  });
  return r;
}

struct FunctionCall {
  std::string name;
  json::Value args;
};

const json::Record<FunctionCall>& describe(json::Tag<FunctionCall>) {
  static const auto& r = json::describe_record<FunctionCall>("FunctionCall", [](auto& r) {
    r.field("name", &FunctionCall::name);
    r.field("args", &FunctionCall::args);
  });
  return r;
}

struct ResponseBody {
  std::string content;
};

const json::Record<ResponseBody>& describe(json::Tag<ResponseBody>) {
  static const auto& r = json::describe_record<ResponseBody>(
      "FunctionResponseBody", [](auto& r) { r.field("content", &ResponseBody::content); });
  return r;
}

struct FunctionResponse {
  std::string name;
  ResponseBody response;
};

const json::Record<FunctionResponse>& describe(json::Tag<FunctionResponse>) {
  static const auto& r = json::describe_record<FunctionResponse>("FunctionResponse", [](auto& r) {
    r.field("name", &FunctionResponse::name);
    r.field("response", &FunctionResponse::response);
  });
  return r;
}

// One member set per part.
struct Part {
  std::optional<std::string> text;
  std::optional<InlineData> inlineData;
  std::optional<FunctionCall> functionCall;
  std::optional<FunctionResponse> functionResponse;
};

const json::Record<Part>& describe(json::Tag<Part>) {
  static const auto& r = json::describe_record<Part>("Part", [](auto& r) {
    r.field("text", &Part::text).omit_empty();
    r.field("inlineData", &Part::inlineData).omit_empty();
    r.field("functionCall", &Part::functionCall).omit_empty();
    r.field("functionResponse", &Part::functionResponse).omit_empty();
  });
  return r;
}

struct Content {
  std::string role;
  std::vector<Part> parts;
};

const json::Record<Content>& describe(json::Tag<Content>) {
  static const auto& r = json::describe_record<Content>("Content", [](auto& r) {
    r.field("role", &Content::role);
    r.field("parts", &Content::parts);
  });
  return r;
}

struct Instruction {
  std::vector<Part> parts;
};

const json::Record<Instruction>& describe(json::Tag<Instruction>) {
  static const auto& r =
      json::describe_record<Instruction>("SystemInstruction", [](auto& r) { r.field("parts", &Instruction::parts); });
  return r;
}

struct FunctionDeclaration {
  std::string name;
  std::string description;
  json::Value parameters;
};

const json::Record<FunctionDeclaration>& describe(json::Tag<FunctionDeclaration>) {
  static const auto& r = json::describe_record<FunctionDeclaration>("FunctionDeclaration", [](auto& r) {
    r.field("name", &FunctionDeclaration::name);
    r.field("description", &FunctionDeclaration::description);
    r.field("parameters", &FunctionDeclaration::parameters);
  });
  return r;
}

struct ToolSet {
  std::vector<FunctionDeclaration> functionDeclarations;
};

const json::Record<ToolSet>& describe(json::Tag<ToolSet>) {
  static const auto& r = json::describe_record<ToolSet>(
      "Tool", [](auto& r) { r.field("functionDeclarations", &ToolSet::functionDeclarations); });
  return r;
}

struct ThinkingConfig {
  std::uint32_t thinkingBudget = 0;
  std::optional<bool> includeThoughts;
};

const json::Record<ThinkingConfig>& describe(json::Tag<ThinkingConfig>) {
  static const auto& r = json::describe_record<ThinkingConfig>("ThinkingConfig", [](auto& r) {
    r.field("thinkingBudget", &ThinkingConfig::thinkingBudget);
    r.field("includeThoughts", &ThinkingConfig::includeThoughts).omit_empty();
  });
  return r;
}

struct GenerationConfig {
  std::optional<double> temperature;
  std::optional<std::uint32_t> maxOutputTokens;
  std::optional<ThinkingConfig> thinkingConfig;
};

const json::Record<GenerationConfig>& describe(json::Tag<GenerationConfig>) {
  static const auto& r = json::describe_record<GenerationConfig>("GenerationConfig", [](auto& r) {
    r.field("temperature", &GenerationConfig::temperature).omit_empty();
    r.field("maxOutputTokens", &GenerationConfig::maxOutputTokens).omit_empty();
    r.field("thinkingConfig", &GenerationConfig::thinkingConfig).omit_empty();
  });
  return r;
}

struct Request {
  std::vector<Content> contents;
  std::optional<Instruction> systemInstruction;
  std::vector<ToolSet> tools;
  std::optional<GenerationConfig> generationConfig;
};

const json::Record<Request>& describe(json::Tag<Request>) {
  static const auto& r = json::describe_record<Request>("GenerateContentRequest", [](auto& r) {
    r.field("contents", &Request::contents);
    r.field("systemInstruction", &Request::systemInstruction).omit_empty();
    r.field("tools", &Request::tools).omit_empty();
    r.field("generationConfig", &Request::generationConfig).omit_empty();
  });
  return r;
}

// ---- Answer ------------------------------------------------------------------------------------

struct FunctionCallIn {
  std::optional<std::string> id;
  std::optional<std::string> name;
  json::Value args;
};

const json::Record<FunctionCallIn>& describe(json::Tag<FunctionCallIn>) {
  static const auto& r = json::describe_record<FunctionCallIn>("FunctionCall", [](auto& r) {
    provider_record_rules(r);
    r.field("id", &FunctionCallIn::id);
    r.field("name", &FunctionCallIn::name);
    r.field("args", &FunctionCallIn::args);
  });
  return r;
}

struct PartIn {
  std::optional<std::string> text;
  std::optional<bool> thought;
  std::optional<std::string> thoughtSignature;
  std::optional<FunctionCallIn> functionCall;
};

const json::Record<PartIn>& describe(json::Tag<PartIn>) {
  static const auto& r = json::describe_record<PartIn>("Part", [](auto& r) {
    provider_record_rules(r);
    r.field("text", &PartIn::text);
    r.field("thought", &PartIn::thought);
    r.field("thoughtSignature", &PartIn::thoughtSignature);
    r.field("functionCall", &PartIn::functionCall);
  });
  return r;
}

struct ContentIn {
  std::optional<std::vector<PartIn>> parts;
};

const json::Record<ContentIn>& describe(json::Tag<ContentIn>) {
  static const auto& r = json::describe_record<ContentIn>("Content", [](auto& r) {
    provider_record_rules(r);
    r.field("parts", &ContentIn::parts);
  });
  return r;
}

struct CandidateIn {
  std::optional<ContentIn> content;
};

const json::Record<CandidateIn>& describe(json::Tag<CandidateIn>) {
  static const auto& r = json::describe_record<CandidateIn>("Candidate", [](auto& r) {
    provider_record_rules(r);
    r.field("content", &CandidateIn::content);
  });
  return r;
}

struct UsageIn {
  std::optional<std::int64_t> promptTokenCount;
  std::optional<std::int64_t> candidatesTokenCount;
  std::optional<std::int64_t> thoughtsTokenCount;
  std::optional<std::int64_t> cachedContentTokenCount;
  std::optional<std::int64_t> totalTokenCount;
};

const json::Record<UsageIn>& describe(json::Tag<UsageIn>) {
  static const auto& r = json::describe_record<UsageIn>("UsageMetadata", [](auto& r) {
    provider_record_rules(r);
    r.field("promptTokenCount", &UsageIn::promptTokenCount);
    r.field("candidatesTokenCount", &UsageIn::candidatesTokenCount);
    r.field("thoughtsTokenCount", &UsageIn::thoughtsTokenCount);
    r.field("cachedContentTokenCount", &UsageIn::cachedContentTokenCount);
    r.field("totalTokenCount", &UsageIn::totalTokenCount);
  });
  return r;
}

struct ResponseIn {
  std::optional<std::vector<CandidateIn>> candidates;
  std::optional<UsageIn> usageMetadata;
  json::Value error;
};

const json::Record<ResponseIn>& describe(json::Tag<ResponseIn>) {
  static const auto& r = json::describe_record<ResponseIn>("GenerateContentResponse", [](auto& r) {
    provider_record_rules(r);
    r.field("candidates", &ResponseIn::candidates);
    r.field("usageMetadata", &ResponseIn::usageMetadata);
    r.field("error", &ResponseIn::error);
  });
  return r;
}

// ---- Mapping -----------------------------------------------------------------------------------

std::optional<ThinkingConfig> thinking_config(std::optional<ReasoningLevel> level) {
  if (!level) return std::nullopt;
  switch (*level) {
    case ReasoningLevel::None:
      return ThinkingConfig{0, std::nullopt};
    case ReasoningLevel::Low:
      return ThinkingConfig{1024, true};
    case ReasoningLevel::Medium:
      return ThinkingConfig{4096, true};
    case ReasoningLevel::High:
      return ThinkingConfig{16384, true};
    case ReasoningLevel::Max:
      return ThinkingConfig{24576, true};
  }
  return std::nullopt;
}

// Gemini names a function response by its function: the latest call with that id before it.
std::string function_name_of(const std::vector<const ChatMessage*>& messages, std::size_t before,
                             const std::string& call_id) {
  for (std::size_t i = before; i-- > 0;) {
    if (messages[i]->role != ChatRole::Assistant) continue;
    for (const ChatPart& part : messages[i]->parts) {
      const auto* call = std::get_if<ToolCallPart>(&part);
      if (call != nullptr && call->call_id == call_id) return call->fn_name;
    }
  }
  // No such call: the id is the only name there is.
  return call_id;
}

Part text_part(std::string text) {
  Part p;
  p.text = std::move(text);
  return p;
}

std::vector<Content> contents_of(const ChatRequest& request) {
  const std::vector<const ChatMessage*> messages = wire_message_order(request);
  std::vector<Content> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& message = *messages[i];
    const std::string role = message.role == ChatRole::Assistant ? "model" : "user";
    // One turn per role, so that the answers to several calls share one user turn.
    if (out.empty() || out.back().role != role) out.push_back(Content{role, {}});
    std::vector<Part>& parts = out.back().parts;
    // Thoughts are not sent back: Gemini needs none of them for a later turn.
    for (const ChatPart& part : message.parts) {
      if (const auto* text = std::get_if<TextPart>(&part)) {
        if (!text->text.empty()) parts.push_back(text_part(text->text));
      } else if (const auto* image = std::get_if<ImagePart>(&part)) {
        Part p;
        p.inlineData = InlineData{image->mime_type, image->base64};
        parts.push_back(std::move(p));
      } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        if (message.role != ChatRole::Assistant) continue;
        Part p;
        p.functionCall = FunctionCall{call->fn_name, arguments_object(call->arguments)};
        parts.push_back(std::move(p));
      } else if (const auto* response = std::get_if<ToolResponsePart>(&part)) {
        if (message.role == ChatRole::Assistant) continue;
        Part p;
        p.functionResponse =
            FunctionResponse{function_name_of(messages, i, response->call_id), ResponseBody{response->text}};
        parts.push_back(std::move(p));
      }
    }
  }
  // Empty text parts are refused: one stands only for a turn that has nothing else.
  for (Content& content : out) {
    if (content.parts.empty()) content.parts.push_back(text_part(std::string()));
  }
  return out;
}

// The model's id as one path segment: anything but the unreserved characters is percent-encoded,
// so that no id can reach another path or add a query.
std::string model_segment(std::string_view model) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : model) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

Usage usage_of(const UsageIn& in) {
  Usage u;
  u.prompt_tokens = in.promptTokenCount;
  u.cached_tokens = in.cachedContentTokenCount;
  // Gemini counts thoughts apart from the candidates; the completion is both, as elsewhere.
  if (in.candidatesTokenCount || in.thoughtsTokenCount) {
    u.completion_tokens = in.candidatesTokenCount.value_or(0) + in.thoughtsTokenCount.value_or(0);
  }
  u.reasoning_tokens = in.thoughtsTokenCount;
  u.total_tokens = in.totalTokenCount;
  return u;
}

Status<ProviderError> read_response(const ResponseIn& response, StreamCapture& capture, const Emit& emit) {
  TOVA_CHECK(error_member_status(response.error));
  if (response.candidates && !response.candidates->empty()) {
    const CandidateIn& candidate = response.candidates->front();
    if (candidate.content && candidate.content->parts) {
      for (const PartIn& part : *candidate.content->parts) {
        if (part.functionCall) {
          const std::size_t index = capture.tool_calls_seen();
          std::string id = part.functionCall->id.value_or(std::string());
          if (id.empty()) id = "call_" + std::to_string(index);
          json::Value args = part.functionCall->args.is_null() ? json::Value(json::Object{}) : part.functionCall->args;
          capture.tool_call(index, id, part.functionCall->name.value_or(std::string()), args, emit);
        }
        if (part.text) {
          if (part.thought.value_or(false))
            capture.reasoning(*part.text, emit);
          else
            capture.text(*part.text, emit);
        }
        if (part.thoughtSignature) capture.signature(*part.thoughtSignature, emit);
      }
    }
  }
  if (response.usageMetadata) capture.set_usage(usage_of(*response.usageMetadata));
  return no_error();
}

// Every event a whole response of its own, the stream's end its only end marker.
struct Dialect {
  using Event = ResponseIn;
  static EventData sort(std::string_view& data) { return skip_blank_data(data); }
  Status<ProviderError> read(const SseEvent&, const ResponseIn& response, StreamCapture& capture, const Emit& emit,
                             bool&) {
    return read_response(response, capture, emit);
  }
};

}  // namespace gemini

WireRequest encode_gemini_request(const ProviderTarget& target, const ChatRequest& request, const ChatOptions& options,
                                  bool stream) {
  gemini::Request body;
  body.contents = gemini::contents_of(request);
  if (request.system) body.systemInstruction = gemini::Instruction{{gemini::text_part(*request.system)}};
  if (!request.tools.empty()) {
    gemini::ToolSet set;
    for (const ToolSpec& tool : request.tools) {
      set.functionDeclarations.push_back(gemini::FunctionDeclaration{tool.name, tool.description, tool.parameters});
    }
    body.tools.push_back(std::move(set));
  }
  gemini::GenerationConfig config{options.temperature, options.max_tokens, gemini::thinking_config(options.reasoning)};
  if (config.temperature || config.maxOutputTokens || config.thinkingConfig) body.generationConfig = std::move(config);

  return json_wire_request(target.endpoint + "models/" + gemini::model_segment(target.model.model) +
                               (stream ? ":streamGenerateContent?alt=sse" : ":generateContent"),
                           target, "x-goog-api-key", "", json::encode_text(body));
}

std::unique_ptr<StreamDecoder> make_gemini_decoder(const ChatOptions& options) {
  return std::make_unique<DialectStreamDecoder<gemini::Dialect>>(options);
}

Result<ChatResponse, ProviderError> decode_gemini_response(std::string_view body) {
  return decode_whole_answer<gemini::ResponseIn>(body, [](const gemini::ResponseIn& response, StreamCapture& capture) {
    return gemini::read_response(response, capture, Emit());
  });
}

}  // namespace tova::ai_assistant::client::wire
