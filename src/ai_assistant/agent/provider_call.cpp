#include "ai_assistant/agent/provider_call.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tova::ai_assistant {

namespace provider_call_detail {

using namespace std::chrono_literals;

constexpr double kTemperatureWithoutThinking = 0.3;
constexpr std::chrono::milliseconds kHeadersTimeLimit = 45s;
constexpr std::chrono::milliseconds kBodyReadTimeLimit = 90s;
constexpr std::string_view kVisualAttachmentLead = "![Visual attachment for tool call ";

client::ImagePart image_part(const ImageAttachment& image) {
  return client::ImagePart{image.mime_type, image.base64, image.name};
}

struct MessageMapper {
  bool thinking_enabled = false;
  bool step_offers_tools = false;
  std::vector<client::ChatMessage>& out;

  void operator()(const ProviderUserEntry& entry) const {
    client::ChatMessage message;
    message.role = client::ChatRole::User;
    // Without images the text is the whole message, even when empty; beside images an empty
    // text would only be noise.
    if (entry.images.empty() || !entry.text.empty()) message.parts.push_back(client::TextPart{entry.text});
    for (const ImageAttachment& image : entry.images) message.parts.push_back(image_part(image));
    out.push_back(std::move(message));
  }

  void operator()(const ProviderAssistantEntry& entry) const {
    client::ChatMessage message;
    message.role = client::ChatRole::Assistant;
    const bool has_calls = !entry.tool_calls.empty();
    // Thinking providers want the reasoning of a tool-calling answer back, so an answer that
    // never had any gets an empty one.
    if (entry.reasoning)
      message.parts.push_back(client::ReasoningPart{*entry.reasoning});
    else if (thinking_enabled && step_offers_tools && has_calls)
      message.parts.push_back(client::ReasoningPart{});
    if (!entry.text.empty() || !has_calls) message.parts.push_back(client::TextPart{entry.text});
    for (const StoredToolCall& call : entry.tool_calls)
      message.parts.push_back(client::ToolCallPart{call.call_id, call.fn_name, call.fn_arguments});
    out.push_back(std::move(message));
  }

  void operator()(const ProviderToolEntry& entry) const {
    client::ChatMessage message;
    message.role = client::ChatRole::Tool;
    message.parts.push_back(client::ToolResponsePart{entry.call_id, entry.text});
    out.push_back(std::move(message));
    if (entry.images.empty()) return;
    // Tool messages carry text only, so the images follow as a user message naming the call.
    client::ChatMessage images;
    images.role = client::ChatRole::User;
    images.parts.push_back(client::TextPart{std::string(kVisualAttachmentLead) + entry.call_id + "]"});
    for (const ImageAttachment& image : entry.images) images.parts.push_back(image_part(image));
    out.push_back(std::move(images));
  }
};

client::ReasoningLevel reasoning_level(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::Low: return client::ReasoningLevel::Low;
    case ReasoningEffort::Medium: return client::ReasoningLevel::Medium;
    case ReasoningEffort::High: return client::ReasoningLevel::High;
    case ReasoningEffort::Max: return client::ReasoningLevel::Max;
  }
  return client::ReasoningLevel::High;
}

ProviderReply interrupted_reply() {
  ProviderReply reply;
  reply.interrupted = true;
  return reply;
}

}  // namespace provider_call_detail

client::ChatRequest provider_chat_request(std::string_view system_prompt, const std::vector<ProviderMessage>& messages,
                                          const std::vector<client::ToolSpec>& tools, bool thinking_enabled) {
  client::ChatRequest request;
  request.system = std::string(system_prompt);
  const provider_call_detail::MessageMapper mapper{thinking_enabled, !tools.empty(), request.messages};
  for (const ProviderMessage& message : messages) std::visit(mapper, message);
  request.tools.reserve(tools.size());
  for (const client::ToolSpec& tool : tools)
    request.tools.push_back(tool);
  return request;
}

client::ChatOptions provider_chat_options(const ResolvedProvider& provider) {
  using namespace provider_call_detail;
  client::ChatOptions options;
  if (provider.thinking_enabled) {
    options.reasoning = reasoning_level(provider.reasoning_effort);
  } else {
    options.temperature = kTemperatureWithoutThinking;
    options.reasoning = client::ReasoningLevel::None;
  }
  options.capture_usage = true;
  options.capture_content = true;
  options.capture_reasoning = true;
  options.capture_tool_calls = true;
  options.headers_timeout = kHeadersTimeLimit;
  options.body_idle_timeout = kBodyReadTimeLimit;
  return options;
}

