// Feeding a provider's answer body to a stream decoder in pieces, and the events as short texts
// that one comparison shows whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/client/wire.h"
#include "core/json.h"

namespace tova::ai_assistant::client::wire_test {

inline std::string event_text(const StreamEvent& e) {
  switch (e.kind) {
    case StreamEvent::Kind::Start:
      return "start";
    case StreamEvent::Kind::Text:
      return "text:" + e.text;
    case StreamEvent::Kind::Reasoning:
      return "reasoning:" + e.text;
    case StreamEvent::Kind::ThoughtSignature:
      return "signature:" + e.text;
    case StreamEvent::Kind::ToolCallChunk:
      // A missing index prints as "?", which keeps it apart from index 0.
      return "tool[" + (e.tool_call_index ? std::to_string(*e.tool_call_index) : std::string("?")) +
             "]:" + e.tool_call.call_id + "|" + e.tool_call.fn_name + "|" + json::to_compact(e.tool_call.arguments);
    case StreamEvent::Kind::End: {
      std::string out = "end";
      // Only what was captured is printed, so a captured but empty text gives "end text=" and one
      // that was not captured gives plain "end". An empty list of tool calls adds nothing.
      if (e.captured_text) out += " text=" + *e.captured_text;
      if (e.captured_reasoning) out += " reasoning=" + *e.captured_reasoning;
      for (const ToolCallPart& call : e.captured_tool_calls) {
        out += " call=" + call.call_id + "|" + call.fn_name + "|" + json::to_compact(call.arguments);
      }
      if (e.usage) out += " usage=" + json::to_compact(usage_json(*e.usage));
      return out;
    }
  }
  // Each case above returns, so only a kind without a case gets here.
  return "?";
}

// Events emitted before an error are kept, so a test can check both what came through and what
// ended the stream.
struct Decoded {
  std::vector<std::string> events;
  std::optional<ProviderError> error;  // the first error feed or finish gave
};

// Feeds `body` in pieces of `piece` bytes (0: one piece), then finishes unless a piece failed.
inline Decoded decode_stream(WireFamily family, const ChatOptions& options, std::string_view body,
                             std::size_t piece = 0) {
  Decoded out;
  auto decoder = make_stream_decoder(family, options);
  auto emit = [&](const StreamEvent& e) { out.events.push_back(event_text(e)); };
  // The step must not be 0 or the loop would never advance; an empty body skips the loop and goes
  // straight to finish.
  const std::size_t step = piece == 0 ? (body.empty() ? 1 : body.size()) : piece;
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto fed = decoder->feed(body.substr(at, step), emit);
    if (!fed) {
      out.error = fed.error();
      return out;
    }
  }
  auto finished = decoder->finish(emit);
  if (!finished) out.error = finished.error();
  return out;
}

// Asks for everything the end event can carry, so that event_text can show the text, reasoning,
// tool calls and usage there.
inline ChatOptions capture_all() {
  ChatOptions o;
  o.capture_usage = true;
  o.capture_content = true;
  o.capture_reasoning = true;
  o.capture_tool_calls = true;
  return o;
}

// "data: <json>\n\n" for each chunk.
inline std::string sse(const std::vector<std::string>& chunks) {
  // A chunk must be a single line: after a line break inside it, the rest would stand on a line
  // without the "data: " prefix.
  std::string out;
  for (const std::string& c : chunks) out += "data: " + c + "\n\n";
  return out;
}

// Leaving the key out gives a fixed one, so a target without a key needs an explicit std::nullopt.
inline ProviderTarget target(AdapterKind kind, std::string model, std::optional<std::string> key = "sk-test-key",
                             std::string endpoint = "https://api.example.test/v1/") {
  ProviderTarget t;
  t.endpoint = std::move(endpoint);
  t.api_key = std::move(key);
  t.model = ModelIdentity{kind, std::move(model)};
  return t;
}

inline ChatMessage user_text(std::string text) {
  ChatMessage m;
  m.role = ChatRole::User;
  m.parts.push_back(TextPart{std::move(text)});
  return m;
}

// The probe's exchange: one user "ping", at most one token, reasoning off.
inline ChatRequest probe_request() {
  ChatRequest r;
  r.messages.push_back(user_text("ping"));
  return r;
}
// Meant to go with probe_request. The capture flags keep the defaults of ChatOptions, unlike in
// capture_all.
inline ChatOptions probe_options() {
  ChatOptions o;
  o.max_tokens = 1;
  o.reasoning = ReasoningLevel::None;
  return o;
}

// Text that does not parse and the valid text "null" give the same value, so a test that must tell
// them apart has to call json::parse itself.
inline json::Value parse_or_null(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

}  // namespace tova::ai_assistant::client::wire_test
