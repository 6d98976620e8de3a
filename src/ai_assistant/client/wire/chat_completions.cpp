// OpenAI Chat Completions, the wire of every kind but Anthropic and Gemini.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai_assistant/client/wire/common.h"
#include "ai_assistant/client/wire/families.h"
#include "core/json_record.h"

namespace tova::ai_assistant::client::wire {

namespace chat {

// ---- Request -----------------------------------------------------------------------------------

struct ImageUrl {
  std::string url;
};

const json::Record<ImageUrl>& describe(json::Tag<ImageUrl>) {
  static const auto& r =
      json::describe_record<ImageUrl>("ImageUrl", [](auto& r) { r.field("url", &ImageUrl::url); });
  return r;
}

struct ContentPart {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageUrl image_url;
  };
  std::variant<Text, Image> part;
};

const json::Union<ContentPart>& describe(json::Tag<ContentPart>) {
  static const auto& u = json::describe_union<ContentPart>("ContentPart", "type", &ContentPart::part, [](auto& u) {
    u.alternative(json::Tag<ContentPart::Text>{}, "text", "Text",
                  [](auto& r) { r.field("text", &ContentPart::Text::text); });
    u.alternative(json::Tag<ContentPart::Image>{}, "image_url", "Image",
                  [](auto& r) { r.field("image_url", &ContentPart::Image::image_url); });
  });
  return u;
}

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text
};

const json::Record<FunctionCall>& describe(json::Tag<FunctionCall>) {
  static const auto& r = json::describe_record<FunctionCall>("FunctionCall", [](auto& r) {
    r.field("name", &FunctionCall::name);
    r.field("arguments", &FunctionCall::arguments);
  });
  return r;
}

struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};

const json::Record<ToolCall>& describe(json::Tag<ToolCall>) {
  static const auto& r = json::describe_record<ToolCall>("ToolCall", [](auto& r) {
    r.field("id", &ToolCall::id);
    r.field("type", &ToolCall::type);
    r.field("function", &ToolCall::function);
  });
  return r;
}

struct Message {
  std::string role;
  std::optional<std::string> tool_call_id;
  json::Value content;  // a text, a list of parts, or null
  std::optional<std::string> reasoning_content;
  std::vector<ToolCall> tool_calls;
};

const json::Record<Message>& describe(json::Tag<Message>) {
  static const auto& r = json::describe_record<Message>("Message", [](auto& r) {
    r.field("role", &Message::role);
    r.field("tool_call_id", &Message::tool_call_id).omit_empty();
    r.field("content", &Message::content);
    r.field("reasoning_content", &Message::reasoning_content).omit_empty();
    r.field("tool_calls", &Message::tool_calls).omit_empty();
  });
  return r;
}

struct Function {
  std::string name;
  std::string description;
  json::Value parameters;
};

const json::Record<Function>& describe(json::Tag<Function>) {
  static const auto& r = json::describe_record<Function>("Function", [](auto& r) {
    r.field("name", &Function::name);
    r.field("description", &Function::description);
    r.field("parameters", &Function::parameters);
  });
  return r;
}

struct Tool {
  std::string type;
  Function function;
};

const json::Record<Tool>& describe(json::Tag<Tool>) {
  static const auto& r = json::describe_record<Tool>("Tool", [](auto& r) {
    r.field("type", &Tool::type);
    r.field("function", &Tool::function);
  });
  return r;
}

struct StreamOptions {
  bool include_usage = true;
};

const json::Record<StreamOptions>& describe(json::Tag<StreamOptions>) {
  static const auto& r = json::describe_record<StreamOptions>(
      "StreamOptions", [](auto& r) { r.field("include_usage", &StreamOptions::include_usage); });
  return r;
}

struct Thinking {
  std::string type;
};

const json::Record<Thinking>& describe(json::Tag<Thinking>) {
  static const auto& r =
      json::describe_record<Thinking>("Thinking", [](auto& r) { r.field("type", &Thinking::type); });
  return r;
}