void ProviderStreamReader::handle(const client::StreamEvent& event) {
  switch (event.kind) {
    case client::StreamEvent::Kind::Text:
      if (event.text.empty()) return;
      answer_.append(event.text);
      emit_provider_delta(context_, "text", event.text);
      return;
    case client::StreamEvent::Kind::Reasoning:
      if (event.text.empty()) return;
      reasoning_seen_ = true;
      reasoning_.append(event.text);
      emit_provider_delta(context_, "reasoning", event.text);
      return;
    case client::StreamEvent::Kind::End:
      if (event.usage) {
        json::Value usage = client::usage_json(*event.usage);
        if (usage.is_object())
          usage_ = std::move(usage);
        else
          usage_.reset();
      }
      if (reasoning_.empty() && event.captured_reasoning && !event.captured_reasoning->empty()) {
        reasoning_ = *event.captured_reasoning;
        reasoning_seen_ = true;
      }
      for (const client::ToolCallPart& part : event.captured_tool_calls)
        tool_calls_.push_back(StoredToolCall{part.call_id, part.fn_name, tool_call_arguments(part.arguments)});
      return;
    case client::StreamEvent::Kind::Start:
    case client::StreamEvent::Kind::ThoughtSignature:
    case client::StreamEvent::Kind::ToolCallChunk:
      return;
  }
}

ProviderReply ProviderStreamReader::finished(bool thinking_enabled) && {
  ProviderReply reply;
  reply.text = std::move(answer_);
  if (reasoning_seen_)
    reply.reasoning = std::move(reasoning_);
  else if (thinking_enabled && !tool_calls_.empty())
    reply.reasoning = std::string();
  reply.tool_calls = std::move(tool_calls_);
  reply.usage = std::move(usage_);
  return reply;
}

ProviderReply ProviderStreamReader::interrupted() && {
  ProviderReply reply;
  reply.text = std::move(answer_);
  if (reasoning_seen_) reply.reasoning = std::move(reasoning_);
  reply.usage = std::move(usage_);
  reply.interrupted = true;
  return reply;
}

json::Value tool_call_arguments(const json::Value& reported) {
  if (reported.is_object()) return reported;
  if (reported.is_string()) {
    auto parsed = json::parse(reported.as_string());
    if (parsed.ok()) return std::move(parsed).value();
  }
  return json::Value(json::Object{});
}

Result<ProviderReply> run_provider_call(const StreamEventContext& context, std::string_view system_prompt,
                                        const std::vector<ProviderMessage>& messages,
                                        const std::vector<client::ToolSpec>& tools, const ResolvedProvider& provider,
                                        TurnStopReceiver stop) {
  using namespace provider_call_detail;
  if (stop.stop_requested()) return interrupted_reply();
  TOVA_TRY(const PreparedProviderClient prepared, build_provider_client(provider));
  const client::ChatRequest request = provider_chat_request(system_prompt, messages, tools, provider.thinking_enabled);
  const client::ChatOptions options = provider_chat_options(provider);

  // Every change of the signal wakes the client's wait, which then asks whether the turn must
  // stop; a change that leaves no reason lets the wait go on. The registration ends before the
  // interrupt does (declared after it), and dropping it waits for a wake under way.
  client::CallInterrupt interrupt([stop] { return stop.stop_requested(); });
  const std::shared_ptr<void> wake_on_change = stop.on_change([&interrupt] { interrupt.wake(); });
  // A stop set before the registration raised no wake of its own.
  if (stop.stop_requested()) interrupt.wake();

  ProviderStreamReader reader(context);
  bool stopped = false;
  auto on_event = [&](const client::StreamEvent& event) {
    if (stopped) return;
    // Events that arrive together are read one by one; a stop between two of them ends reading.
    if (stop.stop_requested()) {
      stopped = true;
      return;
    }
    reader.handle(event);
  };

  auto streamed = prepared.client.stream_chat(prepared.model, request, options, on_event, &interrupt);
  if (stopped || (streamed.ok() && *streamed == client::StreamEnd::Interrupted)) return std::move(reader).interrupted();
  // Partial text, reasoning and usage go with the failure; the deltas already sent stay sent.
  if (!streamed.ok()) return err(provider_error_text(streamed.error(), provider.api_key));
  return std::move(reader).finished(provider.thinking_enabled);
}

}  // namespace tova::ai_assistant
