#include "ai_assistant/client/wire/common.h"

#include <utility>

#include "core/json_record.h"

namespace tova::ai_assistant::client::wire {

namespace errors {

// An `error` member given as an object.
struct ErrorInfo {
  json::Value message;
};

const json::Record<ErrorInfo>& describe(json::Tag<ErrorInfo>) {
  static const auto& r = json::describe_record<ErrorInfo>("ErrorInfo", [](auto& r) {
    provider_record_rules(r);
    r.field("message", &ErrorInfo::message);
  });
  return r;
}

}  // namespace errors

ProviderError stream_error(std::string message) {
  ProviderError error;
  error.kind = ProviderError::Kind::Stream;
  error.message = std::move(message);
  return error;
}

ProviderError protocol_error(std::string message) {
  ProviderError error;
  error.kind = ProviderError::Kind::Protocol;
  error.message = std::move(message);
  return error;
}

ProviderError unreadable_answer(std::string_view what, const std::string& reason) {
  return protocol_error("The provider's " + std::string(what) + " is not readable: " + reason);
}

std::optional<std::string> named_error_message(const json::Value& error) {
  if (error.is_string()) return error.as_string().empty() ? std::nullopt : std::optional(error.as_string());
  if (!error.is_object()) return std::nullopt;
  auto info = json::decode<errors::ErrorInfo>(error);
  if (!info || !info->message.is_string() || info->message.as_string().empty()) return std::nullopt;
  return info->message.as_string();
}

std::string error_text_of(const json::Value& error) {
  if (auto message = named_error_message(error)) return std::move(*message);
  return json::to_compact(error);
}

EventData skip_blank_data(std::string_view data) {
  return data.find_first_not_of(" \t\n") == std::string_view::npos ? EventData::Skip : EventData::Read;
}

Status<ProviderError> error_member_status(const json::Value& error) {
  if (!error.is_null()) return err(stream_error(error_text_of(error)));
  return no_error();
}

WireRequest json_wire_request(std::string url, const ProviderTarget& target, std::string_view key_header,
                              std::string_view key_prefix, std::string body) {
  WireRequest out;
  out.url = std::move(url);
  out.headers.emplace_back("Content-Type", "application/json");
  if (target.api_key && !target.api_key->empty())
    out.headers.emplace_back(std::string(key_header), std::string(key_prefix) + *target.api_key);
  out.body = std::move(body);
  return out;
}

json::Value arguments_object(const json::Value& arguments) {
  if (arguments.is_object()) return arguments;
  if (arguments.is_string()) {
    auto parsed = json::parse(arguments.as_string());
    if (parsed && parsed->is_object()) return std::move(parsed).value();
  }
  return json::Value(json::Object{});
}

std::string arguments_text(const json::Value& arguments) {
  return arguments.is_string() ? arguments.as_string() : json::to_compact(arguments);
}

std::vector<const ChatMessage*> wire_message_order(const ChatRequest& request) {
  std::vector<const ChatMessage*> out;
  out.reserve(request.messages.size());
  std::vector<const ChatMessage*> held_users;
  auto release_users = [&] {
    out.insert(out.end(), held_users.begin(), held_users.end());
    held_users.clear();
  };
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case ChatRole::Assistant:
        release_users();
        out.push_back(&message);
        break;
      case ChatRole::Tool:
        out.push_back(&message);
        break;
      case ChatRole::User:
        held_users.push_back(&message);
        break;
    }
  }
  release_users();
  return out;
}

// ---- StreamCapture -----------------------------------------------------------------------------

void StreamCapture::text(std::string_view piece, const Emit& emit) {
  if (piece.empty()) return;
  text_.append(piece);
  StreamEvent event;
  event.kind = StreamEvent::Kind::Text;
  event.text = std::string(piece);
  if (emit) emit(event);
}

void StreamCapture::reasoning(std::string_view piece, const Emit& emit) {
  if (piece.empty()) return;
  reasoning_.append(piece);
  reasoning_seen_ = true;
  StreamEvent event;
  event.kind = StreamEvent::Kind::Reasoning;
  event.text = std::string(piece);
  if (emit) emit(event);
}

