#include "ai_assistant/agent/step_store.h"

#include <utility>

#include "storage/ai_write_context.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova::ai_assistant {

db::StorageResult<std::string> append_assistant_message_tx(Storage& storage, std::string_view conversation_id,
                                                           AppendMessageInput message) {
  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) {
    return append_ai_assistant_message(conn, conversation_id, std::move(message));
  });
}

Result<std::string> append_assistant_status_message(const StorageState& state, std::string_view conversation_id,
                                                    std::string_view model, std::string_view status,
                                                    std::optional<std::string> error_code) {
  auto storage = read_storage_state(state);
  if (!storage) return err(std::move(storage).error());
  AppendMessageInput message;
  message.role = "assistant";
  message.status = std::string(status);
  message.error_message = std::move(error_code);
  message.model = std::string(model);
  auto id = append_assistant_message_tx(**storage, conversation_id, std::move(message));
  if (!id) return err(storage_error_display(id.error()));
  return std::move(id).value();
}

void mark_step_message_failed(const StorageState& state, std::string_view message_id, std::string error_text) {
  auto storage = read_storage_state(state);
  if (!storage) return;
  (void)save_ai_assistant_message(**storage, message_id, std::string(), std::nullopt, "error", std::move(error_text),
                                  std::nullopt);
}

Result<Unit> save_final_assistant_message(const StorageState& state, std::string_view message_id, std::string text,
                                          std::optional<std::string> reasoning, std::string_view status,
                                          std::optional<std::string> error_code, std::optional<json::Value> usage) {
  auto storage = read_storage_state(state);
  if (!storage) return err(std::move(storage).error());
  auto saved = save_ai_assistant_message(**storage, message_id, std::move(text), std::move(reasoning), status,
                                         std::move(error_code), std::move(usage));
  if (!saved) return err(storage_error_display(saved.error()));
  return Unit{};
}

Result<Unit> persist_assistant_step(const StorageState& state, std::string_view conversation_id,
                                    std::string_view message_id, const MessageBody& body,
                                    const std::vector<AssistantToolResult>& results, std::string_view access_scope) {
  auto storage = read_storage_state(state);
  if (!storage) return err(std::move(storage).error());
  return save_ai_assistant_tool_step(**storage, conversation_id, message_id, body, results, access_scope);
}

}  // namespace tova::ai_assistant