struct Request {
  std::string model;
  std::vector<Message> messages;
  bool stream = false;
  std::optional<StreamOptions> stream_options;
  std::optional<std::uint32_t> max_tokens;
  std::vector<Tool> tools;
  std::optional<double> temperature;
  std::optional<Thinking> thinking;
  std::optional<std::string> reasoning_effort;
};

const json::Record<Request>& describe(json::Tag<Request>) {
  static const auto& r = json::describe_record<Request>("ChatCompletionsRequest", [](auto& r) {
    r.field("model", &Request::model);
    r.field("messages", &Request::messages);
    r.field("stream", &Request::stream);
    r.field("stream_options", &Request::stream_options).omit_empty();
    r.field("max_tokens", &Request::max_tokens).omit_empty();
    r.field("tools", &Request::tools).omit_empty();
    r.field("temperature", &Request::temperature).omit_empty();
    r.field("thinking", &Request::thinking).omit_empty();
    r.field("reasoning_effort", &Request::reasoning_effort).omit_empty();
  });
  return r;
}

// ---- Answer ------------------------------------------------------------------------------------

// One piece of a content list (Mistral's reasoning models): a text, or a thinking piece holding a
// text or a list of texts.
struct ContentPiece {
  std::string type;
  std::optional<std::string> text;
  json::Value thinking;
};

const json::Record<ContentPiece>& describe(json::Tag<ContentPiece>) {
  static const auto& r = json::describe_record<ContentPiece>("ContentPiece", [](auto& r) {
    provider_record_rules(r);
    r.field("type", &ContentPiece::type);
    r.field("text", &ContentPiece::text);
    r.field("thinking", &ContentPiece::thinking);
  });
  return r;
}

struct FunctionIn {
  std::optional<std::string> name;
  json::Value arguments;  // text pieces, or (some servers) the whole object
};

const json::Record<FunctionIn>& describe(json::Tag<FunctionIn>) {
  static const auto& r = json::describe_record<FunctionIn>("Function", [](auto& r) {
    provider_record_rules(r);
    r.field("name", &FunctionIn::name);
    r.field("arguments", &FunctionIn::arguments);
  });
  return r;
}

struct ToolCallIn {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<FunctionIn> function;
};

const json::Record<ToolCallIn>& describe(json::Tag<ToolCallIn>) {
  static const auto& r = json::describe_record<ToolCallIn>("ToolCall", [](auto& r) {
    provider_record_rules(r);
    r.field("index", &ToolCallIn::index);
    r.field("id", &ToolCallIn::id);
    r.field("function", &ToolCallIn::function);
  });
  return r;
}

// A streamed delta and a whole answer's message share their fields.
struct MessageIn {
  json::Value content;
  std::optional<std::string> reasoning_content;
  json::Value reasoning;  // a text with some servers, an object with others
  std::optional<std::vector<ToolCallIn>> tool_calls;
};

const json::Record<MessageIn>& describe(json::Tag<MessageIn>) {
  static const auto& r = json::describe_record<MessageIn>("Message", [](auto& r) {
    provider_record_rules(r);
    r.field("content", &MessageIn::content);
    r.field("reasoning_content", &MessageIn::reasoning_content);
    r.field("reasoning", &MessageIn::reasoning);
    r.field("tool_calls", &MessageIn::tool_calls);
  });
  return r;
}

struct ChoiceIn {
  std::optional<MessageIn> delta;
  std::optional<MessageIn> message;
};

const json::Record<ChoiceIn>& describe(json::Tag<ChoiceIn>) {
  static const auto& r = json::describe_record<ChoiceIn>("Choice", [](auto& r) {
    provider_record_rules(r);
    r.field("delta", &ChoiceIn::delta);
    r.field("message", &ChoiceIn::message);
  });
  return r;
}

struct PromptDetailsIn {
  std::optional<std::int64_t> cached_tokens;
  std::optional<std::int64_t> audio_tokens;
};