void StreamCapture::signature(std::string_view piece, const Emit& emit) {
  if (piece.empty()) return;
  StreamEvent event;
  event.kind = StreamEvent::Kind::ThoughtSignature;
  event.text = std::string(piece);
  if (emit) emit(event);
}

void StreamCapture::tool_call(std::size_t index, std::string_view id, std::string_view name,
                              const json::Value& arguments, const Emit& emit) {
  Call& call = calls_[index];
  if (call.id.empty()) call.id = std::string(id);
  if (call.name.empty()) call.name = std::string(name);
  if (arguments.is_string())
    call.arguments_text.append(arguments.as_string());
  else if (!arguments.is_null())
    call.arguments_value = arguments;
  StreamEvent event;
  event.kind = StreamEvent::Kind::ToolCallChunk;
  event.tool_call_index = index;
  event.tool_call.call_id = std::string(id);
  event.tool_call.fn_name = std::string(name);
  event.tool_call.arguments = arguments.is_null() ? json::Value(std::string()) : arguments;
  if (emit) emit(event);
}

std::vector<ToolCallPart> StreamCapture::joined_calls() const {
  std::vector<ToolCallPart> out;
  out.reserve(calls_.size());
  for (const auto& [index, call] : calls_) {
    ToolCallPart part;
    part.call_id = call.id;
    part.fn_name = call.name;
    // Text fragments are the arguments as the provider wrote them; an object stands only when no
    // text came (an Anthropic call without input deltas keeps its start object).
    if (!call.arguments_text.empty())
      part.arguments = json::Value(call.arguments_text);
    else if (call.arguments_value)
      part.arguments = *call.arguments_value;
    else
      part.arguments = json::Value(json::Object{});
    out.push_back(std::move(part));
  }
  return out;
}

StreamEvent StreamCapture::end_event(const ChatOptions& options) const {
  StreamEvent event;
  event.kind = StreamEvent::Kind::End;
  if (options.capture_usage) event.usage = usage_;
  if (options.capture_content) event.captured_text = text_;
  if (options.capture_reasoning && reasoning_seen_) event.captured_reasoning = reasoning_;
  if (options.capture_content || options.capture_tool_calls) event.captured_tool_calls = joined_calls();
  return event;
}

ChatResponse StreamCapture::response() const {
  ChatResponse response;
  response.text = text_;
  if (reasoning_seen_) response.reasoning = reasoning_;
  response.tool_calls = joined_calls();
  response.usage = usage_;
  return response;
}

// ---- EventStreamDecoder ------------------------------------------------------------------------

void EventStreamDecoder::start(const Emit& emit) {
  if (started_) return;
  started_ = true;
  StreamEvent event;
  event.kind = StreamEvent::Kind::Start;
  if (emit) emit(event);
}

Status<ProviderError> EventStreamDecoder::fail(Status<ProviderError> status) {
  if (!status.ok()) failed_ = status.error();
  return status;
}

Status<ProviderError> EventStreamDecoder::feed(std::string_view bytes,
                                               const std::function<void(const StreamEvent&)>& emit) {
  if (failed_) return err(*failed_);
  start(emit);
  if (done_ || ended_) return no_error();
  return fail(reader_.feed(bytes, [&](const SseEvent& event) -> Status<ProviderError> {
    if (done_) return no_error();
    return on_event(event, emit);
  }));
}

Status<ProviderError> EventStreamDecoder::finish(const std::function<void(const StreamEvent&)>& emit) {
  if (failed_) return err(*failed_);
  start(emit);
  if (ended_) return no_error();
  if (!done_) {
    TOVA_CHECK(fail(reader_.finish([&](const SseEvent& event) -> Status<ProviderError> {
      if (done_) return no_error();
      return on_event(event, emit);
    })));
  }
  ended_ = true;
  if (emit) emit(capture_.end_event(options_));
  return no_error();
}

}  // namespace tova::ai_assistant::client::wire
