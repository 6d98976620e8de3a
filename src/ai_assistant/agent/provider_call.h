// One provider call of an assistant step: the step's system prompt, provider message list and
// tools go out as one streamed chat request; every non-empty piece of answer and reasoning text
// is forwarded to the main window as it arrives; the whole answer comes back with its tool calls
// and token usage. A stop of the turn ends the call at once with what has arrived so far.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_assistant/agent/provider_types.h"
#include "ai_assistant/client/provider_client.h"
#include "ai_assistant/client/setup.h"
#include "ai_assistant/turns/stop_signal.h"
#include "ai_assistant/turns/stream_events.h"
#include "core/result.h"

namespace tova::ai_assistant {

// Blocks the calling (blocking-pool) thread until the call ends. Errors:
// "AI_ASSISTANT_UNSUPPORTED_PROVIDER", "AI_ASSISTANT_API_KEY_MISSING", "AI_ASSISTANT_MODEL_INVALID",
// or provider_error_text of the client's error with the provider's API key. A stop (a reason set
// or the signal closed) is no error: the reply says interrupted.
Result<ProviderReply> run_provider_call(const StreamEventContext& context, std::string_view system_prompt,
                                        const std::vector<ProviderMessage>& messages,
                                        const std::vector<client::ToolSpec>& tools, const ResolvedProvider& provider,
                                        TurnStopReceiver stop);

// The chat request of a step: the system text always set, one or two chat messages per entry,
// the tools in order (none when the step offers none).
client::ChatRequest provider_chat_request(std::string_view system_prompt, const std::vector<ProviderMessage>& messages,
                                          const std::vector<client::ToolSpec>& tools, bool thinking_enabled);
// Temperature 0.3 only without thinking; the stored effort with thinking, "none" without; every
// capture on; 45 s for the response headers, 90 s for each wait on the body.
client::ChatOptions provider_chat_options(const ResolvedProvider& provider);
// The reading of one call's stream: each non-empty text or reasoning piece is kept and sent as a
// delta at once; the end event gives the usage, the reasoning fallback and the tool calls (tool
// calls count only as the end event lists them).
class ProviderStreamReader {
 public:
  explicit ProviderStreamReader(StreamEventContext context) : context_(std::move(context)) {}
  void handle(const client::StreamEvent& event);
  // The reply of a stream that ended: with thinking on, tool calls without any reasoning get an
  // empty reasoning, which the next request sends back as an empty reasoning part.
  ProviderReply finished(bool thinking_enabled) &&;
  // The reply of a stream a stop cut short: what arrived so far, no tool calls.
  ProviderReply interrupted() &&;

 private:
  StreamEventContext context_;
  std::string answer_;
  std::string reasoning_;
  bool reasoning_seen_ = false;
  std::vector<StoredToolCall> tool_calls_;
  std::optional<json::Value> usage_;
};

// A reported tool call's arguments: an object as it is, a JSON text as what it parses to (an
// empty object when it does not parse), anything else as an empty object.
json::Value tool_call_arguments(const json::Value& reported);

}  // namespace tova::ai_assistant