const json::Record<PromptDetailsIn>& describe(json::Tag<PromptDetailsIn>) {
  static const auto& r = json::describe_record<PromptDetailsIn>("PromptTokensDetails", [](auto& r) {
    provider_record_rules(r);
    r.field("cached_tokens", &PromptDetailsIn::cached_tokens);
    r.field("audio_tokens", &PromptDetailsIn::audio_tokens);
  });
  return r;
}

struct CompletionDetailsIn {
  std::optional<std::int64_t> accepted_prediction_tokens;
  std::optional<std::int64_t> rejected_prediction_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<std::int64_t> audio_tokens;
};

const json::Record<CompletionDetailsIn>& describe(json::Tag<CompletionDetailsIn>) {
  static const auto& r = json::describe_record<CompletionDetailsIn>("CompletionTokensDetails", [](auto& r) {
    provider_record_rules(r);
    r.field("accepted_prediction_tokens", &CompletionDetailsIn::accepted_prediction_tokens);
    r.field("rejected_prediction_tokens", &CompletionDetailsIn::rejected_prediction_tokens);
    r.field("reasoning_tokens", &CompletionDetailsIn::reasoning_tokens);
    r.field("audio_tokens", &CompletionDetailsIn::audio_tokens);
  });
  return r;
}

struct UsageIn {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<PromptDetailsIn> prompt_tokens_details;
  std::optional<std::int64_t> prompt_cache_hit_tokens;  // DeepSeek's count of cached prompt tokens
  std::optional<std::int64_t> completion_tokens;
  std::optional<CompletionDetailsIn> completion_tokens_details;
  std::optional<std::int64_t> total_tokens;
};

const json::Record<UsageIn>& describe(json::Tag<UsageIn>) {
  static const auto& r = json::describe_record<UsageIn>("Usage", [](auto& r) {
    provider_record_rules(r);
    r.field("prompt_tokens", &UsageIn::prompt_tokens);
    r.field("prompt_tokens_details", &UsageIn::prompt_tokens_details);
    r.field("prompt_cache_hit_tokens", &UsageIn::prompt_cache_hit_tokens);
    r.field("completion_tokens", &UsageIn::completion_tokens);
    r.field("completion_tokens_details", &UsageIn::completion_tokens_details);
    r.field("total_tokens", &UsageIn::total_tokens);
  });
  return r;
}

// A streamed chunk and a whole answer.
struct AnswerIn {
  std::optional<std::vector<ChoiceIn>> choices;
  std::optional<UsageIn> usage;
  json::Value error;
};

const json::Record<AnswerIn>& describe(json::Tag<AnswerIn>) {
  static const auto& r = json::describe_record<AnswerIn>("ChatCompletion", [](auto& r) {
    provider_record_rules(r);
    r.field("choices", &AnswerIn::choices);
    r.field("usage", &AnswerIn::usage);
    r.field("error", &AnswerIn::error);
  });
  return r;
}

// ---- Mapping -----------------------------------------------------------------------------------

Message user_message(const std::vector<ContentPart>& parts) {
  Message m;
  m.role = "user";
  if (parts.empty())
    m.content = json::Value(std::string());
  else if (parts.size() == 1 && std::holds_alternative<ContentPart::Text>(parts.front().part))
    m.content = json::Value(std::get<ContentPart::Text>(parts.front().part).text);
  else
    m.content = json::encode(parts);
  return m;
}

std::optional<ContentPart> content_part(const ChatPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) return ContentPart{ContentPart::Text{text->text}};
  if (const auto* image = std::get_if<ImagePart>(&part)) {
    return ContentPart{ContentPart::Image{ImageUrl{"data:" + image->mime_type + ";base64," + image->base64}}};
  }
  return std::nullopt;
}

