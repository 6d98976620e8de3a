#include <algorithm>
#include <string>
#include <string_view>

#include "ai_assistant/codes.h"
#include "ai_assistant/turns/send.h"
#include "core/text_util.h"

namespace tova::ai_assistant {

namespace retry_target_detail {

// A stop the user did not ask for; a turn the user stopped stays stopped.
bool stopped_without_user(const std::optional<std::string>& error_code) {
  if (!error_code) return false;
  return *error_code == "AI_STREAM_INTERRUPTED" || *error_code == "AI_ASSISTANT_STOP_DISABLED" ||
         *error_code == "AI_ASSISTANT_ACCESS_CHANGED";
}

// Every call of the step has its stored result after it, and nothing but results followed.
bool every_call_answered(const std::vector<StoredMessage>& messages, std::size_t answer) {
  const StoredMessage& a = messages[answer];
  return std::all_of(a.tool_calls.begin(), a.tool_calls.end(), [&](const StoredToolCall& call) {
    return std::any_of(messages.begin() + static_cast<std::ptrdiff_t>(answer) + 1, messages.end(),
                       [&](const StoredMessage& m) { return m.role == "tool" && m.tool_call_id == call.call_id; });
  });
}

bool retryable(const std::vector<StoredMessage>& messages, std::size_t answer) {
  const StoredMessage& a = messages[answer];
  if (a.status == "cancelled") return stopped_without_user(a.error_message);
  if (a.status == "completed") {
    if (!a.tool_calls.empty()) return every_call_answered(messages, answer);
    return trim_white_space(a.content).empty();
  }
  if (a.status == "error") return a.tool_calls.empty();
  return false;
}

}  // namespace retry_target_detail

Result<std::string> check_retry_target(const ConversationDetail& conversation, std::string_view retry_message_id) {
  using namespace retry_target_detail;
  const std::vector<StoredMessage>& messages = conversation.messages;
  const auto unavailable = [] { return err(std::string(kRetryUnavailable)); };

  const auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                      [](const StoredMessage& m) { return m.role == "user"; });
  if (last_user == messages.rend() || last_user == messages.rbegin()) return unavailable();
  const auto last_answer = std::find_if(messages.rbegin(), last_user,
                                        [](const StoredMessage& m) { return m.role == "assistant"; });
  if (last_answer == last_user) return unavailable();
  if (last_answer->id != retry_message_id) return unavailable();
  const auto answer = static_cast<std::size_t>(std::distance(messages.begin(), last_answer.base()) - 1);
  if (!retryable(messages, answer)) return unavailable();
  return last_user->id;
}

}  // namespace tova::ai_assistant
