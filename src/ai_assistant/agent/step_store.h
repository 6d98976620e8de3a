// The writes an assistant turn makes between its steps, each one write transaction on the store's
// writer under the AI write context, each from a blocking-pool thread: the user message of a send,
// the empty message a step streams into (or the one a stop or failure leaves), the step message's
// final state, and a finished step with its tool results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/conversations/messages.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::ai_assistant {

// One message appended in its own immediate transaction; the new id or the store's error.
db::StorageResult<std::string> append_assistant_message_tx(Storage& storage, std::string_view conversation_id,
                                                           AppendMessageInput message);

// An assistant message with empty content, the given status, error code and model; the new id or
// the error's display text (a store that cannot be read included).
Result<std::string> append_assistant_status_message(const StorageState& state, std::string_view conversation_id,
                                                    std::string_view model, std::string_view status,
                                                    std::optional<std::string> error_code);

// The step message set to "error" with `error_text` and empty content; whether it worked is not
// reported (the turn ends with the provider's error either way).
void mark_step_message_failed(const StorageState& state, std::string_view message_id, std::string error_text);

// The step message's final text, reasoning, status, error code and usage.
Result<Unit> save_final_assistant_message(const StorageState& state, std::string_view message_id, std::string text,
                                          std::optional<std::string> reasoning, std::string_view status,
                                          std::optional<std::string> error_code, std::optional<json::Value> usage);

// One finished step in one transaction: the step message "completed" with `body`, one tool message
// per result carrying {"accessScope": access_scope}.
Result<Unit> persist_assistant_step(const StorageState& state, std::string_view conversation_id,
                                    std::string_view message_id, const MessageBody& body,
                                    const std::vector<AssistantToolResult>& results, std::string_view access_scope);

}  // namespace tova::ai_assistant