void append_messages(std::vector<Message>& out, const ChatMessage& message) {
  if (message.role == ChatRole::Assistant) {
    Message m;
    m.role = "assistant";
    std::optional<std::string> text;
    for (const ChatPart& part : message.parts) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        text = text.value_or(std::string()) + t->text;
      } else if (const auto* r = std::get_if<ReasoningPart>(&part)) {
        m.reasoning_content = m.reasoning_content.value_or(std::string()) + r->text;
      } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        m.tool_calls.push_back(ToolCall{call->call_id, "function", FunctionCall{call->fn_name, arguments_text(call->arguments)}});
      }
    }
    if (text)
      m.content = json::Value(std::move(*text));
    else if (m.tool_calls.empty())
      m.content = json::Value(std::string());
    out.push_back(std::move(m));
    return;
  }
  std::vector<ContentPart> parts;
  for (const ChatPart& part : message.parts) {
    if (const auto* response = std::get_if<ToolResponsePart>(&part)) {
      Message m;
      m.role = "tool";
      m.tool_call_id = response->call_id;
      m.content = json::Value(response->text);
      out.push_back(std::move(m));
    } else if (auto p = content_part(part)) {
      parts.push_back(std::move(*p));
    }
  }
  // A tool message's own texts and images (none normally) follow its answers as a user message.
  if (message.role == ChatRole::User || !parts.empty()) out.push_back(user_message(parts));
}

void apply_reasoning(Request& body, AdapterKind kind, std::optional<ReasoningLevel> level) {
  if (!level) return;
  if (kind == AdapterKind::DeepSeek) {
    if (*level == ReasoningLevel::None) {
      body.thinking = Thinking{"disabled"};
      return;
    }
    body.thinking = Thinking{"enabled"};
  }
  switch (*level) {
    case ReasoningLevel::None:
      return;
    case ReasoningLevel::Low:
      body.reasoning_effort = "low";
      return;
    case ReasoningLevel::Medium:
      body.reasoning_effort = "medium";
      return;
    case ReasoningLevel::High:
      body.reasoning_effort = "high";
      return;
    case ReasoningLevel::Max:
      // Only DeepSeek knows a level above "high".
      body.reasoning_effort = kind == AdapterKind::DeepSeek ? "max" : "high";
      return;
  }
}

// The text and reasoning of a `content` member: a text, or a list of text and thinking pieces.
void read_content(const json::Value& content, StreamCapture& capture, const Emit& emit) {
  if (content.is_string()) {
    capture.text(content.as_string(), emit);
    return;
  }
  if (!content.is_array()) return;
  for (const json::Value& element : content.as_array()) {
    auto piece = json::decode<ContentPiece>(element);
    if (!piece) continue;
    if (piece->type == "text" && piece->text) {
      capture.text(*piece->text, emit);
    } else if (piece->type == "thinking") {
      if (piece->thinking.is_string()) {
        capture.reasoning(piece->thinking.as_string(), emit);
      } else if (piece->thinking.is_array()) {
        for (const json::Value& inner : piece->thinking.as_array()) {
          auto text = json::decode<ContentPiece>(inner);
          if (text && text->text) capture.reasoning(*text->text, emit);
        }
      }
    }
  }
}

Usage usage_of(const UsageIn& in) {
  Usage u;
  u.prompt_tokens = in.prompt_tokens;
  if (in.prompt_tokens_details) {
    u.cached_tokens = in.prompt_tokens_details->cached_tokens;
    u.prompt_audio_tokens = in.prompt_tokens_details->audio_tokens;
  }
  if (!u.cached_tokens) u.cached_tokens = in.prompt_cache_hit_tokens;
  u.completion_tokens = in.completion_tokens;
  if (in.completion_tokens_details) {
    u.accepted_prediction_tokens = in.completion_tokens_details->accepted_prediction_tokens;
    u.rejected_prediction_tokens = in.completion_tokens_details->rejected_prediction_tokens;
    u.reasoning_tokens = in.completion_tokens_details->reasoning_tokens;
    u.completion_audio_tokens = in.completion_tokens_details->audio_tokens;
  }
  u.total_tokens = in.total_tokens;
  return u;
}

// Which call a fragment belongs to: its index, or for a server that gives none, a new call when
// the fragment brings a new id, else the call before.
class ToolCallIndexer {
 public:
  std::size_t index_of(const ToolCallIn& fragment) {
    if (fragment.index) {
      last_ = *fragment.index;
    } else if (fragment.id && !fragment.id->empty() && (!last_ || *fragment.id != last_id_)) {
      last_ = next_;
    } else if (!last_) {
      last_ = next_;
    }
    if (fragment.id && !fragment.id->empty()) last_id_ = *fragment.id;
    if (*last_ >= next_) next_ = *last_ + 1;
    return *last_;
  }

