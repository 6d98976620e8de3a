// Sending a message starts a turn: the request is checked, the turn's provider, model and options
// come from the request and the assistant settings, what must exist before the model is called is
// stored (a new conversation, its options, the user's message), the turn is registered as running
// and its runner is started; the command answers at once with the turn's identifiers. The same
// command retries the last answer of a conversation when it names it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai_assistant/agent/loop.h"
#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/settings/model.h"
#include "automation/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
class CommandRegistry;
}

namespace tova::ai_assistant {

// The command's argument: an object (unknown keys ignored, a repeated key refused) or an array of
// the eight values in this order.
struct SendMessageInput {
  std::optional<std::string> conversation_id;
  std::string prompt;
  std::optional<std::string> retry_message_id;
  std::optional<std::string> model;
  std::optional<bool> thinking_enabled;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> guide_only;
  std::optional<std::string> lang;
};

struct SendMessageResult {
  std::string conversation_id;
  std::string user_message_id;
  std::string turn_id;
};

const json::Record<SendMessageInput>& describe(json::Tag<SendMessageInput>);
const json::Record<SendMessageResult>& describe(json::Tag<SendMessageResult>);

// The longest prompt, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxPromptBytes = 262144;

// "turn-" + 16 lower-case hex digits of random bytes ("turn-" + the time in nanoseconds without).
std::string new_turn_id();
// Test seam: the entropy new_turn_id reads (fill_os_random when empty).
void set_turn_id_random_source(std::function<bool(std::span<std::uint8_t>)> source);

// The command's work after the caller was admitted: checks the request, resolves the turn from it
// and the assistant settings, stores what the turn starts from, registers it and hands it to its
// runner. Blocking (settings file, store); run on the blocking pool.
Result<SendMessageResult> send_ai_assistant_message(const automation::AppHandle& app, SendMessageInput input);

// The user message a retry answers again, or "AI_ASSISTANT_RETRY_UNAVAILABLE": the last assistant
// message after the last user message must be `retry_message_id` and end in a retryable state.
Result<std::string> check_retry_target(const ConversationDetail& conversation, std::string_view retry_message_id);

// send_ai_assistant_message (turns/send_command.cpp).
void register_send_message_command(CommandRegistry& registry);

}  // namespace tova::ai_assistant