 private:
  std::optional<std::size_t> last_;
  std::string last_id_;
  std::size_t next_ = 0;
};

// One chunk or a whole answer into the capture.
Status<ProviderError> read_answer(const AnswerIn& answer, StreamCapture& capture, ToolCallIndexer& indexer,
                                  const Emit& emit) {
  TOVA_CHECK(error_member_status(answer.error));
  if (answer.choices && !answer.choices->empty()) {
    const ChoiceIn& choice = answer.choices->front();
    const std::optional<MessageIn>& message = choice.delta ? choice.delta : choice.message;
    if (message) {
      if (message->reasoning_content)
        capture.reasoning(*message->reasoning_content, emit);
      else if (message->reasoning.is_string())
        capture.reasoning(message->reasoning.as_string(), emit);
      read_content(message->content, capture, emit);
      if (message->tool_calls) {
        // A whole answer lists every call once; a delta carries fragments of calls by index.
        const bool whole = !choice.delta;
        for (std::size_t at = 0; at < message->tool_calls->size(); ++at) {
          const ToolCallIn& fragment = (*message->tool_calls)[at];
          const std::size_t index = whole ? at : indexer.index_of(fragment);
          std::string name = fragment.function && fragment.function->name ? *fragment.function->name : std::string();
          json::Value arguments = fragment.function ? fragment.function->arguments : json::Value();
          capture.tool_call(index, fragment.id.value_or(std::string()), name, arguments, emit);
        }
      }
    }
  }
  if (answer.usage) capture.set_usage(usage_of(*answer.usage));
  return no_error();
}

// Every event a chunk of the answer, until "[DONE]"; the calls' fragments are placed by index.
struct Dialect {
  using Event = AnswerIn;
  static EventData sort(std::string_view& data) {
    while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.remove_suffix(1);
    if (data.empty()) return EventData::Skip;
    return data == "[DONE]" ? EventData::End : EventData::Read;
  }
  Status<ProviderError> read(const SseEvent&, const AnswerIn& answer, StreamCapture& capture, const Emit& emit,
                             bool&) {
    return read_answer(answer, capture, indexer, emit);
  }
  ToolCallIndexer indexer;
};

}  // namespace chat

WireRequest encode_chat_completions_request(const ProviderTarget& target, const ChatRequest& request,
                                            const ChatOptions& options, bool stream) {
  chat::Request body;
  body.model = target.model.model;
  if (request.system) {
    chat::Message system;
    system.role = "system";
    system.content = json::Value(*request.system);
    body.messages.push_back(std::move(system));
  }
  for (const ChatMessage* message : wire_message_order(request)) chat::append_messages(body.messages, *message);
  body.stream = stream;
  if (stream) body.stream_options = chat::StreamOptions{};
  body.max_tokens = options.max_tokens;
  for (const ToolSpec& tool : request.tools) {
    body.tools.push_back(chat::Tool{"function", chat::Function{tool.name, tool.description, tool.parameters}});
  }
  body.temperature = options.temperature;
  chat::apply_reasoning(body, target.model.kind, options.reasoning);

  return json_wire_request(target.endpoint + "chat/completions", target, "Authorization", "Bearer ",
                           json::encode_text(body));
}

std::unique_ptr<StreamDecoder> make_chat_completions_decoder(const ChatOptions& options) {
  return std::make_unique<DialectStreamDecoder<chat::Dialect>>(options);
}

Result<ChatResponse, ProviderError> decode_chat_completions_response(std::string_view body) {
  return decode_whole_answer<chat::AnswerIn>(body, [](const chat::AnswerIn& answer, StreamCapture& capture) {
    chat::ToolCallIndexer indexer;
    return chat::read_answer(answer, capture, indexer, Emit());
  });
}

}  // namespace tova::ai_assistant::client::wire
